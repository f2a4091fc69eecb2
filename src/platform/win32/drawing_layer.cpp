#include "platform/drawing_layer.h"

#include <atomic>

#include "platform/win32/gdiplus_flat.h"

namespace loom {

namespace {
std::atomic<bool> gProcessExiting{false};
}

uintptr_t drawingLayerStartup() {
    Gdiplus::GdiplusStartupInput input;
    input.GdiplusVersion = 1;
    input.DebugEventCallback = nullptr;
    input.SuppressBackgroundThread = FALSE; // GDI+ runs its own helper thread
    input.SuppressExternalCodecs = FALSE;
    ULONG_PTR token = 0;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return 0;
    return static_cast<uintptr_t>(token);
}

void drawingLayerShutdown(uintptr_t token) {
    if (token != 0) Gdiplus::GdiplusShutdown(static_cast<ULONG_PTR>(token));
}

void drawingLayerNoteProcessExit() { gProcessExiting.store(true); }
bool drawingLayerProcessExiting() { return gProcessExiting.load(); }

} // namespace loom
