#pragma once
// Runs code with the vector width capped, then puts the previous cap back: how the tests and
// benchmarks reach each width of the shipped code.
#include <utility>

#include "dsp/cpu_features.h"

namespace loom {

template <class F> decltype(auto) atSimdLevel(SimdLevel level, F&& f) {
    struct Restore {
        SimdLevel before;
        ~Restore() { capSimdLevel(before); }
    } restore{capSimdLevel(level)};
    return std::forward<F>(f)();
}

// The levels this CPU runs, narrowest first.
inline int simdLevelCount() { return static_cast<int>(cpuSimdLevel()) + 1; }

} // namespace loom
