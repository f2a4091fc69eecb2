// Editor input rules, run on a real instance without any display.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "editor/editor_commands.h"
#include "editor/interaction.h"
#include "editor_test_util.h"

using namespace loom;
using namespace loomtest;

namespace {

// A preset is stored as its index divided by 13, so the indices 0 to 13 cover 0.0 to 1.0. Each
// click goes one preset on and wraps: from 12, the first click gives 13 and the second gives 0.
TEST(EditorInteraction, FourteenPresetClicksReturnToTheStart) {
    for (int start = 0; start < kPresetCount; ++start) {
        auto inst = makeInstance();
        inst->params[MasterCore] = start / 13.0f;
        for (int k = 1; k <= 14; ++k) {
            // The press point moves with k, from (1025, 75) to (1116, 88), so the step must not
            // depend on where in the panel the click lands.
            const auto r = editorPress(*inst, 1018 + (k * 7) % 118, 74 + k % 26);
            EXPECT_TRUE(r.invalidate);
            EXPECT_EQ(presetIndexOf(inst->params[MasterCore]), (start + k) % 14)
                << start << " " << k;
        }
    }
    // A value between presets steps from its rounded preset: 0.5 is preset 7, next is 8.
    auto inst = makeInstance();
    // 0.5 × 13 is 6.5, and the half rounds up to 7.
    inst->params[MasterCore] = 0.5f;
    editorPress(*inst, 1100, 90);
    EXPECT_FLOAT_EQ(inst->params[MasterCore], 8.0f / 13.0f);
}

// left and width are the track in pixels, and the value is (x - left) / width clamped to 0..1. y
// is a row on which a press hits the slider.
struct SliderCase {
    ParamId param;
    int left, width, y;
};

TEST(EditorInteraction, DragsClampAtBothEnds) {
    const SliderCase sliders[] = {{TrivaneBlend, 800, 96, 85},
                                  {Track1Gain, 622, 84, 125},
                                  {Track2Gain, 807, 84, 125},
                                  {Layer3Gain, 1025, 84, 125}};
    for (const auto& s : sliders) {
        SCOPED_TRACE(s.param);
        auto inst = makeInstance();
        // The press itself already sets the value, before any move: for the blend slider x is 800
        // + 24, and 24 / 96 gives 0.25.
        const auto r = editorPress(*inst, s.left + s.width / 4, s.y);
        EXPECT_TRUE(r.captureMouse);
        EXPECT_EQ(inst->dragSlider, s.param);
        EXPECT_FLOAT_EQ(inst->params[s.param], static_cast<float>(s.width / 4) / s.width);
        // Beyond the right end, past the window's left edge (negative x), back inside.
        const struct {
            int x;
            // x has to stay signed all the way through: -40 clamps to 0, whereas the same bits
            // read as unsigned would be a huge x and clamp to 1.
            float expected;
        } moves[] = {{s.left + s.width + 300, 1.0f},
                     {-40, 0.0f},
                     {s.left + s.width / 2, 0.5f},
                     {5000, 1.0f},
                     {s.left, 0.0f}};
        for (const auto& m : moves) {
            // y is far below the window on purpose. Once a drag has begun, only x counts.
            EXPECT_TRUE(editorMove(*inst, m.x, 9999));
            EXPECT_FLOAT_EQ(inst->params[s.param], m.expected) << m.x;
        }
        EXPECT_TRUE(editorRelease(*inst));
        // -1 means that no slider is being dragged. The second release further down returns false
        // because there is no drag left to end.
        EXPECT_EQ(inst->dragSlider, -1);
        // Moves without a drag change nothing.
        EXPECT_FALSE(editorMove(*inst, s.left + s.width, s.y));
        // The last drag move left the value at 0, so if the stray move to the right end had any
        // effect it would show here as 1.
        EXPECT_FLOAT_EQ(inst->params[s.param], 0.0f);
        EXPECT_FALSE(editorRelease(*inst));
    }
}

// One wheel step over a point: the numbers before it, the wheel direction and modifier keys, then
// whether the step was handled and the numbers after it.
struct WheelCase {
    int x, y;
    int32_t epochs, window;
    int delta;
    bool shift, ctrl;
    bool handled;
    int32_t epochsAfter, windowAfter;
};

TEST(EditorInteraction, WheelStepsOverTheNumberBoxes) {
    // Epochs step by 50, by 10 with Ctrl and by 500 with Shift, and stop at 1: 40 - 50 is -10 and
    // becomes 1. The render window steps by 5 whatever the keys and stops at 0: 3 - 5 is -2 and
    // becomes 0. The region edges are inclusive, so x = 365 is handled and x = 366 is not.
    const WheelCase cases[] = {
        {300, 85, 400, 0, -1, true, false, true, 1, 0},   // Shift down: 1, not −100
        {300, 85, 400, 0, +1, true, false, true, 900, 0}, // Shift up
        {300, 85, 400, 0, +1, false, true, true, 410, 0}, // Ctrl
        {300, 85, 400, 0, -1, false, true, true, 390, 0},
        {285, 70, 400, 0, +1, false, false, true, 450, 0},              // plain step, region corner
        {365, 104, 40, 0, -1, false, false, true, 1, 0},                // never below 1
        {300, 85, 400, 0, +1, true, true, true, 900, 0},                // Shift wins over Ctrl
        {620, 85, 400, 3, -1, false, false, true, 400, 0},              // render window from 3 down
        {674, 104, 400, 3, +1, true, false, true, 400, 8},              // steps of 5, Shift ignored
        {300, 85, 2147483600, 0, +1, true, false, true, 2147483647, 0}, // saturates
        {500, 85, 400, 3, +1, false, false, false, 400, 3},             // elsewhere: not handled
        {366, 85, 400, 3, +1, false, false, false, 400, 3},
    };
    for (const auto& c : cases) {
        auto inst = makeInstance();
        inst->epochs = c.epochs;
        inst->renderWindowSeconds = c.window;
        // The wheel commits the box texts before it steps, so they have to match the numbers set
        // above. Otherwise the instance's initial texts would overwrite them.
        initEditFieldTexts(*inst);
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " from " +
                     std::to_string(c.epochs));
        EXPECT_EQ(editorWheel(*inst, c.x, c.y, c.delta, c.shift, c.ctrl), c.handled);
        EXPECT_EQ(inst->epochs, c.epochsAfter);
        EXPECT_EQ(inst->renderWindowSeconds, c.windowAfter);
        if (c.handled) {
            EXPECT_EQ(inst->epochsText, std::to_string(c.epochsAfter));
            EXPECT_EQ(inst->renderWindowText, std::to_string(c.windowAfter));
        }
    }
}

