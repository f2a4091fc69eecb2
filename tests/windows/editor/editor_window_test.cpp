// The editor window as a Windows VST2 host sees it: the DLL loaded with LoadLibraryW, a
// top-level host window as the parent, effEditOpen/effEditClose, and input sent the way a
// user makes it (SendInput moves the real cursor; where Wine does not deliver that, posted
// mouse and keyboard messages). Runs under Wine on an X display (Xvfb in the test script).
#include <gtest/gtest.h>

#include <windows.h>
// Lean windows.h leaves out the COM types GDI+ needs.
#include <objidl.h>
#include <gdiplus.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/wide.h"
#include "../../support/test_support.h"
#include "plugin/vst2/vst2_abi.h"

using namespace loom::vst2;

namespace {

constexpr wchar_t kEditorClass[] = L"VelmorTrivaneTrackLoomsmithWndClass";
constexpr int kBlend = 0, kAutoRms = 6, kUnchained = 7, kZeroPitch = 9;
using VstMainFn = AEffect* (*)(HostCallbackFn);

// ---- the host side ---------------------------------------------------------------------

struct Gesture {
    int32_t opcode, index;
    float value;
};
std::vector<Gesture> gGestures;

intptr_t hostCallback(AEffect*, int32_t opcode, int32_t index, intptr_t, void*, float opt) {
    if (opcode == audioMasterBeginEdit || opcode == audioMasterEndEdit ||
        opcode == audioMasterAutomate)
        gGestures.push_back({opcode, index, opt});
    return opcode == 1 ? 2400 : 0;
}

// Runs the host's message loop for about ms milliseconds.
void pump(int ms) {
    const DWORD end = ::GetTickCount() + DWORD(ms);
    do {
        MSG m;
        while (LONG(::GetTickCount() - end) < 0 && ::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&m);
            ::DispatchMessageW(&m);
        }
        ::Sleep(5);
    } while (LONG(::GetTickCount() - end) < 0);
}

template <typename Pred> bool pumpUntil(Pred ok, int ms = 3000) {
    const DWORD end = ::GetTickCount() + DWORD(ms);
    while (!ok()) {
        if (LONG(::GetTickCount() - end) >= 0) return false;
        pump(10);
    }
    return true;
}

HWND makeHostWindow() {
    static bool registered = false;
    if (!registered) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = ::DefWindowProcW;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = L"LoomsmithTestHostWindow";
        registered = ::RegisterClassExW(&wc) != 0;
    }
    // Room on the left of the editor for a drag past its left edge.
    HWND w = ::CreateWindowExW(0, L"LoomsmithTestHostWindow", L"Test host",
                               WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 400, 100, 1160, 740,
                               nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (w) {
        ::SetForegroundWindow(w);
        ::SetActiveWindow(w);
        pump(50);
    }
    return w;
}

struct Plugin {
    HMODULE dll = ::LoadLibraryW(loom::win32::widen(LOOMSMITH_PLUGIN_PATH).c_str());
    AEffect* open() {
        auto vstMain = dll ? reinterpret_cast<VstMainFn>(
                                 reinterpret_cast<void*>(::GetProcAddress(dll, "VSTPluginMain")))
                           : nullptr;
        return vstMain ? vstMain(hostCallback) : nullptr;
    }
    ~Plugin() {
        if (dll) ::FreeLibrary(dll);
    }
};

intptr_t dispatch(AEffect* e, int32_t opcode, void* ptr = nullptr, int32_t index = 0) {
    return e->dispatcher(e, opcode, index, 0, ptr, 0.0f);
}

HWND editorOf(HWND parent) { return ::FindWindowExW(parent, nullptr, kEditorClass, nullptr); }

std::string paramDisplay(AEffect* e, int index) {
    char text[64] = {};
    dispatch(e, effGetParamDisplay, text, index);
    return text;
}

