// The editor on Windows: a child window of the host's window, living on the host's UI thread.
// A frame is painted with GDI+ into an off-screen bitmap and reaches the screen in one BitBlt;
// input goes through the shared interaction functions, so every rule is the Linux editor's.
// Other threads never touch the window: a repaint request from the audio or render thread is
// a flag that the window's own 80 ms timer turns into InvalidateRect when the frame changed.
#include "editor/editor_host.h"

#include <windows.h>
#include <cderr.h>
#include <commdlg.h>
#include <shellapi.h>

#include <new>
#include <string>

#include "editor/interaction.h"
#include "editor/open_editors.h"
#include "editor/paint.h"
#include "editor/text_utf8.h"
#include "platform/files.h"
#include "platform/system_info.h"
#include "platform/win32/gdiplus_canvas.h"
#include "platform/win32/gdiplus_paint.h"
#include "platform/win32/module.h"
#include "platform/win32/wide.h"

namespace loom {

// What an open window keeps between frames. A GDI+ frame is slow (about 140 ms under Wine,
// 90 of them the size-only layers), so those layers are kept as a bitmap, and the timer
// repaints only when the frame would look different.
struct EditorSession {
    OffscreenFrame backdrop;
    EditorView shown; // what the last frame was painted from
    bool hasShown = false;
};

namespace {

constexpr wchar_t kClassName[] = L"VelmorTrivaneTrackLoomsmithWndClass";
constexpr wchar_t kTitle[] = L"Velmor 2026 Trivane Track Loomsmith Studio";
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMs = 80;
constexpr int kEpochsBoxId = 1001;
constexpr int kRenderWindowBoxId = 1002;
constexpr COLORREF kBlush = RGB(255, 240, 243);
constexpr COLORREF kCrimson = RGB(190, 18, 60);
constexpr COLORREF kWine = RGB(122, 34, 52);
constexpr int kMaxBoxTextUnits = 64; // the boxes hold 9 and 6 digits; a paste is cut here

// Registered once per load of the library, for the module that holds this code; unregistered
// when the library goes. Touched only from the threads that open editors and from unload.
bool gClassRegistered = false;

HMODULE ownModule() {
    if (HMODULE m = win32::libraryModule()) return m;
    // Linked into a program rather than the DLL: the module this code is in.
    HMODULE m = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&ownModule), &m);
    return m;
}

LRESULT CALLBACK editorWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

bool registerWindowClass() {
    if (gClassRegistered) return true;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = editorWindowProc;
    wc.hInstance = ownModule();
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = nullptr; // every frame covers the whole window: never blank it first
    wc.lpszClassName = kClassName;
    if (::RegisterClassExW(&wc) || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS)
        gClassRegistered = true;
    return gClassRegistered;
}

