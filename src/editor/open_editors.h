#pragma once
// Editors a host left open, so that unloading the library can close them first. Plain
// storage without a destructor: the unload routine may run after static destruction began.
// Thread-safe; no window-system calls.
#include "plugin/plugin_instance.h"

namespace loom {

void trackOpenEditor(PluginInstance* inst);
void untrackOpenEditor(PluginInstance* inst);
// One instance whose editor is still open, or nullptr.
PluginInstance* anyOpenEditor();

} // namespace loom