// Waits until the host's display of the alignment depth reads text ("900 ep").
::testing::AssertionResult depthShows(AEffect* e, const std::string& text) {
    if (pumpUntil([&] { return paramDisplay(e, 2) == text; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the depth shows " << paramDisplay(e, 2) << ", not " << text;
}

std::string windowText(HWND w) {
    wchar_t text[128] = {};
    ::GetWindowTextW(w, text, 128);
    return loom::win32::narrow(text);
}

// ---- input: the real cursor and keyboard where Wine delivers them, else messages ----------

enum class InputMode { Real, Messages };
InputMode gMode = InputMode::Real;

POINT toScreen(HWND editor, int x, int y) {
    POINT p{x, y};
    ::ClientToScreen(editor, &p);
    return p;
}

LPARAM clientParam(int x, int y) { return MAKELPARAM(WORD(short(x)), WORD(short(y))); }

void sendMouse(DWORD flags, DWORD data = 0) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    in.mi.mouseData = data;
    ::SendInput(1, &in, sizeof in);
}

void sendKey(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    ::SendInput(1, &in, sizeof in);
}

void moveTo(HWND editor, int x, int y) {
    if (gMode == InputMode::Real) {
        const POINT p = toScreen(editor, x, y);
        ::SetCursorPos(p.x, p.y);
        sendMouse(MOUSEEVENTF_MOVE); // a zero move: the hardware message at the new place
    } else {
        ::PostMessageW(editor, WM_MOUSEMOVE, ::GetCapture() == editor ? MK_LBUTTON : 0,
                       clientParam(x, y));
    }
    pump(30);
}

void press(HWND editor, int x, int y) {
    moveTo(editor, x, y);
    if (gMode == InputMode::Real)
        sendMouse(MOUSEEVENTF_LEFTDOWN);
    else
        ::PostMessageW(editor, WM_LBUTTONDOWN, MK_LBUTTON, clientParam(x, y));
    pump(30);
}

void release(HWND editor, int x, int y) {
    if (gMode == InputMode::Real)
        sendMouse(MOUSEEVENTF_LEFTUP);
    else
        ::PostMessageW(editor, WM_LBUTTONUP, 0, clientParam(x, y));
    pump(30);
}

void click(HWND editor, int x, int y) {
    press(editor, x, y);
    release(editor, x, y);
}

void wheel(HWND editor, int x, int y, int delta, bool shift) {
    if (gMode == InputMode::Real) {
        moveTo(editor, x, y);
        if (shift) sendKey(VK_SHIFT, false);
        sendMouse(MOUSEEVENTF_WHEEL, DWORD(delta));
        if (shift) sendKey(VK_SHIFT, true);
    } else {
        const POINT p = toScreen(editor, x, y);
        ::PostMessageW(editor, WM_MOUSEWHEEL, MAKEWPARAM(shift ? MK_SHIFT : 0, WORD(short(delta))),
                       MAKELPARAM(WORD(short(p.x)), WORD(short(p.y))));
    }
    pump(60);
}

// Digits typed where the keyboard focus is (a number box after a click on it).
void typeDigits(const char* digits) {
    for (const char* c = digits; *c; ++c) {
        if (gMode == InputMode::Real) {
            sendKey(WORD(*c), false);
            sendKey(WORD(*c), true);
        } else {
            ::PostMessageW(::GetFocus(), WM_CHAR, WPARAM(*c), 1);
        }
        pump(20);
    }
    pump(60);
}

// ---- one open editor ---------------------------------------------------------------------

struct OpenEditor {
    Plugin plugin;
    HWND parent = makeHostWindow();
    AEffect* e = plugin.open();
    HWND editor = nullptr;

    OpenEditor() {
        if (!parent || !e) return;
        if (dispatch(e, effEditOpen, parent) == 1) editor = editorOf(parent);
        pump(100);
    }
    ~OpenEditor() {
        if (e) {
            dispatch(e, effEditClose);
            dispatch(e, effClose);
        }
        if (parent) ::DestroyWindow(parent);
        pump(20);
    }
};

// SendInput reaches our window under Wine when the X server gives Wine the pointer; decided
// once per run by clicking the loudness switch for real.
void chooseInputMode() {
    static bool chosen = false;
    if (chosen) return;
    chosen = true;
    OpenEditor ed;
    if (!ed.editor) return;
    const float before = ed.e->getParameter(ed.e, kAutoRms);
    click(ed.editor, 200, 125);
    const bool delivered =
        pumpUntil([&] { return ed.e->getParameter(ed.e, kAutoRms) != before; }, 1500);
    gMode = delivered ? InputMode::Real : InputMode::Messages;
    std::printf("[ input ] %s\n", delivered ? "SendInput (real cursor and keyboard)"
                                            : "posted mouse and keyboard messages");
}

class EditorWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        chooseInputMode();
        gGestures.clear();
    }
};

