#pragma once
// Per-instance editor state beyond the fields every instance carries: the open window's
// session (window, event thread, a running file dialog, folder openers). Null while the
// editor is closed. Touched only by the host's UI thread (open/close) and, while open, by
// the editor's own event thread.

namespace loom {

struct EditorSession;

// What a user does to a parameter in the editor: a drag is Begin, Change..., End; a click
// that flips a switch or steps the preset is all three at once.
enum class ParamGesture { Begin, Change, End };

// Where the editor reports its gestures (the VST2 shell passes them to its host; FMOD has
// nobody to tell). Set once before the editor can open; called on the editor's own thread,
// after the new value is stored. On Linux that thread is ours, never inside a host's call;
// on Windows it is the host's UI thread, and closing an editor mid-drag ends the drag from
// inside effEditClose.
struct ParamGestureSink {
    void (*report)(void* context, ParamGesture gesture, int index, float value01) = nullptr;
    void* context = nullptr;
};

struct EditorState {
    EditorSession* session = nullptr;
    ParamGestureSink gestures;
};

} // namespace loom
