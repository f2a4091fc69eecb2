#pragma once
// Two independent pieces of offline work on the two cores. Not real-time (starts a thread).
//
// Every thread that works on the caller's behalf starts in the caller's floating-point mode
// (rounding, flush-to-zero, denormals-are-zero): a worker in another mode would round or
// flush differently and its half of a result would not match a run on one thread. Linux
// threads inherit the mode; Windows threads start in the default one.
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define LOOMSMITH_PARALLEL_MXCSR 1
#endif

namespace loom {

// The calling thread's floating-point control state.
struct FloatMode {
#ifdef LOOMSMITH_PARALLEL_MXCSR
    unsigned int csr = _mm_getcsr();
    void apply() const { _mm_setcsr(csr); }
    // Round to nearest, denormals kept, every exception masked: what a program starts in.
    static FloatMode standard() {
        FloatMode m;
        m.csr = 0x1F80;
        return m;
    }
#else
    void apply() const {}
    static FloatMode standard() { return {}; }
#endif
};

// A thread running f in the floating-point mode of the thread that starts it (or in the mode
// given). Throws
// std::system_error when no thread can be had, as std::thread does.
template <typename F> std::thread startWorker(F&& f, FloatMode mode = FloatMode()) {
    return std::thread([mode, fn = std::forward<F>(f)]() mutable {
        mode.apply();
        fn();
    });
}

// Runs f1 here and f2 on a second thread, then rethrows the first exception of either.
// Without a thread to be had, the two run one after the other.
template <typename F1, typename F2> void runBoth(F1&& f1, F2&& f2) {
    std::exception_ptr e1, e2;
    std::thread worker;
    try {
        worker = startWorker([&f2, &e2] {
            try {
                f2();
            } catch (...) {
                e2 = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        f1();
        f2();
        return;
    }
    try {
        f1();
    } catch (...) {
        e1 = std::current_exception();
    }
    worker.join();
    if (e1) std::rethrow_exception(e1);
    if (e2) std::rethrow_exception(e2);
}

// Shorter runs of samples are not worth a thread.
constexpr size_t kParallelMinLength = size_t(1) << 16;

// f(begin, end) over [0, n) in two halves, one per core; short ranges stay on this thread.
// For loops whose samples do not depend on one another, so the split changes no value.
template <typename F> void splitInTwo(size_t n, F&& f) {
    if (n < kParallelMinLength) {
        f(size_t(0), n);
        return;
    }
    const size_t half = n / 2;
    runBoth([&] { f(size_t(0), half); }, [&] { f(half, n); });
}

} // namespace loom