TEST_F(EditorWindow, IsAChildOfTheHostWindowWithItsBoxes) {
    OpenEditor ed;
    ASSERT_NE(ed.e, nullptr);
    ERect* rect = nullptr;
    EXPECT_EQ(dispatch(ed.e, effEditGetRect, &rect), 1);
    ASSERT_NE(rect, nullptr);
    EXPECT_EQ(rect->top, 0);
    EXPECT_EQ(rect->left, 0);
    EXPECT_EQ(rect->bottom, 740);
    EXPECT_EQ(rect->right, 1160);

    ASSERT_NE(ed.editor, nullptr);
    EXPECT_EQ(::GetParent(ed.editor), ed.parent);
    EXPECT_EQ(windowText(ed.editor), "Velmor 2026 Trivane Track Loomsmith Studio");
    const LONG style = ::GetWindowLongW(ed.editor, GWL_STYLE);
    EXPECT_EQ(style & (WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN),
              WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN);
    RECT client{}, frame{};
    ::GetClientRect(ed.editor, &client);
    EXPECT_EQ(client.right, 1160);
    EXPECT_EQ(client.bottom, 740);
    ::GetWindowRect(ed.editor, &frame);
    ::MapWindowPoints(nullptr, ed.parent, reinterpret_cast<POINT*>(&frame), 2);
    EXPECT_EQ(frame.left, 0);
    EXPECT_EQ(frame.top, 0);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    ASSERT_TRUE(::GetClassInfoExW(ed.plugin.dll, kEditorClass, &wc));
    EXPECT_EQ(wc.style & (CS_HREDRAW | CS_VREDRAW), UINT(CS_HREDRAW | CS_VREDRAW));
    EXPECT_EQ(wc.hbrBackground, nullptr);

    const struct {
        int id, x, y, w, h, limit;
        const char* text;
    } boxes[] = {{1001, 290, 76, 68, 22, 9, "400"}, {1002, 612, 76, 56, 22, 6, "0"}};
    for (const auto& b : boxes) {
        HWND box = ::GetDlgItem(ed.editor, b.id);
        ASSERT_NE(box, nullptr) << b.id;
        wchar_t cls[16] = {};
        ::GetClassNameW(box, cls, 16);
        EXPECT_EQ(_wcsicmp(cls, L"Edit"), 0);
        const LONG bs = ::GetWindowLongW(box, GWL_STYLE);
        EXPECT_EQ(bs & (ES_NUMBER | ES_AUTOHSCROLL | ES_CENTER | WS_CHILD | WS_VISIBLE),
                  ES_NUMBER | ES_AUTOHSCROLL | ES_CENTER | WS_CHILD | WS_VISIBLE);
        RECT r{};
        ::GetWindowRect(box, &r);
        ::MapWindowPoints(nullptr, ed.editor, reinterpret_cast<POINT*>(&r), 2);
        EXPECT_EQ(r.left, b.x);
        EXPECT_EQ(r.top, b.y);
        EXPECT_EQ(r.right - r.left, b.w);
        EXPECT_EQ(r.bottom - r.top, b.h);
        EXPECT_EQ(::SendMessageW(box, EM_GETLIMITTEXT, 0, 0), b.limit);
        EXPECT_EQ(windowText(box), b.text);
        HFONT font = reinterpret_cast<HFONT>(::SendMessageW(box, WM_GETFONT, 0, 0));
        LOGFONTW lf{};
        ASSERT_EQ(::GetObjectW(font, sizeof lf, &lf), int(sizeof lf));
        EXPECT_EQ(lf.lfHeight, 15);
        EXPECT_EQ(lf.lfWeight, FW_BOLD);
        EXPECT_EQ(std::wstring(lf.lfFaceName), L"Consolas");
    }
    // The boxes' colours: blush behind crimson (depth) and wine (render window) text.
    HWND depth = ::GetDlgItem(ed.editor, 1001), window = ::GetDlgItem(ed.editor, 1002);
    HDC dc = ::GetDC(depth);
    const LRESULT brush = ::SendMessageW(ed.editor, WM_CTLCOLOREDIT, WPARAM(dc), LPARAM(depth));
    EXPECT_EQ(::GetTextColor(dc), RGB(190, 18, 60));
    EXPECT_EQ(::GetBkColor(dc), RGB(255, 240, 243));
    ::SendMessageW(ed.editor, WM_CTLCOLOREDIT, WPARAM(dc), LPARAM(window));
    EXPECT_EQ(::GetTextColor(dc), RGB(122, 34, 52));
    ::ReleaseDC(depth, dc);
    LOGBRUSH lb{};
    ASSERT_EQ(::GetObjectW(reinterpret_cast<HGDIOBJ>(brush), sizeof lb, &lb), int(sizeof lb));
    EXPECT_EQ(lb.lbColor, RGB(255, 240, 243));
}

