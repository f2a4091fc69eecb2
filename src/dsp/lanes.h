/*
 * Wraps SSE2, AVX2 and AVX-512 intrinsics in lane types with a common set of static functions, so
 * a template such as kernelBinsBody gets its width from its type argument. The types hold no
 * state: data enters through load, gather or dload, passes through arithmetic, and comparisons
 * give masks that select and keep consume before a store. Work in double precision splits a float
 * vector with lowDoubles and highDoubles and rejoins it with fromDoubles, in the same lane order.
 * Wider forms lean on narrower ones: hmax folds sixteen lanes to eight, then four, and Twice
 * forwards to its L. Not every operation exists at every width: transpose is on four and eight
 * lanes, lookupPair on eight and sixteen, and Twice has neither.
 */
#pragma once
// One lane type per vector width, so that every vector function and per-bin body is written
// once as a template over L and instantiated per width:
//   Lanes4   four float lanes, SSE2 (any x86-64)
//   Lanes8   eight lanes, AVX2: only in a file built for it (name ending in _avx2.cpp)
//   Lanes16  sixteen lanes, AVX-512 F/DQ/VL: only in a file ending in _avx512.cpp
//   Twice<L> two vectors of L side by side, op by op, so that the long dependency chains of
//            the per-bin bodies overlap in the core.
// Every width runs the same IEEE operations lane by lane, so the results agree bit for bit;
// contraction stays off (-ffp-contract=off) and no fused op is offered.
//
// L::V holds floats, L::I 32-bit integers, L::M a comparison's lanes (all-ones lanes on the
// narrow forms, a bit mask on sixteen), L::D doubles (half the float lanes) with masks L::DM.
//
// Loops over bins run from 0 to L::kEnd in steps of L::N: 1032 for four and eight lanes,
// rounded up to whole vectors for the wider forms. Past bin 1024, L::tailLanes() keeps bins
// 1024 and 1028, the two the four-lane form has always kept.
//
// Real-time safe: inline register arithmetic only.

// GCC 12 reports the placeholder operands inside its own AVX-512 intrinsics as uninitialised
// (wherever they are inlined); the state at the header's lines is what counts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstdint>

#include "dsp/cpu_features.h"

namespace loom {

// Forced inlining keeps vectors, and the two-vector structs of Twice, in registers instead of
// passing them through a call for each operation. It also means Lanes4 code built in a file with
// wider target flags is merged into its caller there.
#define LOOM_LANES_INLINE __attribute__((always_inline)) inline

// A mask here is an ordinary float vector whose lanes are all ones or all zeros. The bitwise
// select and keep depend on that: a lane with only some bits set would mix the bits of both
// inputs.
struct Lanes4 {
    using V = __m128;
    using I = __m128i;
    using M = __m128;
    using D = __m128d;
    using DM = __m128d;
    static constexpr int N = 4;
    // 1032 is 258 steps of four, the last one starting at bin 1028, so this form walks the same
    // range as eight lanes do. Buffers loaded or stored over the whole loop need room for 1032
    // elements, not just for the bins in use.
    static constexpr int kEnd = 1032;

