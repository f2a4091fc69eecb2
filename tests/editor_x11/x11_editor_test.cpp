// The editor inside a real X server (Xvfb): the built plug-in is loaded with dlopen, a
// stand-in host window is created, and the editor is opened through the VST2 dispatcher
// and driven with real X input events (xdotool, through the XTEST extension).
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "editor/paint.h"
#include "editor/text_utf8.h"
#include "platform/posix/cairo_canvas.h"
#include "platform/process.h"
#include "plugin/plugin_instance.h"
#include "plugin_host.h"

namespace {

// ---- the host side of the ABI, declared here from the published layout --------------------
struct Effect;
using HostCallback = intptr_t (*)(Effect*, int32_t, int32_t, intptr_t, void*, float);
using Dispatcher = intptr_t (*)(Effect*, int32_t, int32_t, intptr_t, void*, float);
using SetParam = void (*)(Effect*, int32_t, float);
using GetParam = float (*)(Effect*, int32_t);
struct Effect {
    int32_t magic;
    Dispatcher dispatcher;
    void* process;
    SetParam setParameter;
    GetParam getParameter;
    int32_t numPrograms, numParams, numInputs, numOutputs, flags;
    intptr_t reserved1, reserved2;
    int32_t initialDelay, realQualities, offQualities;
    float ioRatio;
    void* object;
    void* user;
    int32_t uniqueID, version;
    void* processReplacing;
    void* processDoubleReplacing;
    char future[56];
};
static_assert(sizeof(Effect) == 192, "host view of the effect record");
struct ERect {
    int16_t top, left, bottom, right;
};
constexpr int32_t kEffClose = 1, kEffGetParamDisplay = 7, kEffEditGetRect = 13, kEffEditOpen = 14,
                  kEffEditClose = 15, kEffEditIdle = 19;

// What the plug-in tells its host, as a host callback records it.
constexpr int32_t kAutomate = 0, kBeginEdit = 43, kEndEdit = 44;
struct HostEvent {
    int32_t opcode, index;
    float value;            // automate: the value told
    float readBack;         // automate: getParameter called back from inside the callback
    std::thread::id thread; // who called the host
};
std::mutex gHostEventsMutex;
std::vector<HostEvent> gHostEvents;

intptr_t hostCallback(Effect* effect, int32_t opcode, int32_t index, intptr_t, void*, float opt) {
    if (opcode == kAutomate || opcode == kBeginEdit || opcode == kEndEdit) {
        // Hosts read the value back while they are told; that call must be served.
        const float readBack = opcode == kAutomate ? effect->getParameter(effect, index) : 0.0f;
        std::lock_guard<std::mutex> lock(gHostEventsMutex);
        gHostEvents.push_back({opcode, index, opt, readBack, std::this_thread::get_id()});
        return 0;
    }
    return opcode == 1 ? 2400 : 0; // version query
}

std::vector<HostEvent> takeHostEvents() {
    std::lock_guard<std::mutex> lock(gHostEventsMutex);
    std::vector<HostEvent> out;
    out.swap(gHostEvents);
    return out;
}

using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& ok, int timeoutMs = 20000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ok();
}

int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Parent window position on the screen, so that drags can leave the editor on every side.
constexpr int kParentX = 60, kParentY = 30;

