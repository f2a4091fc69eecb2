#include "editor/editor_host.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "editor/interaction.h"
#include "editor/open_editors.h"
#include "editor/paint.h"
#include "editor/text_utf8.h"
#include "platform/dialogs.h"
#include "platform/posix/cairo_canvas.h"
#include "platform/system_info.h"
#include "platform/x11_editor.h"

namespace loom {

struct EditorSession {
    PluginInstance* inst = nullptr;
    X11Editor* window = nullptr;
    std::unique_ptr<FileDialogRun> dialog; // at most one at a time
    std::vector<ChildProcess> browsers;    // xdg-open children not reaped yet
    cairo_surface_t* backdrop = nullptr;   // the size-only layers, made on the first frame
    EditorView shown;                      // what the last frame was painted from
    bool hasShown = false;
};

namespace {

void setTrackPath(PluginInstance& inst, int row, const std::string& path) {
    // The bytes the dialog gave are what the file system knows; the wide form is for display.
    std::string* narrow[3] = {&inst.trackPathA, &inst.trackPathB, &inst.trackPathC};
    std::u16string* wide[3] = {&inst.trackPathWideA, &inst.trackPathWideB, &inst.trackPathWideC};
    if (row < 0 || row > 2) return;
    *narrow[row] = path;
    *wide[row] = utf8ToUtf16Lossy(path);
}

void startBrowse(EditorSession& s, int row) {
    if (s.dialog) return; // one dialog at a time, as a modal one would be
    switch (fileDialogStart(s.dialog, row)) {
    case DialogStart::Started:
        break;
    case DialogStart::NoProgram:
        appendStatus(*s.inst, "[!] No file dialog found: install zenity or kdialog to browse for "
                              "tracks.");
        break;
    case DialogStart::Failed:
        appendStatus(*s.inst, "[!] The file dialog could not be started.");
        break;
    }
}

void openFolder(EditorSession& s) {
    const std::string folder = editorFolderToOpen(*s.inst, homeFolder().c_str(),
                                                  environmentValue("XDG_DESKTOP_DIR").c_str());
    ChildProcess child;
    // The outcome is not examined, as with a shell "open".
    if (openFolderInBrowser(folder, child)) s.browsers.push_back(child);
}

void pollChildren(EditorSession& s) {
    if (s.dialog && s.dialog->finished.load(std::memory_order_acquire)) {
        const std::string chosen = s.dialog->chosenPath;
        const int row = s.dialog->row;
        fileDialogFinish(s.dialog);
        if (!chosen.empty()) { // a cancel changes nothing
            setTrackPath(*s.inst, row, chosen);
            s.inst->repaintRequested.store(true);
        }
    }
    s.browsers.erase(
        std::remove_if(s.browsers.begin(), s.browsers.end(),
                       [](ChildProcess& c) { return waitChild(c, std::chrono::milliseconds(0)); }),
        s.browsers.end());
}

unsigned onEvent(void* user, const X11EditorEvent& e) {
    EditorSession& s = *static_cast<EditorSession*>(user);
    PluginInstance& inst = *s.inst;
    switch (e.kind) {
    case X11EditorEvent::Press: {
        const EditorPressResult r = editorPress(inst, e.x, e.y);
        if (r.command == EditorCommand::Browse) startBrowse(s, r.browseRow);
        if (r.command == EditorCommand::OpenFolder) openFolder(s);
        return (r.invalidate ? kX11Repaint : 0u) | (r.focusEditor ? kX11FocusEditor : 0u);
    }
    case X11EditorEvent::Release:
        return editorRelease(inst) ? kX11Repaint : 0u;
    case X11EditorEvent::Move:
        return editorMove(inst, e.x, e.y) ? kX11Repaint : 0u;
    case X11EditorEvent::Wheel:
        return editorWheel(inst, e.x, e.y, e.delta, e.shift, e.ctrl) ? kX11Repaint : 0u;
    case X11EditorEvent::Character:
        return editorCharacter(inst, e.character) ? kX11Repaint : 0u;
    }
    return 0;
}

void onTick(void* user) {
    pollChildren(*static_cast<EditorSession*>(user));
    reapBrowserChildren(false);
}

bool frameChanged(void* user) {
    EditorSession& s = *static_cast<EditorSession*>(user);
    // The request flag only says someone changed something; the view says whether it shows.
    s.inst->repaintRequested.store(false);
    EditorView now = captureEditorView(*s.inst);
    if (s.hasShown && sameEditorView(now, s.shown)) return false;
    s.shown = std::move(now);
    s.hasShown = true;
    return true;
}

void paint(void* user, uint32_t* pixels, int width, int height, int strideBytes) {
    EditorSession& s = *static_cast<EditorSession*>(user);
    if (!s.backdrop) s.backdrop = renderEditorBackdrop(width, height);
    renderEditorPixels(*s.inst, pixels, width, height, strideBytes, s.backdrop);
}

} // namespace

bool editorOpen(PluginInstance& inst, void* parentWindow) {
    // A second open without a close replaces the first window.
    if (inst.editorState.session) editorClose(inst);
    if (!parentWindow) return false; // never a request on window 0
    inst.parentWindow = parentWindow;
    inst.editFocus = 0;
    inst.dragSlider = -1;
    initEditFieldTexts(inst);

    auto* s = new (std::nothrow) EditorSession;
    if (!s) return false;
    s->inst = &inst;
    X11EditorClient client;
    client.user = s;
    client.onEvent = onEvent;
    client.onTick = onTick;
    client.frameChanged = frameChanged;
    client.paint = paint;
    const int width = inst.editorRect.right - inst.editorRect.left;
    const int height = inst.editorRect.bottom - inst.editorRect.top;
    s->window = x11EditorOpen(reinterpret_cast<uintptr_t>(parentWindow), width, height, client);
    if (!s->window) {
        delete s;
        inst.editorWindow = nullptr;
        return false;
    }
    inst.editorState.session = s;
    inst.editorWindow =
        reinterpret_cast<void*>(static_cast<uintptr_t>(x11EditorWindowId(s->window)));
    trackOpenEditor(&inst);
    return true;
}

void editorClose(PluginInstance& inst) {
    untrackOpenEditor(&inst);
    EditorSession* s = inst.editorState.session;
    if (!s) {
        inst.editorWindow = nullptr;
        return;
    }
    x11EditorClose(s->window);   // joins the event thread: no callback runs after this
    fileDialogFinish(s->dialog); // a dialog still open is stopped, not waited for
    for (const auto& c : s->browsers) adoptBrowserChild(c);
    reapBrowserChildren(false);
    if (s->backdrop) cairo_surface_destroy(s->backdrop);
    delete s;
    inst.editorState.session = nullptr;
    inst.editorWindow = nullptr;
    inst.dragSlider = -1;
    inst.editFocus = 0;
}

void editorIdle(PluginInstance&) {
    // The event thread handles input and the refresh by itself.
}

void editorRequestRepaint(PluginInstance& inst) {
    inst.repaintRequested.store(true, std::memory_order_release);
}

void editorLibraryUnload() {
    // No window-system call happens here unless a host left an editor open.
    while (PluginInstance* inst = anyOpenEditor()) editorClose(*inst);
    reapBrowserChildren(true);
}

} // namespace loom