    LOOM_LANES_INLINE static V set(float v) { return _mm_set1_ps(v); }
    // Puts the pattern in every lane unchanged, with no numeric conversion: bits(0x80000000) is
    // -0.0 in each lane, which xorV can use to flip signs.
    LOOM_LANES_INLINE static V bits(uint32_t v) {
        return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(v)));
    }
    // Unaligned, so p may point at any float. N floats are read at once and all must be readable,
    // even where a mask later drops some of the lanes.
    LOOM_LANES_INLINE static V load(const float* p) { return _mm_loadu_ps(p); }
    // Writes all N lanes, so a step that runs past the last wanted element overwrites what follows
    // it there.
    LOOM_LANES_INLINE static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    LOOM_LANES_INLINE static V add(V a, V b) { return _mm_add_ps(a, b); }
    LOOM_LANES_INLINE static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    LOOM_LANES_INLINE static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    LOOM_LANES_INLINE static V div(V a, V b) { return _mm_div_ps(a, b); }
    // b where either is NaN, as the instructions do: min(c, x) is std::min(x, c).
    LOOM_LANES_INLINE static V min(V a, V b) { return _mm_min_ps(a, b); }
    // The second operand wins where either is NaN, and also where both are zeros of different
    // sign. So max(zero, x) lets a NaN in x through while max(x, zero) turns it into 0; the
    // operands must not be swapped as if the order were free.
    LOOM_LANES_INLINE static V max(V a, V b) { return _mm_max_ps(a, b); }
    // Correctly rounded, as IEEE 754 requires of a square root, which is what lets the widths
    // agree. The approximate reciprocal-root instructions would not give that. A lane below zero
    // gives NaN.
    LOOM_LANES_INLINE static V sqrt(V a) { return _mm_sqrt_ps(a); }
    LOOM_LANES_INLINE static V andV(V a, V b) { return _mm_and_ps(a, b); }
    LOOM_LANES_INLINE static V orV(V a, V b) { return _mm_or_ps(a, b); }
    LOOM_LANES_INLINE static V xorV(V a, V b) { return _mm_xor_ps(a, b); }
    // ~a & b.
    LOOM_LANES_INLINE static V andNot(V a, V b) { return _mm_andnot_ps(a, b); }

    // lt, le, gt, ge and eq are false where either operand is NaN. The opposite of lt is therefore
    // not ge: for a NaN lane both are false.
    LOOM_LANES_INLINE static M lt(V a, V b) { return _mm_cmplt_ps(a, b); }
    LOOM_LANES_INLINE static M le(V a, V b) { return _mm_cmple_ps(a, b); }
    LOOM_LANES_INLINE static M gt(V a, V b) { return _mm_cmpgt_ps(a, b); }
    LOOM_LANES_INLINE static M ge(V a, V b) { return _mm_cmpge_ps(a, b); }
    LOOM_LANES_INLINE static M eq(V a, V b) { return _mm_cmpeq_ps(a, b); }
    // Not a >= b: also true where either is NaN.
    LOOM_LANES_INLINE static M nge(V a, V b) { return _mm_cmpnge_ps(a, b); }
    // Compares each lane with itself, which is unordered just where the lane is NaN.
    LOOM_LANES_INLINE static M isNan(V a) { return _mm_cmpunord_ps(a, a); }
    // a where m, else b.
    LOOM_LANES_INLINE static V select(M m, V a, V b) {
        // Both inputs are already computed when this runs, so nothing is skipped. A NaN or
        // infinity in the side not chosen is masked away bit by bit and does not reach the result.
        return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b));
    }
    // a where m, else +0.
    LOOM_LANES_INLINE static V keep(M m, V a) { return _mm_and_ps(m, a); }
    LOOM_LANES_INLINE static M mAnd(M a, M b) { return _mm_and_ps(a, b); }
    LOOM_LANES_INLINE static M mOr(M a, M b) { return _mm_or_ps(a, b); }
    // ~a & b.
    LOOM_LANES_INLINE static M mAndNot(M a, M b) { return _mm_andnot_ps(a, b); }
    // Collects the top bit of each lane, which is enough because a mask lane is either all ones or
    // all zeros.
    LOOM_LANES_INLINE static bool any(M m) { return _mm_movemask_ps(m) != 0; }
    LOOM_LANES_INLINE static M none() { return _mm_setzero_ps(); }
    // The lanes of the vector at bin 1024 that the peaks see: bins 1024 and 1028.
    LOOM_LANES_INLINE static M tailLanes() { return _mm_castsi128_ps(_mm_set_epi32(0, 0, 0, -1)); }
    // Folds the upper pair onto the lower, then lane 1 onto lane 0. For {3, 7, 5, 2} the first
    // step leaves 5 and 7 in the low lanes, the second gives 7. Since max keeps its second operand
    // on NaN, whether a NaN comes out depends on its lane: one in lane 3 alone is returned, one in
    // lane 0 alone is dropped.
    LOOM_LANES_INLINE static float hmax(V v) {
        v = _mm_max_ps(v, _mm_movehl_ps(v, v));
        v = _mm_max_ss(v, _mm_shuffle_ps(v, v, 1));
        return _mm_cvtss_f32(v);
    }
    // table[index[i]] per lane.
    LOOM_LANES_INLINE static V gather(const float* table, const int32_t* index) {
        // SSE2 has no gather, so this is four scalar reads, with index[0] going to lane 0. No
        // index is checked: each must already lie inside the table, as the kernel's t + 90 offsets
        // are meant to ensure by shifting t to start at zero or above.
        return _mm_setr_ps(table[index[0]], table[index[1]], table[index[2]], table[index[3]]);
    }
    // Row l of the result is lane l of every one of the N vectors.
    LOOM_LANES_INLINE static void transpose(V* v) { _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]); }

    LOOM_LANES_INLINE static I iset(int32_t v) { return _mm_set1_epi32(v); }
    // Wraps modulo 2^32 on overflow, unlike scalar signed addition, where overflow is undefined.
    LOOM_LANES_INLINE static I iadd(I a, I b) { return _mm_add_epi32(a, b); }
    LOOM_LANES_INLINE static I isub(I a, I b) { return _mm_sub_epi32(a, b); }
    LOOM_LANES_INLINE static I iand(I a, I b) { return _mm_and_si128(a, b); }
    // The shift count is a template argument because the immediate form of the instruction needs a
    // compile-time constant.
    template <int S> LOOM_LANES_INLINE static I shl(I a) { return _mm_slli_epi32(a, S); }
    // Fills with zeros, where sar copies the sign bit. For -8 shifted by 1, sar gives -4 while shr
    // gives 2147483644, so shr suits bit fields and sar signed numbers.
    template <int S> LOOM_LANES_INLINE static I shr(I a) { return _mm_srli_epi32(a, S); }
    template <int S> LOOM_LANES_INLINE static I sar(I a) { return _mm_srai_epi32(a, S); }
    // The result is cast to the float mask type, so integer and float comparisons can be combined
    // with mAnd and mOr and passed to the same select.
    LOOM_LANES_INLINE static M ieq(I a, I b) { return _mm_castsi128_ps(_mm_cmpeq_epi32(a, b)); }
    // The sign bit of every lane (negative zero included).
    LOOM_LANES_INLINE static M signBit(V a) {
        // The arithmetic shift by 31 copies the top bit over the whole lane, which makes a full
        // mask. This differs from lt(a, 0), which is false for -0.0 and for a NaN whose sign bit
        // is set.
        return _mm_castsi128_ps(_mm_srai_epi32(_mm_castps_si128(a), 31));
    }
    // Uses the rounding mode in force, by default to nearest with ties to even: 2.5 gives 2 and
    // 3.5 gives 4. NaN and values outside the int32 range give 0x80000000.
    LOOM_LANES_INLINE static I roundToInt(V a) { return _mm_cvtps_epi32(a); }
    // Drops the fraction whatever the rounding mode: -2.7 gives -2. NaN and out-of-range lanes
    // give 0x80000000, as in roundToInt.
    LOOM_LANES_INLINE static I truncToInt(V a) { return _mm_cvttps_epi32(a); }
    // Exact up to a magnitude of 2^24; above that the integer is rounded to a float, so 16777217
    // becomes 16777216.
    LOOM_LANES_INLINE static V toFloat(I a) { return _mm_cvtepi32_ps(a); }
    // Reinterprets the bits, it does not convert: 1.0f becomes 0x3F800000, where truncToInt would
    // give 1. asFloat is the way back.
    LOOM_LANES_INLINE static I asInt(V a) { return _mm_castps_si128(a); }
    LOOM_LANES_INLINE static V asFloat(I a) { return _mm_castsi128_ps(a); }

    // Doubles: lanes 0..N/2-1 and N/2..N-1 of a float vector widened, and back.
    LOOM_LANES_INLINE static D lowDoubles(V a) { return _mm_cvtps_pd(a); }
    // The widening instruction reads only the two low lanes, so lanes 2 and 3 are moved down
    // first. Float to double is exact.
    LOOM_LANES_INLINE static D highDoubles(V a) { return _mm_cvtps_pd(_mm_movehl_ps(a, a)); }
    LOOM_LANES_INLINE static V fromDoubles(D lo, D hi) {
        // Each narrowing leaves its two floats in the low half of a register, and movelh puts
        // those of hi above those of lo. That undoes lowDoubles and highDoubles; the values are
        // rounded to float on the way.
        return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    }
    LOOM_LANES_INLINE static D dset(double v) { return _mm_set1_pd(v); }
    LOOM_LANES_INLINE static D dbits(uint64_t v) {
        return _mm_castsi128_pd(_mm_set1_epi64x(static_cast<long long>(v)));
    }
    LOOM_LANES_INLINE static D dadd(D a, D b) { return _mm_add_pd(a, b); }
    LOOM_LANES_INLINE static D dsub(D a, D b) { return _mm_sub_pd(a, b); }
    LOOM_LANES_INLINE static D dmul(D a, D b) { return _mm_mul_pd(a, b); }
    LOOM_LANES_INLINE static D ddiv(D a, D b) { return _mm_div_pd(a, b); }
    // dmin and dmax follow the operand rule of min and max: the second operand is returned where
    // either is NaN.
    LOOM_LANES_INLINE static D dmin(D a, D b) { return _mm_min_pd(a, b); }
    LOOM_LANES_INLINE static D dmax(D a, D b) { return _mm_max_pd(a, b); }
    LOOM_LANES_INLINE static D dand(D a, D b) { return _mm_and_pd(a, b); }
    LOOM_LANES_INLINE static D dor(D a, D b) { return _mm_or_pd(a, b); }
    LOOM_LANES_INLINE static DM dgt(D a, D b) { return _mm_cmpgt_pd(a, b); }
    LOOM_LANES_INLINE static DM dge(D a, D b) { return _mm_cmpge_pd(a, b); }
    LOOM_LANES_INLINE static DM dlt(D a, D b) { return _mm_cmplt_pd(a, b); }
    LOOM_LANES_INLINE static D dselect(DM m, D a, D b) {
        return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
    }
    LOOM_LANES_INLINE static D dkeep(DM m, D a) { return _mm_and_pd(m, a); }
    LOOM_LANES_INLINE static void dstore(double* p, D a) { _mm_storeu_pd(p, a); }
    // N/2 floats widened, and back (rounded to nearest).
    LOOM_LANES_INLINE static D dfromFloats(const float* p) {
        // Loads exactly eight bytes. A full four-float load would read two floats past what the
        // caller promised, which matters at the end of an array.
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
    LOOM_LANES_INLINE static void dtoFloats(float* p, D a) {
        // Stores just the two converted floats; the two zero lanes above them are not written, so
        // p[2] and p[3] keep their values.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(a)));
    }
    // Gives the value a store to float and a reload would give, while staying in double: 0.1
    // becomes about 0.10000000149. A magnitude too large for float becomes infinity.
    LOOM_LANES_INLINE static D droundToFloat(D a) { return _mm_cvtps_pd(_mm_cvtpd_ps(a)); }
    // The unbiased exponent of positive normal doubles, as a double.
    LOOM_LANES_INLINE static D dexponent(D x) {
        // The shift drops the 52 mantissa bits and leaves sign and exponent field. The sign must
        // be zero, hence positive input only, or it would count as 2048. For 8.0 the field is
        // 1026, and 1026 - 1023 gives 3.
        const __m128i hi = _mm_srli_epi64(_mm_castpd_si128(x), 52);
        // SSE2 cannot convert 64-bit integers to double, but the fields fit in 32 bits. The
        // shuffle brings 32-bit lanes 0 and 2, the low halves, next to each other, where the int32
        // conversion reads them.
        const __m128i packed = _mm_shuffle_epi32(hi, _MM_SHUFFLE(3, 1, 2, 0));
        return _mm_sub_pd(_mm_cvtepi32_pd(packed), _mm_set1_pd(1023.0));
    }
    // Rounds to the nearest integer (|x| < 2^31) and gives 2^n for it (n in [-1022, 1023]).
    LOOM_LANES_INLINE static D dround(D x, D& pow2) {
        // Gives two integers in the low lanes and zeros in the upper two, using the rounding mode
        // in force.
        const __m128i ni = _mm_cvtpd_epi32(x);
        // Adds the exponent bias of a double, also to the two unused zero lanes, which become
        // 1023.
        const __m128i biased = _mm_add_epi32(ni, _mm_set1_epi32(1023));
        // Moves the second biased exponent to the low half of the upper 64-bit lane. The upper
        // halves receive leftover 1023s, which the mask below clears before the shift.
        const __m128i wide = _mm_shuffle_epi32(biased, _MM_SHUFFLE(3, 1, 3, 0));
        // Builds 2^n by writing n + 1023 straight into the exponent field: n = 3 gives field 1026,
        // which is 8.0. At n = -1023 the field would be 0 and the result 0; at n = 1024 it would
        // be 2047, which is infinity. Hence the range given above.
        pow2 =
            _mm_castsi128_pd(_mm_slli_epi64(_mm_and_si128(wide, _mm_set_epi32(0, -1, 0, -1)), 52));
        // Returns n itself as a double. With rounding to nearest, x - n lies within [-0.5, 0.5]:
        // for x = 2.3 this returns 2 and pow2 is 4.
        return _mm_cvtepi32_pd(ni);
    }
    // The lanes in reverse order.
    LOOM_LANES_INLINE static V reverse(V v) {
        return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
    }
    LOOM_LANES_INLINE static D dload(const double* p) { return _mm_loadu_pd(p); }
    LOOM_LANES_INLINE static DM dle(D a, D b) { return _mm_cmple_pd(a, b); }
    LOOM_LANES_INLINE static DM dmAnd(DM a, DM b) { return _mm_and_pd(a, b); }
    // True only when both sign bits are set, so both lanes must hold; 3 is the two-lane bit
    // pattern.
    LOOM_LANES_INLINE static bool dall(DM m) { return _mm_movemask_pd(m) == 3; }
    // Rounds toward zero; only for |x| < 2^31.
    LOOM_LANES_INLINE static D dtrunc(D x) { return _mm_cvtepi32_pd(_mm_cvttpd_epi32(x)); }
    LOOM_LANES_INLINE static I imin(I a, I b) {
        // SSE2 has no minimum for signed 32-bit lanes, so b is taken where a is greater and a
        // elsewhere.
        const __m128i aAbove = _mm_cmpgt_epi32(a, b);
        return _mm_or_si128(_mm_and_si128(aAbove, b), _mm_andnot_si128(aAbove, a));
    }
    LOOM_LANES_INLINE static void istore(int32_t* p, I v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }
    // The lanes of lo, then of hi, rounded toward zero to integers (|x| < 2^31).
    LOOM_LANES_INLINE static I truncDoublesToInt(D lo, D hi) {
        // Each conversion leaves two integers in its low 64 bits, and the unpack places them side
        // by side, lo first.
        return _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
    }
};

