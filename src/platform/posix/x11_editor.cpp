#include "platform/x11_editor.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace loom {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kRefreshPeriod{80};
constexpr unsigned kExposed = 1u << 8; // the server lost our pixels: copy the frame again

// ---- error containment ----------------------------------------------------------------------
// Xlib's error handlers are process-wide and the host has its own (often one that aborts).
// Around every batch of our requests we install ours, sync so that every error of the
// batch arrives while it is in place, and restore the host's. Errors on displays that are
// not ours go on to the handler we replaced.

std::mutex gErrorMutex;
Display* gGuardedDisplay = nullptr;
int gGuardedError = 0;
XErrorHandler gPreviousHandler = nullptr;
XIOErrorHandler gPreviousIoHandler = nullptr;

int guardErrorHandler(Display* d, XErrorEvent* e) {
    if (d == gGuardedDisplay) {
        if (gGuardedError == 0) gGuardedError = e->error_code;
        return 0;
    }
    return gPreviousHandler ? gPreviousHandler(d, e) : 0;
}

int guardIoHandler(Display* d) {
    // Our display died (server gone): the exit handler below keeps the host alive.
    if (d != gGuardedDisplay && gPreviousIoHandler) return gPreviousIoHandler(d);
    return 0;
}

class ErrorGuard {
  public:
    explicit ErrorGuard(Display* d) : lock_(gErrorMutex), display_(d) {
        gGuardedDisplay = d;
        gGuardedError = 0;
        gPreviousHandler = XSetErrorHandler(guardErrorHandler);
        gPreviousIoHandler = XSetIOErrorHandler(guardIoHandler);
    }
    ~ErrorGuard() { finish(); }
    // Syncs and returns the first error code of the batch (0 = none).
    int finish() {
        if (!done_) {
            XSync(display_, False);
            error_ = gGuardedError;
            XSetErrorHandler(gPreviousHandler);
            XSetIOErrorHandler(gPreviousIoHandler);
            gGuardedDisplay = nullptr;
            done_ = true;
        }
        return error_;
    }

  private:
    std::lock_guard<std::mutex> lock_;
    Display* display_;
    bool done_ = false;
    int error_ = 0;
};

void ioExitHandler(Display*, void* user);

} // namespace

struct X11Editor {
    X11EditorClient client;
    unsigned long parent = 0;
    int width = 0, height = 0;
    std::thread thread;
    int wakePipe[2] = {-1, -1};
    std::atomic<bool> stop{false};
    std::atomic<bool> displayDead{false};
    std::atomic<unsigned long> windowId{0};

    // Open handshake with the opening thread.
    std::mutex openMutex;
    std::condition_variable openCv;
    int openState = 0; // 0 pending, 1 open, −1 failed

    // Event-thread state.
    Display* dpy = nullptr;
    Window win = 0;
    GC gc = nullptr;
    Visual* visual = nullptr;
    int depth = 0;
    bool directPixels = false; // the visual takes our 0x00RRGGBB words as they are
    std::vector<uint32_t> pixels;
    std::vector<X11EditorEvent> pending; // read under the error guard, handled after it
};