TEST(EditorInteraction, WheelCommitsTypedTextFirst) {
    auto inst = makeInstance();
    inst->epochsText = "70"; // typed but not yet committed
    // The step starts from the typed 70 and not from the stored 400: 70 + 10 is 80, where the
    // stale number would give 410.
    EXPECT_TRUE(editorWheel(*inst, 300, 85, +1, false, true));
    EXPECT_EQ(inst->epochs, 80);
}

// focus 1 is the epochs box and focus 2 the render window box. before is the text already in the
// focused box, and keys are sent one at a time.
struct TypingCase {
    int focus;
    std::string before;
    std::string keys; // '\b' = backspace
    std::string after;
    int32_t epochs, window; // numbers after typing
};

TEST(EditorInteraction, TypingIntoTheNumberBoxes) {
    // A digit typed onto a lone "0" replaces it. Emptying a box puts its minimum back at once, "1"
    // for epochs and "0" for the window, and later digits are appended to that: three backspaces
    // on "400" leave "1", and a 5 then makes "15". Nine digits at most keep the number within
    // int32_t.
    const TypingCase cases[] = {
        {2, "0", "5", "5", 400, 5},
        {2, "5", "\b", "0", 400, 0},
        {2, "0", "\b", "0", 400, 0},
        {2, "123456789", "4", "123456789", 400, 123456789}, // a tenth digit changes nothing
        {2, "12", "a-.\r", "12", 400, 12},                  // other characters are ignored
        {1, "400", "\b\b", "4", 4, 0},
        {1, "7", "\b", "1", 1, 0}, // emptied: "1", never 0
        {1, "400", "\b\b\b5", "15", 15, 0},
        {1, "0", "9", "9", 9, 0},
    };
    for (const auto& c : cases) {
        auto inst = makeInstance();
        inst->editFocus = c.focus;
        (c.focus == 1 ? inst->epochsText : inst->renderWindowText) = c.before;
        // A focused box consumes each of these keys, also one that changes nothing, such as the
        // tenth digit or '-'. The number is still taken from the text: "12" with only ignored keys
        // stores 12 in a window that was 0.
        for (char k : c.keys)
            EXPECT_TRUE(editorCharacter(*inst, static_cast<unsigned char>(k == '\b' ? 8 : k)));
        SCOPED_TRACE(c.before + " + keys");
        EXPECT_EQ(c.focus == 1 ? inst->epochsText : inst->renderWindowText, c.after);
        EXPECT_EQ(inst->epochs, c.epochs);
        EXPECT_EQ(inst->renderWindowSeconds, c.window);
    }
    // Without a focused box nothing is typed.
    auto inst = makeInstance();
    EXPECT_FALSE(editorCharacter(*inst, '5'));
    EXPECT_EQ(inst->epochsText, "400");
}