TEST_F(EditorWindow, ClickingASwitchFlipsItAndTellsTheHost) {
    OpenEditor ed;
    ASSERT_NE(ed.editor, nullptr);
    const struct {
        int param, x, y;
    } cases[] = {{kUnchained, 300, 378}, {kZeroPitch, 100, 424}, {kAutoRms, 400, 125}};
    for (const auto& c : cases) {
        const float before = ed.e->getParameter(ed.e, c.param);
        gGestures.clear();
        click(ed.editor, c.x, c.y);
        ASSERT_TRUE(pumpUntil([&] { return ed.e->getParameter(ed.e, c.param) != before; }))
            << "param " << c.param;
        EXPECT_EQ(ed.e->getParameter(ed.e, c.param), before > 0.5f ? 0.0f : 1.0f);
        ASSERT_EQ(gGestures.size(), 3u);
        EXPECT_EQ(gGestures[0].opcode, audioMasterBeginEdit);
        EXPECT_EQ(gGestures[1].opcode, audioMasterAutomate);
        EXPECT_EQ(gGestures[1].value, ed.e->getParameter(ed.e, c.param));
        EXPECT_EQ(gGestures[2].opcode, audioMasterEndEdit);
        for (const auto& g : gGestures) EXPECT_EQ(g.index, c.param);
    }
}

TEST_F(EditorWindow, DraggingTheBlendSliderPastBothEndsGivesOneAndZero) {
    OpenEditor ed;
    ASSERT_NE(ed.editor, nullptr);
    press(ed.editor, 848, 85);
    EXPECT_EQ(::GetCapture(), ed.editor);
    EXPECT_NEAR(ed.e->getParameter(ed.e, kBlend), 0.5f, 0.02f);
    moveTo(ed.editor, 1160 + 100, 85); // right of the window: the capture keeps the drag
    EXPECT_TRUE(pumpUntil([&] { return ed.e->getParameter(ed.e, kBlend) == 1.0f; }));
    moveTo(ed.editor, -300, 300); // left of the window and of the host's window
    EXPECT_TRUE(pumpUntil([&] { return ed.e->getParameter(ed.e, kBlend) == 0.0f; }));
    release(ed.editor, -300, 300);
    EXPECT_TRUE(pumpUntil([&] { return ::GetCapture() != ed.editor; }));
    // The drag ended: moving no longer changes the blend.
    moveTo(ed.editor, 848, 85);
    EXPECT_EQ(ed.e->getParameter(ed.e, kBlend), 0.0f);
    ASSERT_GE(gGestures.size(), 3u);
    EXPECT_EQ(gGestures.front().opcode, audioMasterBeginEdit);
    EXPECT_EQ(gGestures.back().opcode, audioMasterEndEdit);
    EXPECT_EQ(gGestures.back().index, kBlend);
}

TEST_F(EditorWindow, ClosingTheEditorMidDragEndsTheHostsGesture) {
    OpenEditor ed;
    ASSERT_NE(ed.editor, nullptr);
    press(ed.editor, 820, 85);
    ASSERT_EQ(::GetCapture(), ed.editor);
    ASSERT_FALSE(gGestures.empty());
    EXPECT_EQ(gGestures.front().opcode, audioMasterBeginEdit);
    dispatch(ed.e, effEditClose); // the host closes its window with the button still down
    release(ed.editor, 820, 85);
    EXPECT_EQ(gGestures.back().opcode, audioMasterEndEdit);
    EXPECT_EQ(gGestures.back().index, kBlend);
    EXPECT_NE(::GetCapture(), ed.editor);
}

TEST_F(EditorWindow, ShiftWheelOverTheDepthBoxStepsBy500AndStopsAtOne) {
    OpenEditor ed;
    ASSERT_NE(ed.editor, nullptr);
    HWND depth = ::GetDlgItem(ed.editor, 1001);
    ASSERT_NE(depth, nullptr);
    click(ed.editor, 320, 87); // into the box: the wheel goes where the focus is
    wheel(ed.editor, 320, 87, WHEEL_DELTA, true);
    EXPECT_TRUE(depthShows(ed.e, "900 ep"));
    EXPECT_EQ(windowText(depth), "900");
    wheel(ed.editor, 320, 87, -WHEEL_DELTA, true);
    wheel(ed.editor, 320, 87, -WHEEL_DELTA, true);
    EXPECT_TRUE(depthShows(ed.e, "1 ep"));
    EXPECT_EQ(windowText(depth), "1");
    // Without Shift: the plain step of 50, from the value the box shows.
    wheel(ed.editor, 320, 87, WHEEL_DELTA, false);
    EXPECT_TRUE(depthShows(ed.e, "51 ep"));
}

