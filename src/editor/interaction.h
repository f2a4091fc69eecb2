#pragma once
// Editor input as plain functions on the instance: presses, pointer moves, releases, wheel
// notches and typed characters change params, epochs, the render window and the playback
// flags exactly as the window would, so that every rule runs without a display.
// Every change to one of the 13 parameters is also reported through
// inst.editorState.gestures (begin, change, end), after the value is stored.
// Editor thread only (the thread that owns the editor window); no window-system calls.
#include <string>

#include "plugin/plugin_instance.h"

namespace loom {

// Commands the window layer carries out itself (they need a dialog or the file browser).
enum class EditorCommand { None, Browse, OpenFolder };

struct EditorPressResult {
    bool invalidate = false;
    bool focusEditor = false;  // give the keyboard focus to the editor window
    bool captureMouse = false; // a slider drag started
    EditorCommand command = EditorCommand::None;
    int browseRow = -1; // 0 Track A, 1 Track B, 2 Track C
};

struct ClickRegion {
    int left, right, top, bottom; // inclusive client pixels
};
bool regionContains(const ClickRegion& r, int x, int y);

// Slider geometry shared by painting and dragging.
struct SliderGeometry {
    ParamId param;
    int left, width;
};
extern const SliderGeometry kBlendSlider;
extern const SliderGeometry kGainSliders[3]; // Track1Gain, Track2Gain, Layer3Gain

// Left-button press at client (x, y).
EditorPressResult editorPress(PluginInstance& inst, int x, int y);
// Pointer move; returns true when a dragged slider changed (repaint).
bool editorMove(PluginInstance& inst, int x, int y);
// Left-button release; returns true when a drag ended (release the pointer).
bool editorRelease(PluginInstance& inst);
// One wheel notch; delta > 0 turned away from the user. Returns true when handled.
bool editorWheel(PluginInstance& inst, int x, int y, int delta, bool shift, bool ctrl);
// A typed character (8 = backspace). Returns true when the number boxes took it.
bool editorCharacter(PluginInstance& inst, unsigned ch);

// Brings epochs and renderWindowSeconds up to date from the two box texts.
void syncEditFields(PluginInstance& inst);
// The same from the texts of live number boxes (nullptr for a box that is not live): a box
// the user emptied reads as 0, so the depth stays as it was and the render window becomes 0.
void syncEditFieldsFromBoxes(PluginInstance& inst, const std::string* epochsBox,
                             const std::string* windowBox);
// The box texts as an open editor starts with them.
void initEditFieldTexts(PluginInstance& inst);
void nextPreset(PluginInstance& inst);

// The folder the folder button opens: the last master's folder, else Track A's, else the
// Desktop (xdgDesktop when set, else home/Desktop when it is a folder, else home), else ".".
// outputPath is read under audioMutex. A folder starting with "-" gets "./" in front.
std::string editorFolderToOpen(PluginInstance& inst, const char* home, const char* xdgDesktop);

// Read-outs as painted.
std::string gainReadout(float value01);  // "+0.0 dB", "-12.0 dB"
std::string blendReadout(float value01); // "50%"

} // namespace loom