namespace {

void ioExitHandler(Display*, void* user) {
    // Returning (instead of exiting) leaves the Display unusable but the host running.
    static_cast<X11Editor*>(user)->displayDead.store(true);
}

void signalOpen(X11Editor* ed, int state) {
    std::lock_guard<std::mutex> lock(ed->openMutex);
    ed->openState = state;
    ed->openCv.notify_all();
}

bool visualTakesArgbWords(Display* dpy, Visual* v, int depth) {
    if (!v || (depth != 24 && depth != 32)) return false;
    if (v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 || v->blue_mask != 0xFF) return false;
    if (ImageByteOrder(dpy) != LSBFirst) return false;
    int n = 0;
    XPixmapFormatValues* f = XListPixmapFormats(dpy, &n);
    bool ok = false;
    for (int i = 0; f && i < n; ++i)
        if (f[i].depth == depth) ok = f[i].bits_per_pixel == 32;
    if (f) XFree(f);
    return ok;
}

int maskShift(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}
int maskBits(unsigned long mask) {
    int b = 0;
    for (mask >>= maskShift(mask); mask & 1; mask >>= 1) ++b;
    return b;
}

bool createWindow(X11Editor* ed) {
    ed->dpy = XOpenDisplay(nullptr);
    if (!ed->dpy) return false;
    XSetIOErrorExitHandler(ed->dpy, ioExitHandler, ed);
    ErrorGuard guard(ed->dpy);
    XWindowAttributes pa;
    std::memset(&pa, 0, sizeof pa);
    if (!XGetWindowAttributes(ed->dpy, ed->parent, &pa)) return false;
    XSync(ed->dpy, False);
    if (gGuardedError != 0) return false; // no such parent window
    ed->visual = pa.visual;
    ed->depth = pa.depth;
    XSetWindowAttributes a;
    std::memset(&a, 0, sizeof a);
    a.background_pixmap = None; // never blanked between frames
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   KeyPressMask | StructureNotifyMask;
    ed->win = XCreateWindow(ed->dpy, ed->parent, 0, 0, ed->width, ed->height, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWBackPixmap | CWEventMask, &a);
    if (ed->win == 0) return false;
    XSizeHints* hints = XAllocSizeHints();
    if (hints) {
        hints->flags = PSize | PMinSize | PMaxSize;
        hints->width = hints->min_width = hints->max_width = ed->width;
        hints->height = hints->min_height = hints->max_height = ed->height;
        XSetWMNormalHints(ed->dpy, ed->win, hints);
        XFree(hints);
    }
    XStoreName(ed->dpy, ed->win, "Velmor 2026 Trivane Track Loomsmith Studio");
    ed->gc = XCreateGC(ed->dpy, ed->win, 0, nullptr);
    XMapWindow(ed->dpy, ed->win);
    ed->directPixels = visualTakesArgbWords(ed->dpy, ed->visual, ed->depth);
    if (guard.finish() != 0) {
        // A failed creation leaves nothing behind.
        ErrorGuard cleanup(ed->dpy);
        if (ed->gc) XFreeGC(ed->dpy, ed->gc);
        XDestroyWindow(ed->dpy, ed->win);
        ed->gc = nullptr;
        ed->win = 0;
        return false;
    }
    ed->windowId.store(ed->win);
    return true;
}

void paintFrame(X11Editor* ed) {
    const int w = ed->width, h = ed->height;
    ed->pixels.assign(static_cast<size_t>(w) * h, 0);
    if (ed->client.paint) ed->client.paint(ed->client.user, ed->pixels.data(), w, h, w * 4);
}

// Copies the last painted frame to the window.
void putFrame(X11Editor* ed) {
    const int w = ed->width, h = ed->height;
    const int stride = w * 4;
    ErrorGuard guard(ed->dpy);
    XImage* img = nullptr;
    if (ed->directPixels) {
        img = XCreateImage(ed->dpy, ed->visual, ed->depth, ZPixmap, 0,
                           reinterpret_cast<char*>(ed->pixels.data()), w, h, 32, stride);
        if (!img) return;
        XPutImage(ed->dpy, ed->win, ed->gc, img, 0, 0, 0, 0, w, h);
        img->data = nullptr; // ours, not Xlib's
        XDestroyImage(img);
        return;
    }
    // Any other TrueColor layout: convert pixel by pixel.
    img = XCreateImage(ed->dpy, ed->visual, ed->depth, ZPixmap, 0, nullptr, w, h, 32, 0);
    if (!img) return;
    img->data = static_cast<char*>(std::malloc(static_cast<size_t>(img->bytes_per_line) * h));
    if (!img->data) {
        XDestroyImage(img);
        return;
    }
    const unsigned long masks[3] = {ed->visual->red_mask, ed->visual->green_mask,
                                    ed->visual->blue_mask};
    int shift[3], bits[3];
    for (int c = 0; c < 3; ++c) {
        shift[c] = maskShift(masks[c]);
        bits[c] = maskBits(masks[c]);
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t p = ed->pixels[static_cast<size_t>(y) * w + x];
            const uint32_t comp[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
            unsigned long v = 0;
            for (int c = 0; c < 3; ++c) {
                const unsigned long scaled =
                    bits[c] >= 8 ? comp[c] << (bits[c] - 8) : comp[c] >> (8 - bits[c]);
                v |= (scaled << shift[c]) & masks[c];
            }
            XPutPixel(img, x, y, v);
        }
    }
    XPutImage(ed->dpy, ed->win, ed->gc, img, 0, 0, 0, 0, w, h);
    XDestroyImage(img);
}

// Turns one X event into what the client is told (appended to out), under the error guard;
// the client hears of it only after the guard is released. Returns kExposed or 0.
unsigned translateEvent(X11Editor* ed, XEvent& ev, std::vector<X11EditorEvent>& out) {
    const auto queue = [&out](const X11EditorEvent& e) {
        out.push_back(e);
        return 0u;
    };
    switch (ev.type) {
    case Expose:
        return ev.xexpose.count == 0 ? kExposed : 0u;
    case ButtonPress: {
        X11EditorEvent e;
        e.x = ev.xbutton.x;
        e.y = ev.xbutton.y;
        e.shift = (ev.xbutton.state & ShiftMask) != 0;
        e.ctrl = (ev.xbutton.state & ControlMask) != 0;
        if (ev.xbutton.button == Button1) {
            e.kind = X11EditorEvent::Press;
        } else if (ev.xbutton.button == Button4 || ev.xbutton.button == Button5) {
            e.kind = X11EditorEvent::Wheel;
            e.delta = ev.xbutton.button == Button4 ? 1 : -1;
        } else {
            return 0;
        }
        return queue(e);
    }
    case ButtonRelease: {
        if (ev.xbutton.button != Button1) return 0;
        X11EditorEvent e;
        e.kind = X11EditorEvent::Release;
        e.x = ev.xbutton.x;
        e.y = ev.xbutton.y;
        return queue(e);
    }
    case MotionNotify: {
        // Only the newest of consecutive moves matters; never skip over a press or release.
        while (XEventsQueued(ed->dpy, QueuedAlready) > 0) {
            XEvent next;
            XPeekEvent(ed->dpy, &next);
            if (next.type != MotionNotify || next.xmotion.window != ed->win) break;
            XNextEvent(ed->dpy, &ev);
        }
        X11EditorEvent e;
        e.kind = X11EditorEvent::Move;
        e.x = ev.xmotion.x;
        e.y = ev.xmotion.y;
        return queue(e);
    }
    case KeyPress: {
        char buf[32];
        KeySym sym = NoSymbol;
        const int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
        X11EditorEvent e;
        e.kind = X11EditorEvent::Character;
        if (sym == XK_BackSpace) {
            e.character = 8;
            return queue(e);
        }
        for (int i = 0; i < n; ++i) {
            e.character = static_cast<unsigned char>(buf[i]);
            queue(e);
        }
        return 0;
    }
    case DestroyNotify:
        if (ev.xdestroywindow.window == ed->win) {
            // The host destroyed its window (and ours with it): no request on it from now on.
            ed->win = 0;
            ed->windowId.store(0);
        }
        return 0;
    default:
        return 0;
    }
}

void eventThread(X11Editor* ed) {
    if (!createWindow(ed)) {
        if (ed->dpy) XCloseDisplay(ed->dpy);
        ed->dpy = nullptr;
        signalOpen(ed, -1);
        return;
    }
    signalOpen(ed, 1);
    const int xfd = ConnectionNumber(ed->dpy);
    auto nextTick = Clock::now() + kRefreshPeriod;
    // A frame is painted only when what it shows changed (an idle editor costs nothing but
    // its wake-ups); an exposure only copies the last frame again.
    bool painted = false, exposed = false;
    while (!ed->stop.load() && !ed->displayDead.load()) {
        if (ed->win != 0) {
            const bool changed =
                !ed->client.frameChanged || ed->client.frameChanged(ed->client.user);
            if (changed || !painted) {
                paintFrame(ed);
                painted = true;
                putFrame(ed);
            } else if (exposed) {
                putFrame(ed);
            }
            exposed = false;
        }
        const auto now = Clock::now();
        // Rounded up: a truncated wait of 0 ms would spin through the last millisecond.
        int timeoutMs =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextTick - now).count());
        if (timeoutMs < 0) timeoutMs = 0;
        if (XQLength(ed->dpy) > 0) timeoutMs = 0; // already read by a sync
        pollfd fds[2] = {{xfd, POLLIN, 0}, {ed->wakePipe[0], POLLIN, 0}};
        ::poll(fds, 2, timeoutMs);
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (::read(ed->wakePipe[0], drain, sizeof drain) > 0) {
            }
        }
        if (ed->stop.load()) break;
        unsigned flags = 0;
        // Only with something to read: the guard's sync is a round trip to the server, which
        // an idle editor should not pay twelve times a second.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) || XQLength(ed->dpy) > 0) {
            ErrorGuard guard(ed->dpy);
            while (!ed->displayDead.load() && XPending(ed->dpy) > 0) {
                XEvent ev;
                XNextEvent(ed->dpy, &ev);
                if (ed->win == 0) continue;
                flags |= translateEvent(ed, ev, ed->pending);
            }
        }
        // The client, and through it the host (parameter gestures), is called with no
        // process-wide X lock held and no error handler of ours in place.
        for (const X11EditorEvent& e : ed->pending)
            if (ed->client.onEvent) flags |= ed->client.onEvent(ed->client.user, e);
        ed->pending.clear();
        if ((flags & kX11FocusEditor) && ed->win != 0 && !ed->displayDead.load()) {
            ErrorGuard guard(ed->dpy);
            XSetInputFocus(ed->dpy, ed->win, RevertToParent, CurrentTime);
        }
        if (flags & kExposed) exposed = true;
        if (Clock::now() >= nextTick) {
            if (ed->client.onTick) ed->client.onTick(ed->client.user);
            nextTick += kRefreshPeriod;
            if (nextTick < Clock::now()) nextTick = Clock::now() + kRefreshPeriod;
        }
    }
    if (!ed->displayDead.load()) {
        {
            ErrorGuard guard(ed->dpy);
            if (ed->gc) XFreeGC(ed->dpy, ed->gc);
            if (ed->win != 0) XDestroyWindow(ed->dpy, ed->win);
        }
        XCloseDisplay(ed->dpy);
    }
    // A dead connection is left as it is: closing it would only raise the I/O error again.
    ed->gc = nullptr;
    ed->win = 0;
    ed->windowId.store(0);
    ed->dpy = nullptr;
}

} // namespace

