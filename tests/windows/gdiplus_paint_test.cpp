// The editor drawn with GDI+ onto a memory DC, the way the Windows editor window paints:
// the primitives at known pixels, whole frames, and GDI+'s start-up following the live
// instances.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "editor/draw.h"
#include "editor/paint.h"
#include "platform/win32/gdiplus_canvas.h"
#include "platform/win32/gdiplus_paint.h"
#include "plugin/plugin_instance.h"

using namespace loom;

namespace {

struct InstanceDeleter {
    void operator()(PluginInstance* p) const { destroyInstance(p); }
};
using InstancePtr = std::unique_ptr<PluginInstance, InstanceDeleter>;

struct Rgb {
    int r, g, b;
};

int maxChannelDiff(Rgb a, Rgb b) {
    int d = 0;
    for (int v : {a.r - b.r, a.g - b.g, a.b - b.b}) d = std::max(d, v < 0 ? -v : v);
    return d;
}

// An off-screen frame cleared to white.
struct Dib {
    OffscreenFrame frame;
    HDC dc = nullptr;
    Dib(int w, int h) {
        offscreenFrameCreate(frame, w, h);
        dc = frame.dc;
        for (int i = 0; i < w * h && frame.pixels; ++i) frame.pixels[i] = 0xFFFFFFFFu;
    }
    ~Dib() { offscreenFrameDestroy(frame); }
    Rgb rgb(int x, int y) const {
        GdiFlush();
        const uint32_t v = frame.pixels[size_t(y) * frame.width + x];
        return {int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)};
    }
};

// A canvas over a Dib for the life of the scope.
struct DibCanvas {
    Canvas* canvas;
    explicit DibCanvas(Dib& dib) : canvas(gdiplusCanvasCreate(dib.dc)) {}
    ~DibCanvas() { gdiplusCanvasDestroy(canvas); }
    Canvas& operator*() const { return *canvas; }
};

// GDI+ stays started while the fixture's instance lives.
class GdiplusDraw : public ::testing::Test {
  protected:
    InstancePtr holder{createInstance(nullptr)};
};

TEST(OffscreenFrame, RefusesSizesItCannotHold) {
    const struct {
        int w, h;
        bool ok;
    } cases[] = {{1160, 740, true}, {1, 1, true},       {0, 740, false},
                 {1160, -1, false}, {16385, 10, false}, {100000, 100000, false}};
    for (const auto& c : cases) {
        OffscreenFrame f;
        EXPECT_EQ(offscreenFrameCreate(f, c.w, c.h), c.ok) << c.w << "x" << c.h;
        EXPECT_EQ(f.dc != nullptr, c.ok);
        offscreenFrameDestroy(f);
        EXPECT_EQ(f.dc, nullptr);
    }
}

TEST_F(GdiplusDraw, StartedByTheInstanceAndCanvasOpens) {
    ASSERT_NE(drawingLayerToken(), 0u) << "GDI+ did not start";
    Dib dib(8, 8);
    DibCanvas c(dib);
    ASSERT_NE(c.canvas, nullptr);
    EXPECT_EQ(gdiplusCanvasFirstFailure(*c), 0);
}

TEST_F(GdiplusDraw, SliderKnobFollowsTheClampedValue) {
    const struct {
        double value;
        int knobLeft; // x + (width − 14)·clamp(v)
    } cases[] = {{0.0, 10}, {1.0, 96}, {-3.0, 10}, {7.0, 96}, {0.5, 53}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.value);
        Dib dib(120, 30);
        {
            DibCanvas c(dib);
            drawSlider(*c, 10, 10, 100, k.value, 0xFF00FF00u, 0xFF0000FFu);
            EXPECT_EQ(gdiplusCanvasFirstFailure(*c), 0);
        }
        EXPECT_LE(maxChannelDiff(dib.rgb(k.knobLeft + 7, 13), Rgb{255, 255, 255}), 2);
        // The knob's blue rim two pixels in from its left edge of the box.
        EXPECT_GT(dib.rgb(k.knobLeft, 13).b, dib.rgb(k.knobLeft, 13).g + 60);
        if (k.knobLeft > 20) {
            const Rgb stub = dib.rgb(11, 12); // start of the filled part: gradient start, green
            EXPECT_GT(stub.g, 180);
            EXPECT_LT(stub.r, 60);
        }
    }
}

