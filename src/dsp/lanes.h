#pragma once
// One interface over four SSE2, eight AVX2 and sixteen AVX-512 lanes, so that a per-bin body
// is written once and every width runs the same IEEE operations lane by lane (the results
// agree bit for bit). TwiceN runs two independent vectors side by side, operation by
// operation: the long dependency chains of the per-bin bodies then overlap in the core
// instead of waiting on each other.
//
// Loops over bins run from 0 to L::kEnd in steps of L::N: 1032 for four and eight lanes,
// rounded up to whole vectors for the wider forms. Past bin 1024, L::tailLanes() keeps bins
// 1024 and 1028, the two the four-lane form has always kept.
//
// Real-time safe: inline register arithmetic only. Call the AVX2 and AVX-512 forms only from
// functions built for them, after checking the CPU.
#include "dsp/vector_math.h"

namespace loom {

#define LOOM_LANES_INLINE __attribute__((always_inline)) inline

struct Lanes4 {
    using V = __m128;
    static constexpr int N = 4;
    LOOM_LANES_INLINE static V set(float v) { return _mm_set1_ps(v); }
    LOOM_LANES_INLINE static V load(const float* p) { return _mm_loadu_ps(p); }
    LOOM_LANES_INLINE static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    LOOM_LANES_INLINE static V add(V a, V b) { return _mm_add_ps(a, b); }
    LOOM_LANES_INLINE static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    LOOM_LANES_INLINE static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    LOOM_LANES_INLINE static V div(V a, V b) { return _mm_div_ps(a, b); }
    LOOM_LANES_INLINE static V min(V a, V b) { return _mm_min_ps(a, b); }
    LOOM_LANES_INLINE static V max(V a, V b) { return _mm_max_ps(a, b); }
    LOOM_LANES_INLINE static V andV(V a, V b) { return _mm_and_ps(a, b); }
    LOOM_LANES_INLINE static V orV(V a, V b) { return _mm_or_ps(a, b); }
    LOOM_LANES_INLINE static V andNot(V a, V b) { return _mm_andnot_ps(a, b); }
    LOOM_LANES_INLINE static V abs(V a) {
        return _mm_and_ps(a, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
    }
    LOOM_LANES_INLINE static V sqrt(V a) { return _mm_sqrt_ps(a); }
    LOOM_LANES_INLINE static V cmpgt(V a, V b) { return _mm_cmpgt_ps(a, b); }
    static constexpr int kEnd = 1032;
    // Lanes of the last vector that the peaks see: bins 1024 and 1028.
    LOOM_LANES_INLINE static V tailLanes() { return _mm_castsi128_ps(_mm_set_epi32(0, 0, 0, -1)); }
    LOOM_LANES_INLINE static float hmax(V v) {
        v = _mm_max_ps(v, _mm_movehl_ps(v, v));
        v = _mm_max_ss(v, _mm_shuffle_ps(v, v, 1));
        return _mm_cvtss_f32(v);
    }
    LOOM_LANES_INLINE static V log(V x) { return logPs(x); }
    LOOM_LANES_INLINE static V exp(V x) { return expPs(x); }
    LOOM_LANES_INLINE static V tanh(V x) { return tanhPs(x); }
    LOOM_LANES_INLINE static V atan(V x) { return atanPs(x); }
    LOOM_LANES_INLINE static V atan2(V y, V x) { return atan2Ps(y, x); }
    LOOM_LANES_INLINE static void sinCos(V x, V& s, V& c) { sinCosPs(x, &s, &c); }
    // table[index[i]] per lane.
    LOOM_LANES_INLINE static V gather(const float* table, const int32_t* index) {
        return _mm_setr_ps(table[index[0]], table[index[1]], table[index[2]], table[index[3]]);
    }
};

struct Lanes8 {
    using V = __m256;
    static constexpr int N = 8;
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V set(float v) { return _mm256_set1_ps(v); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V load(const float* p) { return _mm256_loadu_ps(p); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V add(V a, V b) { return _mm256_add_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V div(V a, V b) { return _mm256_div_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V min(V a, V b) { return _mm256_min_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V max(V a, V b) { return _mm256_max_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V andV(V a, V b) { return _mm256_and_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V orV(V a, V b) { return _mm256_or_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V andNot(V a, V b) { return _mm256_andnot_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V abs(V a) {
        return _mm256_and_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V sqrt(V a) { return _mm256_sqrt_ps(a); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V cmpgt(V a, V b) {
        return _mm256_cmp_ps(a, b, _CMP_GT_OS);
    }
    static constexpr int kEnd = 1032;
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V tailLanes() {
        return _mm256_castsi256_ps(_mm256_setr_epi32(-1, 0, 0, 0, -1, 0, 0, 0));
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static float hmax(V v) {
        return Lanes4::hmax(_mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V log(V x) { return logPs8(x); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V exp(V x) { return expPs8(x); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V tanh(V x) { return tanhPs8(x); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V atan(V x) { return atanPs8(x); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V atan2(V y, V x) { return atan2Ps8(y, x); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static void sinCos(V x, V& s, V& c) { sinCosPs8(x, &s, &c); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX2 static V gather(const float* table, const int32_t* index) {
        return _mm256_i32gather_ps(table,
                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index)), 4);
    }
};

// Sixteen AVX-512 lanes. Comparisons come back as all-ones lanes, as in the narrower forms, so
// the bodies' and/andnot/or selections stay as they are.
struct Lanes16 {
    using V = __m512;
    static constexpr int N = 16;
    static constexpr int kEnd = 1040;
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V set(float v) { return _mm512_set1_ps(v); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V load(const float* p) { return _mm512_loadu_ps(p); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V add(V a, V b) { return _mm512_add_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V div(V a, V b) { return _mm512_div_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V min(V a, V b) { return _mm512_min_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V max(V a, V b) { return _mm512_max_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V andV(V a, V b) { return _mm512_and_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V orV(V a, V b) { return _mm512_or_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V andNot(V a, V b) { return _mm512_andnot_ps(a, b); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V abs(V a) {
        return _mm512_and_ps(a, _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff)));
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V sqrt(V a) { return _mm512_sqrt_ps(a); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V cmpgt(V a, V b) {
        return _mm512_castsi512_ps(_mm512_movm_epi32(_mm512_cmp_ps_mask(a, b, _CMP_GT_OS)));
    }
    // Bins 1024 and 1028 only; 1032..1039 lie beyond what the narrower forms look at.
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V tailLanes() {
        return _mm512_castsi512_ps(
            _mm512_setr_epi32(-1, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static float hmax(V v) {
        return Lanes8::hmax(_mm256_max_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1)));
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V log(V x) { return logPs16(x); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V exp(V x) { return expPs16(x); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V tanh(V x) { return tanhPs16(x); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V atan(V x) { return atanPs16(x); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V atan2(V y, V x) { return atan2Ps16(y, x); }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static void sinCos(V x, V& s, V& c) {
        sinCosPs16(x, &s, &c);
    }
    LOOM_LANES_INLINE LOOM_TARGET_AVX512 static V gather(const float* table, const int32_t* index) {
        return _mm512_i32gather_ps(_mm512_loadu_si512(index), table, 4);
    }
};

// Two vectors of L side by side. TARGET is L's target attribute (inlining needs it spelled out).
#define LOOM_LANES_TWICE(NAME, L, TARGET)                                                          \
    struct NAME {                                                                                  \
        struct V {                                                                                 \
            L::V lo, hi;                                                                           \
        };                                                                                         \
        static constexpr int N = 2 * L::N;                                                         \
        static constexpr int kEnd = (L::kEnd + N - 1) / N * N;                                     \
        LOOM_LANES_INLINE TARGET static V set(float v) { return {L::set(v), L::set(v)}; }          \
        LOOM_LANES_INLINE TARGET static V load(const float* p) {                                   \
            return {L::load(p), L::load(p + L::N)};                                                \
        }                                                                                          \
        LOOM_LANES_INLINE TARGET static void store(float* p, V v) {                                \
            L::store(p, v.lo);                                                                     \
            L::store(p + L::N, v.hi);                                                              \
        }                                                                                          \
        LOOM_LANES_INLINE TARGET static V add(V a, V b) { return {L::add(a.lo, b.lo), L::add(a.hi, b.hi)}; } \
        LOOM_LANES_INLINE TARGET static V sub(V a, V b) { return {L::sub(a.lo, b.lo), L::sub(a.hi, b.hi)}; } \
        LOOM_LANES_INLINE TARGET static V mul(V a, V b) { return {L::mul(a.lo, b.lo), L::mul(a.hi, b.hi)}; } \
        LOOM_LANES_INLINE TARGET static V div(V a, V b) { return {L::div(a.lo, b.lo), L::div(a.hi, b.hi)}; } \
        LOOM_LANES_INLINE TARGET static V min(V a, V b) { return {L::min(a.lo, b.lo), L::min(a.hi, b.hi)}; } \
        LOOM_LANES_INLINE TARGET static V max(V a, V b) { return {L::max(a.lo, b.lo), L::max(a.hi, b.hi)}; } \
        LOOM_LANES_INLINE TARGET static V andV(V a, V b) {                                         \
            return {L::andV(a.lo, b.lo), L::andV(a.hi, b.hi)};                                     \
        }                                                                                          \
        LOOM_LANES_INLINE TARGET static V orV(V a, V b) {                                          \
            return {L::orV(a.lo, b.lo), L::orV(a.hi, b.hi)};                                       \
        }                                                                                          \
        LOOM_LANES_INLINE TARGET static V andNot(V a, V b) {                                       \
            return {L::andNot(a.lo, b.lo), L::andNot(a.hi, b.hi)};                                 \
        }                                                                                          \
        LOOM_LANES_INLINE TARGET static V abs(V a) { return {L::abs(a.lo), L::abs(a.hi)}; }        \
        LOOM_LANES_INLINE TARGET static V sqrt(V a) { return {L::sqrt(a.lo), L::sqrt(a.hi)}; }     \
        LOOM_LANES_INLINE TARGET static V cmpgt(V a, V b) {                                        \
            return {L::cmpgt(a.lo, b.lo), L::cmpgt(a.hi, b.hi)};                                   \
        }                                                                                          \
        /* The last vector starts at bin 1024: the first half keeps L's lanes, the rest none. */ \
        LOOM_LANES_INLINE TARGET static V tailLanes() { return {L::tailLanes(), L::set(0.0f)}; }  \
        LOOM_LANES_INLINE TARGET static float hmax(V v) { return L::hmax(L::max(v.lo, v.hi)); }   \
        LOOM_LANES_INLINE TARGET static V log(V x) { return {L::log(x.lo), L::log(x.hi)}; }        \
        LOOM_LANES_INLINE TARGET static V exp(V x) { return {L::exp(x.lo), L::exp(x.hi)}; }        \
        LOOM_LANES_INLINE TARGET static V tanh(V x) { return {L::tanh(x.lo), L::tanh(x.hi)}; }     \
        LOOM_LANES_INLINE TARGET static V atan(V x) { return {L::atan(x.lo), L::atan(x.hi)}; }     \
        LOOM_LANES_INLINE TARGET static V atan2(V y, V x) {                                        \
            return {L::atan2(y.lo, x.lo), L::atan2(y.hi, x.hi)};                                   \
        }                                                                                          \
        LOOM_LANES_INLINE TARGET static void sinCos(V x, V& s, V& c) {                             \
            L::sinCos(x.lo, s.lo, c.lo);                                                           \
            L::sinCos(x.hi, s.hi, c.hi);                                                           \
        }                                                                                          \
        LOOM_LANES_INLINE TARGET static V gather(const float* table, const int32_t* index) {       \
            return {L::gather(table, index), L::gather(table, index + L::N)};                      \
        }                                                                                          \
    };

LOOM_LANES_TWICE(Twice8, Lanes8, LOOM_TARGET_AVX2)
LOOM_LANES_TWICE(Twice16, Lanes16, LOOM_TARGET_AVX512)

} // namespace loom