PluginInstance* instanceOf(HWND hwnd) {
    return reinterpret_cast<PluginInstance*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// After anything that runs a nested message loop (the file dialog, the shell) the window may
// be gone, and with an effClose in between so may the instance: check before touching it.
bool stillShowing(HWND hwnd, const PluginInstance* inst) {
    return ::IsWindow(hwnd) && instanceOf(hwnd) == inst;
}

void invalidate(HWND hwnd) { ::InvalidateRect(hwnd, nullptr, FALSE); }

HWND liveBox(void* box) {
    HWND h = static_cast<HWND>(box);
    return (h && ::IsWindow(h)) ? h : nullptr;
}

std::string boxText(HWND box) {
    wchar_t text[kMaxBoxTextUnits + 1] = {};
    const int n = ::GetWindowTextW(box, text, kMaxBoxTextUnits + 1);
    return win32::narrow(std::wstring(text, size_t(n > 0 ? n : 0)));
}

// The boxes are the truth while they live; the stored texts follow them.
void readBoxes(PluginInstance& inst) {
    HWND epochs = liveBox(inst.epochsEdit), window = liveBox(inst.renderWindowEdit);
    const std::string epochsText = epochs ? boxText(epochs) : std::string();
    const std::string windowText = window ? boxText(window) : std::string();
    syncEditFieldsFromBoxes(inst, epochs ? &epochsText : nullptr, window ? &windowText : nullptr);
}

// After the wheel or typing changed a stored text, the box shows it too.
void showTexts(PluginInstance& inst) {
    if (HWND box = liveBox(inst.epochsEdit)) {
        if (boxText(box) != inst.epochsText)
            ::SetWindowTextW(box, win32::widen(inst.epochsText).c_str());
    }
    if (HWND box = liveBox(inst.renderWindowEdit)) {
        if (boxText(box) != inst.renderWindowText)
            ::SetWindowTextW(box, win32::widen(inst.renderWindowText).c_str());
    }
}

// The edit control would take the wheel itself (scrolling its one line) while it has the
// focus; the wheel belongs to the editor, which steps the number.
LRESULT CALLBACK boxProc(HWND box, UINT msg, WPARAM wp, LPARAM lp) {
    const auto standard = reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(box, GWLP_USERDATA));
    if (msg == WM_MOUSEWHEEL) return ::SendMessageW(::GetParent(box), msg, wp, lp);
    if (msg == WM_NCDESTROY) {
        // A box gone on its own (its parent lives on): the frame paints its number again.
        if (PluginInstance* inst = instanceOf(::GetParent(box))) {
            if (inst->epochsEdit == box) inst->epochsEdit = nullptr;
            if (inst->renderWindowEdit == box) inst->renderWindowEdit = nullptr;
        }
        ::SetWindowLongPtrW(box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(standard));
        ::SetWindowLongPtrW(box, GWLP_USERDATA, 0);
    }
    return standard ? ::CallWindowProcW(standard, box, msg, wp, lp)
                    : ::DefWindowProcW(box, msg, wp, lp);
}

HWND createBox(HWND parent, int id, int x, int y, int w, int h, int limit, const std::string& text,
               HFONT font) {
    HWND box = ::CreateWindowExW(0, L"EDIT", win32::widen(text).c_str(),
                                 WS_CHILD | WS_VISIBLE | ES_NUMBER | ES_AUTOHSCROLL | ES_CENTER, x,
                                 y, w, h, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 ownModule(), nullptr);
    if (box) {
        const LONG_PTR standard = ::GetWindowLongPtrW(box, GWLP_WNDPROC);
        ::SetWindowLongPtrW(box, GWLP_USERDATA, standard);
        ::SetWindowLongPtrW(box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&boxProc));
    }
    if (box && font) {
        ::SendMessageW(box, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
        ::SendMessageW(box, EM_LIMITTEXT, WPARAM(limit), 0);
    }
    return box;
}

// Everything a window leaves in the instance. Runs from WM_DESTROY (the host may destroy its
// own window first) and again from editorClose; the second run finds nothing to do.
void releaseWindowState(PluginInstance& inst) {
    untrackOpenEditor(&inst);
    // A drag cut short by the window's end still ends for the host: no Begin stays open.
    editorRelease(inst);
    if (inst.editBrush) ::DeleteObject(static_cast<HGDIOBJ>(inst.editBrush));
    if (inst.editFont) ::DeleteObject(static_cast<HGDIOBJ>(inst.editFont));
    inst.editBrush = nullptr;
    inst.editFont = nullptr;
    if (EditorSession* session = inst.editorState.session) {
        offscreenFrameDestroy(session->backdrop);
        delete session;
        inst.editorState.session = nullptr;
    }
    inst.epochsEdit = nullptr; // the boxes die with their parent
    inst.renderWindowEdit = nullptr;
    inst.editorWindow = nullptr;
    inst.editFocus = 0;
}

