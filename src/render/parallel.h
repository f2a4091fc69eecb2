#pragma once
// Two independent pieces of offline work on the two cores. Not real-time (starts a thread).
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>

namespace loom {

// Runs f1 here and f2 on a second thread, then rethrows the first exception of either.
// Without a thread to be had, the two run one after the other.
template <typename F1, typename F2> void runBoth(F1&& f1, F2&& f2) {
    std::exception_ptr e1, e2;
    std::thread worker;
    try {
        worker = std::thread([&f2, &e2] {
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
