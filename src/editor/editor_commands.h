#pragma once
// The editor's render command and the hook through which it starts the render job.
// Editor thread.
#include "plugin/plugin_instance.h"

namespace loom {

// Starts a render on the instance's render thread; returns false when none was started
// (renderRunning is then false again).
using RenderStarter = bool (*)(PluginInstance& inst);
// nullptr restores the built-in starter. For tests and embedding.
void setEditorRenderStarter(RenderStarter starter);

// The render button: nothing while a render runs; otherwise commit the number boxes and
// start one. Returns true when a render was started.
bool editorStartRender(PluginInstance& inst);
// The audition and stop buttons.
void editorAudition(PluginInstance& inst);
void editorStopAudio(PluginInstance& inst);

} // namespace loom
