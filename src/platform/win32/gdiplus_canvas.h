#pragma once
// The editor's Canvas on GDI+ (flat interface): anti-aliased, high-quality pixel offset,
// ClearType text, the even-odd fill rule, pens in world units (pixels), tiled linear
// gradients, and the families Georgia, Segoe UI and Consolas by name at pixel sizes. GDI+
// must be started (platform/drawing_layer.h). Every status is kept, none is acted on: a
// failed call leaves its shape undrawn and the frame goes on. Editor thread; allocates.
#include <cstdint>
#include <windows.h>

#include "editor/canvas.h"

namespace loom {

// A canvas on dc; null when GDI+ cannot open a graphics object on it.
Canvas* gdiplusCanvasCreate(HDC dc);
void gdiplusCanvasDestroy(Canvas* canvas);
// The first status other than Ok any call on the canvas reported (0 when none did).
int gdiplusCanvasFirstFailure(const Canvas& canvas);

// A top-down 32-bit DIB selected into its own memory DC: a frame painted off screen whose
// pixels (0x00RRGGBB, width per row) can be read or encoded afterwards.
struct OffscreenFrame {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;
    uint32_t* pixels = nullptr;
    int width = 0, height = 0;
};
// Sides from 1 to 16384 pixels; false (and nothing held) otherwise or when GDI refuses.
bool offscreenFrameCreate(OffscreenFrame& frame, int width, int height);
void offscreenFrameDestroy(OffscreenFrame& frame);

} // namespace loom
