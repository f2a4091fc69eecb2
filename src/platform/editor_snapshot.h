#pragma once
// One editor frame written to a PNG file without any window, with the platform's own
// graphics library (the one the editor window paints with). Not for the audio thread.
#include <string>

#include "plugin/plugin_instance.h"

namespace loom {

// path is UTF-8. false when the frame cannot be painted or the file cannot be written.
bool writeEditorPng(PluginInstance& inst, const std::string& path, int width, int height);

// Drops the process-wide font caches of the graphics library so that a short-lived program
// exits with nothing allocated. Only for programs about to exit; never from the plug-in,
// whose host may share those libraries.
void releaseTextCachesAtExit();

} // namespace loom
