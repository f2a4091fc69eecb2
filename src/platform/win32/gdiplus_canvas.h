#pragma once
// The editor's Canvas on GDI+ (flat interface): anti-aliased, high-quality pixel offset,
// ClearType text, the even-odd fill rule, pens in world units (pixels), tiled linear
// gradients, and the families Georgia, Segoe UI and Consolas by name at pixel sizes. GDI+
// must be started (platform/drawing_layer.h). Every status is kept, none is acted on: a
// failed call leaves its shape undrawn and the frame goes on. Editor thread; allocates.
#include <windows.h>

#include "editor/canvas.h"

namespace loom {

// A canvas on dc; null when GDI+ cannot open a graphics object on it.
Canvas* gdiplusCanvasCreate(HDC dc);
void gdiplusCanvasDestroy(Canvas* canvas);
// The first status other than Ok any call on the canvas reported (0 when none did).
int gdiplusCanvasFirstFailure(const Canvas& canvas);

} // namespace loom
