#include "dsp/cpu_features.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace loom {

namespace {

SimdLevel probeCpu() {
    // The resolver's CPU data may not be filled yet when this runs from a static initialiser.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2"))
        return SimdLevel::Avx512;
    if (__builtin_cpu_supports("avx2")) return SimdLevel::Avx2;
    return SimdLevel::Sse2;
}

SimdLevel environmentCap() {
    const char* text = std::getenv("LOOMSMITH_SIMD");
    if (!text || !*text) return SimdLevel::Avx512;
    SimdLevel level;
    if (parseSimdLevel(text, level)) return level;
    std::fprintf(stderr, "loomsmith: LOOMSMITH_SIMD must be sse2, avx2 or avx512; ignoring it\n");
    return SimdLevel::Avx512;
}

struct Probe {
    SimdLevel cpu = probeCpu();
    SimdLevel envCap = environmentCap();
};

const Probe& probe() {
    static const Probe p;
    return p;
}

// -1 until a caller sets a cap: then the environment's applies.
std::atomic<int> gCap{-1};
// The level in use, kept up to date by capSimdLevel; -1 until the first probe.
std::atomic<int> gLevel{-1};

int lower(SimdLevel a, SimdLevel b) {
    return static_cast<int>(a) < static_cast<int>(b) ? static_cast<int>(a) : static_cast<int>(b);
}

int effectiveLevel() {
    const Probe& p = probe();
    const int cap = gCap.load(std::memory_order_relaxed);
    return lower(p.cpu, cap < 0 ? p.envCap : static_cast<SimdLevel>(cap));
}

// Probed while the library loads, so the audio thread never runs the first-use guard.
const int gLevelAtLoad = [] {
    const int level = effectiveLevel();
    gLevel.store(level, std::memory_order_relaxed);
    return level;
}();

} // namespace

SimdLevel cpuSimdLevel() { return probe().cpu; }

SimdLevel simdLevel() {
    const int level = gLevel.load(std::memory_order_relaxed);
    if (level >= 0) return static_cast<SimdLevel>(level);
    // Only from a static initialiser that runs before this file's.
    return static_cast<SimdLevel>(effectiveLevel());
}

SimdLevel capSimdLevel(SimdLevel cap) {
    const SimdLevel previous = simdCap();
    gCap.store(static_cast<int>(cap), std::memory_order_relaxed);
    gLevel.store(effectiveLevel(), std::memory_order_relaxed);
    return previous;
}

SimdLevel simdCap() {
    const int cap = gCap.load(std::memory_order_relaxed);
    return cap < 0 ? probe().envCap : static_cast<SimdLevel>(cap);
}

const char* simdLevelName(SimdLevel level) {
    switch (level) {
    case SimdLevel::Sse2:
        return "sse2";
    case SimdLevel::Avx2:
        return "avx2";
    case SimdLevel::Avx512:
        return "avx512";
    }
    return "sse2";
}

bool parseSimdLevel(const char* text, SimdLevel& level) {
    if (!text) return false;
    for (SimdLevel l : {SimdLevel::Sse2, SimdLevel::Avx2, SimdLevel::Avx512}) {
        if (std::strcmp(text, simdLevelName(l)) == 0) {
            level = l;
            return true;
        }
    }
    return false;
}

} // namespace loom