X11Editor* x11EditorOpen(unsigned long parentWindow, int width, int height,
                         const X11EditorClient& client) {
    if (parentWindow == 0 || width <= 0 || height <= 0) return nullptr;
    auto* ed = new (std::nothrow) X11Editor;
    if (!ed) return nullptr;
    ed->client = client;
    ed->parent = parentWindow;
    ed->width = width;
    ed->height = height;
    if (::pipe2(ed->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        delete ed;
        return nullptr;
    }
    try {
        ed->thread = std::thread(eventThread, ed);
    } catch (...) {
        ::close(ed->wakePipe[0]);
        ::close(ed->wakePipe[1]);
        delete ed;
        return nullptr;
    }
    int state;
    {
        std::unique_lock<std::mutex> lock(ed->openMutex);
        ed->openCv.wait(lock, [ed] { return ed->openState != 0; });
        state = ed->openState;
    }
    if (state < 0) {
        ed->thread.join();
        ::close(ed->wakePipe[0]);
        ::close(ed->wakePipe[1]);
        delete ed;
        return nullptr;
    }
    return ed;
}

unsigned long x11EditorWindowId(const X11Editor* editor) {
    return editor ? editor->windowId.load() : 0;
}

void x11EditorClose(X11Editor* ed) {
    if (!ed) return;
    ed->stop.store(true);
    const char one = 1;
    (void)!::write(ed->wakePipe[1], &one, 1);
    if (ed->thread.joinable()) ed->thread.join();
    ::close(ed->wakePipe[0]);
    ::close(ed->wakePipe[1]);
    delete ed;
}

} // namespace loom
