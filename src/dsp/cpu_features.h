#pragma once
// What the CPU can run, decided once when the library loads; every vector path asks here.
//
// Three levels, each a lane width of the vector code:
//   Sse2    four float lanes; baseline x86-64, always there.
//   Avx2    eight lanes; needs AVX2 (which implies AVX) and the OS saving the YMM state. No FMA:
//           the code never fuses a multiply and an add, so the results match the other widths.
//   Avx512  sixteen lanes; needs AVX-512 F (the 512-bit ops), DQ (float and/or/xor, mask
//           moves), VL (the 32 registers at 256 bits in the transform) and the OS saving the
//           ZMM state.
// LOOM_TARGET_AVX2 and LOOM_TARGET_AVX512 are the compiler targets of the same levels.
//
// The level in use is the CPU's, lowered by a cap: LOOMSMITH_SIMD=sse2|avx2|avx512 in the
// environment (read once at load, so a script can cap a whole run), or capSimdLevel() (tests
// and benchmarks). A cap never raises the level above the CPU's. Every dispatch reads the
// level afresh, so a cap applies to calls that start afterwards.
//
// Real-time safe after load: simdLevel() is one relaxed atomic load; any thread.

#define LOOM_TARGET_AVX2 __attribute__((target("avx2")))
#define LOOM_TARGET_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl")))

namespace loom {

enum class SimdLevel : int { Sse2 = 0, Avx2 = 1, Avx512 = 2 };

// The widest level the CPU and OS run.
SimdLevel cpuSimdLevel();
// The level in use: the CPU's, lowered by the cap.
SimdLevel simdLevel();
inline bool simdAtLeast(SimdLevel level) {
    return static_cast<int>(simdLevel()) >= static_cast<int>(level);
}
// Four, eight or sixteen: the float lanes of a level.
inline int simdLanes(SimdLevel level) { return 4 << static_cast<int>(level); }
// The one of a unit's three per-width forms that the level in use runs.
template <class T> const T& forSimdLevel(const T& four, const T& eight, const T& sixteen) {
    const SimdLevel level = simdLevel();
    return level == SimdLevel::Avx512 ? sixteen : level == SimdLevel::Avx2 ? eight : four;
}

// Sets the cap (replacing the environment's); capping at Avx512 lifts it. Returns the cap it
// replaced, so that a caller can put it back.
SimdLevel capSimdLevel(SimdLevel cap);
SimdLevel simdCap();

// "sse2", "avx2", "avx512".
const char* simdLevelName(SimdLevel level);
// Parses one of those names (exactly, lower case); false for anything else.
bool parseSimdLevel(const char* text, SimdLevel& level);

} // namespace loom
