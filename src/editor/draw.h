#pragma once
// Drawing primitives of the editor: rounded and gradient panels, the logo outline, slider,
// check box and text, all on a Cairo context (text through Pango). Every primitive draws
// with anti-aliasing and the even-odd fill rule, saves and restores the context, and keeps
// nothing between calls. Editor thread (or any thread owning the context); allocates.
#include <cairo.h>
#include <cstdint>
#include <string>

typedef struct _PangoFontDescription PangoFontDescription;

namespace loom {

using Argb = uint32_t; // 0xAARRGGBB

void setSourceArgb(cairo_t* cr, Argb colour);

// A text font: family, size in pixels (em height) and weight.
struct EditorFont {
    const char* family;
    double sizePx;
    bool bold;
};
// Caller frees with pango_font_description_free.
PangoFontDescription* createFontDescription(const EditorFont& font);

// Replaces the current path with one closed rounded rectangle; the corner diameter is
// limited by width and height, so a large radius gives a pill.
void buildRoundedRectPath(cairo_t* cr, double x, double y, double width, double height,
                          double radius);
void fillRoundedRect(cairo_t* cr, double x, double y, double width, double height, double radius,
                     Argb fill, Argb border, double borderWidth);
// Drop shadow 3 px below, then a body with a top-left to bottom-right gradient.
void fillGradientPanel(cairo_t* cr, double x, double y, double width, double height, double radius,
                       Argb first, Argb second, Argb border, double borderWidth);

// Appends the figures of an outline text ("M x y", "L x y", "Z"; design space 1332 × 559)
// scaled into the box to the current path. Polygons of fewer than three points are dropped.
// Returns the number of figures added.
int addOutlinePath(cairo_t* cr, const char* outline, double x, double y, double width,
                   double height);
// Our mark, filled once with a diagonal gradient; inner figures cut holes (even-odd).
void drawLogo(cairo_t* cr, double x, double y, double width, double height, Argb first,
              Argb second);
extern const char* const kLogoOutline;

void drawSlider(cairo_t* cr, int x, int y, int width, double value, Argb startColour,
                Argb endColour);
void drawCheckbox(cairo_t* cr, const PangoFontDescription* font, int x, int y, bool ticked,
                  const std::string& label, Argb textColour, Argb accent);

// Text with its top-left at (x, y); no wrapping, no clipping. Invalid UTF-8 is replaced.
void drawText(cairo_t* cr, const PangoFontDescription* font, double x, double y,
              const std::string& text, Argb colour);

// Drops the process-wide font caches (font map, Cairo and fontconfig data) so that a
// short-lived program exits with nothing allocated. Only for programs about to exit; never
// from the plug-in, whose host may share those libraries.
void releaseTextCachesAtExit();

} // namespace loom