void setTrackPath(PluginInstance& inst, int row, const std::u16string& wide) {
    std::string* narrow[3] = {&inst.trackPathA, &inst.trackPathB, &inst.trackPathC};
    std::u16string* wideField[3] = {&inst.trackPathWideA, &inst.trackPathWideB,
                                    &inst.trackPathWideC};
    if (row < 0 || row > 2) return;
    *wideField[row] = wide;
    *narrow[row] = utf16ToUtf8Lossy(wide);
}

// The common open-file dialog, modal to the host's window.
void browse(HWND hwnd, PluginInstance& inst, int row) {
    static const wchar_t kFilter[] = L"Audio Files (*.wav;*.mp3;*.m4a;*.flac;*.ogg;*.aac;*.wma)\0"
                                     L"*.wav;*.mp3;*.m4a;*.flac;*.ogg;*.aac;*.wma\0"
                                     L"All Files (*.*)\0*.*\0";
    wchar_t file[MAX_PATH] = {};
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = hwnd;
    ofn.lpstrFilter = kFilter;
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file;
    ofn.nMaxFile = MAX_PATH;
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    const BOOL chosen = ::GetOpenFileNameW(&ofn);
    const DWORD error = chosen ? 0 : ::CommDlgExtendedError();
    if (!stillShowing(hwnd, &inst)) return;
    if (!chosen) {
        // A cancel changes nothing and says nothing; a failure is worth a line.
        if (error == FNERR_BUFFERTOOSMALL)
            appendStatus(inst, "[!] That file's path is longer than 259 characters. Please move "
                               "or rename it and browse again.");
        else if (error != 0)
            appendStatus(inst, "[!] The file dialog could not be opened.");
        return;
    }
    file[MAX_PATH - 1] = 0;
    setTrackPath(inst, row, std::u16string(reinterpret_cast<const char16_t*>(file)));
    invalidate(hwnd);
}

// The shell's "open" on the folder itself: no command interpreter sees the path, and only an
// existing folder is handed over, so a path that names a program never starts it.
void openOutputFolder(PluginInstance& inst) {
    const std::string folder = editorFolderToOpen(inst, homeFolder().c_str(), nullptr);
    if (!isFolder(folder)) {
        appendStatus(inst, "[!] The output folder could not be found: " + folder);
        return;
    }
    ::ShellExecuteW(nullptr, L"open", win32::widen(folder).c_str(), nullptr, nullptr,
                    SW_SHOWNORMAL);
}

void focusNumberBox(HWND hwnd, PluginInstance& inst) {
    HWND box = liveBox(inst.editFocus == 1 ? inst.epochsEdit : inst.renderWindowEdit);
    if (box) {
        ::SetFocus(box);
        ::SendMessageW(box, EM_SETSEL, 0, -1);
    } else {
        ::SetFocus(hwnd); // typed digits then reach WM_CHAR
    }
}

// The size-only layers, painted once per size into the session's frame. false when they
// cannot be kept (the frame then paints them itself).
bool ensureBackdrop(EditorSession& s, int width, int height) {
    OffscreenFrame& b = s.backdrop;
    if (b.dc && b.width == width && b.height == height) return true;
    offscreenFrameDestroy(b);
    if (!offscreenFrameCreate(b, width, height)) return false;
    Canvas* canvas = gdiplusCanvasCreate(b.dc);
    if (!canvas) {
        offscreenFrameDestroy(b);
        return false;
    }
    paintEditorBackdrop(*canvas, width, height);
    gdiplusCanvasDestroy(canvas);
    return true;
}

// One whole frame into memory (a DC with a width x height frame selected).
void paintInto(HDC memory, PluginInstance& inst, int width, int height) {
    EditorSession* s = inst.editorState.session;
    if (s) {
        s->shown = captureEditorView(inst);
        s->hasShown = true;
    }
    if (s && ensureBackdrop(*s, width, height)) {
        ::BitBlt(memory, 0, 0, width, height, s->backdrop.dc, 0, 0, SRCCOPY);
        if (Canvas* canvas = gdiplusCanvasCreate(memory)) {
            paintEditor(*canvas, inst, width, height, true);
            gdiplusCanvasDestroy(canvas);
            return;
        }
    }
    paintEditorWithGdiplus(inst, memory, width, height);
}

