#include "platform/win32/gdiplus_canvas.h"

#include <vector>

#include "editor/text_utf8.h"
#include "platform/win32/gdiplus_flat.h"

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

namespace loom {

struct Canvas {
    GpGraphics* graphics = nullptr;
    GpStatus firstFailure = Ok;
    GpFontFamily* families[3] = {}; // by FontFace, made on first use within the frame
};

struct CanvasFont {
    GpFont* font = nullptr;
};

namespace {

void note(Canvas& c, GpStatus status) {
    if (status != Ok && c.firstFailure == Ok) c.firstFailure = status;
}

REAL real(double v) { return static_cast<REAL>(v); }

// An object a call creates, released when the call returns whatever happened; the
// release's status is kept like every other.
template <typename T, GpStatus (*Delete)(T*)> struct Held {
    Canvas& canvas;
    T* p = nullptr;
    ~Held() {
        if (p) note(canvas, Delete(p));
    }
};
using BrushHolder = Held<GpBrush, GdipDeleteBrush>;
using PenHolder = Held<GpPen, GdipDeletePen>;
using PathHolder = Held<GpPath, GdipDeletePath>;

bool makeBrush(Canvas& c, const Fill& fill, BrushHolder& out) {
    if (!fill.gradient) {
        GpSolidFill* solid = nullptr;
        note(c, GdipCreateSolidFill(fill.first, &solid));
        out.p = solid;
    } else {
        const GpPointF from{real(fill.x0), real(fill.y0)}, to{real(fill.x1), real(fill.y1)};
        GpLineGradient* line = nullptr;
        note(c, GdipCreateLineBrush(&from, &to, fill.first, fill.second, WrapModeTile, &line));
        out.p = line;
    }
    return out.p != nullptr;
}

bool makePen(Canvas& c, Argb colour, double width, PenHolder& out) {
    note(c, GdipCreatePen1(colour, real(width), UnitWorld, &out.p));
    return out.p != nullptr;
}

bool makePath(Canvas& c, const Path& path, PathHolder& out) {
    note(c, GdipCreatePath(FillModeAlternate, &out.p));
    if (!out.p) return false;
    std::vector<GpPointF> points;
    for (const auto& figure : path.figures) {
        if (figure.empty()) continue;
        note(c, GdipStartPathFigure(out.p));
        for (const PathPiece& piece : figure) {
            if (piece.kind == PathPiece::Arc) {
                note(c, GdipAddPathArc(out.p, real(piece.x), real(piece.y), real(piece.width),
                                       real(piece.height), real(piece.startDeg),
                                       real(piece.sweepDeg)));
                continue;
            }
            points.clear();
            for (const PathPoint& p : piece.points) points.push_back({real(p.x), real(p.y)});
            if (points.empty()) continue;
            if (figure.size() == 1)
                note(c, GdipAddPathPolygon(out.p, points.data(), INT(points.size())));
            else
                note(c, GdipAddPathLine2(out.p, points.data(), INT(points.size())));
        }
        note(c, GdipClosePathFigure(out.p));
    }
    return true;
}

const WCHAR* familyName(FontFace face) {
    switch (face) {
    case FontFace::Serif:
        return L"Georgia";
    case FontFace::Sans:
        return L"Segoe UI";
    case FontFace::Mono:
        return L"Consolas";
    }
    return L"Segoe UI";
}

} // namespace

Canvas* gdiplusCanvasCreate(HDC dc) {
    if (!dc) return nullptr;
    GpGraphics* g = nullptr;
    if (GdipCreateFromHDC(dc, &g) != Ok || !g) return nullptr;
    auto* c = new Canvas;
    c->graphics = g;
    note(*c, GdipSetSmoothingMode(g, SmoothingModeAntiAlias));
    note(*c, GdipSetPixelOffsetMode(g, PixelOffsetModeHighQuality));
    note(*c, GdipSetTextRenderingHint(g, TextRenderingHintClearTypeGridFit));
    return c;
}

void gdiplusCanvasDestroy(Canvas* canvas) {
    if (!canvas) return;
    for (GpFontFamily* family : canvas->families)
        if (family) GdipDeleteFontFamily(family);
    GdipDeleteGraphics(canvas->graphics);
    delete canvas;
}

int gdiplusCanvasFirstFailure(const Canvas& canvas) { return int(canvas.firstFailure); }

void canvasFillPath(Canvas& c, const Path& path, const Fill& fill) {
    PathHolder p{c};
    BrushHolder b{c};
    if (makePath(c, path, p) && makeBrush(c, fill, b)) note(c, GdipFillPath(c.graphics, b.p, p.p));
}

void canvasStrokePath(Canvas& c, const Path& path, Argb colour, double width) {
    PathHolder p{c};
    PenHolder pen{c};
    if (makePath(c, path, p) && makePen(c, colour, width, pen))
        note(c, GdipDrawPath(c.graphics, pen.p, p.p));
}

void canvasFillEllipse(Canvas& c, double x, double y, double width, double height,
                       const Fill& fill) {
    BrushHolder b{c};
    if (makeBrush(c, fill, b))
        note(c, GdipFillEllipse(c.graphics, b.p, real(x), real(y), real(width), real(height)));
}

void canvasStrokeEllipse(Canvas& c, double x, double y, double width, double height, Argb colour,
                         double penWidth) {
    PenHolder pen{c};
    if (makePen(c, colour, penWidth, pen))
        note(c, GdipDrawEllipse(c.graphics, pen.p, real(x), real(y), real(width), real(height)));
}

void canvasFillGlow(Canvas& c, double x, double y, double width, double height, Argb centre) {
    PathHolder p{c};
    note(c, GdipCreatePath(FillModeAlternate, &p.p));
    if (!p.p) return;
    note(c, GdipAddPathEllipse(p.p, real(x), real(y), real(width), real(height)));
    GpPathGradient* glow = nullptr;
    note(c, GdipCreatePathGradientFromPath(p.p, &glow));
    BrushHolder b{c};
    b.p = glow;
    if (!glow) return;
    ARGB rim = centre & 0x00FFFFFFu;
    INT count = 1;
    note(c, GdipSetPathGradientCenterColor(glow, centre));
    note(c, GdipSetPathGradientSurroundColorsWithCount(glow, &rim, &count));
    note(c, GdipFillPath(c.graphics, b.p, p.p));
}

void canvasFillRect(Canvas& c, double x, double y, double width, double height, const Fill& fill) {
    BrushHolder b{c};
    if (makeBrush(c, fill, b))
        note(c, GdipFillRectangle(c.graphics, b.p, real(x), real(y), real(width), real(height)));
}

void canvasDrawLine(Canvas& c, int x0, int y0, int x1, int y1, Argb colour, double width) {
    PenHolder pen{c};
    if (makePen(c, colour, width, pen)) note(c, GdipDrawLineI(c.graphics, pen.p, x0, y0, x1, y1));
}

CanvasFont* canvasCreateFont(Canvas& c, const FontRequest& request) {
    GpFontFamily*& family = c.families[int(request.face)];
    // From the system's collection; a missing family leaves its fonts' text undrawn.
    if (!family) note(c, GdipCreateFontFamilyFromName(familyName(request.face), nullptr, &family));
    if (!family) return nullptr;
    GpFont* font = nullptr;
    note(c, GdipCreateFont(family, real(request.sizePx),
                           request.bold ? FontStyleBold : FontStyleRegular, UnitPixel, &font));
    return font ? new CanvasFont{font} : nullptr;
}

void canvasDestroyFont(CanvasFont* font) {
    if (!font) return;
    GdipDeleteFont(font->font);
    delete font;
}

void canvasDrawText(Canvas& c, const CanvasFont* font, double x, double y, const std::string& utf8,
                    Argb colour) {
    if (!font || utf8.empty()) return;
    const std::u16string text = utf8ToUtf16Lossy(utf8);
    BrushHolder b{c};
    if (!makeBrush(c, solidFill(colour), b)) return;
    // A zero-size layout box and no string format: one line from (x, y), never wrapped
    // or clipped.
    const RectF at(real(x), real(y), 0.0f, 0.0f);
    note(c, GdipDrawString(c.graphics, reinterpret_cast<const WCHAR*>(text.c_str()),
                           INT(text.size()), font->font, &at, nullptr, b.p));
}

bool offscreenFrameCreate(OffscreenFrame& frame, int width, int height) {
    frame = OffscreenFrame{};
    // Far from any overflow of width × height × 4, and larger than any editor.
    constexpr int kMaxSide = 16384;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height; // top-down: row 0 first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC dc = bitmap && bits ? CreateCompatibleDC(nullptr) : nullptr;
    if (!dc) {
        if (bitmap) DeleteObject(bitmap);
        return false;
    }
    frame.dc = dc;
    frame.bitmap = bitmap;
    frame.previous = SelectObject(dc, bitmap);
    frame.pixels = static_cast<uint32_t*>(bits);
    frame.width = width;
    frame.height = height;
    return true;
}

void offscreenFrameDestroy(OffscreenFrame& frame) {
    if (frame.dc) {
        SelectObject(frame.dc, frame.previous);
        DeleteDC(frame.dc);
    }
    if (frame.bitmap) DeleteObject(frame.bitmap);
    frame = OffscreenFrame{};
}

} // namespace loom