// Leading digits count and the rest is dropped, so "12abc" is 12 and "x" is 0. A 0 leaves epochs
// at the old number but is stored for the window, where it is a valid value. A number too large
// for int32_t becomes its maximum.
TEST(EditorInteraction, SyncKeepsEpochsWhenTheTextIsZeroOrEmpty) {
    auto inst = makeInstance();
    const struct {
        std::string epochsText, windowText;
        int32_t epochs, window;
    } cases[] = {{"", "", 400, 7},
                 {"0", "0", 400, 0},
                 {"12abc", "x", 12, 0},
                 {"99999999999", "5", 2147483647, 5}};
    for (const auto& c : cases) {
        // Both numbers start away from 0 in each case, so a value that was kept can be told from
        // one that was set to 0.
        inst->epochs = 400;
        inst->renderWindowSeconds = 7;
        inst->epochsText = c.epochsText;
        inst->renderWindowText = c.windowText;
        syncEditFields(*inst);
        EXPECT_EQ(inst->epochs, c.epochs) << c.epochsText;
        EXPECT_EQ(inst->renderWindowSeconds, c.window) << c.windowText;
    }
}

// A null pointer means there is no live box, and the stored text is used. A pointer to an empty
// string is a live box that was emptied, and it replaces the stored text. The live text is stored
// as it stands, so "abc" remains in epochsText while epochs keeps 400.
TEST(EditorInteraction, LiveBoxTextsAreReadEvenWhenEmpty) {
    auto inst = makeInstance();
    const std::string empty, digits = "250", junk = "abc";
    const struct {
        const std::string* epochsBox;
        const std::string* windowBox;
        int32_t epochs, window;
        std::string epochsText, windowText;
    } cases[] = {
        {&empty, &empty, 400, 0, "", ""}, // an emptied window box means the whole track
        {&digits, &junk, 250, 0, "250", "abc"},
        {nullptr, &digits, 400, 250, "400", "250"}, // no live depth box: its stored text counts
        {&junk, nullptr, 400, 7, "abc", "7"},
    };
    for (const auto& c : cases) {
        inst->epochs = 400;
        inst->renderWindowSeconds = 7;
        inst->epochsText = "400";
        inst->renderWindowText = "7";
        syncEditFieldsFromBoxes(*inst, c.epochsBox, c.windowBox);
        EXPECT_EQ(inst->epochs, c.epochs);
        EXPECT_EQ(inst->renderWindowSeconds, c.window);
        EXPECT_EQ(inst->epochsText, c.epochsText);
        EXPECT_EQ(inst->renderWindowText, c.windowText);
    }
}

