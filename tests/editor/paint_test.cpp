// Pixels of painted frames at known places.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "editor/draw.h"
#include "editor/paint.h"
#include "editor_test_util.h"

using namespace loom;
using namespace loomtest;

namespace {

// The background gradient runs from #FFF5F6 at (0,0) to #FCE4E8 at (W,H) with colour lines
// perpendicular to that diagonal; t is the projection of the pixel centre onto it.
Rgb backgroundAt(int x, int y) {
    const double W = 1160, H = 740;
    const double t = ((x + 0.5) * W + (y + 0.5) * H) / (W * W + H * H);
    const auto mix = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
    return {mix(0xFF, 0xFC), mix(0xF5, 0xE4), mix(0xF6, 0xE8)};
}

TEST(EditorPaint, BackgroundGradientAtCornersOutsideTheGlows) {
    auto inst = makeInstance();
    const Image img = paintFrame(*inst);
    ASSERT_EQ(img.width(), 1160);
    ASSERT_EQ(img.height(), 740);
    // Corners that neither glow nor anything else reaches.
    const struct { int x, y; } points[] = {{1, 1}, {2, 737}, {1158, 738}, {600, 730}};
    for (const auto& p : points) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        EXPECT_EQ(img.alpha(p.x, p.y), 255);
        EXPECT_LE(maxChannelDiff(img.rgb(p.x, p.y), backgroundAt(p.x, p.y)), 1);
    }
    // The top-right corner lies inside the rose glow: redder than the bare gradient there.
    const Rgb tr = img.rgb(1158, 1), bare = backgroundAt(1158, 1);
    EXPECT_LT(tr.g, bare.g);
    EXPECT_LT(tr.b, bare.b);
}

struct ButtonCase {
    bool running;
    bool expectTeal;
};

TEST(EditorPaint, RenderButtonIsRoseWhenIdleAndTealWhileRendering) {
    for (const ButtonCase c : {ButtonCase{false, false}, ButtonCase{true, true}}) {
        SCOPED_TRACE(c.running ? "running" : "idle");
        auto inst = makeInstance();
        inst->renderRunning = c.running;
        const Image img = paintFrame(*inst);
        // Left part of the button, away from the caption that starts at x = 310.
        for (int x : {60, 150, 280}) {
            const Rgb p = img.rgb(x, 518);
            if (c.expectTeal) {
                EXPECT_LT(p.r, 60) << x;
                EXPECT_GT(p.g, 100) << x;
                EXPECT_GT(p.b, 90) << x;
            } else {
                EXPECT_GT(p.r, 150) << x;
                EXPECT_LT(p.g, 50) << x;
                EXPECT_LT(p.b, 90) << x;
            }
        }
        // Near the start the colour is close to the first gradient colour.
        const Rgb start = img.rgb(50, 518);
        const Rgb expected = c.expectTeal ? Rgb{0x0F, 0x76, 0x6E} : Rgb{0xE1, 0x1D, 0x48};
        EXPECT_LE(maxChannelDiff(start, expected), 10);
    }
}

TEST(EditorPaint, TickedAndUntickedBoxes) {
    // Loudness box at (24,118); the five switches at x = 36.
    const struct {
        ParamId param;
        int x, y;
        Rgb accent;
    } boxes[] = {
        {AutoRMS, 24, 118, {0xBE, 0x12, 0x3C}},    {Unchained, 36, 370, {0xBE, 0x12, 0x3C}},
        {CalmIntro, 36, 393, {0xE1, 0x1D, 0x48}},  {ZeroPitch, 36, 416, {0x9F, 0x12, 0x39}},
        {StripVocal, 36, 439, {0xBE, 0x12, 0x3C}}, {Relay10s, 36, 462, {0xE1, 0x1D, 0x48}}};
    for (float value : {0.0f, 1.0f}) {
        auto inst = makeInstance();
        for (const auto& b : boxes) inst->params[b.param] = value;
        const Image img = paintFrame(*inst);
        for (const auto& b : boxes) {
            SCOPED_TRACE(std::to_string(b.param) + (value > 0.5f ? " ticked" : " unticked"));
            // Inside the box, off the check mark.
            const Rgb fill = img.rgb(b.x + 12, b.y + 12);
            // On the check mark's first stroke.
            const Rgb mark = img.rgb(b.x + 4, b.y + 9);
            if (value > 0.5f) {
                EXPECT_LE(maxChannelDiff(fill, b.accent), 2);
                EXPECT_GT(mark.g, 200);
                EXPECT_GT(mark.b, 200);
            } else {
                EXPECT_LE(maxChannelDiff(fill, Rgb{0xFF, 0xF5, 0xF6}), 2);
                EXPECT_LE(maxChannelDiff(mark, Rgb{0xFF, 0xF5, 0xF6}), 2);
            }
        }
    }
}

