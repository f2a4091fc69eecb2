#pragma once
// One frame of the editor, painted by hand: background, glows, watermark, header, the three
// sections, the render button and the console. The frame goes onto a Canvas over an
// off-screen image; the window layer copies it to the screen in one transfer, and the same
// painter writes PNG snapshots without any display.
// Editor thread (or any thread that owns the instance's editor state); allocates.
#include <string>

#include "editor/canvas.h"

#include "plugin/plugin_instance.h"

namespace loom {

// Palette (0xAARRGGBB).
namespace palette {
constexpr uint32_t ink = 0xFF2D0A12u;
constexpr uint32_t wine = 0xFF7A2234u;
constexpr uint32_t crimson = 0xFFBE123Cu;
constexpr uint32_t rose = 0xFFE11D48u;
constexpr uint32_t deepRose = 0xFF9F1239u;
constexpr uint32_t pink = 0xFFFB7185u;
constexpr uint32_t teal = 0xFF0F766Eu;
constexpr uint32_t lightTeal = 0xFF14B8A6u;
constexpr uint32_t mauve = 0xFF945C68u;
constexpr uint32_t blush = 0xFFFFF0F3u;
constexpr uint32_t white = 0xFFFFFFFFu;
} // namespace palette

// The part of a frame that depends on the size alone (background gradient, glows and the
// watermark), which an open window may keep instead of repainting it 12 times a second.
void paintEditorBackdrop(Canvas& c, int width, int height);

// Everything a frame shows, so that an open window paints only when it would look
// different: the values behind every read-out, slider, switch, path, the render button
// and the console. Keep it in step with what paintEditor reads.
struct EditorView {
    float params[kParamCount] = {};
    int32_t epochs = 0, renderWindowSeconds = 0;
    bool renderRunning = false;
    std::u16string trackPaths[3];
    StatusSnapshot log;
};
// Takes the log under logMutex, like a frame does.
EditorView captureEditorView(PluginInstance& inst);
// Parameters compare bit for bit (a NaN equals itself, -0 differs from +0).
bool sameEditorView(const EditorView& a, const EditorView& b);

// Draws a whole frame of the given client size. Does nothing for an empty size. With
// backdropPainted the canvas already holds paintEditorBackdrop of this size; the frame is
// the same either way.
void paintEditor(Canvas& c, PluginInstance& inst, int width, int height,
                 bool backdropPainted = false);

} // namespace loom
