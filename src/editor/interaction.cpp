/*
 * Maps mouse, wheel and key input at fixed pixel positions to changes of the instance's
 * parameters, number boxes and drag state. A press ends any earlier drag, then tests the regions
 * in order and acts on the first hit; moves and the release work on the slider remembered in
 * dragSlider. A parameter's new value is stored before the gesture sink hears of it. Typed
 * characters go to the box named by editFocus, while browsing and opening a folder are handed back
 * to the caller as commands.
 */
#include "editor/interaction.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "editor/editor_commands.h"
#include "platform/files.h"
#include "plugin/number_text.h"

namespace loom {

namespace {

// Regions are left, right, top, bottom in editor pixels, both ends included.
const ClickRegion kEpochsBox{289, 359, 75, 99};
const ClickRegion kRenderWindowBox{611, 669, 75, 99};
const ClickRegion kPresetPanel{1018, 1136, 74, 99};
const ClickRegion kBlendRegion{800, 896, 74, 98};
const ClickRegion kGainRegions[3] = {
    {622, 706, 112, 138}, {807, 891, 112, 138}, {1025, 1109, 112, 138}};
const ClickRegion kLoudnessBox{26, 520, 115, 135};
const ClickRegion kTrackRows[3] = {
    {380, 1122, 234, 270}, {380, 1122, 276, 312}, {380, 1122, 318, 354}};
const ClickRegion kSwitchRows[5] = {{35, 900, 368, 388},
                                    {35, 900, 391, 411},
                                    {35, 900, 414, 434},
                                    {35, 900, 437, 457},
                                    {35, 900, 460, 480}};
// Runs parallel to kSwitchRows: editorPress uses one index for both, so reordering either alone
// makes a row flip the wrong parameter.
const ParamId kSwitchParams[5] = {Unchained, CalmIntro, ZeroPitch, StripVocal, Relay10s};
const ClickRegion kRenderButton{26, 1134, 496, 540};
const ClickRegion kAuditionButton{716, 866, 586, 614};
const ClickRegion kStopButton{872, 992, 586, 614};
const ClickRegion kFolderButton{999, 1134, 586, 614};

// The wheel areas reach a few pixels beyond the boxes they serve: 285 to 365 around a box of 289
// to 359.
const ClickRegion kEpochsWheel{285, 365, 70, 104};
const ClickRegion kRenderWindowWheel{608, 674, 70, 104};

// Nine digits give at most 999999999, which still fits in int32_t.
constexpr size_t kMaxTypedDigits = 9;

void toggle(PluginInstance& inst, ParamId id) {
    inst.params[id] = inst.params[id] > 0.5f ? 0.0f : 1.0f;
}

// Sends the value found in params, so callers store the new one first.
void report(PluginInstance& inst, ParamGesture gesture, int index) {
    const ParamGestureSink& sink = inst.editorState.gestures;
    if (sink.report) sink.report(sink.context, gesture, index, inst.params[index]);
}

// A click that changes a value at once is a whole gesture for the host.
void reportClick(PluginInstance& inst, int index) {
    report(inst, ParamGesture::Begin, index);
    report(inst, ParamGesture::Change, index);
    report(inst, ParamGesture::End, index);
}

// Ends a drag (a press that arrives without the release of the last drag ends it too).
bool endDrag(PluginInstance& inst) {
    const int index = inst.dragSlider;
    if (index == -1) return false;
    // Cleared before the sink is called, so a call back into the editor from there finds no drag
    // and cannot send a second End.
    inst.dragSlider = -1;
    if (index >= 0 && index < kParamCount) report(inst, ParamGesture::End, index);
    return true;
}

// Leading decimal digits, 0 when there are none; saturates instead of overflowing.
int32_t parseLeadingDigits(const std::string& text) {
    // 64 bits leave room for one more digit: v is at most INT32_MAX before each step, so v * 10 +
    // 9 cannot overflow ahead of the check.
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        if (v > INT32_MAX) return INT32_MAX;
    }
    return static_cast<int32_t>(v);
}

int32_t saturatingAdd(int32_t a, int32_t b) {
    const int64_t s = static_cast<int64_t>(a) + b;
    return static_cast<int32_t>(std::clamp<int64_t>(s, INT32_MIN, INT32_MAX));
}

// Returns true when the stored value changed.
bool setSliderFromPointer(PluginInstance& inst, const SliderGeometry& g, int x) {
    // On the blend slider (left 800, width 96) x = 848 gives 48 / 96 = 0.5. During a drag x may
    // lie outside the track, hence the clamp.
    float v = static_cast<float>(x - g.left) / static_cast<float>(g.width);
    v = std::clamp(v, 0.0f, 1.0f);
    const bool changed = !(inst.params[g.param] == v);
    inst.params[g.param] = v;
    return changed;
}

void startDrag(PluginInstance& inst, const SliderGeometry& g, int x) {
    inst.dragSlider = g.param;
    // The value is stored before Begin is reported, so Begin already carries the new position.
    setSliderFromPointer(inst, g, x);
    report(inst, ParamGesture::Begin, g.param);
    report(inst, ParamGesture::Change, g.param);
}

// Null for a parameter without a slider, and for the -1 that dragSlider holds between drags.
const SliderGeometry* sliderFor(int param) {
    if (param == kBlendSlider.param) return &kBlendSlider;
    for (const auto& g : kGainSliders)
        if (g.param == param) return &g;
    return nullptr;
}

// Folder part of a path: up to its last "/", "/" itself for a file in the root, "." when
// there is no folder part.
std::string folderOf(const std::string& path) {
    // "/a/b.wav" also has its last separator at 2, but path[1] is 'a' and not ':', so it gives
    // "/a".
    const size_t cut = lastPathSeparator(path);
    if (cut == std::string::npos) return ".";
    if (cut == 0) return path.substr(0, 1);
    // "C:" alone names the drive's current folder, not its root.
    if (cut == 2 && path[1] == ':') return path.substr(0, 3);
    return path.substr(0, cut);
}

} // namespace

