/*
 * Lets a test draw into a cairo image in memory and read the pixels back, with no display
 * involved. An Image owns its surface, and an ImageCanvas draws on that surface through a
 * loom::Canvas, so the Image has to outlive it. Whole editor frames come from paintFrame as an
 * Image too, and are read in the same way.
 */
#pragma once
// Small helpers for the editor tests: painted frames and their pixels.
#include <cairo.h>
#include <cstdint>
#include <memory>

#include "editor/paint.h"
#include "instance.h"
#include "platform/posix/cairo_canvas.h"
#include "plugin/plugin_instance.h"

namespace loomtest {

struct Rgb {
    int r, g, b;
};

using testsupport::InstancePtr;
using testsupport::makeInstance;

// An owned image surface.
struct Image {
    cairo_surface_t* s = nullptr;
    explicit Image(cairo_surface_t* surface) : s(surface) {}
    Image(int w, int h) : s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)) {}
    ~Image() {
        if (s) cairo_surface_destroy(s);
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    int width() const { return cairo_image_surface_get_width(s); }
    int height() const { return cairo_image_surface_get_height(s); }
    uint32_t raw(int x, int y) const {
        // Finishes pending drawing before the memory is read directly.
        cairo_surface_flush(s);
        const unsigned char* d = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        // The stride is in bytes and may exceed 4 × width, so rows are stepped by it.
        return *reinterpret_cast<const uint32_t*>(d + static_cast<size_t>(y) * stride + 4 * x);
    }
    // Colour of an opaque pixel (premultiplied equals straight when alpha is 255).
    Rgb rgb(int x, int y) const {
        const uint32_t p = raw(x, y);
        return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
                static_cast<int>(p & 0xFF)};
    }
    int alpha(int x, int y) const { return static_cast<int>(raw(x, y) >> 24); }
};

// A Canvas drawing on an image for the life of the scope.
struct ImageCanvas {
    cairo_t* cr;
    loom::Canvas* canvas;
    explicit ImageCanvas(Image& img)
        : cr(cairo_create(img.s)), canvas(loom::cairoCanvasCreate(cr)) {}
    ~ImageCanvas() {
        // The canvas was made on cr, so it goes first.
        loom::cairoCanvasDestroy(canvas);
        cairo_destroy(cr);
    }
    ImageCanvas(const ImageCanvas&) = delete;
    ImageCanvas& operator=(const ImageCanvas&) = delete;
    loom::Canvas& operator*() const { return *canvas; }
};

inline Image paintFrame(loom::PluginInstance& inst) {
    // The Image takes over the returned surface and destroys it.
    return Image(loom::renderEditorSurface(inst, 1160, 740));
}

// Largest distance in one channel: (10, 20, 30) against (12, 15, 30) gives 5.
inline int maxChannelDiff(Rgb a, Rgb b) {
    int d = 0;
    for (int v : {a.r - b.r, a.g - b.g, a.b - b.b}) d = std::max(d, v < 0 ? -v : v);
    return d;
}

} // namespace loomtest
