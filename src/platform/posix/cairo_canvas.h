#pragma once
// The editor's Canvas on Cairo, with Pango for text (fontconfig's serif, sans-serif and
// monospace families at the editor's pixel sizes), and the frames the Linux editor and
// the snapshot command paint with it. Editor thread (or the thread owning the context);
// allocates.
#include <cairo.h>
#include <cstdint>

#include "editor/canvas.h"
#include "plugin/plugin_instance.h"

namespace loom {

// A canvas drawing on cr with fixed text rendering (grey anti-aliasing, slight hinting,
// hinted metrics), so that a frame looks the same whatever the machine's settings. The
// context's state is restored by cairoCanvasDestroy.
Canvas* cairoCanvasCreate(cairo_t* cr);
void cairoCanvasDestroy(Canvas* canvas);

// The size-only layers of a frame (paintEditorBackdrop) on a new ARGB32 surface; null for
// an empty size. The caller destroys it.
cairo_surface_t* renderEditorBackdrop(int width, int height);
// A new ARGB32 surface with one frame (caller destroys it); null when width or height is 0.
cairo_surface_t* renderEditorSurface(PluginInstance& inst, int width, int height);
// Paints the frame into pixels laid out as a Cairo ARGB32 image of that stride. A backdrop
// of the same size is copied instead of painting those layers again.
void renderEditorPixels(PluginInstance& inst, uint32_t* pixels, int width, int height,
                        int strideBytes, cairo_surface_t* backdrop = nullptr);

} // namespace loom