TEST(EditorInteraction, FocusOnlyFromTheNumberBoxes) {
    auto inst = makeInstance();
    // The area that takes focus is smaller than the one that takes the wheel: (288, 80) is one
    // pixel left of the epochs box and gives no focus, though the wheel region there starts at x =
    // 285.
    const struct {
        int x, y;
        int focus;
    } presses[] = {{289, 75, 1}, {359, 99, 1}, {611, 75, 2}, {669, 99, 2},
                   {288, 80, 0}, {5, 5, 0},    {1100, 90, 0}};
    for (const auto& p : presses) {
        // Starting from a focused box means that a press elsewhere has to clear the focus, and
        // that a press on the same box has to ask for the keyboard again.
        inst->editFocus = 1;
        const auto r = editorPress(*inst, p.x, p.y);
        EXPECT_EQ(inst->editFocus, p.focus) << p.x << "," << p.y;
        EXPECT_EQ(r.focusEditor, p.focus != 0) << p.x << "," << p.y;
    }
}

TEST(EditorInteraction, TogglesFlipTheirSwitch) {
    const struct {
        int x, y;
        ParamId param;
    } cases[] = {{26, 125, AutoRMS},    {520, 115, AutoRMS},   {35, 368, Unchained},
                 {900, 411, CalmIntro}, {400, 420, ZeroPitch}, {60, 457, StripVocal},
                 {36, 470, Relay10s}};
    for (const auto& c : cases) {
        auto inst = makeInstance();
        const float before = inst->params[c.param];
        editorPress(*inst, c.x, c.y);
        // A switch counts as on above 0.5, and a click writes exactly 0 or 1, so two clicks
        // restore the on or off state.
        EXPECT_EQ(inst->params[c.param], before > 0.5f ? 0.0f : 1.0f) << c.param;
        editorPress(*inst, c.x, c.y);
        EXPECT_EQ(inst->params[c.param], before > 0.5f ? 1.0f : 0.0f) << c.param;
    }
    // Between two rows (389, 390) nothing toggles.
    auto inst = makeInstance();
    // 0.3 is neither 0 nor 1, so a toggle of any parameter would show up in the exact comparison
    // below.
    for (int p = 0; p < kParamCount; ++p) inst->params[p] = 0.3f;
    editorPress(*inst, 100, 389);
    for (int p = 0; p < kParamCount; ++p) EXPECT_EQ(inst->params[p], 0.3f);
}

// A press only returns the command, and the window layer carries it out, so these cases open no
// dialog or browser. browseRow is -1 unless the command is Browse. Neighbouring points fix the
// edges: x = 1122 still browses and 1123 does not, and x = 999 opens the folder while 998 does
// nothing.
TEST(EditorInteraction, CommandsForTheWindowLayer) {
    auto inst = makeInstance();
    const struct {
        int x, y;
        EditorCommand command;
        int row;
    } cases[] = {
        {380, 234, EditorCommand::Browse, 0},      {1122, 270, EditorCommand::Browse, 0},
        {700, 300, EditorCommand::Browse, 1},      {700, 354, EditorCommand::Browse, 2},
        {999, 586, EditorCommand::OpenFolder, -1}, {1134, 614, EditorCommand::OpenFolder, -1},
        {998, 600, EditorCommand::None, -1},       {1123, 250, EditorCommand::None, -1}};
    for (const auto& c : cases) {
        const auto r = editorPress(*inst, c.x, c.y);
        EXPECT_EQ(r.command, c.command) << c.x << "," << c.y;
        EXPECT_EQ(r.browseRow, c.row) << c.x << "," << c.y;
    }
}

std::atomic<int> gStarts{0};
// Stands in for a successful start. It sets renderRunning but launches no thread, so the render
// seems to run until the test clears the flag.
bool countingStarter(PluginInstance& inst) {
    ++gStarts;
    inst.renderRunning.exchange(true);
    return true;
}
// Reports failure without touching renderRunning, so the test can check the state that the press
// itself leaves behind.
bool failingStarter(PluginInstance&) { return false; }

