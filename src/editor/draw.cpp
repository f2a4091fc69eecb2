#include "editor/draw.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "editor/text_utf8.h"

namespace loom {

namespace {

constexpr double kOutlineWidth = 1332.0;
constexpr double kOutlineHeight = 559.0;

// The next number of an outline, after white space, with '.' as its decimal point whatever
// the locale (hosts set theirs; strtod would follow it). Moves p past it.
bool readOutlineNumber(const char*& p, double& value) {
    const char* s = p;
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r') ++s;
    const auto [end, ec] = std::from_chars(s, s + std::strlen(s), value);
    if (ec != std::errc() || end == s) return false;
    p = end;
    return true;
}

} // namespace

const char* const kLogoOutline =
    // banner frame and its opening
    "M 24 279 L 214 24 L 1118 24 L 1308 279 L 1118 535 L 214 535 Z "
    "M 96 279 L 250 82 L 1082 82 L 1236 279 L 1082 477 L 250 477 Z "
    // warp threads leaning right, crossed by threads leaning left: the crossings open up
    "M 300 450 L 420 450 L 640 110 L 520 110 Z "
    "M 560 450 L 680 450 L 900 110 L 780 110 Z "
    "M 430 110 L 550 110 L 770 450 L 650 450 Z "
    "M 690 110 L 810 110 L 1030 450 L 910 450 Z "
    // shuttle points at both ends
    "M 150 279 L 200 229 L 250 279 L 200 329 Z "
    "M 1082 279 L 1132 229 L 1182 279 L 1132 329 Z";

void buildRoundedRectPath(Path& path, double x, double y, double width, double height,
                          double radius) {
    const double d = std::min({width, 2.0 * radius, height});
    // Four quarter arcs in d × d boxes, clockwise from the top-left; the joining segments
    // and the closing one are the straight edges.
    const auto arc = [d](double bx, double by, double startDeg) {
        PathPiece p;
        p.kind = PathPiece::Arc;
        p.x = bx;
        p.y = by;
        p.width = d;
        p.height = d;
        p.startDeg = startDeg;
        p.sweepDeg = 90.0;
        return p;
    };
    path.figures.assign(1, {arc(x, y, 180.0), arc(x + width - d, y, 270.0),
                            arc(x + width - d, y + height - d, 0.0), arc(x, y + height - d, 90.0)});
}

void fillRoundedRect(Canvas& c, double x, double y, double width, double height, double radius,
                     Argb fill, Argb border, double borderWidth) {
    Path path;
    buildRoundedRectPath(path, x, y, width, height, radius);
    canvasFillPath(c, path, solidFill(fill));
    if (borderWidth > 0) canvasStrokePath(c, path, border, borderWidth);
}

void fillGradientPanel(Canvas& c, double x, double y, double width, double height, double radius,
                       Argb first, Argb second, Argb border, double borderWidth) {
    Path path;
    buildRoundedRectPath(path, x, y + 3, width, height, radius);
    canvasFillPath(c, path, solidFill(0x1CBE123Cu));
    buildRoundedRectPath(path, x, y, width, height, radius);
    canvasFillPath(c, path, linearFill(x, y, x + width, y + height, first, second));
    if (borderWidth > 0) canvasStrokePath(c, path, border, borderWidth);
}

int addOutlinePath(Path& path, const char* outline, double x, double y, double width,
                   double height) {
    std::vector<PathPoint> poly;
    int figures = 0;
    const auto finish = [&] {
        if (poly.size() >= 3) {
            PathPiece piece;
            piece.kind = PathPiece::Polygon;
            piece.points = std::move(poly);
            path.figures.push_back({std::move(piece)});
            ++figures;
        }
        poly.clear();
    };
    const char* p = outline ? outline : "";
    while (*p) {
        const char c = *p;
        if (c == 'M' || c == 'L') {
            ++p;
            double px = 0.0, py = 0.0;
            if (!readOutlineNumber(p, px)) continue; // no number: the letter is passed over
            if (!readOutlineNumber(p, py)) continue;
            if (c == 'M') finish();
            poly.push_back({x + px * width / kOutlineWidth, y + py * height / kOutlineHeight});
        } else if (c == 'Z') {
            finish();
            ++p;
        } else {
            ++p; // spaces and anything else
        }
    }
    finish();
    return figures;
}

void drawLogo(Canvas& c, double x, double y, double width, double height, Argb first, Argb second) {
    Path path;
    addOutlinePath(path, kLogoOutline, x, y, width, height);
    canvasFillPath(c, path, linearFill(x, y, x + width, y + height, first, second));
}

void drawSlider(Canvas& c, int x, int y, int width, double value, Argb startColour,
                Argb endColour) {
    double v = value;
    if (!(v >= 0.0)) v = 0.0; // NaN as well
    if (v > 1.0) v = 1.0;
    fillRoundedRect(c, x, y, width, 6, 3, 0xFFF4D6DCu, 0x41BE123Cu, 1.0);
    Path filled;
    buildRoundedRectPath(filled, x, y, std::max(width * v, 6.0), 6, 3);
    // The gradient spans the whole track: a half-filled slider shows half of it.
    canvasFillPath(c, filled, linearFill(x, y, x + width, y, startColour, endColour));
    const double kx = (width - 14) * v + x;
    canvasFillEllipse(c, kx, y - 3, 14, 14, solidFill(0x23881337u));
    canvasFillEllipse(c, kx, y - 4, 14, 14, solidFill(0xFFFFFFFFu));
    canvasStrokeEllipse(c, kx, y - 4, 14, 14, endColour, 2.0);
}

void drawCheckbox(Canvas& c, const CanvasFont* font, int x, int y, bool ticked,
                  const std::string& label, Argb textColour, Argb accent) {
    if (ticked) {
        fillRoundedRect(c, x, y, 16, 16, 4, accent, accent, 1.3);
        canvasDrawLine(c, x + 3, y + 8, x + 7, y + 12, 0xFFFFFFFFu, 2.1);
        canvasDrawLine(c, x + 7, y + 12, x + 13, y + 4, 0xFFFFFFFFu, 2.1);
    } else {
        fillRoundedRect(c, x, y, 16, 16, 4, 0xFFFFF5F6u, 0x7DBE123Cu, 1.3);
    }
    drawText(c, font, x + 25, y - 1, label, textColour);
}

void drawText(Canvas& c, const CanvasFont* font, double x, double y, const std::string& text,
              Argb colour) {
    if (!font || text.empty()) return;
    // A status line is cut in bytes and may end inside a character; text libraries drop
    // or stop at a string that is not UTF-8, so it is mended here for every back end.
    canvasDrawText(c, font, x, y, sanitizeUtf8(text), colour);
}

} // namespace loom
