#pragma once
// Per-instance editor state beyond the fields every instance carries: the open window's
// session (window, event thread, a running file dialog, folder openers). Null while the
// editor is closed. Touched only by the host's UI thread (open/close) and, while open, by
// the editor's own event thread.

namespace loom {

struct EditorSession;

struct EditorState {
    EditorSession* session = nullptr;
};

} // namespace loom