TEST(EditorInteraction, RenderButtonStartsOnceAndCommitsTheBoxes) {
    setEditorRenderStarter(countingStarter);
    gStarts = 0;
    auto inst = makeInstance();
    inst->epochsText = "25";
    inst->renderWindowText = "30";
    editorPress(*inst, 500, 520);
    // One press commits both boxes and then starts the render, so the job would see 25 and 30 and
    // not the older numbers.
    EXPECT_EQ(gStarts.load(), 1);
    EXPECT_EQ(inst->epochs, 25);
    EXPECT_EQ(inst->renderWindowSeconds, 30);
    // A second press while the render runs starts nothing.
    inst->epochsText = "99";
    const auto r = editorPress(*inst, 26, 496);
    EXPECT_TRUE(r.invalidate);
    EXPECT_EQ(gStarts.load(), 1);
    // The refused press repaints but leaves the waiting "99" uncommitted, so the stored number
    // remains the one the running render was started with.
    EXPECT_EQ(inst->epochs, 25);
    // When the render cannot start, the flag is not left set and the user is told.
    inst->renderRunning = false;
    setEditorRenderStarter(failingStarter);
    editorPress(*inst, 1134, 540);
    EXPECT_FALSE(inst->renderRunning.load());
    EXPECT_EQ(snapshotStatus(*inst).statusLine.substr(0, 3), "[!]");
    // The starter is shared by the whole process and outlives the instance, so the built-in one
    // has to be put back for later tests. The checks above are EXPECTs, which let the test go on
    // to this line after a failure.
    setEditorRenderStarter(nullptr);
}

TEST(EditorInteraction, RealRenderJobIsStartedAndEnds) {
    // Built-in starter: with no tracks chosen the job ends at once with its reminder.
    setEditorRenderStarter(nullptr);
    auto inst = makeInstance();
    editorPress(*inst, 500, 520);
    // Joining makes the check below independent of thread timing, and ensures that the job no
    // longer uses the instance when it is destroyed.
    stopAndJoinRenderThread(*inst);
    EXPECT_FALSE(inst->renderRunning.load());
}

TEST(EditorInteraction, AuditionAndStop) {
    auto inst = makeInstance();
    // A position other than 0 makes the rewind visible: auditioning has to start from the
    // beginning of the result.
    inst->resultPlayPos = 12345;
    const auto r = editorPress(*inst, 790, 600);
    EXPECT_FALSE(r.invalidate); // the status line repaints
    EXPECT_TRUE(inst->auditionResult.load());
    EXPECT_EQ(inst->resultPlayPos.load(), 0u);
    EXPECT_EQ(snapshotStatus(*inst).statusLine,
              "[PLAY] Playing Last Synthesized Masterpiece through DAW Mixer...");
    editorPress(*inst, 930, 600);
    EXPECT_FALSE(inst->auditionResult.load());
    EXPECT_EQ(snapshotStatus(*inst).statusLine, "[STOP] Playback stopped.");
}

// Returns the new directory's path, or an empty string when it can't be made. mkdtemp fills in the
// X's within tmpl, and the returned pointer refers to that same buffer, so it is copied into the
// result.
std::string makeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/loom_editor_XXXXXX";
    const char* d = ::mkdtemp(tmpl.data());
    return d ? d : "";
}

