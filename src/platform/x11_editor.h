#pragma once
// The editor's X11 window: its own Display connection, one child window of the host's
// window, and an event thread that owns both. Every Xlib call on that Display happens on
// the event thread (the display is opened there too), so no call ever comes from the
// host's threads, and X errors are caught by a temporary handler (installed and restored
// under a process-wide lock) so that they never reach the host's handler.
#include <cstdint>

namespace loom {

struct X11EditorEvent {
    enum Kind { Press, Release, Move, Wheel, Character };
    Kind kind;
    int x = 0, y = 0; // client pixels (negative left of or above the window)
    int delta = 0;    // Wheel: +1 away from the user, −1 towards
    bool shift = false, ctrl = false;
    unsigned character = 0; // Character: a byte of the typed text, 8 for backspace
};

enum : unsigned {
    kX11Repaint = 1u,     // the input changed something: check for a new frame at once
    kX11FocusEditor = 2u, // give the keyboard focus to the editor window
};

// Callbacks, all run on the event thread.
struct X11EditorClient {
    void* user = nullptr;
    unsigned (*onEvent)(void* user, const X11EditorEvent& event) = nullptr;
    void (*onTick)(void* user) = nullptr; // every 80 ms
    // Asked at every wake-up (input, the 80 ms tick): true when a new frame would differ
    // from the last one painted. Without it every wake-up paints.
    bool (*frameChanged)(void* user) = nullptr;
    // Draws one frame into premultiplied 0xAARRGGBB pixels (a Cairo ARGB32 image).
    void (*paint)(void* user, uint32_t* pixels, int width, int height, int strideBytes) = nullptr;
};

struct X11Editor;

// Opens the display named by $DISPLAY, creates a width × height child window of parent
// with fixed size hints, maps it and starts the event thread. Returns null on failure
// (no display, no such parent, parent 0).
X11Editor* x11EditorOpen(unsigned long parentWindow, int width, int height,
                         const X11EditorClient& client);
// The child window's id (0 once the host destroyed it).
unsigned long x11EditorWindowId(const X11Editor* editor);
// Stops and joins the thread, destroys the window and closes the display.
void x11EditorClose(X11Editor* editor);

} // namespace loom