TEST_F(EditorWindow, TypingIntoTheNumberBoxesSetsDepthAndWindow) {
    OpenEditor ed;
    ASSERT_NE(ed.editor, nullptr);
    HWND depth = ::GetDlgItem(ed.editor, 1001), window = ::GetDlgItem(ed.editor, 1002);
    ASSERT_TRUE(depth && window);
    // A click on the painted rim of a box focuses the box with its text selected, so typing
    // replaces it.
    click(ed.editor, 289, 87);
    EXPECT_TRUE(pumpUntil([&] { return ::GetFocus() == depth; }));
    typeDigits("1234");
    EXPECT_EQ(windowText(depth), "1234");
    EXPECT_TRUE(depthShows(ed.e, "1234 ep"));

    click(ed.editor, 611, 87);
    EXPECT_TRUE(pumpUntil([&] { return ::GetFocus() == window; }));
    typeDigits("45x7"); // the box takes digits only
    EXPECT_EQ(windowText(window), "457");
    // The box's limit holds: six digits at most.
    typeDigits("12345");
    EXPECT_EQ(windowText(window), "457123");
    // An emptied depth box keeps the depth.
    ::SetWindowTextW(depth, L"");
    pump(50);
    EXPECT_EQ(paramDisplay(ed.e, 2), "1234 ep");
}

// Without its boxes (a failed creation) the editor takes the digits itself.
TEST_F(EditorWindow, WithoutTheBoxesTypedDigitsReachTheEditor) {
    OpenEditor ed;
    ASSERT_NE(ed.editor, nullptr);
    ::DestroyWindow(::GetDlgItem(ed.editor, 1001));
    ::DestroyWindow(::GetDlgItem(ed.editor, 1002));
    click(ed.editor, 320, 87);
    EXPECT_TRUE(pumpUntil([&] { return ::GetFocus() == ed.editor; }));
    typeDigits("77");
    EXPECT_TRUE(depthShows(ed.e, "40077 ep"));
    sendKey(VK_BACK, false);
    sendKey(VK_BACK, true);
    if (gMode == InputMode::Messages) ::PostMessageW(ed.editor, WM_CHAR, 8, 1);
    EXPECT_TRUE(depthShows(ed.e, "4007 ep"));
    // The wheel works on the painted number too.
    wheel(ed.editor, 320, 87, WHEEL_DELTA, true);
    EXPECT_TRUE(depthShows(ed.e, "4507 ep"));
}

TEST_F(EditorWindow, ASecondOpenReplacesTheFirstWindow) {
    OpenEditor ed;
    ASSERT_NE(ed.editor, nullptr);
    ASSERT_EQ(dispatch(ed.e, effEditOpen, ed.parent), 1);
    pump(50);
    EXPECT_FALSE(::IsWindow(ed.editor));
    HWND second = editorOf(ed.parent);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(::FindWindowExW(ed.parent, second, kEditorClass, nullptr), nullptr);
    ed.editor = second;
    const float before = ed.e->getParameter(ed.e, kUnchained);
    click(second, 300, 378); // the new window works
    EXPECT_TRUE(pumpUntil([&] { return ed.e->getParameter(ed.e, kUnchained) != before; }));
}