// Depth of the server's screen: 24 takes our pixels as they are, 16 needs the converter.
template <int Depth> class X11EditorAt : public ::testing::Test {
  protected:
    inline static loom::ChildProcess server_;
    inline static std::string display_;
    inline static std::unique_ptr<testsupport::PluginLibrary> library_;
    // Largest channel difference allowed against the painter (16-bit keeps 5 or 6 bits).
    static constexpr int kTolerance = Depth >= 24 ? 2 : 9;

    static void SetUpTestSuite() {
        if (!loom::findOnPath("Xvfb") || !loom::findOnPath("xdotool")) return;
        for (int n = 91; n < 240 && display_.empty(); ++n) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (exists(socket) || exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
            loom::ChildOptions options;
            options.ownProcessGroup = true;
            options.captureOutput = true; // keep the server's chatter out of the test log
            const std::string name = ":" + std::to_string(n);
            const std::string screen = "1280x800x" + std::to_string(Depth);
            if (!loom::spawnChild(
                    {"Xvfb", name, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, options,
                    server_))
                return;
            // Up when the display's lock names our server (another test process may have
            // started one on the same number a moment earlier) and it takes connections.
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            const bool up = waitFor(
                [&] {
                    if (loom::waitChild(server_, std::chrono::milliseconds(0))) return true; // died
                    std::ifstream in(lock);
                    long pid = 0;
                    if (!(in >> pid) || pid != server_.pid) return false;
                    Display* d = XOpenDisplay(name.c_str());
                    if (d) XCloseDisplay(d);
                    return d != nullptr;
                },
                10000);
            if (up && !server_.reaped) {
                display_ = name;
            } else {
                loom::stopChild(server_); // another server took that number: try the next
            }
        }
        if (display_.empty()) return;
        ::setenv("DISPLAY", display_.c_str(), 1);
        library_ = std::make_unique<testsupport::PluginLibrary>(LOOMSMITH_PLUGIN_PATH);
    }

    static void TearDownTestSuite() {
        if (std::getenv("LOOM_KEEP_LIB")) (void)library_.release(); // left loaded on purpose
        library_.reset();
        if (!display_.empty()) loom::stopChild(server_);
        display_.clear();
    }

    void SetUp() override {
        if (display_.empty()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
        takeHostEvents();
        ASSERT_TRUE(library_ && library_->loaded()) << (library_ ? library_->error() : "");
        using Entry = Effect* (*)(HostCallback);
        auto entry = reinterpret_cast<Entry>(library_->symbol("VSTPluginMain"));
        ASSERT_NE(entry, nullptr);
        effect_ = entry(hostCallback);
        ASSERT_NE(effect_, nullptr);
        waitFor([&] { return (dpy_ = XOpenDisplay(display_.c_str())) != nullptr; });
        ASSERT_NE(dpy_, nullptr);
        parent_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), kParentX, kParentY, 1160, 740,
                                      0, 0, 0);
        XMapWindow(dpy_, parent_);
        XSync(dpy_, False);
    }

    void TearDown() override {
        if (effect_) {
            dispatch(kEffEditClose);
            dispatch(kEffClose);
        }
        if (dpy_) {
            if (parent_) XDestroyWindow(dpy_, parent_);
            XCloseDisplay(dpy_);
        }
    }

    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr) {
        return effect_->dispatcher(effect_, opcode, index, value, ptr, 0.0f);
    }
    intptr_t openEditor() { return dispatch(kEffEditOpen, 0, 0, reinterpret_cast<void*>(parent_)); }

    std::vector<Window> children() {
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        std::vector<Window> out;
        if (XQueryTree(dpy_, parent_, &root, &parent, &kids, &n)) {
            out.assign(kids, kids + n);
            if (kids) XFree(kids);
        }
        return out;
    }
    Window editorWindow() {
        Window w = 0;
        waitFor([&] {
            const auto c = children();
            w = c.size() == 1 ? c[0] : 0;
            return w != 0;
        });
        return w;
    }

    // The window's pixels as 0x00RRGGBB, whatever the visual's layout.
    std::vector<uint32_t> grab(Window w) {
        std::vector<uint32_t> out;
        XWindowAttributes wa{};
        if (!XGetWindowAttributes(dpy_, w, &wa) || !wa.visual) return out;
        XImage* img = XGetImage(dpy_, w, 0, 0, 1160, 740, AllPlanes, ZPixmap);
        if (!img) return out;
        const unsigned long masks[3] = {wa.visual->red_mask, wa.visual->green_mask,
                                        wa.visual->blue_mask};
        out.resize(1160 * 740);
        for (int y = 0; y < 740; ++y)
            for (int x = 0; x < 1160; ++x) {
                const unsigned long p = XGetPixel(img, x, y);
                uint32_t rgb = 0;
                for (int c = 0; c < 3; ++c) {
                    unsigned long m = masks[c], v = p & m;
                    while (m && !(m & 1)) {
                        m >>= 1;
                        v >>= 1;
                    }
                    const uint32_t v8 = m ? static_cast<uint32_t>(v * 255 / m) : 0;
                    rgb = (rgb << 8) | v8;
                }
                out[y * 1160 + x] = rgb;
            }
        XDestroyImage(img);
        return out;
    }

    // Pixels that differ from a frame painted by our own painter for the given instance.
    int differingPixels(Window w, loom::PluginInstance& model) {
        const auto shot = grab(w);
        if (shot.empty()) return -1;
        cairo_surface_t* s = loom::renderEditorSurface(model, 1160, 740);
        const unsigned char* d = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        int differ = 0;
        for (int y = 0; y < 740; ++y)
            for (int x = 0; x < 1160; ++x) {
                const uint32_t want = *reinterpret_cast<const uint32_t*>(d + y * stride + 4 * x);
                const uint32_t got = shot[y * 1160 + x];
                for (int c = 0; c < 24; c += 8) {
                    const int a = (want >> c) & 0xFF, b = (got >> c) & 0xFF;
                    if (std::abs(a - b) > kTolerance) {
                        ++differ;
                        break;
                    }
                }
            }
        cairo_surface_destroy(s);
        return differ;
    }

    using Model = std::unique_ptr<loom::PluginInstance, void (*)(loom::PluginInstance*)>;
    // A fresh instance of our own, painted to compare the window against.
    static Model freshModel() {
        return Model(loom::createInstance(nullptr), loom::destroyInstance);
    }
    // Waits until the window shows model's frame; returns the pixels that still differ.
    int waitForFrame(Window w, loom::PluginInstance& model) {
        int differ = -1;
        waitFor([&] { return (differ = differingPixels(w, model)) == 0; });
        return differ;
    }

    int xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        loom::ChildOptions options;
        options.captureOutput = true;
        loom::ChildProcess child;
        if (!loom::spawnChild(argv, options, child)) return -1;
        return loom::runChildReadingLines(
            child, [](const std::string&) {}, [] { return false; });
    }
    // Screen coordinates of a point in the editor.
    static std::string sx(int x) { return std::to_string(x + kParentX); }
    static std::string sy(int y) { return std::to_string(y + kParentY); }

    std::string paramDisplay(int index) {
        char text[64] = {};
        dispatch(kEffGetParamDisplay, index, 0, text);
        return text;
    }

    Effect* effect_ = nullptr;
    Display* dpy_ = nullptr;
    Window parent_ = 0;
};