// Frames go onto the same kind of surface as the PNG snapshot (a 32-bit DIB), so that GDI+
// blends edges and text alike in both; a device-dependent bitmap gets other text edges.
void paintFrame(HWND hwnd, PluginInstance* inst) {
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(hwnd, &ps);
    RECT client{};
    ::GetClientRect(hwnd, &client);
    const int width = client.right - client.left, height = client.bottom - client.top;
    OffscreenFrame frame;
    if (dc && inst && offscreenFrameCreate(frame, width, height)) {
        paintInto(frame.dc, *inst, width, height);
        ::BitBlt(dc, 0, 0, width, height, frame.dc, 0, 0, SRCCOPY);
        offscreenFrameDestroy(frame);
    }
    ::EndPaint(hwnd, &ps);
}

// The timer's question: would a frame now differ from the last one painted?
bool frameChanged(PluginInstance& inst) {
    // The flag says someone changed something; the view says whether it shows.
    inst.repaintRequested.store(false, std::memory_order_relaxed);
    const EditorSession* s = inst.editorState.session;
    if (!s || !s->hasShown) return true;
    return !sameEditorView(captureEditorView(inst), s->shown);
}

LRESULT handleMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        // The default handling stores the title; skipping it would leave the window unnamed.
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
    PluginInstance* inst = instanceOf(hwnd);
    // Pointer positions are signed: left of or above the window they are negative.
    const int x = static_cast<short>(LOWORD(lp)), y = static_cast<short>(HIWORD(lp));
    switch (msg) {
    case WM_DESTROY:
        ::KillTimer(hwnd, kRefreshTimer);
        if (inst && inst->editorWindow == hwnd) releaseWindowState(*inst);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        return 0;
    case WM_PAINT:
        paintFrame(hwnd, inst);
        return 0;
    case WM_TIMER:
        if (wp != kRefreshTimer) break;
        if (!inst || frameChanged(*inst)) invalidate(hwnd);
        return 0;
    case WM_COMMAND:
        if (inst && HIWORD(wp) == EN_CHANGE) readBoxes(*inst);
        return 0;
    case WM_CTLCOLOREDIT: {
        if (!inst) break;
        HDC dc = reinterpret_cast<HDC>(wp);
        ::SetBkColor(dc, kBlush);
        ::SetTextColor(dc, reinterpret_cast<HWND>(lp) == inst->renderWindowEdit ? kWine : kCrimson);
        if (!inst->editBrush) inst->editBrush = ::CreateSolidBrush(kBlush);
        if (!inst->editBrush) break;
        return reinterpret_cast<LRESULT>(inst->editBrush);
    }
    case WM_CHAR:
        if (!inst || inst->editFocus == 0) break;
        if (editorCharacter(*inst, static_cast<unsigned>(wp))) {
            showTexts(*inst);
            invalidate(hwnd);
        }
        return 0;
    case WM_MOUSEMOVE:
        if (inst && editorMove(*inst, x, y)) invalidate(hwnd);
        return 0;
    case WM_LBUTTONDOWN: {
        if (!inst) return 0;
        const EditorPressResult r = editorPress(*inst, x, y);
        if (r.focusEditor) focusNumberBox(hwnd, *inst);
        if (r.captureMouse) ::SetCapture(hwnd);
        if (r.command == EditorCommand::Browse) browse(hwnd, *inst, r.browseRow);
        if (r.command == EditorCommand::OpenFolder) openOutputFolder(*inst);
        if (r.invalidate) invalidate(hwnd);
        return 0;
    }
    case WM_LBUTTONUP:
        if (inst && editorRelease(*inst)) {
            ::ReleaseCapture();
            invalidate(hwnd);
        }
        return 0;
    case WM_CAPTURECHANGED:
        // Capture taken away mid-drag (another window, a dialog): the host hears the end.
        if (inst && reinterpret_cast<HWND>(lp) != hwnd && editorRelease(*inst)) invalidate(hwnd);
        return 0;
    case WM_MOUSEWHEEL: {
        const int delta = GET_WHEEL_DELTA_WPARAM(wp);
        if (!inst || delta == 0) break;
        POINT at{x, y}; // screen coordinates for this message
        ::ScreenToClient(hwnd, &at);
        const WORD keys = GET_KEYSTATE_WPARAM(wp);
        const bool shift = (keys & MK_SHIFT) || ::GetKeyState(VK_SHIFT) < 0;
        const bool ctrl = (keys & MK_CONTROL) || ::GetKeyState(VK_CONTROL) < 0;
        if (!editorWheel(*inst, at.x, at.y, delta, shift, ctrl)) break;
        showTexts(*inst);
        invalidate(hwnd);
        return 0;
    }
    default:
        break;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK editorWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Nothing may unwind into the host's message loop.
    try {
        return handleMessage(hwnd, msg, wp, lp);
    } catch (...) {
        return msg == WM_NCCREATE ? FALSE : 0;
    }
}

} // namespace

