#pragma once
// Drawing primitives of the editor: rounded and gradient panels, the logo outline, slider,
// check box and text, all on a Canvas. Every primitive draws with the even-odd fill rule
// and keeps nothing between calls. Editor thread (or any thread owning the canvas);
// allocates.
#include <string>

#include "editor/canvas.h"

namespace loom {

// Replaces the path's contents with one closed rounded rectangle; the corner diameter is
// limited by width and height, so a large radius gives a pill.
void buildRoundedRectPath(Path& path, double x, double y, double width, double height,
                          double radius);
void fillRoundedRect(Canvas& c, double x, double y, double width, double height, double radius,
                     Argb fill, Argb border, double borderWidth);
// Drop shadow 3 px below, then a body with a top-left to bottom-right gradient.
void fillGradientPanel(Canvas& c, double x, double y, double width, double height, double radius,
                       Argb first, Argb second, Argb border, double borderWidth);

// Appends the figures of an outline text ("M x y", "L x y", "Z"; design space 1332 × 559)
// scaled into the box to the path. Polygons of fewer than three points are dropped.
// Returns the number of figures added.
int addOutlinePath(Path& path, const char* outline, double x, double y, double width,
                   double height);
// Our mark, filled once with a diagonal gradient; inner figures cut holes (even-odd).
void drawLogo(Canvas& c, double x, double y, double width, double height, Argb first, Argb second);
extern const char* const kLogoOutline;

void drawSlider(Canvas& c, int x, int y, int width, double value, Argb startColour, Argb endColour);
void drawCheckbox(Canvas& c, const CanvasFont* font, int x, int y, bool ticked,
                  const std::string& label, Argb textColour, Argb accent);

// Text with its top-left at (x, y); no wrapping, no clipping. Invalid UTF-8 is replaced.
void drawText(Canvas& c, const CanvasFont* font, double x, double y, const std::string& text,
              Argb colour);

} // namespace loom