using X11Editor = X11EditorAt<24>;
using X11Editor16 = X11EditorAt<16>;

TEST_F(X11Editor, RealWindowMatchesTheSnapshotAndTakesRealInput) {
    ERect* rect = nullptr;
    ASSERT_EQ(dispatch(kEffEditGetRect, 0, 0, &rect), 1);
    ASSERT_NE(rect, nullptr);
    EXPECT_EQ(rect->right - rect->left, 1160);
    EXPECT_EQ(rect->bottom - rect->top, 740);
    ASSERT_EQ(openEditor(), 1);
    const Window w = editorWindow();
    ASSERT_NE(w, 0u);

    // Fixed size hints.
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(dpy_, w, &hints, &supplied));
    EXPECT_EQ(hints.min_width, 1160);
    EXPECT_EQ(hints.max_width, 1160);
    EXPECT_EQ(hints.min_height, 740);
    EXPECT_EQ(hints.max_height, 740);

    // The real window shows what the painter paints for the same state.
    Model model = freshModel();
    EXPECT_EQ(waitForFrame(w, *model), 0);

    // A click on the loudness box turns Auto RMS off.
    ASSERT_EQ(effect_->getParameter(effect_, loom::AutoRMS), 1.0f);
    ASSERT_EQ(xdotool({"mousemove", sx(30), sy(126), "click", "1"}), 0);
    EXPECT_TRUE(waitFor([&] { return effect_->getParameter(effect_, loom::AutoRMS) == 0.0f; }));

    // Drag the blend slider past the right edge of the editor, then past its left edge.
    ASSERT_EQ(xdotool({"mousemove", sx(848), sy(88), "mousedown", "1", "mousemove", sx(1190),
                       sy(88), "sleep", "0.2", "mouseup", "1"}),
              0);
    EXPECT_TRUE(waitFor([&] { return effect_->getParameter(effect_, loom::TrivaneBlend) == 1.0f; }))
        << effect_->getParameter(effect_, loom::TrivaneBlend);
    ASSERT_EQ(xdotool({"mousemove", sx(880), sy(86), "mousedown", "1", "mousemove", sx(-40),
                       sy(300), "sleep", "0.2", "mouseup", "1"}),
              0);
    EXPECT_TRUE(
        waitFor([&] { return effect_->getParameter(effect_, loom::TrivaneBlend) == 0.0f; }));

    // Wheel over the alignment-depth box, then typing into it.
    ASSERT_EQ(xdotool({"mousemove", sx(300), sy(86), "click", "4"}), 0);
    EXPECT_TRUE(waitFor([&] { return paramDisplay(loom::Epochs) == "450 ep"; }))
        << paramDisplay(loom::Epochs);
    ASSERT_EQ(xdotool({"click", "1", "sleep", "0.2", "key", "BackSpace", "BackSpace", "BackSpace",
                       "type", "25"}),
              0);
    EXPECT_TRUE(waitFor([&] { return paramDisplay(loom::Epochs) == "125 ep"; }))
        << paramDisplay(loom::Epochs);

    // The host may call idle or not; either way the editor keeps going.
    dispatch(kEffEditIdle);
    dispatch(kEffEditClose);
    EXPECT_TRUE(waitFor([&] { return children().empty(); }));
}