// The first source that applies wins: the folder of the rendered file, the folder of Track A, the
// XDG desktop, Desktop under home if it exists, home itself, and finally ".". The home and desktop
// paths are passed in as arguments, so the cases can vary them without changing the environment. A
// null pointer stands for an unset one.
TEST(EditorInteraction, FolderRules) {
    const std::string home = makeTempDir();
    ASSERT_FALSE(home.empty());
    // Gets no Desktop folder, which makes the fallback to home itself testable.
    const std::string bareHome = makeTempDir();
    ASSERT_EQ(::mkdir((home + "/Desktop").c_str(), 0700), 0);
    const struct {
        std::string output, trackA;
        const char* home;
        const char* xdgDesktop;
        std::string expected;
    } cases[] = {
        {"/renders/x/MASTER.wav", "/music/a.wav", home.c_str(), nullptr, "/renders/x"},
        {"MASTER.wav", "/music/a.wav", home.c_str(), nullptr, "."},
        {"/MASTER.wav", "", home.c_str(), nullptr, "/"},
        {"", "/music/a.wav", home.c_str(), nullptr, "/music"},
        {"", "a.wav", home.c_str(), nullptr, "."},
        {"", "C:/a.wav", home.c_str(), nullptr, "C:/"},     // a drive's root, not "C:"
        {"", "-odd/a.wav", nullptr, nullptr, "./-odd"},     // never read as an option
        {"", "", home.c_str(), nullptr, home + "/Desktop"}, // no render, no Track A
        {"", "", home.c_str(), "/srv/desk", "/srv/desk"},
        {"", "", bareHome.c_str(), nullptr, bareHome}, // no Desktop folder there
        {"", "", nullptr, nullptr, "."},
    };
    for (const auto& c : cases) {
        auto inst = makeInstance();
        inst->outputPath = c.output;
        inst->trackPathA = c.trackA;
        EXPECT_EQ(editorFolderToOpen(*inst, c.home, c.xdgDesktop), c.expected)
            << c.output << " | " << c.trackA;
    }
    ::rmdir((home + "/Desktop").c_str());
    ::rmdir(home.c_str());
    ::rmdir(bareHome.c_str());
}

TEST(EditorInteraction, PressOutsideEveryRegionOnlyClearsFocus) {
    auto inst = makeInstance();
    float before[kParamCount];
    for (int p = 0; p < kParamCount; ++p) before[p] = inst->params[p];
    // Set once, before the loop: the first press has to clear it, and the later ones must not
    // bring it back.
    inst->editFocus = 2;
    // Covers a margin, the far corner, negative coordinates and a gap between controls.
    for (auto pt : {std::pair<int, int>{5, 5}, {1150, 730}, {-10, -10}, {600, 560}}) {
        const auto r = editorPress(*inst, pt.first, pt.second);
        EXPECT_EQ(r.command, EditorCommand::None);
        EXPECT_EQ(inst->dragSlider, -1);
    }
    EXPECT_EQ(inst->editFocus, 0);
    for (int p = 0; p < kParamCount; ++p) EXPECT_EQ(inst->params[p], before[p]);
}

// ---- what the editor tells the host about parameter gestures -------------------------------

struct Told {
    ParamGesture gesture;
    int index;
    float value; // only a change's value is compared: begin and end carry the current one
};

// Keeps the reports in the order they arrive. The callback is a plain function, so the recorder
// travels as the self pointer. attach stores its address in the instance, so the recorder has to
// stay where it is for as long as reports can come.
struct GestureRecorder {
    std::vector<Told> told;
    PluginInstance* inst = nullptr;
    static void report(void* self, ParamGesture g, int index, float value) {
        auto* r = static_cast<GestureRecorder*>(self);
        // The value is stored before anyone is told.
        EXPECT_EQ(float(r->inst->params[index]), value);
        r->told.push_back({g, index, value});
    }
    void attach(PluginInstance& i) {
        inst = &i;
        i.editorState.gestures = {report, this};
    }
};

