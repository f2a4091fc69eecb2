#pragma once
// The surface one editor frame is drawn on. The editor describes shapes (paths of arcs and
// polygons, ellipses, lines) and text; the graphics library behind a Canvas belongs to the
// platform side, one form per OS. Every call stands alone: it creates the brushes, pens and
// library paths it needs and releases them before it returns, and a failure inside the
// library leaves that shape undrawn without stopping the frame.
// Fills use the even-odd rule; pen widths are pixels; angles are degrees, clockwise from
// the positive x axis (y grows downwards).
// Editor thread (or any thread that owns the canvas); allocates.
#include <cstdint>
#include <string>
#include <vector>

namespace loom {

using Argb = uint32_t; // 0xAARRGGBB

struct PathPoint {
    double x, y;
};

// One piece of a figure: an arc of the ellipse inscribed in a box, or a run of points.
// Each piece is joined to the end of the one before by a straight line.
struct PathPiece {
    enum Kind { Arc, Polygon } kind = Polygon;
    double x = 0, y = 0, width = 0, height = 0, startDeg = 0, sweepDeg = 0; // Arc
    std::vector<PathPoint> points;                                          // Polygon
};

// Closed figures, filled together: where figures overlap an even number of times, the
// fill leaves a hole.
struct Path {
    std::vector<std::vector<PathPiece>> figures;
};

// One colour, or a two-colour linear gradient from (x0, y0) to (x1, y1) whose colour
// lines are perpendicular to that vector and which repeats beyond both ends.
struct Fill {
    Argb first = 0, second = 0;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool gradient = false;
};
inline Fill solidFill(Argb colour) { return Fill{colour, colour, 0, 0, 0, 0, false}; }
inline Fill linearFill(double x0, double y0, double x1, double y1, Argb first, Argb second) {
    return Fill{first, second, x0, y0, x1, y1, true};
}

// The editor's three type faces; each back end names the family its system has.
enum class FontFace { Serif, Sans, Mono };
struct FontRequest {
    FontFace face;
    double sizePx; // em height in pixels
    bool bold;
};

struct Canvas;     // defined by the platform back end
struct CanvasFont; // likewise

void canvasFillPath(Canvas& c, const Path& path, const Fill& fill);
void canvasStrokePath(Canvas& c, const Path& path, Argb colour, double width);
// Ellipses inscribed in the box x, y, width, height.
void canvasFillEllipse(Canvas& c, double x, double y, double width, double height,
                       const Fill& fill);
void canvasStrokeEllipse(Canvas& c, double x, double y, double width, double height, Argb colour,
                         double penWidth);
// An ellipse whose colour fades from centre at its middle to the same colour at alpha 0
// at the rim.
void canvasFillGlow(Canvas& c, double x, double y, double width, double height, Argb centre);
void canvasFillRect(Canvas& c, double x, double y, double width, double height, const Fill& fill);
void canvasDrawLine(Canvas& c, int x0, int y0, int x1, int y1, Argb colour, double width);

// Null when the system cannot make the font; text drawn with null is skipped. A font is
// destroyed before the canvas it was made on.
CanvasFont* canvasCreateFont(Canvas& c, const FontRequest& request);
void canvasDestroyFont(CanvasFont* font);
// One line of valid UTF-8 with its top-left at (x, y), neither wrapped nor clipped.
void canvasDrawText(Canvas& c, const CanvasFont* font, double x, double y, const std::string& utf8,
                    Argb colour);

} // namespace loom