TEST_F(X11Editor, GesturesReachTheHostFromTheEditorThreadOnly) {
    ASSERT_EQ(openEditor(), 1);
    ASSERT_NE(editorWindow(), 0u);
    // An audio thread runs blocks all along: the host must never hear from it.
    std::atomic<bool> stopAudio{false};
    std::thread audio([&] {
        using Process = void (*)(Effect*, float**, float**, int32_t);
        const auto process = reinterpret_cast<Process>(effect_->processReplacing);
        std::vector<float> l(256, 0.1f), r(256, -0.1f), ol(256), orr(256);
        float* in[2] = {l.data(), r.data()};
        float* out[2] = {ol.data(), orr.data()};
        while (!stopAudio.load()) {
            process(effect_, in, out, 256);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const std::thread::id audioThread = audio.get_id();

    struct Step {
        std::vector<std::string> input; // xdotool arguments
        int index;                      // the parameter the gesture is about
        float last;                     // its value at the end
    };
    const Step steps[] = {
        {{"mousemove", sx(30), sy(126), "click", "1"}, loom::AutoRMS, 0.0f},
        {{"mousemove", sx(60), sy(441), "click", "1"}, loom::StripVocal, 1.0f},
        {{"mousemove", sx(1050), sy(86), "click", "1"}, loom::MasterCore, 1.0f / 13.0f},
        {{"mousemove", sx(848), sy(88),    "mousedown", "1",         "mousemove",
          sx(870),     sy(88),  "sleep",   "0.1",       "mousemove", sx(1190),
          sy(88),      "sleep", "0.1",     "mousemove", sx(1200),    sy(90),
          "sleep",     "0.1",   "mouseup", "1"},
         loom::TrivaneBlend,
         1.0f},
        {{"mousemove", sx(650), sy(125), "mousedown", "1", "mousemove", sx(-30), sy(125), "sleep",
          "0.1", "mouseup", "1"},
         loom::Track1Gain,
         0.0f},
    };
    for (const Step& step : steps) {
        ASSERT_EQ(xdotool(step.input), 0);
        std::vector<HostEvent> events;
        ASSERT_TRUE(waitFor([&] {
            const auto more = takeHostEvents();
            events.insert(events.end(), more.begin(), more.end());
            return !events.empty() && events.back().opcode == kEndEdit;
        })) << "no end of the gesture on "
            << step.index;
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front().opcode, kBeginEdit);
        float previous = -1.0f;
        for (size_t i = 0; i < events.size(); ++i) {
            const HostEvent& e = events[i];
            EXPECT_EQ(e.index, step.index) << i;
            EXPECT_NE(e.thread, std::this_thread::get_id()) << "told on the host's own thread";
            EXPECT_NE(e.thread, audioThread) << "told on the audio thread";
            EXPECT_EQ(e.thread, events.front().thread) << "one editor thread";
            if (i == 0 || i + 1 == events.size()) continue;
            EXPECT_EQ(e.opcode, kAutomate) << i;
            EXPECT_EQ(e.readBack, e.value) << "the value is stored before the host is told";
            EXPECT_NE(e.value, previous) << "a move that changes nothing is not reported";
            previous = e.value;
        }
        EXPECT_EQ(events[events.size() - 2].value, step.last) << step.index;
        EXPECT_EQ(effect_->getParameter(effect_, step.index), step.last);
    }
    // The wheel and typing change the epochs field, which is no parameter: nothing to tell.
    ASSERT_EQ(xdotool({"mousemove", sx(300), sy(86), "click", "4", "click", "1", "type", "7"}), 0);
    EXPECT_TRUE(waitFor([&] { return paramDisplay(loom::Epochs) == "4507 ep"; }))
        << paramDisplay(loom::Epochs);
    EXPECT_TRUE(takeHostEvents().empty());
    stopAudio = true;
    audio.join();
}

TEST_F(X11Editor, AnIdleEditorPaintsNothingUntilWhatItShowsChanges) {
    ASSERT_EQ(openEditor(), 1);
    const Window w = editorWindow();
    ASSERT_NE(w, 0u);
    Model model = freshModel();
    ASSERT_EQ(waitForFrame(w, *model), 0);

    // Another client draws over the editor: a repaint would wipe it out.
    GC gc = XCreateGC(dpy_, w, 0, nullptr);
    const auto scribble = [&] {
        XSetForeground(dpy_, gc, BlackPixel(dpy_, DefaultScreen(dpy_)));
        XFillRectangle(dpy_, w, gc, 100, 600, 300, 60);
        XSync(dpy_, False);
    };
    const auto scribbled = [&] {
        const auto shot = grab(w);
        return !shot.empty() && shot[620 * 1160 + 150] == 0 && shot[650 * 1160 + 390] == 0;
    };
    scribble();
    std::this_thread::sleep_for(std::chrono::milliseconds(800)); // ten refresh periods
    EXPECT_TRUE(scribbled()) << "an idle editor painted a frame";

    // The server asks for the pixels again: the last frame is copied back.
    XClearArea(dpy_, w, 0, 0, 0, 0, True);
    XSync(dpy_, False);
    EXPECT_EQ(waitForFrame(w, *model), 0);

    // A value the frame shows changes: a new frame, as the painter paints it.
    scribble();
    ASSERT_TRUE(scribbled());
    effect_->setParameter(effect_, loom::Track1Gain, 0.75f);
    model->params[loom::Track1Gain] = 0.75f;
    EXPECT_EQ(waitForFrame(w, *model), 0);
    XFreeGC(dpy_, gc);
    dispatch(kEffEditClose);
}

TEST_F(X11Editor, BrowseThroughTheDialogProgramShowsThePath) {
    // A stand-in dialog that "chooses" a real file.
    char tmpl[] = "/tmp/loom_x11_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string song = dir + "/chosen song.wav";
    std::ofstream(song) << "x";
    const std::string zenity = dir + "/zenity";
    std::ofstream(zenity) << "#!/bin/sh\necho '" << song << "'\n";
    ::chmod(zenity.c_str(), 0700);
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir + ":" + savedPath).c_str(), 1);

    ASSERT_EQ(openEditor(), 1);
    const Window w = editorWindow();
    ASSERT_NE(w, 0u);
    ASSERT_EQ(xdotool({"mousemove", sx(700), sy(294), "click", "1"}), 0);
    Model model = freshModel();
    model->trackPathWideB = loom::utf8ToUtf16Lossy(song);
    EXPECT_EQ(waitForFrame(w, *model), 0);

    ::setenv("PATH", savedPath.c_str(), 1);
    dispatch(kEffEditClose);
    ::unlink(zenity.c_str());
    ::unlink(song.c_str());
    ::rmdir(dir.c_str());
}