// The common file dialog of this thread, or null.
HWND fileDialogOf(DWORD thread) {
    struct Search {
        DWORD thread;
        HWND found;
    } search{thread, nullptr};
    ::EnumThreadWindows(
        thread,
        [](HWND w, LPARAM p) -> BOOL {
            wchar_t cls[16] = {};
            ::GetClassNameW(w, cls, 16);
            if (std::wcscmp(cls, L"#32770") != 0 || !::IsWindowVisible(w)) return TRUE;
            reinterpret_cast<Search*>(p)->found = w;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The dialog's file-type list: the combo box whose first entry names the audio files.
struct FilterList {
    std::vector<std::string> entries;
    int selected = -1;
};
FilterList filterListOf(HWND dialog) {
    FilterList list;
    for (HWND c = ::FindWindowExW(dialog, nullptr, L"ComboBox", nullptr); c;
         c = ::FindWindowExW(dialog, c, L"ComboBox", nullptr)) {
        const LRESULT n = ::SendMessageW(c, CB_GETCOUNT, 0, 0);
        std::vector<std::string> entries;
        for (LRESULT i = 0; i < n && i < 8; ++i) {
            wchar_t text[256] = {};
            if (::SendMessageW(c, CB_GETLBTEXTLEN, WPARAM(i), 0) >= 255) continue;
            ::SendMessageW(c, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text));
            entries.push_back(loom::win32::narrow(text));
        }
        if (!entries.empty() && entries[0].rfind("Audio Files", 0) == 0) {
            list.entries = entries;
            list.selected = int(::SendMessageW(c, CB_GETCURSEL, 0, 0));
        }
    }
    return list;
}

TEST_F(EditorWindow, BrowseShowsTheAudioFilterModalToTheHostAndACancelChangesNothing) {
    OpenEditor ed;
    ASSERT_NE(ed.editor, nullptr);
    const DWORD uiThread = ::GetCurrentThreadId();
    FilterList seen;
    bool hostDisabled = false, dialogFound = false;
    // The dialog runs its own loop inside the click; another thread looks at it and cancels.
    std::thread user([&] {
        const DWORD end = ::GetTickCount() + 20000;
        HWND dialog = nullptr;
        while (!dialog && LONG(::GetTickCount() - end) < 0) {
            ::Sleep(50);
            dialog = fileDialogOf(uiThread);
        }
        if (!dialog) return;
        dialogFound = true;
        ::Sleep(200);
        seen = filterListOf(dialog);
        hostDisabled = !::IsWindowEnabled(ed.parent);
        ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    click(ed.editor, 600, 250); // Track A's row
    user.join();
    pump(100);
    ASSERT_TRUE(dialogFound);
    EXPECT_TRUE(hostDisabled);
    ASSERT_EQ(seen.entries.size(), 2u);
    EXPECT_EQ(seen.entries[0], "Audio Files (*.wav;*.mp3;*.m4a;*.flac;*.ogg;*.aac;*.wma)");
    EXPECT_EQ(seen.entries[1], "All Files (*.*)");
    EXPECT_EQ(seen.selected, 0);
    EXPECT_TRUE(::IsWindowEnabled(ed.parent));
    EXPECT_EQ(fileDialogOf(uiThread), nullptr);
    // Nothing was chosen and the editor goes on working.
    const float before = ed.e->getParameter(ed.e, kUnchained);
    click(ed.editor, 300, 378);
    EXPECT_TRUE(pumpUntil([&] { return ed.e->getParameter(ed.e, kUnchained) != before; }));
}

// ---- the real window against the GDI+ snapshot -------------------------------------------

// The window's pixels as the screen shows them (0x00RRGGBB, rows top down), children included.
std::vector<uint32_t> windowPixels(HWND w, int width, int height) {
    std::vector<uint32_t> pixels;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height; // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    HDC screen = ::GetDC(w);
    void* bits = nullptr;
    HBITMAP dib = ::CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC memory = ::CreateCompatibleDC(screen);
    if (dib && memory && bits) {
        HGDIOBJ old = ::SelectObject(memory, dib);
        if (::BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY)) {
            const auto* p = static_cast<const uint32_t*>(bits);
            pixels.assign(p, p + size_t(width) * size_t(height));
        }
        ::SelectObject(memory, old);
    }
    if (memory) ::DeleteDC(memory);
    if (dib) ::DeleteObject(dib);
    ::ReleaseDC(w, screen);
    for (auto& px : pixels) px &= 0x00FFFFFFu;
    return pixels;
}

// A PNG read through GDI+ (0x00RRGGBB, rows top down); empty when it cannot be read.
std::vector<uint32_t> pngPixels(const std::string& path, int& width, int& height) {
    std::vector<uint32_t> pixels;
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return pixels;
    {
        Gdiplus::Bitmap png(loom::win32::widen(path).c_str());
        width = int(png.GetWidth());
        height = int(png.GetHeight());
        Gdiplus::Rect all(0, 0, width, height);
        Gdiplus::BitmapData data{};
        if (png.GetLastStatus() == Gdiplus::Ok && width > 0 && height > 0 &&
            png.LockBits(&all, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data) ==
                Gdiplus::Ok) {
            pixels.resize(size_t(width) * size_t(height));
            for (int y = 0; y < height; ++y) {
                const auto* row = reinterpret_cast<const uint32_t*>(
                    static_cast<const uint8_t*>(data.Scan0) + ptrdiff_t(y) * data.Stride);
                for (int x = 0; x < width; ++x)
                    pixels[size_t(y) * width + x] = row[x] & 0x00FFFFFFu;
            }
            png.UnlockBits(&data);
        }
    }
    Gdiplus::GdiplusShutdown(token);
    return pixels;
}

TEST_F(EditorWindow, TheWindowOnScreenIsTheGdiplusSnapshotOfTheSameSettings) {
    testsupport::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string png = folder.file("snapshot.png");
    const testsupport::ChildRun snap = testsupport::runChild(
        {LOOMSMITH_CLI_PATH, "editor-snapshot", png, "--set", "TrivaneBlend=0.25", "--set",
         "AutoRMS=1", "--set", "ZeroPitch=1", "--set", "MasterCore=0.5"});
    ASSERT_EQ(snap.exitCode, 0) << snap.output();
    int width = 0, height = 0;
    const std::vector<uint32_t> expected = pngPixels(png, width, height);
    ASSERT_EQ(width, 1160);
    ASSERT_EQ(height, 740);
    ASSERT_EQ(expected.size(), size_t(width) * size_t(height));

    OpenEditor ed;
    ASSERT_NE(ed.editor, nullptr);
    ed.e->setParameter(ed.e, kBlend, 0.25f);
    ed.e->setParameter(ed.e, kAutoRms, 1.0f);
    ed.e->setParameter(ed.e, kZeroPitch, 1.0f);
    ed.e->setParameter(ed.e, 1, 0.5f);
    moveTo(ed.editor, -50, -50); // the cursor off the window
    pump(300);                   // a few timer frames
    ::UpdateWindow(ed.editor);
    const std::vector<uint32_t> shown = windowPixels(ed.editor, width, height);
    ASSERT_EQ(shown.size(), expected.size());

    // The two number boxes are real edit controls on the window; the snapshot paints their
    // numbers instead. Everything else must match exactly: the same painter on the same kind
    // of surface (a 32-bit DIB) with the same fonts of this prefix leaves no room for a
    // difference, so none is allowed.
    const RECT boxes[2] = {{290, 76, 290 + 68, 76 + 22}, {612, 76, 612 + 56, 76 + 22}};
    size_t differing = 0, compared = 0;
    int firstX = -1, firstY = -1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const POINT p{x, y};
            if (::PtInRect(&boxes[0], p) || ::PtInRect(&boxes[1], p)) continue;
            ++compared;
            const size_t i = size_t(y) * width + x;
            if (shown[i] != expected[i]) {
                if (differing++ == 0) firstX = x, firstY = y;
            }
        }
    }
    EXPECT_EQ(differing, 0u) << "of " << compared << " pixels; first at (" << firstX << ", "
                             << firstY << ")";
}

// Repaint requests from the host's other threads only raise a flag; the window stays usable.
TEST_F(EditorWindow, ParametersSetFromAnotherThreadWhileOpen) {
    OpenEditor ed;
    ASSERT_NE(ed.editor, nullptr);
    std::thread automation([&] {
        for (int i = 0; i < 2000; ++i) ed.e->setParameter(ed.e, kBlend, float(i % 100) / 100.0f);
    });
    pump(200);
    automation.join();
    pump(100);
    EXPECT_TRUE(::IsWindow(ed.editor));
    EXPECT_EQ(ed.e->getParameter(ed.e, kBlend), 0.99f);
}

// Live GDI objects and windows of this process. Windows counts them in GetGuiResources;
// Wine 8 answers 0 there, but its GDI handle table takes a bare table index as a handle, so
// there the live entries are counted one by one, and the windows by enumerating them.
DWORD gdiObjectCount() {
    DWORD n = ::GetGuiResources(::GetCurrentProcess(), GR_GDIOBJECTS);
    if (n != 0) return n;
    for (uintptr_t index = 1; index < 0x10000; ++index)
        if (::GetObjectType(reinterpret_cast<HGDIOBJ>(index)) != 0) ++n;
    return n;
}

BOOL CALLBACK countChild(HWND, LPARAM count) {
    ++*reinterpret_cast<DWORD*>(count);
    return TRUE;
}
BOOL CALLBACK countTopLevel(HWND w, LPARAM count) {
    ++*reinterpret_cast<DWORD*>(count);
    ::EnumChildWindows(w, countChild, count);
    return TRUE;
}

DWORD userObjectCount() {
    DWORD n = ::GetGuiResources(::GetCurrentProcess(), GR_USEROBJECTS);
    if (n != 0) return n;
    ::EnumThreadWindows(::GetCurrentThreadId(), countTopLevel, reinterpret_cast<LPARAM>(&n));
    return n;
}

struct GuiCounts {
    DWORD gdi, user;
};
GuiCounts guiCounts() { return {gdiObjectCount(), userObjectCount()}; }

TEST_F(EditorWindow, FiftyOpenCloseRoundsLeaveNoWindowOrGdiObject) {
    Plugin plugin;
    HWND parent = makeHostWindow();
    ASSERT_NE(parent, nullptr);
    AEffect* e = plugin.open();
    ASSERT_NE(e, nullptr);
    // One round first: what Wine keeps for good the first time (cached stock objects) is not
    // a leak of ours.
    ASSERT_EQ(dispatch(e, effEditOpen, parent), 1);
    pump(300);
    dispatch(e, effEditClose);
    pump(100);
    const GuiCounts before = guiCounts();
    GuiCounts open{};
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(dispatch(e, effEditOpen, parent), 1) << round;
        HWND editor = editorOf(parent);
        ASSERT_NE(editor, nullptr);
        pump(round == 0 ? 300 : 30); // at least one timer frame and the boxes' colours
        ::UpdateWindow(editor);
        if (round == 0) open = guiCounts();
        dispatch(e, effEditClose);
        EXPECT_FALSE(::IsWindow(editor)) << round;
        EXPECT_EQ(editorOf(parent), nullptr);
        pump(10);
    }
    pump(100);
    const GuiCounts after = guiCounts();
    std::printf("[ counts ] GDI %lu open %lu after %lu; USER %lu open %lu after %lu\n", before.gdi,
                open.gdi, after.gdi, before.user, open.user, after.user);
    // The counters see an open editor (its windows, font and brush)...
    EXPECT_GT(open.user, before.user);
    EXPECT_GT(open.gdi, before.gdi);
    // ...and nothing of it after 50 rounds.
    EXPECT_EQ(after.gdi, before.gdi);
    EXPECT_EQ(after.user, before.user);
    dispatch(e, effClose);
    ::DestroyWindow(parent);
}