// A click yields Begin, Change and End at once. A drag yields Begin and the first Change on the
// press, a further Change only when the value really differs, and End on release. Actions that
// touch no parameter report nothing.
TEST(EditorGestures, ClicksAreWholeGesturesAndDragsReportOnlyChanges) {
    constexpr auto B = ParamGesture::Begin, C = ParamGesture::Change, E = ParamGesture::End;
    // x and y are used by Press, Move and Wheel. Release and Type ignore them.
    struct Action {
        enum Kind { Press, Move, Release, Wheel, Type } kind;
        int x = 0, y = 0;
    };
    struct Case {
        const char* what;
        std::vector<Action> actions;
        std::vector<Told> want;
    };
    // The blend track starts at 800 and is 96 wide, so x = 824 is 0.25 and x = 848 is 0.5. Five
    // moves follow the press, but two of them repeat the value, which leaves four Changes. For
    // Layer3Gain, (1046 - 1025) / 84 is 0.25.
    const Case cases[] = {
        {"loudness box",
         {{Action::Press, 30, 126}},
         {{B, AutoRMS, 0}, {C, AutoRMS, 0}, {E, AutoRMS, 0}}},
        {"switch row",
         {{Action::Press, 60, 441}},
         {{B, StripVocal, 0}, {C, StripVocal, 1}, {E, StripVocal, 1}}},
        {"preset panel",
         {{Action::Press, 1050, 86}},
         {{B, MasterCore, 0}, {C, MasterCore, 1 / 13.0f}, {E, MasterCore, 1 / 13.0f}}},
        {"blend drag past both ends",
         {{Action::Press, 824, 85},
          {Action::Move, 848, 85},
          {Action::Move, 848, 300}, // same x: no change
          {Action::Move, 2000, 85},
          {Action::Move, 3000, 85}, // still clamped at 1: no change
          {Action::Move, -50, 85},
          {Action::Release}},
         {{B, TrivaneBlend, 0.5f},
          {C, TrivaneBlend, 0.25f},
          {C, TrivaneBlend, 0.5f},
          {C, TrivaneBlend, 1.0f},
          {C, TrivaneBlend, 0.0f},
          {E, TrivaneBlend, 0.0f}}},
        {"a press without the last release ends that drag first",
         {{Action::Press, 1046, 125}, {Action::Press, 30, 126}},
         {{B, Layer3Gain, 0.5f},
          {C, Layer3Gain, 0.25f},
          {E, Layer3Gain, 0.25f},
          {B, AutoRMS, 1},
          {C, AutoRMS, 0},
          {E, AutoRMS, 0}}},
        {"no parameter: number boxes, wheel, typing, render window, empty space",
         {{Action::Press, 300, 86},
          {Action::Type},
          {Action::Wheel, 300, 86},
          {Action::Wheel, 620, 86},
          {Action::Press, 600, 20},
          {Action::Move, 700, 300},
          {Action::Release}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto inst = makeInstance();
        GestureRecorder rec;
        rec.attach(*inst);
        for (const Action& a : c.actions) {
            switch (a.kind) {
            case Action::Press:
                editorPress(*inst, a.x, a.y);
                break;
            case Action::Move:
                editorMove(*inst, a.x, a.y);
                break;
            case Action::Release:
                editorRelease(*inst);
                break;
            case Action::Wheel:
                editorWheel(*inst, a.x, a.y, 1, false, false);
                break;
            case Action::Type:
                editorCharacter(*inst, '5');
                break;
            }
        }
        // Stops here on a mismatch, because the loop below indexes both lists by the expected
        // size.
        ASSERT_EQ(rec.told.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(rec.told[i].gesture, c.want[i].gesture) << i;
            EXPECT_EQ(rec.told[i].index, c.want[i].index) << i;
            // Begin and End are matched by kind and parameter only.
            if (c.want[i].gesture == C) {
                EXPECT_FLOAT_EQ(rec.told[i].value, c.want[i].value) << i;
            }
        }
    }
}

// With no recorder attached, the editor has to skip the reports and still move the slider. The
// move to 900 is 100 / 96 of the track, which clamps to exactly 1.
TEST(EditorGestures, NobodyListeningIsFine) {
    auto inst = makeInstance(); // FMOD instances have no sink
    editorPress(*inst, 824, 85);
    editorMove(*inst, 900, 85);
    EXPECT_TRUE(editorRelease(*inst));
    EXPECT_EQ(inst->params[TrivaneBlend], 1.0f);
}

} // namespace