bool editorOpen(PluginInstance& inst, void* parentWindow) {
    // A second open without a close replaces the first window.
    if (inst.editorWindow) editorClose(inst);
    HWND parent = static_cast<HWND>(parentWindow);
    if (!parent || !::IsWindow(parent)) return false;
    inst.parentWindow = parentWindow;
    if (!registerWindowClass()) return false;
    inst.editFocus = 0;
    inst.dragSlider = -1;
    initEditFieldTexts(inst);
    const int width = inst.editorRect.right - inst.editorRect.left;
    const int height = inst.editorRect.bottom - inst.editorRect.top;
    HWND hwnd = ::CreateWindowExW(0, kClassName, kTitle, WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0,
                                  0, width, height, parent, nullptr, ownModule(), &inst);
    if (!hwnd) return false;
    inst.editorWindow = hwnd;
    inst.editorState.session = new (std::nothrow) EditorSession; // without it: whole frames
    trackOpenEditor(&inst);
    // Without the font the boxes keep the system font and the standard limit.
    HFONT font = ::CreateFontW(15, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                               OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                               FF_MODERN | FIXED_PITCH, L"Consolas");
    inst.editFont = font;
    // Without a box its number is painted and typing reaches WM_CHAR instead.
    inst.epochsEdit = createBox(hwnd, kEpochsBoxId, 290, 76, 68, 22, 9, inst.epochsText, font);
    inst.renderWindowEdit =
        createBox(hwnd, kRenderWindowBoxId, 612, 76, 56, 22, 6, inst.renderWindowText, font);
    ::SetTimer(hwnd, kRefreshTimer, kRefreshMs, nullptr);
    return true;
}

void editorClose(PluginInstance& inst) {
    HWND hwnd = static_cast<HWND>(inst.editorWindow);
    if (hwnd && ::IsWindow(hwnd)) {
        ::KillTimer(hwnd, kRefreshTimer);
        if (!::DestroyWindow(hwnd)) {
            // Only the window's own thread may destroy it (a library unloaded from another
            // thread): cut it loose from the instance and from our code, and let it close.
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&::DefWindowProcW));
            ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
        }
    }
    releaseWindowState(inst);
}

void editorIdle(PluginInstance&) {
    // The window's own timer refreshes it.
}

void editorRequestRepaint(PluginInstance& inst) {
    inst.repaintRequested.store(true, std::memory_order_release);
}

void editorLibraryUnload() {
    // At process exit the windows go with the process; nothing to tidy then.
    if (win32::processIsExiting()) return;
    while (PluginInstance* inst = anyOpenEditor()) editorClose(*inst);
    if (gClassRegistered) {
        ::UnregisterClassW(kClassName, ownModule());
        gClassRegistered = false;
    }
}

} // namespace loom