// 8 x 8 transpose: row l of the result is lane l of every input vector. Plain AVX with its own
// target, so that code built with target attributes can inline it too.
__attribute__((target("avx"), always_inline)) inline void transpose8(__m256* v) {
    // Interleaves neighbouring rows, but only within each 128-bit half: t0 holds lanes 0, 0, 1, 1
    // of v[0] and v[1] in its low half and lanes 4, 4, 5, 5 in its high half.
    const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
    const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
    const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
    const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
    // 0x44 joins the low pairs of its two inputs and 0xEE the high pairs. u0 then holds lane 0 of
    // rows 0 to 3 in its low half and lane 4 of the same rows in its high half; u4 holds the same
    // lanes of rows 4 to 7.
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    // 0x20 joins the two low halves and 0x31, further down, the two high ones, so v[0] gets lane 0
    // of all eight rows and v[4] gets lane 4. Overwriting v is possible here because all eight
    // inputs were read in the first stage.
    v[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    v[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    v[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    v[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    v[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    v[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    v[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    v[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

#if defined(__AVX2__)
// Exists only where the compiler targets AVX2, since the integer operations and the gather need
// more than plain AVX. Its masks are full vectors as in Lanes4, and each shared operation must
// give the same lane results as there. An operation added here for general use needs its
// counterpart in the other widths and in Twice.
struct Lanes8 {
    using V = __m256;
    using I = __m256i;
    using M = __m256;
    using D = __m256d;
    using DM = __m256d;
    static constexpr int N = 8;
    // 129 steps of eight. The last vector starts at bin 1024 and touches elements up to 1031.
    static constexpr int kEnd = 1032;

    LOOM_LANES_INLINE static V set(float v) { return _mm256_set1_ps(v); }
    LOOM_LANES_INLINE static V bits(uint32_t v) {
        return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(v)));
    }
    LOOM_LANES_INLINE static V load(const float* p) { return _mm256_loadu_ps(p); }
    LOOM_LANES_INLINE static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    LOOM_LANES_INLINE static V add(V a, V b) { return _mm256_add_ps(a, b); }
    LOOM_LANES_INLINE static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    LOOM_LANES_INLINE static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    LOOM_LANES_INLINE static V div(V a, V b) { return _mm256_div_ps(a, b); }
    // min and max keep the four-lane operand rule, second operand on NaN, so a body passes its
    // operands in the same order at every width and gets the same value.
    LOOM_LANES_INLINE static V min(V a, V b) { return _mm256_min_ps(a, b); }
    LOOM_LANES_INLINE static V max(V a, V b) { return _mm256_max_ps(a, b); }
    LOOM_LANES_INLINE static V sqrt(V a) { return _mm256_sqrt_ps(a); }
    LOOM_LANES_INLINE static V andV(V a, V b) { return _mm256_and_ps(a, b); }
    LOOM_LANES_INLINE static V orV(V a, V b) { return _mm256_or_ps(a, b); }
    LOOM_LANES_INLINE static V xorV(V a, V b) { return _mm256_xor_ps(a, b); }
    LOOM_LANES_INLINE static V andNot(V a, V b) { return _mm256_andnot_ps(a, b); }

    // The ordered predicates are false on NaN, as the SSE2 comparisons are. The S and Q endings
    // only decide whether a quiet NaN raises the invalid flag; they do not change the mask.
    LOOM_LANES_INLINE static M lt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OS); }
    LOOM_LANES_INLINE static M le(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LE_OS); }
    LOOM_LANES_INLINE static M gt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GT_OS); }
    LOOM_LANES_INLINE static M ge(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GE_OS); }
    LOOM_LANES_INLINE static M eq(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    // The unordered predicate makes a NaN lane true, so nge is the exact complement of ge, which
    // lt is not.
    LOOM_LANES_INLINE static M nge(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_NGE_UQ); }
    LOOM_LANES_INLINE static M isNan(V a) { return _mm256_cmp_ps(a, a, _CMP_UNORD_Q); }
    LOOM_LANES_INLINE static V select(M m, V a, V b) {
        return _mm256_or_ps(_mm256_and_ps(m, a), _mm256_andnot_ps(m, b));
    }
    LOOM_LANES_INLINE static V keep(M m, V a) { return _mm256_and_ps(m, a); }
    LOOM_LANES_INLINE static M mAnd(M a, M b) { return _mm256_and_ps(a, b); }
    LOOM_LANES_INLINE static M mOr(M a, M b) { return _mm256_or_ps(a, b); }
    LOOM_LANES_INLINE static M mAndNot(M a, M b) { return _mm256_andnot_ps(a, b); }
    LOOM_LANES_INLINE static bool any(M m) { return _mm256_movemask_ps(m) != 0; }
    LOOM_LANES_INLINE static M none() { return _mm256_setzero_ps(); }
    // Lanes 0 and 4 of the vector at 1024 are bins 1024 and 1028. The four-lane form reaches the
    // same two by keeping lane 0 in each of its vectors starting there.
    LOOM_LANES_INLINE static M tailLanes() {
        return _mm256_castsi256_ps(_mm256_setr_epi32(-1, 0, 0, 0, -1, 0, 0, 0));
    }
    // Folds the upper four lanes onto the lower four and leaves the rest to the four-lane version,
    // so its remark about NaN carries over.
    LOOM_LANES_INLINE static float hmax(V v) {
        return Lanes4::hmax(_mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
    }
    LOOM_LANES_INLINE static V gather(const float* table, const int32_t* index) {
        // The scale of 4 turns element indices into byte offsets for a float table. Indices are
        // signed and unchecked, as in the scalar reads of Lanes4.
        return _mm256_i32gather_ps(table,
                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index)), 4);
    }
    LOOM_LANES_INLINE static void transpose(V* v) { transpose8(v); }

    LOOM_LANES_INLINE static I iset(int32_t v) { return _mm256_set1_epi32(v); }
    LOOM_LANES_INLINE static I iadd(I a, I b) { return _mm256_add_epi32(a, b); }
    LOOM_LANES_INLINE static I isub(I a, I b) { return _mm256_sub_epi32(a, b); }
    LOOM_LANES_INLINE static I iand(I a, I b) { return _mm256_and_si256(a, b); }
    template <int S> LOOM_LANES_INLINE static I shl(I a) { return _mm256_slli_epi32(a, S); }
    template <int S> LOOM_LANES_INLINE static I shr(I a) { return _mm256_srli_epi32(a, S); }
    template <int S> LOOM_LANES_INLINE static I sar(I a) { return _mm256_srai_epi32(a, S); }
    LOOM_LANES_INLINE static M ieq(I a, I b) {
        return _mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b));
    }
    LOOM_LANES_INLINE static M signBit(V a) {
        return _mm256_castsi256_ps(_mm256_srai_epi32(_mm256_castps_si256(a), 31));
    }
    LOOM_LANES_INLINE static I roundToInt(V a) { return _mm256_cvtps_epi32(a); }
    LOOM_LANES_INLINE static I truncToInt(V a) { return _mm256_cvttps_epi32(a); }
    LOOM_LANES_INLINE static V toFloat(I a) { return _mm256_cvtepi32_ps(a); }
    LOOM_LANES_INLINE static I asInt(V a) { return _mm256_castps_si256(a); }
    LOOM_LANES_INLINE static V asFloat(I a) { return _mm256_castsi256_ps(a); }

    LOOM_LANES_INLINE static D lowDoubles(V a) {
        return _mm256_cvtps_pd(_mm256_castps256_ps128(a));
    }
    LOOM_LANES_INLINE static D highDoubles(V a) {
        // The two halves of a 256-bit vector are separate 128-bit units, so the upper four floats
        // must be extracted before widening; the lower four need only a cast.
        return _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1));
    }
    LOOM_LANES_INLINE static V fromDoubles(D lo, D hi) {
        // The cast leaves the upper half undefined, and the insert then fills it with hi, so no
        // undefined lane reaches the caller.
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)),
                                    _mm256_cvtpd_ps(hi), 1);
    }
    LOOM_LANES_INLINE static D dset(double v) { return _mm256_set1_pd(v); }
    LOOM_LANES_INLINE static D dbits(uint64_t v) {
        return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(v)));
    }
    LOOM_LANES_INLINE static D dadd(D a, D b) { return _mm256_add_pd(a, b); }
    LOOM_LANES_INLINE static D dsub(D a, D b) { return _mm256_sub_pd(a, b); }
    LOOM_LANES_INLINE static D dmul(D a, D b) { return _mm256_mul_pd(a, b); }
    LOOM_LANES_INLINE static D ddiv(D a, D b) { return _mm256_div_pd(a, b); }
    LOOM_LANES_INLINE static D dmin(D a, D b) { return _mm256_min_pd(a, b); }
    LOOM_LANES_INLINE static D dmax(D a, D b) { return _mm256_max_pd(a, b); }
    LOOM_LANES_INLINE static D dand(D a, D b) { return _mm256_and_pd(a, b); }
    LOOM_LANES_INLINE static D dor(D a, D b) { return _mm256_or_pd(a, b); }
    LOOM_LANES_INLINE static DM dgt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GT_OS); }
    LOOM_LANES_INLINE static DM dge(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GE_OS); }
    LOOM_LANES_INLINE static DM dlt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OS); }
    LOOM_LANES_INLINE static D dselect(DM m, D a, D b) {
        return _mm256_or_pd(_mm256_and_pd(m, a), _mm256_andnot_pd(m, b));
    }
    LOOM_LANES_INLINE static D dkeep(DM m, D a) { return _mm256_and_pd(m, a); }
    LOOM_LANES_INLINE static void dstore(double* p, D a) { _mm256_storeu_pd(p, a); }
    LOOM_LANES_INLINE static D dfromFloats(const float* p) {
        return _mm256_cvtps_pd(_mm_loadu_ps(p));
    }
    // Four doubles narrow to exactly four floats, so a plain 128-bit store writes nothing beyond
    // them.
    LOOM_LANES_INLINE static void dtoFloats(float* p, D a) { _mm_storeu_ps(p, _mm256_cvtpd_ps(a)); }
    LOOM_LANES_INLINE static D droundToFloat(D a) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(a)); }
    LOOM_LANES_INLINE static D dexponent(D x) {
        const __m256i hi = _mm256_srli_epi64(_mm256_castpd_si256(x), 52);
        // AVX2 has no conversion from 64-bit integers either. The permute gathers the even 32-bit
        // lanes, which hold the four exponent fields, into the low half; the copy in the upper
        // half is dropped by the cast.
        const __m256i packed =
            _mm256_permutevar8x32_epi32(hi, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
        return _mm256_sub_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(packed)),
                             _mm256_set1_pd(1023.0));
    }
    LOOM_LANES_INLINE static D dround(D x, D& pow2) {
        // Four doubles give four 32-bit integers, which fill a 128-bit register, so there are no
        // spare lanes to clear as in the SSE2 version.
        const __m128i ni = _mm256_cvtpd_epi32(x);
        // n + 1023 is positive, so widening by sign extension gives the same exponent field.
        const __m256i biased = _mm256_cvtepi32_epi64(_mm_add_epi32(ni, _mm_set1_epi32(1023)));
        // For n = -1 the field is 1022 and pow2 is 0.5.
        pow2 = _mm256_castsi256_pd(_mm256_slli_epi64(biased, 52));
        return _mm256_cvtepi32_pd(ni);
    }
    LOOM_LANES_INLINE static V reverse(V v) {
        // A permute that crosses the 128-bit halves is needed: the in-lane shuffle used for four
        // lanes would reverse each half separately.
        return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    }
    LOOM_LANES_INLINE static D dload(const double* p) { return _mm256_loadu_pd(p); }
    LOOM_LANES_INLINE static DM dle(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LE_OS); }
    LOOM_LANES_INLINE static DM dmAnd(DM a, DM b) { return _mm256_and_pd(a, b); }
    // 15 is the sign bit of all four double lanes.
    LOOM_LANES_INLINE static bool dall(DM m) { return _mm256_movemask_pd(m) == 15; }
    LOOM_LANES_INLINE static D dtrunc(D x) { return _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(x)); }
    LOOM_LANES_INLINE static I imin(I a, I b) { return _mm256_min_epi32(a, b); }
    LOOM_LANES_INLINE static void istore(int32_t* p, I v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
    LOOM_LANES_INLINE static I truncDoublesToInt(D lo, D hi) {
        // The intrinsic takes the upper half first, so hi comes before lo in the call although its
        // lanes come last in the result.
        return _mm256_set_m128i(_mm256_cvttpd_epi32(hi), _mm256_cvttpd_epi32(lo));
    }
    // Lane index[i] of the 2N lanes of lo, then hi, per lane (0 <= index < 2N). Not on four
    // lanes: SSE2 has no lane shuffle by index.
    LOOM_LANES_INLINE static V lookupPair(V lo, V hi, I index) {
        // The permutes below look only at the low three bits of each index, so both tables are
        // read at index mod 8 and this mask picks the right one. Index 11 reads lane 3 of both
        // and, being above 7, takes the one from hi.
        const __m256 fromHi = _mm256_castsi256_ps(_mm256_cmpgt_epi32(index, _mm256_set1_epi32(7)));
        return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, index),
                                _mm256_permutevar8x32_ps(hi, index), fromHi);
    }
};
#endif

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
// Comparisons give bit masks here; a select by mask picks the same lanes as the and/andnot/or
// select of the narrower forms.
struct Lanes16 {
    using V = __m512;
    using I = __m512i;
    using M = __mmask16;
    using D = __m512d;
    using DM = __mmask8;
    static constexpr int N = 16;
    // 1032 is not a multiple of 16, so the loop takes 65 steps to 1040. Buffers used over the full
    // range at this width need 1040 elements, eight more than for the narrower forms.
    static constexpr int kEnd = 1040;

