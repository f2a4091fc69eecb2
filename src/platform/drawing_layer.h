#pragma once
// Start-up of the graphics library the editor draws with. One start-up serves every live
// plug-in instance (the instance record keeps the count and the token); these are the
// platform's two halves of it. Not for the audio thread; the caller serialises the calls.
#include <cstdint>

namespace loom {

// A non-zero token when the library started; 0 when it failed or needs no start-up.
uintptr_t drawingLayerStartup();
void drawingLayerShutdown(uintptr_t token);

// Told by the library's entry point that the whole process is exiting (not an unload of
// the library alone). Other threads are gone then, and a shut-down that waits for its own
// helper thread under the loader lock could hang the exit: the system reclaims it instead.
void drawingLayerNoteProcessExit();
bool drawingLayerProcessExiting();

} // namespace loom