TEST_F(EditorWindow, HostDestroyingItsWindowFirstLeavesNothingBehind) {
    Plugin plugin;
    HWND parent = makeHostWindow();
    AEffect* e = plugin.open();
    ASSERT_TRUE(parent && e);
    ASSERT_EQ(dispatch(e, effEditOpen, parent), 1);
    HWND editor = editorOf(parent);
    HWND depth = ::GetDlgItem(editor, 1001);
    pump(200);
    HGDIOBJ font = reinterpret_cast<HGDIOBJ>(::SendMessageW(depth, WM_GETFONT, 0, 0));
    HDC dc = ::GetDC(depth);
    HGDIOBJ brush = reinterpret_cast<HGDIOBJ>(
        ::SendMessageW(editor, WM_CTLCOLOREDIT, WPARAM(dc), LPARAM(depth)));
    ::ReleaseDC(depth, dc);
    ASSERT_NE(::GetObjectType(font), 0u);
    ASSERT_NE(::GetObjectType(brush), 0u);

    ASSERT_TRUE(::DestroyWindow(parent));
    EXPECT_FALSE(::IsWindow(editor));
    EXPECT_EQ(::GetObjectType(font), 0u);
    EXPECT_EQ(::GetObjectType(brush), 0u);
    pump(200); // no timer of a dead window fires into the plug-in
    dispatch(e, effEditClose);
    // The editor opens again on a new host window after all that.
    HWND parent2 = makeHostWindow();
    ASSERT_EQ(dispatch(e, effEditOpen, parent2), 1);
    EXPECT_NE(editorOf(parent2), nullptr);
    dispatch(e, effEditClose);
    dispatch(e, effClose);
    ::DestroyWindow(parent2);
}

