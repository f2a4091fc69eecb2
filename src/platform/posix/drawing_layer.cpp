#include "platform/drawing_layer.h"

namespace loom {

// Cairo and Pango need no process-wide start-up.
uintptr_t drawingLayerStartup() { return 0; }
void drawingLayerShutdown(uintptr_t) {}
void drawingLayerNoteProcessExit() {}
bool drawingLayerProcessExiting() { return false; }

} // namespace loom