TEST_F(GdiplusDraw, EvenOddOutlineLeavesHolesAndPillsHaveRoundEnds) {
    Dib dib(134, 56);
    {
        DibCanvas c(dib);
        Path path;
        ASSERT_EQ(addOutlinePath(path,
                                 "M 0 0 L 1332 0 L 1332 559 L 0 559 Z "
                                 "M 333 140 L 999 140 L 999 419 L 333 419 Z",
                                 0, 0, 133.2, 55.9),
                  2);
        canvasFillPath(*c, path, solidFill(0xFF000000u));
    }
    EXPECT_EQ(maxChannelDiff(dib.rgb(5, 5), Rgb{0, 0, 0}), 0);         // frame
    EXPECT_EQ(maxChannelDiff(dib.rgb(66, 28), Rgb{255, 255, 255}), 0); // hole

    Dib pill(104, 30);
    {
        DibCanvas c(pill);
        fillRoundedRect(*c, 2, 2, 100, 26, 13, 0xFF000000u, 0, 0);
    }
    EXPECT_EQ(maxChannelDiff(pill.rgb(3, 3), Rgb{255, 255, 255}), 0); // corner stays empty
    EXPECT_EQ(maxChannelDiff(pill.rgb(3, 15), Rgb{0, 0, 0}), 0);      // middle of the left end
}

TEST_F(GdiplusDraw, CheckboxFilledAndMarkedOnlyWhenTicked) {
    for (bool ticked : {false, true}) {
        SCOPED_TRACE(ticked);
        Dib dib(40, 30);
        {
            DibCanvas c(dib);
            drawCheckbox(*c, nullptr, 4, 4, ticked, "", 0xFF000000u, 0xFF102030u);
        }
        const Rgb inside = dib.rgb(4 + 12, 4 + 12), mark = dib.rgb(4 + 4, 4 + 9);
        if (ticked) {
            EXPECT_LE(maxChannelDiff(inside, Rgb{0x10, 0x20, 0x30}), 2);
            EXPECT_GT(mark.r, 200);
        } else {
            EXPECT_LE(maxChannelDiff(inside, Rgb{0xFF, 0xF5, 0xF6}), 2);
            EXPECT_LE(maxChannelDiff(mark, Rgb{0xFF, 0xF5, 0xF6}), 2);
        }
    }
}

// Pixels in a box that differ from the box's first pixel: text ink.
int inkIn(const Dib& dib, int x0, int y0, int x1, int y1) {
    const Rgb ground = dib.rgb(x0, y0);
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += maxChannelDiff(dib.rgb(x, y), ground) > 90;
    return n;
}

TEST_F(GdiplusDraw, TextStartsAtItsTopLeftPointAndNeverWraps) {
    Dib dib(400, 40);
    {
        DibCanvas c(dib);
        CanvasFont* font = canvasCreateFont(*c, {FontFace::Sans, 10.5, true});
        ASSERT_NE(font, nullptr) << "no font for Segoe UI (is the replacement set?)";
        // Long enough to pass a zero-width layout box many times over.
        drawText(*c, font, 100, 10, "Alignment Depth (Epochs): one line that keeps going",
                 0xFF000000u);
        canvasDestroyFont(font);
    }
    EXPECT_EQ(inkIn(dib, 0, 0, 99, 40), 0);      // nothing left of x
    EXPECT_EQ(inkIn(dib, 0, 0, 400, 9), 0);      // nothing above y
    EXPECT_GT(inkIn(dib, 100, 10, 200, 25), 40); // the line starts at the point
    EXPECT_GT(inkIn(dib, 300, 10, 400, 25), 40); // and runs on unwrapped
    EXPECT_EQ(inkIn(dib, 0, 28, 400, 40), 0);    // no second line
}

