#include "platform/posix/cairo_canvas.h"

#include <cmath>
#include <pango/pangocairo.h>

#include "editor/paint.h"
#include "platform/editor_snapshot.h"

namespace loom {

struct Canvas {
    cairo_t* cr;
};

struct CanvasFont {
    PangoFontDescription* description;
};

namespace {

void setSourceArgb(cairo_t* cr, Argb c) {
    cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                          (c & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0);
}

void addArgbStop(cairo_pattern_t* p, double offset, Argb c) {
    cairo_pattern_add_color_stop_rgba(p, offset, ((c >> 16) & 0xFF) / 255.0,
                                      ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                                      ((c >> 24) & 0xFF) / 255.0);
}

// Sets the fill as the source; a gradient pattern is returned for the caller to destroy.
cairo_pattern_t* setSourceFill(cairo_t* cr, const Fill& fill) {
    if (!fill.gradient) {
        setSourceArgb(cr, fill.first);
        return nullptr;
    }
    cairo_pattern_t* p = cairo_pattern_create_linear(fill.x0, fill.y0, fill.x1, fill.y1);
    addArgbStop(p, 0.0, fill.first);
    addArgbStop(p, 1.0, fill.second);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT); // like a tiled brush
    cairo_set_source(cr, p);
    return p;
}

void fillCurrentPath(cairo_t* cr, const Fill& fill) {
    cairo_pattern_t* p = setSourceFill(cr, fill);
    cairo_fill(cr);
    if (p) cairo_pattern_destroy(p);
}

// Angles as fractions of a half turn times pi, so that quarter turns are exact.
double radians(double degrees) { return degrees / 180.0 * M_PI; }

void addArc(cairo_t* cr, const PathPiece& a) {
    const double a0 = radians(a.startDeg), a1 = radians(a.startDeg + a.sweepDeg);
    const auto arc = a.sweepDeg >= 0 ? cairo_arc : cairo_arc_negative;
    if (a.width == a.height) {
        arc(cr, a.x + a.width / 2, a.y + a.height / 2, a.width / 2, a0, a1);
        return;
    }
    if (!(a.width > 0 && a.height > 0)) return; // a degenerate box has no ellipse to follow
    cairo_save(cr);
    cairo_translate(cr, a.x + a.width / 2, a.y + a.height / 2);
    cairo_scale(cr, a.width / 2, a.height / 2);
    arc(cr, 0, 0, 1, a0, a1);
    cairo_restore(cr);
}

void setPath(cairo_t* cr, const Path& path) {
    cairo_new_path(cr);
    for (const auto& figure : path.figures) {
        if (figure.empty()) continue;
        cairo_new_sub_path(cr);
        for (const PathPiece& piece : figure) {
            if (piece.kind == PathPiece::Arc)
                addArc(cr, piece);
            else
                for (const PathPoint& p : piece.points) cairo_line_to(cr, p.x, p.y);
        }
        cairo_close_path(cr);
    }
}

void setEllipsePath(cairo_t* cr, double x, double y, double w, double h) {
    cairo_new_path(cr);
    if (!(w > 0 && h > 0)) return;
    cairo_save(cr);
    cairo_translate(cr, x + w / 2, y + h / 2);
    cairo_scale(cr, w / 2, h / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
}

const char* familyName(FontFace face) {
    switch (face) {
    case FontFace::Serif:
        return "serif";
    case FontFace::Sans:
        return "sans-serif";
    case FontFace::Mono:
        return "monospace";
    }
    return "sans-serif";
}

} // namespace

Canvas* cairoCanvasCreate(cairo_t* cr) {
    if (!cr) return nullptr;
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_ON);
    cairo_set_font_options(cr, fo);
    cairo_font_options_destroy(fo);
    return new Canvas{cr};
}

void cairoCanvasDestroy(Canvas* canvas) {
    if (!canvas) return;
    cairo_restore(canvas->cr);
    delete canvas;
}

void canvasFillPath(Canvas& c, const Path& path, const Fill& fill) {
    cairo_save(c.cr);
    cairo_set_fill_rule(c.cr, CAIRO_FILL_RULE_EVEN_ODD);
    setPath(c.cr, path);
    fillCurrentPath(c.cr, fill);
    cairo_restore(c.cr);
}

void canvasStrokePath(Canvas& c, const Path& path, Argb colour, double width) {
    cairo_save(c.cr);
    setPath(c.cr, path);
    setSourceArgb(c.cr, colour);
    cairo_set_line_width(c.cr, width);
    cairo_stroke(c.cr);
    cairo_restore(c.cr);
}

void canvasFillEllipse(Canvas& c, double x, double y, double width, double height,
                       const Fill& fill) {
    cairo_save(c.cr);
    setEllipsePath(c.cr, x, y, width, height);
    fillCurrentPath(c.cr, fill);
    cairo_restore(c.cr);
}

