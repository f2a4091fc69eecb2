/*
 * Paints one editor frame at fixed pixel positions and tells whether two captured states would
 * look alike. paintEditor makes the fonts, lays the backdrop unless the canvas already holds it,
 * then paints the header and the three sections through a shared Frame. Section one also writes:
 * it brings the two numbers up to date from their box texts. captureEditorView and sameEditorView
 * must both follow a change in what the sections read.
 */
#include "editor/paint.h"

#include <cstring>

#include "editor/draw.h"
#include "editor/interaction.h"
#include "editor/text_utf8.h"
#include "plugin/number_text.h"

namespace loom {

namespace {

using namespace palette;

enum FontSlot { Title, Heading, ButtonCaption, Small, Label, Note, Number, Console, kFontCount };
// Entries stand in FontSlot order; a slot added in the middle of one list needs its entry at the
// same place in the other, or later texts take the wrong font.
const FontRequest kFonts[kFontCount] = {
    {FontFace::Serif, 15.0, true}, {FontFace::Serif, 11.5, true}, {FontFace::Serif, 13.0, true},
    {FontFace::Sans, 9.5, true},   {FontFace::Sans, 10.5, true},  {FontFace::Sans, 10.0, false},
    {FontFace::Mono, 11.5, true},  {FontFace::Mono, 10.0, false}};

// Borrowed drawing state for a single paintEditor call, which also releases the fonts, so no Frame
// may be kept after it.
struct Frame {
    Canvas& c;
    int W, H;
    CanvasFont* font[kFontCount];
};

void divider(const Frame& f, int y) { canvasDrawLine(f.c, 22, y, f.W - 22, y, 0x2ABE123Cu, 1.0); }

void drawGainRow(const Frame& f, int labelX, int sliderX, const char* label, float v) {
    drawText(f.c, f.font[Label], labelX, 118, label, wine);
    drawText(f.c, f.font[Small], sliderX + 20, 104, gainReadout(v), crimson);
    drawSlider(f.c, sliderX, 123, 84, v, pink, crimson);
}

// y is the top of the row and the rest hangs from it: the boxes start 5 below and the closing line
// lies 38 below. With rows 42 apart, row 0 at 234 has its line at 272, 4 above row 1 at 276. row
// itself only picks the hint for an empty path.
void drawTrackRow(const Frame& f, int row, int y, const char* label, const std::u16string& path) {
    drawText(f.c, f.font[Label], 24, y + 9, label, ink);
    fillRoundedRect(f.c, 380, y + 5, 654, 26, 13, 0xE1FFFFFFu, 0x55BE123Cu, 1.0);
    if (!path.empty()) {
        // Shortened in UTF-16 units first and converted after: a cut through a surrogate pair
        // leaves half a pair, which the conversion turns into U+FFFD, so the text is still valid
        // UTF-8.
        drawText(f.c, f.font[Label], 394, y + 9, utf16ToUtf8Lossy(trackRowDisplayPath(path)),
                 crimson);
    } else {
        drawText(f.c, f.font[Note], 394, y + 9,
                 row == 2 ? "Optional — Click Browse to load a 3rd Stem (Vocal / Choir / Atmos), "
                            "or leave empty"
                          : "Click Browse to load WAV / MP3 / FLAC audio, or stream live via "
                            "FMOD / DAW inputs",
                 mauve);
    }
    fillGradientPanel(f.c, 1042, y + 5, 82, 26, 13, rose, deepRose, 0x5AFFFFFFu, 1.0);
    drawText(f.c, f.font[Label], 1056, y + 9, "Browse...", white);
    canvasDrawLine(f.c, 24, y + 38, f.W - 24, y + 38, 0x18BE123Cu, 1.0);
}

struct SwitchRow {
    int y;
    ParamId param;
    Argb accent;
    const char* label;
};
// Rows lie 23 pixels apart, from 370 to 462; a sixth at 485 would start only 11 above the render
// button at 496.
const SwitchRow kSwitchRows[5] = {
    {370, Unchained, crimson,
     "Sub-Bass Phase Alignment & Kinetic Low-End Lock (Eliminates kick/808 phase cancellation "
     "below 150 Hz)"},
    {393, CalmIntro, rose,
     "Progressive S-Curve Dynamic Arrangement Envelope (Smooth atmospheric intro building "
     "cleanly into full drop)"},
    {416, ZeroPitch, deepRose,
     "Bijective Formant & Pitch Lock (0.00% pitch warp, zero chorus/flanger phasing or "
     "double-voice artifacts)"},
    {439, StripVocal, crimson,
     "Center Lead Vocal Auto-Ducking (Carves 300 Hz–3.8 kHz pocket in Track B when Track A "
     "vocals are active)"},
    {462, Relay10s, rose,
     "10-Second Harmonic Lead Relay (Smoothly alternates musical spotlight between Track A and "
     "Track B)"},
};

// Order matters: the gradient covers the whole area, so the translucent glows and the logo must
// come after it. Nothing but the size is read, which is what lets a caller keep the result.
void paintBackground(Canvas& c, int W, int H) {
    canvasFillRect(c, 0, 0, W, H, linearFill(0, 0, W, H, 0xFFFFF5F6u, 0xFFFCE4E8u));
    canvasFillGlow(c, W - 520, -100, 600, 440, 0x1CF43F5Eu);
    canvasFillGlow(c, -140, 200, 560, 440, 0x18FB7185u);
    drawLogo(c, 290, 195, 580, 243, 0x0BBE123Cu, 0x08E11D48u);
}

void paintHeader(const Frame& f) {
    drawLogo(f.c, 22, 5, 96, 40, deepRose, rose);
    canvasDrawLine(f.c, 128, 12, 128, 36, 0x41BE123Cu, 1.2);
    drawText(f.c, f.font[Title], 140, 13, "TRIVANE LOOMSMITH WORKSTATION", ink);
    canvasFillEllipse(f.c, f.W - 418, 20, 7, 7, solidFill(rose)); // status dot
    drawText(f.c, f.font[Small], f.W - 404, 16,
             "FMOD STUDIO & VST2  •  1–16CH SURROUND  •  SIDECHAIN READY", wine);
    divider(f, 48);
}

void paintSectionOne(const Frame& f, PluginInstance& inst) {
    drawText(f.c, f.font[Heading], 24, 56,
             "I. HARMONIC ALIGNMENT DEPTH, MASTERING CORE & MULTI-BUS LOUDNESS", crimson);
    // Must come before the two numbers are drawn: it refreshes epochs and renderWindowSeconds from
    // the box texts, and without it a frame could show outdated values.
    syncEditFields(inst);
    drawText(f.c, f.font[Label], 24, 80, "Alignment Depth (Epochs):", ink);
    fillRoundedRect(f.c, 288, 75, 70, 24, 6, blush, 0x6EBE123Cu, 1.1);
    // A live native edit box shows the number itself; painted under it, the two would
    // show through each other's edges.
    if (!inst.epochsEdit) drawText(f.c, f.font[Number], 308, 78, integerText(inst.epochs), crimson);
    drawText(f.c, f.font[Label], 378, 80, "Render Window (0 = Full Track):", ink);
    fillRoundedRect(f.c, 610, 75, 58, 24, 6, blush, 0x6EBE123Cu, 1.1);
    if (!inst.renderWindowEdit)
        drawText(f.c, f.font[Number], 630, 78, integerText(inst.renderWindowSeconds), wine);
    const float blend = inst.params[TrivaneBlend];
    drawText(f.c, f.font[Label], 686, 80, "A/B Fusion:", wine);
    drawText(f.c, f.font[Small], 832, 65, blendReadout(blend), crimson);
    drawSlider(f.c, 800, 85, 96, blend, pink, crimson);
    drawText(f.c, f.font[Label], 912, 80, "Mastering Core:", wine);
    fillGradientPanel(f.c, 1018, 74, 118, 25, 12, rose, deepRose, 0x78FFFFFFu, 1.0);
    drawText(f.c, f.font[Small], 1028, 80,
             kPresetDisplayNames[presetIndexOf(inst.params[MasterCore])], white);
    // Switches are stored as floats and count as on only above 0.5, so exactly 0.5 paints
    // unticked; the switch rows of section two use the same test.
    drawCheckbox(f.c, f.font[Label], 24, 118, inst.params[AutoRMS] > 0.5f,
                 "Auto LUFS / RMS Loudness Matching (Balance stem energy before spectral fusion)",
                 ink, crimson);
    drawGainRow(f, 528, 622, "Track A Gain:", inst.params[Track1Gain]);
    drawGainRow(f, 718, 807, "Track B Gain:", inst.params[Track2Gain]);
    drawGainRow(f, 904, 1025, "Aux Layer Gain:", inst.params[Layer3Gain]);
    divider(f, 154);
}

void paintSectionTwo(const Frame& f, PluginInstance& inst) {
    drawText(f.c, f.font[Heading], 24, 166,
             "II. MULTI-TRACK SPECTRAL FUSION & HYBRID MASTERING WORKSTATION", crimson);
    drawText(f.c, f.font[Note], 24, 188,
             "Real-Time DAW / FMOD Sidechain Morphing  •  Sub-Bass Phase Alignment  •  Bijective "
             "Formant Preservation  •  Zero Double-Voice",
             wine);
    divider(f, 214);
    drawTrackRow(f, 0, 234,
                 "1. Primary Track A (Main Bus / Beat / Orchestra):", inst.trackPathWideA);
    drawTrackRow(f, 1, 276,
                 "2. Secondary Track B (Sidechain / Synth / Stem):", inst.trackPathWideB);
    drawTrackRow(f, 2, 318,
                 "3. Auxiliary Layer C (Vocal / Choir / Atmos Stem):", inst.trackPathWideC);
    for (const auto& s : kSwitchRows)
        drawCheckbox(f.c, f.font[Label], 36, s.y, inst.params[s.param] > 0.5f, s.label, ink,
                     s.accent);
    // Read once into a local, because the flag can change while the frame is painted; colours and
    // caption then agree.
    const bool running = inst.renderRunning.load();
    fillGradientPanel(f.c, 26, 496, f.W - 52, 44, 22, running ? teal : rose,
                      running ? lightTeal : deepRose, 0x96FFFFFFu, 1.3);
    drawText(f.c, f.font[ButtonCaption], 310, 509,
             running ? "RENDERING & ALIGNING SPECTRAL MANIFOLD IN PROGRESS... PLEASE WAIT"
                     : "RENDER & ALIGN MULTI-TRACK MASTERPIECE  (24-BIT STUDIO WAV)",
             white);
}

void paintSectionThree(const Frame& f, PluginInstance& inst) {
    divider(f, 554);
    drawText(f.c, f.font[Heading], 24, 564, "III. STUDIO MONITOR DECK & REAL-TIME DSP TELEMETRY",
             crimson);
    // Copied under the lock, drawn without it: the render thread is never held up.
    const StatusSnapshot log = snapshotStatus(inst);
    // The status line is cut in bytes and may end inside a character (drawText mends it).
    drawText(f.c, f.font[Label], 24, 591, log.statusLine, teal);
    fillGradientPanel(f.c, 716, 585, 150, 28, 14, teal, lightTeal, 0x78FFFFFFu, 1.0);
    drawText(f.c, f.font[Label], 736, 591, "▶ Audition Master", white);
    fillGradientPanel(f.c, 872, 585, 120, 28, 14, rose, deepRose, 0x78FFFFFFu, 1.0);
    drawText(f.c, f.font[Label], 892, 591, "■ Stop Audio", white);
    fillRoundedRect(f.c, 998, 585, 136, 28, 14, blush, 0x6EBE123Cu, 1.1);
    drawText(f.c, f.font[Label], 1012, 591, "Open Output Folder", crimson);
    canvasDrawLine(f.c, 24, 620, f.W - 24, 620, 0x1EBE123Cu, 1.0);
    // Lines are 15 pixels apart from y 626, so the third one (index 2) sits at 656; lines past
    // kLogMaxLines are left out.
    for (size_t i = 0; i < log.lines.size() && i < static_cast<size_t>(kLogMaxLines); ++i)
        drawText(f.c, f.font[Console], 28, 626 + 15 * static_cast<double>(i), log.lines[i], wine);
}

} // namespace

// Copies by value, so a later change to the instance cannot alter a view already taken. Apart from
// the log and the atomic flag, the fields are read without a lock, which is why this belongs on
// the thread that owns the editor state.
EditorView captureEditorView(PluginInstance& inst) {
    EditorView v;
    for (int i = 0; i < kParamCount; ++i) v.params[i] = inst.params[i];
    v.epochs = inst.epochs;
    v.renderWindowSeconds = inst.renderWindowSeconds;
    v.renderRunning = inst.renderRunning.load();
    v.trackPaths[0] = inst.trackPathWideA;
    v.trackPaths[1] = inst.trackPathWideB;
    v.trackPaths[2] = inst.trackPathWideC;
    v.log = snapshotStatus(inst);
    return v;
}

bool sameEditorView(const EditorView& a, const EditorView& b) {
    // The params array holds plain floats without padding, so memcmp sees nothing but values. The
    // chain stops at the first difference and leaves the log for last; a field added to EditorView
    // needs its own term here.
    return std::memcmp(a.params, b.params, sizeof a.params) == 0 && a.epochs == b.epochs &&
           a.renderWindowSeconds == b.renderWindowSeconds && a.renderRunning == b.renderRunning &&
           a.trackPaths[0] == b.trackPaths[0] && a.trackPaths[1] == b.trackPaths[1] &&
           a.trackPaths[2] == b.trackPaths[2] && a.log.statusLine == b.log.statusLine &&
           a.log.lines == b.log.lines;
}

// A kept backdrop fits one size only: the gradient runs to the far corner and one glow hangs from
// the right edge, so a resize needs a new one.
void paintEditorBackdrop(Canvas& c, int width, int height) {
    if (width <= 0 || height <= 0) return;
    paintBackground(c, width, height);
}

void paintEditor(Canvas& c, PluginInstance& inst, int width, int height, bool backdropPainted) {
    if (width <= 0 || height <= 0) return;
    // Made and released per frame: nothing of the graphics library outlives a frame.
    Frame f{c, width, height, {}};
    for (int i = 0; i < kFontCount; ++i) f.font[i] = canvasCreateFont(c, kFonts[i]);
    if (!backdropPainted) paintBackground(c, width, height);
    paintHeader(f);
    paintSectionOne(f, inst);
    paintSectionTwo(f, inst);
    paintSectionThree(f, inst);
    // A return added between the creation of the fonts and this loop would leak them.
    for (CanvasFont* font : f.font) canvasDestroyFont(font);
}

} // namespace loom