TEST(EditorPaint, BlendKnobFollowsTheValue) {
    // Knob box left = (96 − 14)·v + 800; its centre is white and the others are not.
    const double values[] = {0.0, 0.5, 1.0};
    for (double v : values) {
        auto inst = makeInstance();
        inst->params[TrivaneBlend] = static_cast<float>(v);
        const Image img = paintFrame(*inst);
        for (double other : values) {
            const int cx = static_cast<int>(std::floor((96 - 14) * other + 800 + 7));
            const Rgb p = img.rgb(cx, 88);
            SCOPED_TRACE("value " + std::to_string(v) + " probe " + std::to_string(other));
            if (other == v)
                EXPECT_LE(maxChannelDiff(p, Rgb{255, 255, 255}), 3);
            else
                EXPECT_GT(maxChannelDiff(p, Rgb{255, 255, 255}), 40);
        }
    }
}

// Text pixels of the preset name inside the mastering-core panel.
int whitePixelsInPresetPanel(const Image& img) {
    int n = 0;
    for (int y = 80; y < 96; ++y)
        for (int x = 1026; x < 1134; ++x) {
            const Rgb p = img.rgb(x, y);
            if (p.g > 200 && p.b > 200) ++n;
        }
    return n;
}

TEST(EditorPaint, PresetNamePanelShowsTheSelectedPreset) {
    auto a = makeInstance();
    auto b = makeInstance();
    b->params[MasterCore] = 0.5f; // preset 7 ("Skarnveld Air")
    const Image ia = paintFrame(*a), ib = paintFrame(*b);
    // Rose panel body right of the text, below the text line.
    EXPECT_LE(maxChannelDiff(ia.rgb(1021, 86), Rgb{0xE1, 0x1D, 0x48}), 16);
    EXPECT_GT(whitePixelsInPresetPanel(ia), 40);
    EXPECT_GT(whitePixelsInPresetPanel(ib), 40);
    // The same text paints the same pixels; another name paints others.
    auto c = makeInstance();
    c->params[MasterCore] = 7.0f / 13.0f;
    const Image ic = paintFrame(*c);
    int diffAB = 0, diffBC = 0;
    for (int y = 78; y < 98; ++y)
        for (int x = 1020; x < 1134; ++x) {
            diffAB += ia.raw(x, y) != ib.raw(x, y);
            diffBC += ib.raw(x, y) != ic.raw(x, y);
        }
    EXPECT_GT(diffAB, 50);
    EXPECT_EQ(diffBC, 0);
}

TEST(EditorPaint, TrackRowsShowPlaceholderOrPath) {
    auto inst = makeInstance();
    const Image empty = paintFrame(*inst);
    inst->trackPathWideA = u"/music/a.wav";
    inst->trackPathWideC = u"/music/c.wav";
    const Image filled = paintFrame(*inst);
    // Count crimson-like text pixels and mauve-like placeholder pixels in each row's box.
    const auto count = [](const Image& img, int rowTop, bool crimsonText) {
        int n = 0;
        for (int y = rowTop + 9; y < rowTop + 26; ++y)
            for (int x = 394; x < 700; ++x) {
                const Rgb p = img.rgb(x, y);
                const bool crimsonish = p.r > 165 && p.g < 70 && p.b < 100;
                const bool mauveish =
                    p.r > 110 && p.r < 200 && p.g > 70 && p.g < 170 && p.b > 80 && p.r - p.g < 70;
                n += crimsonText ? crimsonish : mauveish;
            }
        return n;
    };
    for (int row : {234, 276, 318}) {
        EXPECT_GT(count(empty, row, false), 30) << row;
        EXPECT_LT(count(empty, row, true), 5) << row;
    }
    EXPECT_GT(count(filled, 234, true), 30);
    EXPECT_GT(count(filled, 276, false), 30); // Track B still empty
    EXPECT_GT(count(filled, 318, true), 30);
}

TEST(EditorPaint, BrokenStatusLineStillPaintsTheWholeFrame) {
    // A line cut inside a character, plus stray bytes in the console: everything after the
    // status line (buttons, console) must still be drawn.
    auto inst = makeInstance();
    std::string line(114, 'x');
    line += "\xC3\xA9 tail"; // "é" split by the 115-byte cut
    appendStatus(*inst, line);
    appendStatus(*inst, std::string("[!] bad \xFF\xFE bytes \xE2\x82"));
    const Image img = paintFrame(*inst);
    EXPECT_LE(maxChannelDiff(img.rgb(722, 600), Rgb{0x0F, 0x76, 0x6E}), 20); // audition button
    EXPECT_LE(maxChannelDiff(img.rgb(878, 600), Rgb{0xE1, 0x1D, 0x48}), 20); // stop button
    // Console text pixels in the newest line's row (4th line: y = 626 + 15·3).
    int wine = 0;
    for (int y = 671; y < 684; ++y)
        for (int x = 28; x < 300; ++x) {
            const Rgb p = img.rgb(x, y);
            wine += p.r < 200 && p.g < 120;
        }
    EXPECT_GT(wine, 30);
    // The log itself keeps its bytes.
    EXPECT_EQ(snapshotStatus(*inst).lines.back(), std::string("[!] bad \xFF\xFE bytes \xE2\x82"));
}

