// Drawing primitives on small surfaces.
#include <gtest/gtest.h>

#include "editor/draw.h"
#include "editor_test_util.h"
#include "../plugin/comma_locale.h"

using namespace loom;
using namespace loomtest;

namespace {

struct OutlineCase {
    const char* text;
    int figures;
};

TEST(EditorDraw, OutlineLanguageFigures) {
    const OutlineCase cases[] = {
        {"M 0 0 L 100 0 L 100 100 Z", 1},
        {"M 0 0 L 100 0 Z", 0},                             // two points: dropped
        {"M 0 0 L 100 0 L 100 100", 1},                     // no final Z: closed at the end
        {"M 0 0 L 9 0 L 9 9 M 20 20 L 30 20 L 30 30 Z", 2}, // M finishes the previous one
        {"M0 0L10 0L10 10Z", 1},                            // no spaces needed
        {"M 0 0 ; L 10 0 ? L 10 10 Z", 1},                  // other characters are passed over
        {"Z Z M 1 1 Z", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        Path path;
        EXPECT_EQ(addOutlinePath(path, c.text, 0, 0, 1332, 559), c.figures) << c.text;
        EXPECT_EQ(path.figures.size(), size_t(c.figures)) << c.text;
    }
}

TEST(EditorDraw, OutlineScalesIntoTheBoxAndInnerFiguresCutHoles) {
    // Outer square with an inner square: even-odd leaves the inner one empty.
    Image img(134, 56);
    Path path;
    const int n = addOutlinePath(path,
                                 "M 0 0 L 1332 0 L 1332 559 L 0 559 Z "
                                 "M 333 140 L 999 140 L 999 419 L 333 419 Z",
                                 0, 0, 133.2, 55.9);
    EXPECT_EQ(n, 2);
    canvasFillPath(*ImageCanvas(img), path, solidFill(0xFF000000u));
    EXPECT_EQ(img.alpha(5, 5), 255);        // frame
    EXPECT_EQ(img.alpha(66, 28), 0);        // hole in the middle
    EXPECT_EQ(img.alpha(132, 28), 255);     // last whole pixel of the scaled width (133.2)
    EXPECT_NEAR(img.alpha(133, 28), 51, 2); // a fifth of the next one
}

// Outline numbers use '.' whatever locale the host set: under a comma locale a reader that
// follows the locale stops at the point and draws a different figure.
TEST(EditorDraw, OutlineNumbersIgnoreTheLocale) {
    const char* outline = "M 0.5 0.5 L 1200.75 0.5 L 1200.75 500.25 L 0.5 500.25 Z";
    auto draw = [&] {
        Image img(134, 56);
        Path path;
        EXPECT_EQ(addOutlinePath(path, outline, 0, 0, 133.2, 55.9), 1);
        canvasFillPath(*ImageCanvas(img), path, solidFill(0xFF000000u));
        std::vector<int> alpha;
        for (int y = 0; y < 56; ++y)
            for (int x = 0; x < 134; ++x) alpha.push_back(img.alpha(x, y));
        return alpha;
    };
    const std::vector<int> plain = draw();
    commalocale::CommaLocale comma;
    ASSERT_EQ(comma.reason(), "");
    EXPECT_EQ(draw(), plain);
    EXPECT_EQ(plain[size_t(28 * 134 + 119)], 255); // inside: 1200.75 scales to 120.075
    EXPECT_EQ(plain[size_t(28 * 134 + 120)], 19);  // 7.5 % of the next pixel
}

TEST(EditorDraw, LogoHasOpenings) {
    Image img(1332, 559);
    drawLogo(*ImageCanvas(img), 0, 0, 1332, 559, 0xFF000000u, 0xFF000000u);
    EXPECT_EQ(img.alpha(60, 279), 255); // frame, left of the opening
    EXPECT_EQ(img.alpha(300, 279), 0);  // inside the opening
    EXPECT_EQ(img.alpha(5, 5), 0);      // outside the mark
}

TEST(EditorDraw, RadiusBeyondHalfTheHeightGivesAPill) {
    // 26 high with radius 13 (and 44 high with 22): the corner pixel stays empty, the
    // middle of the left end is filled.
    const struct {
        int w, h;
        double r;
    } cases[] = {{100, 26, 13}, {200, 44, 22}, {100, 26, 40}};
    for (const auto& c : cases) {
        Image img(c.w + 4, c.h + 4);
        fillRoundedRect(*ImageCanvas(img), 2, 2, c.w, c.h, c.r, 0xFF000000u, 0, 0);
        EXPECT_EQ(img.alpha(3, 3), 0) << c.h;
        EXPECT_EQ(img.alpha(3, 2 + c.h / 2), 255) << c.h;
        EXPECT_EQ(img.alpha(2 + c.w / 2, 3), 255) << c.h;
    }
    // A small radius keeps the corner nearly square.
    Image sq(40, 40);
    fillRoundedRect(*ImageCanvas(sq), 2, 2, 30, 30, 1, 0xFF000000u, 0, 0);
    EXPECT_GT(sq.alpha(2, 2), 100);
}

TEST(EditorDraw, SliderStubAndKnobAtTheEnds) {
    struct Case {
        double value;
        int knobLeft; // x + (width − 14)·clamp(v)
    };
    const Case cases[] = {{0.0, 10}, {1.0, 96}, {-3.0, 10}, {7.0, 96}, {0.5, 53}};
    for (const auto& c : cases) {
        Image img(120, 30);
        drawSlider(*ImageCanvas(img), 10, 10, 100, c.value, 0xFF00FF00u, 0xFF0000FFu);
        SCOPED_TRACE(c.value);
        // White knob centre.
        EXPECT_EQ(img.raw(c.knobLeft + 7, 13), 0xFFFFFFFFu);
        // Where the knob leaves it visible, the filled part starts with the gradient's
        // start colour (green).
        if (c.knobLeft > 20) {
            const Rgb stub = img.rgb(11, 12);
            EXPECT_GT(stub.g, 180);
            EXPECT_LT(stub.r, 40);
        }
    }
    // At 0 the track beyond the 6-pixel stub is the plain track colour.
    Image img(120, 30);
    drawSlider(*ImageCanvas(img), 10, 10, 100, 0.0, 0xFF00FF00u, 0xFF0000FFu);
    EXPECT_LE(maxChannelDiff(img.rgb(60, 12), Rgb{0xF4, 0xD6, 0xDC}), 2);
}

TEST(EditorDraw, CheckboxMarkOnlyWhenTicked) {
    for (bool ticked : {false, true}) {
        Image img(40, 30);
        {
            ImageCanvas c(img);
            CanvasFont* font = canvasCreateFont(*c, {FontFace::Sans, 10.5, true});
            drawCheckbox(*c, font, 4, 4, ticked, "", 0xFF000000u, 0xFF102030u);
            canvasDestroyFont(font);
        }
        const Rgb mark = img.rgb(4 + 4, 4 + 9);
        const Rgb corner = img.rgb(4 + 12, 4 + 12);
        if (ticked) {
            EXPECT_GT(mark.r, 200);
            EXPECT_LE(maxChannelDiff(corner, Rgb{0x10, 0x20, 0x30}), 1);
        } else {
            EXPECT_LE(maxChannelDiff(mark, Rgb{0xFF, 0xF5, 0xF6}), 1);
            EXPECT_LE(maxChannelDiff(corner, Rgb{0xFF, 0xF5, 0xF6}), 1);
        }
    }
}

TEST(EditorDraw, GradientPanelShadowBelowAndDiagonalBody) {
    Image img(120, 40);
    fillGradientPanel(*ImageCanvas(img), 10, 5, 100, 26, 4, 0xFFFF0000u, 0xFF0000FFu, 0, 0);
    // Body: red at the top-left, blue at the bottom-right.
    EXPECT_GT(img.rgb(14, 8).r, 200);
    EXPECT_GT(img.rgb(105, 28).b, 200);
    // Shadow only: below the body, alpha 0x1C.
    EXPECT_NEAR(img.alpha(60, 32), 0x1C, 1);
    EXPECT_EQ(img.alpha(60, 3), 0);
}

} // namespace