// Left edge and width must agree with kBlendRegion and kGainRegions: 800 + 96 = 896 is the
// region's right edge, so a click can reach exactly 0 and 1.
const SliderGeometry kBlendSlider{TrivaneBlend, 800, 96};
const SliderGeometry kGainSliders[3] = {
    {Track1Gain, 622, 84}, {Track2Gain, 807, 84}, {Layer3Gain, 1025, 84}};

bool regionContains(const ClickRegion& r, int x, int y) {
    return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
}

// The limits apply to the texts only; the stored numbers change at the next sync, when the texts
// are parsed.
void initEditFieldTexts(PluginInstance& inst) {
    inst.epochsText = integerText(std::max<int32_t>(1, inst.epochs));
    inst.renderWindowText = integerText(std::max<int32_t>(0, inst.renderWindowSeconds));
}

void syncEditFieldsFromBoxes(PluginInstance& inst, const std::string* epochsBox,
                             const std::string* windowBox) {
    // A live box is read as it is, empty or not; a stored text that is empty is left alone.
    if (epochsBox) inst.epochsText = *epochsBox;
    if (epochsBox || !inst.epochsText.empty()) {
        const int32_t v = parseLeadingDigits(inst.epochsText);
        // Empty text or "0" parses to 0 and keeps the last valid count, since epochs must be at
        // least 1.
        if (v > 0) inst.epochs = v;
    }
    if (windowBox) inst.renderWindowText = *windowBox;
    if (windowBox || !inst.renderWindowText.empty()) {
        const int32_t v = parseLeadingDigits(inst.renderWindowText);
        // Zero is a valid window, so a live box that was emptied sets 0 here.
        if (v >= 0) inst.renderWindowSeconds = v;
    }
}

void syncEditFields(PluginInstance& inst) { syncEditFieldsFromBoxes(inst, nullptr, nullptr); }

// Wraps to the first preset after the last. From index 0 the stored value becomes 1/13, about
// 0.077; the cycle advances only if presetIndexOf maps that back to 1.
void nextPreset(PluginInstance& inst) {
    const int n = presetIndexOf(inst.params[MasterCore]);
    inst.params[MasterCore] = static_cast<float>((n + 1) % kPresetCount) / 13.0f;
}

EditorPressResult editorPress(PluginInstance& inst, int x, int y) {
    EditorPressResult r;
    // Repaint is the default even for a press that hits nothing, because it may still have ended a
    // drag or taken the focus from a box.
    r.invalidate = true;
    endDrag(inst);
    if (regionContains(kEpochsBox, x, y)) {
        inst.editFocus = 1;
        r.focusEditor = true;
        return r;
    }
    if (regionContains(kRenderWindowBox, x, y)) {
        inst.editFocus = 2;
        r.focusEditor = true;
        return r;
    }
    inst.editFocus = 0;
    if (regionContains(kPresetPanel, x, y)) {
        nextPreset(inst);
        reportClick(inst, MasterCore);
        return r;
    }
    if (regionContains(kBlendRegion, x, y)) {
        startDrag(inst, kBlendSlider, x);
        r.captureMouse = true;
        return r;
    }
    for (int i = 0; i < 3; ++i) {
        if (regionContains(kGainRegions[i], x, y)) {
            startDrag(inst, kGainSliders[i], x);
            r.captureMouse = true;
            return r;
        }
    }
    if (regionContains(kLoudnessBox, x, y)) {
        toggle(inst, AutoRMS);
        reportClick(inst, AutoRMS);
        return r;
    }
    for (int i = 0; i < 3; ++i) {
        if (regionContains(kTrackRows[i], x, y)) {
            // No dialog is opened here: the caller gets the row and runs it.
            r.command = EditorCommand::Browse;
            r.browseRow = i;
            r.invalidate = false; // the dialog's result repaints
            return r;
        }
    }
    for (int i = 0; i < 5; ++i) {
        if (regionContains(kSwitchRows[i], x, y)) {
            toggle(inst, kSwitchParams[i]);
            reportClick(inst, kSwitchParams[i]);
            return r;
        }
    }
    if (regionContains(kRenderButton, x, y)) {
        // The result can be dropped, as editorStartRender reports a failed start itself.
        editorStartRender(inst);
        return r;
    }
    // Play and stop repaint through the status line they append.
    if (regionContains(kAuditionButton, x, y)) {
        editorAudition(inst);
        r.invalidate = false;
        return r;
    }
    if (regionContains(kStopButton, x, y)) {
        editorStopAudio(inst);
        r.invalidate = false;
        return r;
    }
    if (regionContains(kFolderButton, x, y)) {
        r.command = EditorCommand::OpenFolder;
        r.invalidate = false;
        return r;
    }
    return r;
}