// Text pixels inside a number box (well off the box's border).
int inkInBox(const Image& img, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            n += maxChannelDiff(img.rgb(x, y), Rgb{0xFF, 0xF0, 0xF3}) > 80;
    return n;
}

TEST(EditorPaint, LiveEditBoxesAreNotDrawnOverAgain) {
    int token = 0; // stands for a native box: only its presence is read when painting
    const struct {
        bool epochsLive, windowLive;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.epochsLive) + std::to_string(c.windowLive));
        auto inst = makeInstance();
        inst->epochs = 1234;
        inst->renderWindowSeconds = 45;
        inst->epochsEdit = c.epochsLive ? &token : nullptr;
        inst->renderWindowEdit = c.windowLive ? &token : nullptr;
        const Image img = paintFrame(*inst);
        inst->epochsEdit = inst->renderWindowEdit = nullptr;
        const int epochsInk = inkInBox(img, 292, 78, 354, 96);
        const int windowInk = inkInBox(img, 614, 78, 664, 96);
        EXPECT_EQ(epochsInk == 0, c.epochsLive) << epochsInk;
        EXPECT_EQ(windowInk == 0, c.windowLive) << windowInk;
    }
}

TEST(EditorPaint, EmptyClientAreaPaintsNothing) {
    auto inst = makeInstance();
    EXPECT_EQ(renderEditorSurface(*inst, 0, 740), nullptr);
    Image img(4, 4);
    paintEditor(*ImageCanvas(img), *inst, 0, 0);
    EXPECT_EQ(img.raw(1, 1), 0u);
}

} // namespace

namespace {

TEST(EditorPaint, KeptBackdropGivesTheSameFrame) {
    auto inst = makeInstance();
    inst->params[TrivaneBlend] = 0.3f;
    appendStatus(*inst, "[*] a line \xF0\x9F\x8E\xB5");
    const Image direct = paintFrame(*inst);
    cairo_surface_t* backdrop = renderEditorBackdrop(1160, 740);
    ASSERT_NE(backdrop, nullptr);
    Image kept(1160, 740);
    renderEditorPixels(*inst, reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(kept.s)),
                       1160, 740, cairo_image_surface_get_stride(kept.s), backdrop);
    cairo_surface_mark_dirty(kept.s);
    int differ = 0;
    for (int y = 0; y < 740; ++y)
        for (int x = 0; x < 1160; ++x) differ += direct.raw(x, y) != kept.raw(x, y);
    EXPECT_EQ(differ, 0);
    // A backdrop of another size is not used.
    cairo_surface_t* small = renderEditorBackdrop(10, 10);
    Image other(1160, 740);
    renderEditorPixels(*inst, reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(other.s)),
                       1160, 740, cairo_image_surface_get_stride(other.s), small);
    cairo_surface_mark_dirty(other.s);
    EXPECT_EQ(other.raw(1158, 738), direct.raw(1158, 738));
    cairo_surface_destroy(small);
    cairo_surface_destroy(backdrop);
    EXPECT_EQ(renderEditorBackdrop(0, 5), nullptr);
}

TEST(EditorView, ChangesExactlyWhenTheFrameWould) {
    struct Case {
        const char* what;
        std::function<void(PluginInstance&)> change;
        bool shows; // the frame looks different afterwards
    };
    const Case cases[] = {
        {"a gain", [](PluginInstance& i) { i.params[Track2Gain] = 0.9f; }, true},
        {"the preset", [](PluginInstance& i) { i.params[MasterCore] = 0.5f; }, true},
        {"a switch", [](PluginInstance& i) { i.params[ZeroPitch] = 0.0f; }, true},
        {"the epochs",
         [](PluginInstance& i) {
             i.epochs = 777;
             i.epochsText = "777";
         },
         true},
        {"the render window",
         [](PluginInstance& i) {
             i.renderWindowSeconds = 30;
             i.renderWindowText = "30";
         },
         true},
        {"a render starting", [](PluginInstance& i) { i.renderRunning = true; }, true},
        {"a track path", [](PluginInstance& i) { i.trackPathWideC = u"/music/stem.wav"; }, true},
        {"a status line", [](PluginInstance& i) { appendStatus(i, "[*] new line"); }, true},
        {"nothing it shows", [](PluginInstance& i) { i.editFocus = 2; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto inst = makeInstance();
        const EditorView before = captureEditorView(*inst);
        const Image first = paintFrame(*inst);
        EXPECT_TRUE(sameEditorView(before, captureEditorView(*inst)));
        c.change(*inst);
        const EditorView after = captureEditorView(*inst);
        const Image second = paintFrame(*inst);
        int differ = 0;
        for (int y = 0; y < 740; ++y)
            for (int x = 0; x < 1160; ++x) differ += first.raw(x, y) != second.raw(x, y);
        EXPECT_EQ(differ > 0, c.shows) << differ << " pixels changed";
        EXPECT_EQ(!sameEditorView(before, after), c.shows);
    }
}

} // namespace