TEST_F(EditorWindow, UnloadingTheLibraryWithTheEditorOpenClosesIt) {
    HWND parent = makeHostWindow();
    ASSERT_NE(parent, nullptr);
    HWND editor = nullptr;
    {
        Plugin plugin;
        AEffect* e = plugin.open();
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(dispatch(e, effEditOpen, parent), 1);
        editor = editorOf(parent);
        pump(200);
        // The host forgets effEditClose and effClose; the library goes anyway.
    }
    EXPECT_FALSE(::IsWindow(editor));
    EXPECT_EQ(editorOf(parent), nullptr);
    pump(300); // nothing left that would call into the unloaded code
    // Loaded again, the library finds no class of its last life (whose procedure is gone)
    // and opens an editor that works.
    Plugin again;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    EXPECT_FALSE(::GetClassInfoExW(again.dll, kEditorClass, &wc));
    AEffect* e = again.open();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(dispatch(e, effEditOpen, parent), 1);
    editor = editorOf(parent);
    const float before = e->getParameter(e, kUnchained);
    click(editor, 300, 378);
    EXPECT_TRUE(pumpUntil([&] { return e->getParameter(e, kUnchained) != before; }));
    dispatch(e, effEditClose);
    dispatch(e, effClose);
    ::DestroyWindow(parent);
}

TEST_F(EditorWindow, NoParentOrAClosedInstanceOpensNothing) {
    OpenEditor ed;
    ASSERT_NE(ed.editor, nullptr);
    dispatch(ed.e, effEditClose);
    dispatch(ed.e, effEditClose); // twice is harmless
    EXPECT_FALSE(::IsWindow(ed.editor));
    EXPECT_EQ(dispatch(ed.e, effEditOpen, nullptr), 0);
    // A handle that is no window at all.
    EXPECT_EQ(dispatch(ed.e, effEditOpen, reinterpret_cast<void*>(0x12345678)), 0);
    EXPECT_EQ(editorOf(ed.parent), nullptr);
}

} // namespace