// The height is ignored, so a drag goes on when the pointer leaves the slider's row. True means a
// drag is in progress, not that the value changed.
bool editorMove(PluginInstance& inst, int x, int /*y*/) {
    const SliderGeometry* g = sliderFor(inst.dragSlider);
    if (!g) return false;
    // Moves that leave the value as it was (past either end) tell the host nothing.
    if (setSliderFromPointer(inst, *g, x)) report(inst, ParamGesture::Change, g->param);
    return true;
}

bool editorRelease(PluginInstance& inst) { return endDrag(inst); }

bool editorWheel(PluginInstance& inst, int x, int y, int delta, bool shift, bool ctrl) {
    // A delta of 0 counts as a step down.
    const int sign = delta > 0 ? 1 : -1;
    if (regionContains(kEpochsWheel, x, y)) {
        // Typed text is committed first, so the step starts from what the box shows: 120 typed and
        // one notch up gives 170.
        syncEditFields(inst);
        const int32_t step = shift ? 500 : (ctrl ? 10 : 50);
        // Shift wins over ctrl. The floor is 1, so 30 less 50 gives 1, and the next notch up gives
        // 51.
        inst.epochs = std::max<int32_t>(1, saturatingAdd(inst.epochs, sign * step));
        inst.epochsText = integerText(inst.epochs);
        return true;
    }
    if (regionContains(kRenderWindowWheel, x, y)) {
        syncEditFields(inst);
        inst.renderWindowSeconds =
            std::max<int32_t>(0, saturatingAdd(inst.renderWindowSeconds, sign * 5));
        inst.renderWindowText = integerText(inst.renderWindowSeconds);
        return true;
    }
    return false;
}

bool editorCharacter(PluginInstance& inst, unsigned ch) {
    if (inst.editFocus != 1 && inst.editFocus != 2) return false;
    std::string& text = inst.editFocus == 1 ? inst.epochsText : inst.renderWindowText;
    if (ch >= '0' && ch <= '9') {
        // A lone 0 is replaced by the digit, so typing 5 gives "5" and not "05".
        if (text == "0") text.clear();
        if (text.size() < kMaxTypedDigits) text += static_cast<char>(ch);
    } else if (ch == 8) {
        if (!text.empty()) text.pop_back();
        // Deleting the last digit puts back the box's lowest value, so the box is not left empty.
        if (text.empty()) text = inst.editFocus == 1 ? "1" : "0";
    }
    // Any other character is ignored; the boxes are committed either way.
    syncEditFields(inst);
    return true;
}

std::string editorFolderToOpen(PluginInstance& inst, const char* home, const char* xdgDesktop) {
    std::string outputPath;
    {
        // The path is copied out so that audioMutex is not held during the folder checks below.
        std::lock_guard<std::mutex> lock(inst.audioMutex);
        outputPath = inst.outputPath;
    }
    std::string folder = ".";
    // The first source that is set wins: the output's folder, the first track's, the desktop, then
    // home; "." remains when there is none. An xdgDesktop that is not absolute is passed over.
    if (!outputPath.empty()) {
        folder = folderOf(outputPath);
    } else if (!inst.trackPathA.empty()) {
        folder = folderOf(inst.trackPathA);
    } else if (xdgDesktop && xdgDesktop[0] == '/') {
        folder = xdgDesktop;
    } else if (home && home[0] != 0) {
        const std::string desktop = std::string(home) + kPathSeparator + "Desktop";
        folder = isFolder(desktop) ? desktop : std::string(home);
    }
    // The browser takes its argument as a path, never as an option.
    if (folder[0] == '-') folder = "./" + folder;
    return folder;
}

std::string gainReadout(float value01) {
    const float db = gainDb(value01);
    // Negative values bring their own minus sign; zero is shown with a plus.
    return (db >= 0.0f ? "+" : "") + fixedText(db, 1) + " dB";
}

std::string blendReadout(float value01) {
    // 0.5 reads "50%".
    return fixedText(static_cast<double>(value01) * 100.0, 0) + "%";
}

} // namespace loom