TEST_F(X11Editor, OpenAndClose50TimesLeavesNothingBehind) {
    // One round first, so that lazily loaded font caches are not counted as a leak.
    ASSERT_EQ(openEditor(), 1);
    dispatch(kEffEditClose);
    const int fds = countEntries("/proc/self/fd");
    const int threads = countEntries("/proc/self/task");
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(openEditor(), 1) << i;
        if (i % 10 == 3) {
            // A second open without a close replaces the window.
            ASSERT_EQ(openEditor(), 1) << i;
        }
        ASSERT_TRUE(waitFor([&] { return children().size() == 1; })) << i;
        if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let it paint
        dispatch(kEffEditClose);
        ASSERT_TRUE(waitFor([&] { return children().empty(); })) << i;
    }
    // Text libraries may run a short-lived helper thread of their own: give it time to end.
    EXPECT_TRUE(waitFor([&] { return countEntries("/proc/self/fd") <= fds; }))
        << countEntries("/proc/self/fd") << " descriptors, " << fds << " before";
    EXPECT_TRUE(waitFor([&] { return countEntries("/proc/self/task") <= threads; }))
        << countEntries("/proc/self/task") << " threads, " << threads << " before";
}

TEST_F(X11Editor, HostDestroyingItsWindowFirstDoesNotKillTheHost) {
    ASSERT_EQ(openEditor(), 1);
    ASSERT_NE(editorWindow(), 0u);
    XDestroyWindow(dpy_, parent_);
    XSync(dpy_, False);
    parent_ = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a few refreshes
    dispatch(kEffEditClose);
    SUCCEED(); // still alive: the X errors stayed with the editor
}