InstancePtr frameInstance() { return InstancePtr(createInstance(nullptr)); }

TEST_F(GdiplusDraw, BrokenUtf8StillPaintsTheWholeFrame) {
    auto inst = frameInstance();
    std::string line(114, 'x');
    line += "\xC3\xA9 tail"; // "é" cut by the status line's 115-byte limit
    appendStatus(*inst, line);
    appendStatus(*inst, std::string("[!] bad \xFF\xFE bytes \xE2\x82"));
    Dib dib(1160, 740);
    paintEditorWithGdiplus(*inst, dib.dc, 1160, 740);
    EXPECT_LE(maxChannelDiff(dib.rgb(722, 600), Rgb{0x0F, 0x76, 0x6E}), 24); // audition button
    EXPECT_LE(maxChannelDiff(dib.rgb(878, 600), Rgb{0xE1, 0x1D, 0x48}), 24); // stop button
    EXPECT_GT(inkIn(dib, 24, 589, 300, 608), 30); // the status line itself
    EXPECT_GT(inkIn(dib, 28, 670, 300, 686), 30); // the newest console line
}

TEST_F(GdiplusDraw, RenderButtonColourFollowsTheRunningFlag) {
    auto inst = frameInstance();
    for (bool running : {false, true, false}) {
        SCOPED_TRACE(running);
        inst->renderRunning = running;
        Dib dib(1160, 740);
        paintEditorWithGdiplus(*inst, dib.dc, 1160, 740);
        const Rgb p = dib.rgb(50, 518);
        const Rgb want = running ? Rgb{0x0F, 0x76, 0x6E} : Rgb{0xE1, 0x1D, 0x48};
        EXPECT_LE(maxChannelDiff(p, want), 12);
    }
}

TEST_F(GdiplusDraw, EmptySizeOrNoDcPaintsNothing) {
    auto inst = frameInstance();
    Dib dib(4, 4);
    paintEditorWithGdiplus(*inst, dib.dc, 0, 740);
    paintEditorWithGdiplus(*inst, dib.dc, 1160, 0);
    paintEditorWithGdiplus(*inst, nullptr, 1160, 740);
    EXPECT_EQ(maxChannelDiff(dib.rgb(1, 1), Rgb{255, 255, 255}), 0);
}

TEST(GdiplusStartup, FollowsTheLiveInstancesAndPaintsAfterARestart) {
    ASSERT_EQ(drawingLayerInstanceCount(), 0) << "an instance leaked from another test";
    PluginInstance* a = createInstance(nullptr);
    const uintptr_t first = drawingLayerToken();
    EXPECT_NE(first, 0u);
    PluginInstance* b = createInstance(nullptr);
    EXPECT_EQ(drawingLayerToken(), first); // shared
    destroyInstance(a);
    // b's editor may still paint: GDI+ must still run.
    {
        Dib dib(1160, 740);
        paintEditorWithGdiplus(*b, dib.dc, 1160, 740);
        EXPECT_LE(maxChannelDiff(dib.rgb(60, 518), Rgb{0xE1, 0x1D, 0x48}), 24);
    }
    destroyInstance(b);
    EXPECT_EQ(drawingLayerToken(), 0u);
    EXPECT_EQ(drawingLayerInstanceCount(), 0);
    // Started again for the next instance, and frames paint again.
    InstancePtr c(createInstance(nullptr));
    EXPECT_NE(drawingLayerToken(), 0u);
    Dib dib(1160, 740);
    paintEditorWithGdiplus(*c, dib.dc, 1160, 740);
    EXPECT_LE(maxChannelDiff(dib.rgb(60, 518), Rgb{0xE1, 0x1D, 0x48}), 24);
}

} // namespace