    LOOM_LANES_INLINE static V set(float v) { return _mm512_set1_ps(v); }
    LOOM_LANES_INLINE static V bits(uint32_t v) {
        return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(v)));
    }
    LOOM_LANES_INLINE static V load(const float* p) { return _mm512_loadu_ps(p); }
    LOOM_LANES_INLINE static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    LOOM_LANES_INLINE static V add(V a, V b) { return _mm512_add_ps(a, b); }
    LOOM_LANES_INLINE static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    LOOM_LANES_INLINE static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    LOOM_LANES_INLINE static V div(V a, V b) { return _mm512_div_ps(a, b); }
    LOOM_LANES_INLINE static V min(V a, V b) { return _mm512_min_ps(a, b); }
    LOOM_LANES_INLINE static V max(V a, V b) { return _mm512_max_ps(a, b); }
    LOOM_LANES_INLINE static V sqrt(V a) { return _mm512_sqrt_ps(a); }
    LOOM_LANES_INLINE static V andV(V a, V b) { return _mm512_and_ps(a, b); }
    LOOM_LANES_INLINE static V orV(V a, V b) { return _mm512_or_ps(a, b); }
    LOOM_LANES_INLINE static V xorV(V a, V b) { return _mm512_xor_ps(a, b); }
    LOOM_LANES_INLINE static V andNot(V a, V b) { return _mm512_andnot_ps(a, b); }

    // Same predicates as the eight-lane form, so NaN behaves alike; bit i of the result stands for
    // lane i.
    LOOM_LANES_INLINE static M lt(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OS); }
    LOOM_LANES_INLINE static M le(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OS); }
    LOOM_LANES_INLINE static M gt(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OS); }
    LOOM_LANES_INLINE static M ge(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OS); }
    LOOM_LANES_INLINE static M eq(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
    LOOM_LANES_INLINE static M nge(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_NGE_UQ); }
    LOOM_LANES_INLINE static M isNan(V a) { return _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q); }
    // The blend takes its second vector where the bit is set, so b is passed first and a second.
    // Swapping them to match the parameter order would invert the selection.
    LOOM_LANES_INLINE static V select(M m, V a, V b) { return _mm512_mask_blend_ps(m, b, a); }
    // Lanes with a clear bit become +0, the same result as the bitwise and with an all-zero mask
    // lane.
    LOOM_LANES_INLINE static V keep(M m, V a) { return _mm512_maskz_mov_ps(m, a); }
    LOOM_LANES_INLINE static M mAnd(M a, M b) { return static_cast<M>(a & b); }
    LOOM_LANES_INLINE static M mOr(M a, M b) { return static_cast<M>(a | b); }
    // The complement is done in int and sets bits above the sixteen lanes too; the and with b
    // clears them again before the cast.
    LOOM_LANES_INLINE static M mAndNot(M a, M b) { return static_cast<M>(~a & b); }
    LOOM_LANES_INLINE static bool any(M m) { return m != 0; }
    LOOM_LANES_INLINE static M none() { return 0; }
    // Bins 1024 and 1028 only; 1032..1039 lie beyond what the narrower forms look at.
    LOOM_LANES_INLINE static M tailLanes() { return 0x0011; }
    // Folds sixteen lanes to eight here, eight to four in Lanes8 and four to one in Lanes4. The
    // 256-bit extract is an AVX-512 DQ instruction, one reason the guard above asks for DQ.
    LOOM_LANES_INLINE static float hmax(V v) {
        return Lanes8::hmax(_mm256_max_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1)));
    }
    LOOM_LANES_INLINE static V gather(const float* table, const int32_t* index) {
        // This intrinsic takes the index vector first and the table second, the reverse of the
        // AVX2 one.
        return _mm512_i32gather_ps(_mm512_loadu_si512(index), table, 4);
    }

    LOOM_LANES_INLINE static I iset(int32_t v) { return _mm512_set1_epi32(v); }
    LOOM_LANES_INLINE static I iadd(I a, I b) { return _mm512_add_epi32(a, b); }
    LOOM_LANES_INLINE static I isub(I a, I b) { return _mm512_sub_epi32(a, b); }
    LOOM_LANES_INLINE static I iand(I a, I b) { return _mm512_and_si512(a, b); }
    template <int S> LOOM_LANES_INLINE static I shl(I a) { return _mm512_slli_epi32(a, S); }
    template <int S> LOOM_LANES_INLINE static I shr(I a) { return _mm512_srli_epi32(a, S); }
    template <int S> LOOM_LANES_INLINE static I sar(I a) { return _mm512_srai_epi32(a, S); }
    LOOM_LANES_INLINE static M ieq(I a, I b) { return _mm512_cmpeq_epi32_mask(a, b); }
    // Reads the top bit of each lane directly into the mask, which gives the same lanes as the
    // shift by 31 in the narrower forms, -0.0 and signed NaNs included.
    LOOM_LANES_INLINE static M signBit(V a) { return _mm512_movepi32_mask(_mm512_castps_si512(a)); }
    LOOM_LANES_INLINE static I roundToInt(V a) { return _mm512_cvtps_epi32(a); }
    LOOM_LANES_INLINE static I truncToInt(V a) { return _mm512_cvttps_epi32(a); }
    LOOM_LANES_INLINE static V toFloat(I a) { return _mm512_cvtepi32_ps(a); }
    LOOM_LANES_INLINE static I asInt(V a) { return _mm512_castps_si512(a); }
    LOOM_LANES_INLINE static V asFloat(I a) { return _mm512_castsi512_ps(a); }

    LOOM_LANES_INLINE static D lowDoubles(V a) {
        return _mm512_cvtps_pd(_mm512_castps512_ps256(a));
    }
    LOOM_LANES_INLINE static D highDoubles(V a) {
        return _mm512_cvtps_pd(_mm512_extractf32x8_ps(a, 1));
    }
    LOOM_LANES_INLINE static V fromDoubles(D lo, D hi) {
        // As with eight lanes, the cast leaves the upper half undefined until the insert
        // overwrites it.
        return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo)), _mm512_cvtpd_ps(hi),
                                  1);
    }
    LOOM_LANES_INLINE static D dset(double v) { return _mm512_set1_pd(v); }
    LOOM_LANES_INLINE static D dbits(uint64_t v) {
        return _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(v)));
    }
    LOOM_LANES_INLINE static D dadd(D a, D b) { return _mm512_add_pd(a, b); }
    LOOM_LANES_INLINE static D dsub(D a, D b) { return _mm512_sub_pd(a, b); }
    LOOM_LANES_INLINE static D dmul(D a, D b) { return _mm512_mul_pd(a, b); }
    LOOM_LANES_INLINE static D ddiv(D a, D b) { return _mm512_div_pd(a, b); }
    LOOM_LANES_INLINE static D dmin(D a, D b) { return _mm512_min_pd(a, b); }
    LOOM_LANES_INLINE static D dmax(D a, D b) { return _mm512_max_pd(a, b); }
    LOOM_LANES_INLINE static D dand(D a, D b) { return _mm512_and_pd(a, b); }
    LOOM_LANES_INLINE static D dor(D a, D b) { return _mm512_or_pd(a, b); }
    LOOM_LANES_INLINE static DM dgt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OS); }
    LOOM_LANES_INLINE static DM dge(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OS); }
    LOOM_LANES_INLINE static DM dlt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OS); }
    LOOM_LANES_INLINE static D dselect(DM m, D a, D b) { return _mm512_mask_blend_pd(m, b, a); }
    LOOM_LANES_INLINE static D dkeep(DM m, D a) { return _mm512_maskz_mov_pd(m, a); }
    LOOM_LANES_INLINE static void dstore(double* p, D a) { _mm512_storeu_pd(p, a); }
    LOOM_LANES_INLINE static D dfromFloats(const float* p) {
        return _mm512_cvtps_pd(_mm256_loadu_ps(p));
    }
    LOOM_LANES_INLINE static void dtoFloats(float* p, D a) {
        _mm256_storeu_ps(p, _mm512_cvtpd_ps(a));
    }
    LOOM_LANES_INLINE static D droundToFloat(D a) { return _mm512_cvtps_pd(_mm512_cvtpd_ps(a)); }
    // The exponent field is at most 2047, exact as a double either way.
    LOOM_LANES_INLINE static D dexponent(D x) {
        // AVX-512 DQ converts 64-bit integers to double directly, so the packing to 32 bits that
        // the narrower forms need falls away.
        return _mm512_sub_pd(_mm512_cvtepi64_pd(_mm512_srli_epi64(_mm512_castpd_si512(x), 52)),
                             _mm512_set1_pd(1023.0));
    }
    LOOM_LANES_INLINE static D dround(D x, D& pow2) {
        // Stays with 32-bit integers although wider conversions exist at this width, so the limit
        // of |x| < 2^31 is the same for every lane type.
        const __m256i ni = _mm512_cvtpd_epi32(x);
        const __m512i biased = _mm512_cvtepi32_epi64(_mm256_add_epi32(ni, _mm256_set1_epi32(1023)));
        pow2 = _mm512_castsi512_pd(_mm512_slli_epi64(biased, 52));
        return _mm512_cvtepi32_pd(ni);
    }
    LOOM_LANES_INLINE static V reverse(V v) {
        // The index vector is the first argument here, unlike in the eight-lane permute. setr
        // lists lane 0 first, so result lane 0 takes input lane 15.
        return _mm512_permutexvar_ps(
            _mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), v);
    }
    LOOM_LANES_INLINE static D dload(const double* p) { return _mm512_loadu_pd(p); }
    LOOM_LANES_INLINE static DM dle(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OS); }
    LOOM_LANES_INLINE static DM dmAnd(DM a, DM b) { return static_cast<DM>(a & b); }
    // All eight bits of the mask must be set, one per double lane.
    LOOM_LANES_INLINE static bool dall(DM m) { return m == 0xFF; }
    // Goes through 32-bit integers like the narrower forms, so the range limit given at Lanes4
    // holds here too. The detour also turns -0.5 into +0 rather than -0, again the same at each
    // width.
    LOOM_LANES_INLINE static D dtrunc(D x) { return _mm512_cvtepi32_pd(_mm512_cvttpd_epi32(x)); }
    LOOM_LANES_INLINE static I imin(I a, I b) { return _mm512_min_epi32(a, b); }
    LOOM_LANES_INLINE static void istore(int32_t* p, I v) { _mm512_storeu_si512(p, v); }
    LOOM_LANES_INLINE static I truncDoublesToInt(D lo, D hi) {
        return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(lo)),
                                  _mm512_cvttpd_epi32(hi), 1);
    }
    LOOM_LANES_INLINE static V lookupPair(V lo, V hi, I index) {
        // The instruction uses the low five bits of each index, 0 to 15 for lo and 16 to 31 for
        // hi, so no comparison or blend is needed: index 19 takes lane 3 of hi.
        return _mm512_permutex2var_ps(lo, index, hi);
    }
};
#endif