void canvasStrokeEllipse(Canvas& c, double x, double y, double width, double height, Argb colour,
                         double penWidth) {
    cairo_save(c.cr);
    setEllipsePath(c.cr, x, y, width, height);
    setSourceArgb(c.cr, colour);
    cairo_set_line_width(c.cr, penWidth);
    cairo_stroke(c.cr);
    cairo_restore(c.cr);
}

void canvasFillGlow(Canvas& c, double x, double y, double width, double height, Argb centre) {
    if (!(width > 0 && height > 0)) return;
    cairo_t* cr = c.cr;
    cairo_save(cr);
    cairo_translate(cr, x + width / 2, y + height / 2);
    cairo_scale(cr, width / 2, height / 2);
    cairo_pattern_t* g = cairo_pattern_create_radial(0, 0, 0, 0, 0, 1);
    addArgbStop(g, 0.0, centre);
    addArgbStop(g, 1.0, centre & 0x00FFFFFFu);
    cairo_new_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_restore(cr);
}

void canvasFillRect(Canvas& c, double x, double y, double width, double height, const Fill& fill) {
    cairo_save(c.cr);
    cairo_new_path(c.cr);
    cairo_rectangle(c.cr, x, y, width, height);
    fillCurrentPath(c.cr, fill);
    cairo_restore(c.cr);
}

void canvasDrawLine(Canvas& c, int x0, int y0, int x1, int y1, Argb colour, double width) {
    cairo_save(c.cr);
    cairo_new_path(c.cr);
    cairo_move_to(c.cr, x0, y0);
    cairo_line_to(c.cr, x1, y1);
    setSourceArgb(c.cr, colour);
    cairo_set_line_width(c.cr, width);
    cairo_stroke(c.cr);
    cairo_restore(c.cr);
}

CanvasFont* canvasCreateFont(Canvas&, const FontRequest& request) {
    PangoFontDescription* d = pango_font_description_new();
    if (!d) return nullptr;
    pango_font_description_set_family(d, familyName(request.face));
    pango_font_description_set_absolute_size(d, request.sizePx * PANGO_SCALE);
    pango_font_description_set_weight(d, request.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    return new CanvasFont{d};
}

void canvasDestroyFont(CanvasFont* font) {
    if (!font) return;
    pango_font_description_free(font->description);
    delete font;
}

void canvasDrawText(Canvas& c, const CanvasFont* font, double x, double y, const std::string& utf8,
                    Argb colour) {
    if (!font || utf8.empty()) return;
    cairo_save(c.cr);
    PangoLayout* layout = pango_cairo_create_layout(c.cr);
    pango_layout_set_font_description(layout, font->description);
    pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
    setSourceArgb(c.cr, colour);
    cairo_move_to(c.cr, x, y);
    pango_cairo_show_layout(c.cr, layout);
    g_object_unref(layout);
    cairo_restore(c.cr);
}

// ---- whole frames ---------------------------------------------------------------------------

cairo_surface_t* renderEditorBackdrop(int width, int height) {
    if (width <= 0 || height <= 0) return nullptr;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(s);
    Canvas* canvas = cairoCanvasCreate(cr);
    paintEditorBackdrop(*canvas, width, height);
    cairoCanvasDestroy(canvas);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    return s;
}

void renderEditorPixels(PluginInstance& inst, uint32_t* pixels, int width, int height,
                        int strideBytes, cairo_surface_t* backdrop) {
    if (!pixels || width <= 0 || height <= 0) return;
    cairo_surface_t* s = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(pixels), CAIRO_FORMAT_ARGB32, width, height, strideBytes);
    cairo_t* cr = cairo_create(s);
    const bool useBackdrop = backdrop && cairo_image_surface_get_width(backdrop) == width &&
                             cairo_image_surface_get_height(backdrop) == height;
    if (useBackdrop) {
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, backdrop, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    Canvas* canvas = cairoCanvasCreate(cr);
    paintEditor(*canvas, inst, width, height, useBackdrop);
    cairoCanvasDestroy(canvas);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    cairo_surface_destroy(s);
}

cairo_surface_t* renderEditorSurface(PluginInstance& inst, int width, int height) {
    if (width <= 0 || height <= 0) return nullptr;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(s);
    Canvas* canvas = cairoCanvasCreate(cr);
    paintEditor(*canvas, inst, width, height);
    cairoCanvasDestroy(canvas);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    return s;
}

bool writeEditorPng(PluginInstance& inst, const std::string& path, int width, int height) {
    cairo_surface_t* s = renderEditorSurface(inst, width, height);
    if (!s) return false;
    const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

void releaseTextCachesAtExit() {
    // Pango's font map only. FcFini is not called: it asserts (and aborts the tool) when a
    // cache is still referenced, which Pango's own start-up thread may still do at this point;
    // fontconfig's process-lifetime cache is on the leak checker's third-party list instead.
    pango_cairo_font_map_set_default(nullptr);
}

} // namespace loom
