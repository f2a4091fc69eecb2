#pragma once
// What the VST2 shell asks of the editor. All calls come from the host's UI thread.
#include "plugin/plugin_instance.h"

namespace loom {

// Opens the editor as a child of the host's native window (an X11 Window id on Linux).
// Returns true when the editor window was created.
bool editorOpen(PluginInstance& inst, void* parentWindow);
void editorClose(PluginInstance& inst);
void editorIdle(PluginInstance& inst);
// Called from setParameter on any thread: asks for a repaint (a flag only).
void editorRequestRepaint(PluginInstance& inst);
// Library unload: release library-wide window-system state.
void editorLibraryUnload();

} // namespace loom