// Runs in a child process of the test below: a host that unloads the library with the
// editor still open. The library must stop the editor's thread before its code goes away.
TEST(X11EditorUnloadChild, UnloadWithTheEditorOpen) {
    if (!std::getenv("LOOMSMITH_UNLOAD_CHILD")) GTEST_SKIP() << "run by UnloadWithTheEditorOpen";
    auto lib = std::make_unique<testsupport::PluginLibrary>(LOOMSMITH_PLUGIN_PATH);
    ASSERT_TRUE(lib->loaded()) << lib->error();
    using Entry = Effect* (*)(HostCallback);
    auto entry = reinterpret_cast<Entry>(lib->symbol("VSTPluginMain"));
    ASSERT_NE(entry, nullptr);
    Effect* effect = entry(hostCallback);
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const Window parent =
        XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1160, 740, 0, 0, 0);
    XMapWindow(dpy, parent);
    XSync(dpy, False);
    ASSERT_EQ(effect->dispatcher(effect, kEffEditOpen, 0, 0, reinterpret_cast<void*>(parent), 0),
              1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // painting
    lib.reset(); // unloaded with neither effEditClose nor effClose: the host forgot both
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a live thread would crash now
    XDestroyWindow(dpy, parent);
    XCloseDisplay(dpy);
}

TEST_F(X11Editor, UnloadWithTheEditorOpen) {
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    loom::ChildOptions options;
    options.captureOutput = true;
    // The child forgets effClose on purpose: its instance is never freed, which a leak
    // checker (in a sanitizer build) would report as the failure.
    options.extraEnv = {"LOOMSMITH_UNLOAD_CHILD=1", "DISPLAY=" + display_,
                        "ASAN_OPTIONS=detect_leaks=0"};
    loom::ChildProcess child;
    ASSERT_TRUE(loom::spawnChild({self, "--gtest_filter=X11EditorUnloadChild.*"}, options, child));
    std::string out;
    const int code = loom::runChildReadingLines(
        child, [&](const std::string& l) { out += l + "\n"; }, [] { return false; });
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(X11Editor16, SixteenBitScreenShowsTheSameFrame) {
    ASSERT_EQ(openEditor(), 1);
    const Window w = editorWindow();
    ASSERT_NE(w, 0u);
    Model model = freshModel();
    EXPECT_EQ(waitForFrame(w, *model), 0);
    dispatch(kEffEditClose);
}

TEST_F(X11Editor, BadParentsAreRefused) {
    EXPECT_EQ(dispatch(kEffEditOpen, 0, 0, nullptr), 0);
    EXPECT_EQ(dispatch(kEffEditOpen, 0, 0, reinterpret_cast<void*>(uintptr_t{0x7ffff1})), 0);
    // Without a display the open fails quietly too.
    ::unsetenv("DISPLAY");
    EXPECT_EQ(openEditor(), 0);
    ::setenv("DISPLAY", display_.c_str(), 1);
    EXPECT_EQ(openEditor(), 1);
}

} // namespace