// Two vectors of L side by side: every operation on both halves.
template <class L> struct Twice {
    // lo holds lanes 0 to L::N - 1 and hi the rest. The memory operations below keep this order,
    // so lane i still belongs to element i.
    struct V {
        typename L::V lo, hi;
    };
    struct I {
        typename L::I lo, hi;
    };
    struct M {
        typename L::M lo, hi;
    };
    // Two L::D make N / 2 doubles, so one D covers as many values as a single L::V has floats.
    struct D {
        typename L::D lo, hi;
    };
    struct DM {
        typename L::DM lo, hi;
    };
    static constexpr int N = 2 * L::N;
    // Rounds L's range up to whole double-width vectors. Twice<Lanes4> stays at 1032, since 1039 /
    // 8 * 8 is 1032; Twice<Lanes8> gets 1047 / 16 * 16 = 1040 and Twice<Lanes16> 1071 / 32 * 32 =
    // 1056. Buffers must be sized for the widest form that runs over them.
    static constexpr int kEnd = (L::kEnd + N - 1) / N * N;

    LOOM_LANES_INLINE static V set(float v) { return {L::set(v), L::set(v)}; }
    LOOM_LANES_INLINE static V bits(uint32_t v) { return {L::bits(v), L::bits(v)}; }
    // Reads 2 * L::N consecutive floats, so the readable range that L::load asks for doubles.
    LOOM_LANES_INLINE static V load(const float* p) { return {L::load(p), L::load(p + L::N)}; }
    LOOM_LANES_INLINE static void store(float* p, V v) {
        L::store(p, v.lo);
        L::store(p + L::N, v.hi);
    }
    LOOM_LANES_INLINE static V add(V a, V b) { return {L::add(a.lo, b.lo), L::add(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static V sub(V a, V b) { return {L::sub(a.lo, b.lo), L::sub(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static V mul(V a, V b) { return {L::mul(a.lo, b.lo), L::mul(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static V div(V a, V b) { return {L::div(a.lo, b.lo), L::div(a.hi, b.hi)}; }
    // Operand order is passed on unchanged, so the NaN rule of L::min and L::max holds in both
    // halves.
    LOOM_LANES_INLINE static V min(V a, V b) { return {L::min(a.lo, b.lo), L::min(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static V max(V a, V b) { return {L::max(a.lo, b.lo), L::max(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static V sqrt(V a) { return {L::sqrt(a.lo), L::sqrt(a.hi)}; }
    LOOM_LANES_INLINE static V andV(V a, V b) { return {L::andV(a.lo, b.lo), L::andV(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static V orV(V a, V b) { return {L::orV(a.lo, b.lo), L::orV(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static V xorV(V a, V b) { return {L::xorV(a.lo, b.lo), L::xorV(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static V andNot(V a, V b) {
        return {L::andNot(a.lo, b.lo), L::andNot(a.hi, b.hi)};
    }

    LOOM_LANES_INLINE static M lt(V a, V b) { return {L::lt(a.lo, b.lo), L::lt(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static M le(V a, V b) { return {L::le(a.lo, b.lo), L::le(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static M gt(V a, V b) { return {L::gt(a.lo, b.lo), L::gt(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static M ge(V a, V b) { return {L::ge(a.lo, b.lo), L::ge(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static M eq(V a, V b) { return {L::eq(a.lo, b.lo), L::eq(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static M nge(V a, V b) { return {L::nge(a.lo, b.lo), L::nge(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static M isNan(V a) { return {L::isNan(a.lo), L::isNan(a.hi)}; }
    LOOM_LANES_INLINE static V select(M m, V a, V b) {
        return {L::select(m.lo, a.lo, b.lo), L::select(m.hi, a.hi, b.hi)};
    }
    LOOM_LANES_INLINE static V keep(M m, V a) { return {L::keep(m.lo, a.lo), L::keep(m.hi, a.hi)}; }
    LOOM_LANES_INLINE static M mAnd(M a, M b) { return {L::mAnd(a.lo, b.lo), L::mAnd(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static M mOr(M a, M b) { return {L::mOr(a.lo, b.lo), L::mOr(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static M mAndNot(M a, M b) {
        return {L::mAndNot(a.lo, b.lo), L::mAndNot(a.hi, b.hi)};
    }
    // The halves are merged first, so the move from vector register to flag happens once instead
    // of twice.
    LOOM_LANES_INLINE static bool any(M m) { return L::any(L::mOr(m.lo, m.hi)); }
    LOOM_LANES_INLINE static M none() { return {L::none(), L::none()}; }
    // The last vector starts at bin 1024: the first half keeps L's lanes, the rest none.
    LOOM_LANES_INLINE static M tailLanes() { return {L::tailLanes(), L::none()}; }
    // Takes the larger of the two halves lane by lane, then lets L reduce the one vector that
    // remains.
    LOOM_LANES_INLINE static float hmax(V v) { return L::hmax(L::max(v.lo, v.hi)); }
    LOOM_LANES_INLINE static V gather(const float* table, const int32_t* index) {
        // Both halves read the same table; only the index pointer moves on, by L::N entries.
        return {L::gather(table, index), L::gather(table, index + L::N)};
    }

    LOOM_LANES_INLINE static I iset(int32_t v) { return {L::iset(v), L::iset(v)}; }
    LOOM_LANES_INLINE static I iadd(I a, I b) { return {L::iadd(a.lo, b.lo), L::iadd(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static I isub(I a, I b) { return {L::isub(a.lo, b.lo), L::isub(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static I iand(I a, I b) { return {L::iand(a.lo, b.lo), L::iand(a.hi, b.hi)}; }
    template <int S> LOOM_LANES_INLINE static I shl(I a) {
        // L depends on the template parameter, so the word template is required; without it the
        // compiler would read the < as a comparison.
        return {L::template shl<S>(a.lo), L::template shl<S>(a.hi)};
    }
    template <int S> LOOM_LANES_INLINE static I shr(I a) {
        return {L::template shr<S>(a.lo), L::template shr<S>(a.hi)};
    }
    template <int S> LOOM_LANES_INLINE static I sar(I a) {
        return {L::template sar<S>(a.lo), L::template sar<S>(a.hi)};
    }
    LOOM_LANES_INLINE static M ieq(I a, I b) { return {L::ieq(a.lo, b.lo), L::ieq(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static M signBit(V a) { return {L::signBit(a.lo), L::signBit(a.hi)}; }
    LOOM_LANES_INLINE static I roundToInt(V a) {
        return {L::roundToInt(a.lo), L::roundToInt(a.hi)};
    }
    LOOM_LANES_INLINE static I truncToInt(V a) {
        return {L::truncToInt(a.lo), L::truncToInt(a.hi)};
    }
    LOOM_LANES_INLINE static V toFloat(I a) { return {L::toFloat(a.lo), L::toFloat(a.hi)}; }
    LOOM_LANES_INLINE static I asInt(V a) { return {L::asInt(a.lo), L::asInt(a.hi)}; }
    LOOM_LANES_INLINE static V asFloat(I a) { return {L::asFloat(a.lo), L::asFloat(a.hi)}; }

    // lowDoubles covers the first L::N lanes (both halves of lo), highDoubles the rest.
    LOOM_LANES_INLINE static D lowDoubles(V a) {
        return {L::lowDoubles(a.lo), L::highDoubles(a.lo)};
    }
    LOOM_LANES_INLINE static D highDoubles(V a) {
        return {L::lowDoubles(a.hi), L::highDoubles(a.hi)};
    }
    LOOM_LANES_INLINE static V fromDoubles(D lo, D hi) {
        // Each argument already holds two L::D in lane order, lo.lo and lo.hi for the lower float
        // vector, so this exactly undoes the split made by lowDoubles and highDoubles.
        return {L::fromDoubles(lo.lo, lo.hi), L::fromDoubles(hi.lo, hi.hi)};
    }
    LOOM_LANES_INLINE static D dset(double v) { return {L::dset(v), L::dset(v)}; }
    LOOM_LANES_INLINE static D dbits(uint64_t v) { return {L::dbits(v), L::dbits(v)}; }
    LOOM_LANES_INLINE static D dadd(D a, D b) { return {L::dadd(a.lo, b.lo), L::dadd(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static D dsub(D a, D b) { return {L::dsub(a.lo, b.lo), L::dsub(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static D dmul(D a, D b) { return {L::dmul(a.lo, b.lo), L::dmul(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static D ddiv(D a, D b) { return {L::ddiv(a.lo, b.lo), L::ddiv(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static D dmin(D a, D b) { return {L::dmin(a.lo, b.lo), L::dmin(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static D dmax(D a, D b) { return {L::dmax(a.lo, b.lo), L::dmax(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static D dand(D a, D b) { return {L::dand(a.lo, b.lo), L::dand(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static D dor(D a, D b) { return {L::dor(a.lo, b.lo), L::dor(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static DM dgt(D a, D b) { return {L::dgt(a.lo, b.lo), L::dgt(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static DM dge(D a, D b) { return {L::dge(a.lo, b.lo), L::dge(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static DM dlt(D a, D b) { return {L::dlt(a.lo, b.lo), L::dlt(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static D dselect(DM m, D a, D b) {
        return {L::dselect(m.lo, a.lo, b.lo), L::dselect(m.hi, a.hi, b.hi)};
    }
    LOOM_LANES_INLINE static D dkeep(DM m, D a) {
        return {L::dkeep(m.lo, a.lo), L::dkeep(m.hi, a.hi)};
    }
    LOOM_LANES_INLINE static void dstore(double* p, D a) {
        L::dstore(p, a.lo);
        // The offset is L::N / 2 and not L::N, because an L::D holds half as many lanes as an
        // L::V: for Twice<Lanes8> the second half goes to p + 4.
        L::dstore(p + L::N / 2, a.hi);
    }
    LOOM_LANES_INLINE static D dfromFloats(const float* p) {
        return {L::dfromFloats(p), L::dfromFloats(p + L::N / 2)};
    }
    LOOM_LANES_INLINE static void dtoFloats(float* p, D a) {
        L::dtoFloats(p, a.lo);
        // Each half writes L::N / 2 floats, so the offset matches the number of doubles and the
        // two stores meet without gap or overlap.
        L::dtoFloats(p + L::N / 2, a.hi);
    }
    LOOM_LANES_INLINE static D droundToFloat(D a) {
        return {L::droundToFloat(a.lo), L::droundToFloat(a.hi)};
    }
    LOOM_LANES_INLINE static D dexponent(D x) { return {L::dexponent(x.lo), L::dexponent(x.hi)}; }
    LOOM_LANES_INLINE static D dround(D x, D& pow2) {
        // Each call fills its own half of pow2 through the reference, so the powers line up with
        // the integers returned.
        return {L::dround(x.lo, pow2.lo), L::dround(x.hi, pow2.hi)};
    }
    // The halves swap places as well.
    LOOM_LANES_INLINE static V reverse(V v) { return {L::reverse(v.hi), L::reverse(v.lo)}; }
    LOOM_LANES_INLINE static D dload(const double* p) {
        return {L::dload(p), L::dload(p + L::N / 2)};
    }
    LOOM_LANES_INLINE static DM dle(D a, D b) { return {L::dle(a.lo, b.lo), L::dle(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static DM dmAnd(DM a, DM b) {
        return {L::dmAnd(a.lo, b.lo), L::dmAnd(a.hi, b.hi)};
    }
    // The upper half is tested only when the lower one holds throughout; the answer is the same
    // either way.
    LOOM_LANES_INLINE static bool dall(DM m) { return L::dall(m.lo) && L::dall(m.hi); }
    LOOM_LANES_INLINE static D dtrunc(D x) { return {L::dtrunc(x.lo), L::dtrunc(x.hi)}; }
    LOOM_LANES_INLINE static I imin(I a, I b) { return {L::imin(a.lo, b.lo), L::imin(a.hi, b.hi)}; }
    LOOM_LANES_INLINE static void istore(int32_t* p, I v) {
        L::istore(p, v.lo);
        // Integers are as wide as floats, so the step is the full L::N here, unlike in dstore.
        L::istore(p + L::N, v.hi);
    }
    LOOM_LANES_INLINE static I truncDoublesToInt(D lo, D hi) {
        // The four pieces keep their order: the two halves of lo give the first L::N integers and
        // those of hi the rest. The range limit of L's version applies to each lane.
        return {L::truncDoublesToInt(lo.lo, lo.hi), L::truncDoublesToInt(hi.lo, hi.hi)};
    }
};

} // namespace loom
