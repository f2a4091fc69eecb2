#pragma once
// Vectorised single-precision elementary functions for per-bin spectral math, written once over
// the lane types of dsp/lanes.h (vm::exp<L> and so on; any code may call the Lanes4 forms),
// and array forms vec<Name>(in..., out, n) for any n that run at the width in use (the tail is
// padded internally; in and out may be the same array, but must not otherwise overlap).
//
// Contract
// - Real-time safe: no allocation, no lock, no system call, no global state; any thread.
// - Every width gives the four-lane result bit for bit (the same operations per lane).
// - Results are NOT bit-identical to libm. Error against the exact value, over the stated
//   ranges (the tests sweep them against a double-precision libm):
//     exp         all x          rel <= 2.5e-7 for normal results; x > 88.73 -> +inf,
//                                x < -103.98 -> 0, denormal results lose relative accuracy
//     log         x > 0          abs <= 1e-7 near 1, else rel <= 2.5e-7; 0 -> -inf,
//                                +inf -> +inf, x < 0 -> NaN (denormal x handled)
//     log2        x > 0          as log, in log2 units
//     pow         x >= 0         rel <= 1.2e-7 (log and exp in double inside, one rounding
//                                to float); pow(x, 0) = pow(1, y) = 1, pow(0, y>0) = 0,
//                                pow(0, y<0) = +inf; x < 0 -> NaN (no integer-power rule)
//     sqrt        x >= 0         exact (IEEE sqrt, identical to std::sqrt)
//     tanh        all x          rel <= 2.5e-7; saturates to ±1; tanh(±0) = ±0
//     sinCos      |x| <= 8192    abs <= 1.2e-7 (rel <= 2.5e-7 away from the zeros); larger
//                                |x| falls back to libm lane by lane (correct, slower)
//     atan        all x          rel <= 2.5e-7
//     atan2       all y, x       rel <= 2.5e-7; zeros, signs and infinities as std::atan2
//                                (atan2(±0, +0) = ±0, atan2(±0, -0) = ±pi, ...)
// - NaN inputs give NaN outputs (pow(1, NaN) and pow(NaN, 0) give 1, as in C).
// - Needs round-to-nearest in MXCSR; FTZ/DAZ may be on (tiny results then flush).
// - Never compiled with FMA contraction.
#include <cmath>
#include <cstdint>

#include "dsp/cpu_features.h"
#include "dsp/lanes.h"

namespace loom {

// ---- every width: the functions written once over a lane type L of dsp/lanes.h -------------
// Call them as vm::exp<L>(x) from code built for L's width; each lane runs the same IEEE
// operations at every width, so all widths agree bit for bit.
namespace vm {

// 2^n for integer lanes n in [-126, 127].
template <class L> LOOM_LANES_INLINE typename L::V pow2i(typename L::I n) {
    return L::asFloat(L::template shl<23>(L::iadd(n, L::iset(127))));
}
template <class L> LOOM_LANES_INLINE typename L::V absOf(typename L::V x) {
    return L::andV(x, L::bits(0x7FFFFFFFu));
}
template <class L> LOOM_LANES_INLINE typename L::V signOf(typename L::V x) {
    return L::andV(x, L::bits(0x80000000u));
}

// f(x) lane by lane through memory: the rare scalar fallbacks.
template <class L, class F> LOOM_LANES_INLINE typename L::V lanewise(typename L::V x, F f) {
    alignas(64) float v[L::N];
    L::store(v, x);
    for (float& e : v) e = f(e);
    return L::load(v);
}

// Splits x > 0 as 2^e · (1 + f) with f in [sqrt(0.5) - 1, sqrt(2) - 1].
template <class L>
LOOM_LANES_INLINE void logSplit(typename L::V x, typename L::V& f, typename L::V& e) {
    using V = typename L::V;
    // Scale denormals into the normal range first.
    const auto tiny = L::lt(x, L::set(1.17549435e-38f));
    x = L::select(tiny, L::mul(x, L::set(8388608.0f)), x);
    const V eBias = L::keep(tiny, L::set(23.0f));
    const auto ei = L::isub(L::template shr<23>(L::asInt(x)), L::iset(126));
    // Mantissa in [0.5, 1).
    const V m = L::orV(L::andV(x, L::bits(0x007FFFFFu)), L::bits(0x3F000000u));
    e = L::sub(L::toFloat(ei), eBias);
    // Below sqrt(0.5): use 2m and one exponent less, so that f stays near 0.
    const auto low = L::lt(m, L::set(0.707106781186547524f));
    e = L::sub(e, L::keep(low, L::set(1.0f)));
    f = L::sub(L::add(m, L::keep(low, m)), L::set(1.0f));
}

// ln(1 + f) - f, the correction terms of a float log.
template <class L> LOOM_LANES_INLINE typename L::V logTail(typename L::V f) {
    using V = typename L::V;
    const V z = L::mul(f, f);
    V p = L::set(7.0376836292e-2f);
    p = L::add(L::mul(p, f), L::set(-1.1514610310e-1f));
    p = L::add(L::mul(p, f), L::set(1.1676998740e-1f));
    p = L::add(L::mul(p, f), L::set(-1.2420140846e-1f));
    p = L::add(L::mul(p, f), L::set(1.4249322787e-1f));
    p = L::add(L::mul(p, f), L::set(-1.6668057665e-1f));
    p = L::add(L::mul(p, f), L::set(2.0000714765e-1f));
    p = L::add(L::mul(p, f), L::set(-2.4999993993e-1f));
    p = L::add(L::mul(p, f), L::set(3.3333331174e-1f));
    return L::sub(L::mul(L::mul(p, f), z), L::mul(L::set(0.5f), z));
}

// Special values of log: 0 -> -inf, +inf -> +inf, negative or NaN -> NaN.
template <class L> LOOM_LANES_INLINE typename L::V logSpecials(typename L::V x, typename L::V r) {
    const typename L::V zero = L::set(0.0f);
    r = L::select(L::eq(x, zero), L::bits(0xFF800000u), r);
    r = L::select(L::eq(x, L::bits(0x7F800000u)), x, r);
    return L::select(L::nge(x, zero), L::bits(0x7FC00000u), r);
}

// atan on [0, inf) with the three-interval reduction; t >= 0.
template <class L> LOOM_LANES_INLINE typename L::V atanPositive(typename L::V t) {
    using V = typename L::V;
    const auto big = L::gt(t, L::set(2.414213562373095f));
    const auto mid = L::mAndNot(big, L::gt(t, L::set(0.4142135623730950f)));
    const V one = L::set(1.0f);
    // One division: -1/t, (t - 1)/(t + 1), or t/1 (exact) by interval.
    const V num = L::select(big, L::set(-1.0f), L::select(mid, L::sub(t, one), t));
    const V den = L::select(big, t, L::select(mid, L::add(t, one), one));
    const V x = L::div(num, den);
    const V y0 = L::orV(L::keep(big, L::set(1.5707963267948966f)),
                        L::keep(mid, L::set(0.7853981633974483f)));
    const V z = L::mul(x, x);
    V p = L::set(8.05374449538e-2f);
    p = L::sub(L::mul(p, z), L::set(1.38776856032e-1f));
    p = L::add(L::mul(p, z), L::set(1.99777106478e-1f));
    p = L::sub(L::mul(p, z), L::set(3.33329491539e-1f));
    const V y = L::add(L::mul(L::mul(p, z), x), x);
    return L::add(y0, y);
}

// log2 of positive normal doubles, about 1e-15 relative.
template <class L> LOOM_LANES_INLINE typename L::D log2d(typename L::D x) {
    using D = typename L::D;
    D e = L::dexponent(x);
    // Mantissa in [1, 2), folded to [sqrt(0.5), sqrt(2)).
    D m = L::dor(L::dand(x, L::dbits(0x000FFFFFFFFFFFFFull)), L::dbits(0x3FF0000000000000ull));
    const auto big = L::dgt(m, L::dset(1.4142135623730951));
    m = L::dselect(big, L::dmul(m, L::dset(0.5)), m);
    e = L::dadd(e, L::dkeep(big, L::dset(1.0)));
    const D one = L::dset(1.0);
    const D f = L::ddiv(L::dsub(m, one), L::dadd(m, one));
    const D s = L::dmul(f, f);
    // ln m = 2f (1 + s/3 + s^2/5 + ...), |f| <= 0.1716.
    D p = L::dset(1.0 / 17);
    p = L::dadd(L::dmul(p, s), L::dset(1.0 / 15));
    p = L::dadd(L::dmul(p, s), L::dset(1.0 / 13));
    p = L::dadd(L::dmul(p, s), L::dset(1.0 / 11));
    p = L::dadd(L::dmul(p, s), L::dset(1.0 / 9));
    p = L::dadd(L::dmul(p, s), L::dset(1.0 / 7));
    p = L::dadd(L::dmul(p, s), L::dset(1.0 / 5));
    p = L::dadd(L::dmul(p, s), L::dset(1.0 / 3));
    p = L::dadd(L::dmul(p, s), L::dset(1.0));
    const D lnm = L::dmul(L::dmul(L::dset(2.0), f), p);
    return L::dadd(e, L::dmul(lnm, L::dset(1.4426950408889634)));
}

// 2^t for doubles with t in [-160, 130] (clamped), about 1e-15 relative.
template <class L> LOOM_LANES_INLINE typename L::D exp2d(typename L::D t) {
    using D = typename L::D;
    t = L::dmin(L::dmax(t, L::dset(-160.0)), L::dset(130.0));
    D scale;
    const D n = L::dround(t, scale);
    const D g = L::dmul(L::dsub(t, n), L::dset(0.6931471805599453));
    // e^g, |g| <= 0.347: Taylor to degree 11.
    D p = L::dset(1.0 / 39916800);
    p = L::dadd(L::dmul(p, g), L::dset(1.0 / 3628800));
    p = L::dadd(L::dmul(p, g), L::dset(1.0 / 362880));
    p = L::dadd(L::dmul(p, g), L::dset(1.0 / 40320));
    p = L::dadd(L::dmul(p, g), L::dset(1.0 / 5040));
    p = L::dadd(L::dmul(p, g), L::dset(1.0 / 720));
    p = L::dadd(L::dmul(p, g), L::dset(1.0 / 120));
    p = L::dadd(L::dmul(p, g), L::dset(1.0 / 24));
    p = L::dadd(L::dmul(p, g), L::dset(1.0 / 6));
    p = L::dadd(L::dmul(p, g), L::dset(0.5));
    p = L::dadd(L::dmul(p, g), L::dset(1.0));
    p = L::dadd(L::dmul(p, g), L::dset(1.0));
    return L::dmul(p, scale);
}

template <class L> LOOM_LANES_INLINE typename L::V exp(typename L::V x) {
    using V = typename L::V;
    const V xc = L::min(L::max(x, L::set(-104.0f)), L::set(89.0f));
    // x = n·ln2 + r, with ln2 split so that n·C1 is exact.
    const auto ni = L::roundToInt(L::mul(xc, L::set(1.44269504088896341f)));
    const V n = L::toFloat(ni);
    V r = L::sub(xc, L::mul(n, L::set(0.693359375f)));
    r = L::sub(r, L::mul(n, L::set(-2.12194440e-4f)));
    const V z = L::mul(r, r);
    V p = L::set(1.9875691500e-4f);
    p = L::add(L::mul(p, r), L::set(1.3981999507e-3f));
    p = L::add(L::mul(p, r), L::set(8.3334519073e-3f));
    p = L::add(L::mul(p, r), L::set(4.1665795894e-2f));
    p = L::add(L::mul(p, r), L::set(1.6666665459e-1f));
    p = L::add(L::mul(p, r), L::set(5.0000001201e-1f));
    V y = L::add(L::add(L::mul(p, z), r), L::set(1.0f));
    // Scale by 2^n in two halves so that both stay representable at the range ends.
    const auto half = L::template sar<1>(ni);
    y = L::mul(L::mul(y, pow2i<L>(half)), pow2i<L>(L::isub(ni, half)));
    return L::select(L::isNan(x), x, y);
}

template <class L> LOOM_LANES_INLINE typename L::V log(typename L::V x) {
    using V = typename L::V;
    V f, e;
    logSplit<L>(x, f, e);
    V y = logTail<L>(f);
    y = L::add(y, L::mul(e, L::set(-2.12194440e-4f)));
    V r = L::add(f, y);
    r = L::add(r, L::mul(e, L::set(0.693359375f)));
    return logSpecials<L>(x, r);
}

template <class L> LOOM_LANES_INLINE typename L::V log2(typename L::V x) {
    using V = typename L::V;
    V f, e;
    logSplit<L>(x, f, e);
    const V ln1pf = L::add(f, logTail<L>(f));
    // log2(1 + f) with log2(e) split in two parts, then the exact exponent.
    const V l = L::add(L::mul(ln1pf, L::set(1.44269502162933349609f)),
                       L::mul(ln1pf, L::set(1.9259629911e-8f)));
    return logSpecials<L>(x, L::add(l, e));
}

// x^y for x >= 0 through log2 and exp2 in double, one rounding to float.
template <class L> LOOM_LANES_INLINE typename L::V pow(typename L::V x, typename L::V y) {
    using V = typename L::V;
    const V xs = L::max(x, L::set(1e-45f)); // keep the log finite; fixed below
    const auto rlo = exp2d<L>(L::dmul(L::lowDoubles(y), log2d<L>(L::lowDoubles(xs))));
    const auto rhi = exp2d<L>(L::dmul(L::highDoubles(y), log2d<L>(L::highDoubles(xs))));
    V r = L::fromDoubles(rlo, rhi);
    const V zero = L::set(0.0f), inf = L::bits(0x7F800000u), one = L::set(1.0f);
    // x = 0: 0 for y > 0, inf for y < 0. x = inf: the reverse.
    const auto yPos = L::gt(y, zero);
    r = L::select(L::eq(x, zero), L::select(yPos, zero, inf), r);
    r = L::select(L::eq(x, inf), L::select(yPos, inf, zero), r);
    r = L::select(L::mOr(L::lt(x, zero), L::mOr(L::isNan(x), L::isNan(y))), L::bits(0x7FC00000u),
                  r);
    return L::select(L::mOr(L::eq(y, zero), L::eq(x, one)), one, r);
}

template <class L> LOOM_LANES_INLINE typename L::V tanh(typename L::V x) {
    using V = typename L::V;
    const V ax = absOf<L>(x), sign = signOf<L>(x);
    // Small |x|: odd polynomial; elsewhere 1 - 2 / (e^{2|x|} + 1).
    const V z = L::mul(x, x);
    V p = L::set(-5.70498872745e-3f);
    p = L::add(L::mul(p, z), L::set(2.06390887954e-2f));
    p = L::sub(L::mul(p, z), L::set(5.37397155531e-2f));
    p = L::add(L::mul(p, z), L::set(1.33314422036e-1f));
    p = L::sub(L::mul(p, z), L::set(3.33332819422e-1f));
    const V small = L::orV(L::add(L::mul(L::mul(p, z), ax), ax), sign);
    const V e = exp<L>(L::add(ax, ax));
    const V large = L::sub(L::set(1.0f), L::div(L::set(2.0f), L::add(e, L::set(1.0f))));
    const V signedLarge = L::orV(large, sign);
    return L::select(L::lt(ax, L::set(0.625f)), small, L::select(L::isNan(x), x, signedLarge));
}

// Both sin and cos of x; lanes with |x| > 8192 go through libm.
template <class L>
LOOM_LANES_INLINE void sinCos(typename L::V x, typename L::V& sOut, typename L::V& cOut) {
    using V = typename L::V;
    const V ax = absOf<L>(x);
    // Octant index j (made even) and the reduced argument in [-pi/4, pi/4].
    auto j = L::truncToInt(L::mul(ax, L::set(1.27323954473516f)));
    j = L::iand(L::iadd(j, L::iset(1)), L::iset(~1));
    const V yj = L::toFloat(j);
    V r = L::sub(ax, L::mul(yj, L::set(0.78515625f)));
    r = L::sub(r, L::mul(yj, L::set(2.4187564849853515625e-4f)));
    r = L::sub(r, L::mul(yj, L::set(3.77489497744594108e-8f)));
    const V z = L::mul(r, r);
    V ps = L::set(-1.9515295891e-4f);
    ps = L::add(L::mul(ps, z), L::set(8.3321608736e-3f));
    ps = L::sub(L::mul(ps, z), L::set(1.6666654611e-1f));
    const V polySin = L::add(L::mul(L::mul(ps, z), r), r);
    V pc = L::set(2.443315711809948e-5f);
    pc = L::sub(L::mul(pc, z), L::set(1.388731625493765e-3f));
    pc = L::add(L::mul(pc, z), L::set(4.166664568298827e-2f));
    const V polyCos =
        L::add(L::sub(L::mul(L::mul(pc, z), z), L::mul(L::set(0.5f), z)), L::set(1.0f));
    // Quadrant q = j / 2: sin uses the cos polynomial in odd quadrants and flips in q = 2, 3;
    // cos uses the sin polynomial in odd quadrants and flips in q = 1, 2.
    const auto odd = L::ieq(L::iand(j, L::iset(2)), L::iset(2));
    const V sinFlip = L::asFloat(L::template shl<29>(L::iand(j, L::iset(4))));
    const V cosFlip = L::asFloat(L::template shl<29>(L::iand(L::iadd(j, L::iset(2)), L::iset(4))));
    V s = L::xorV(L::xorV(L::select(odd, polyCos, polySin), sinFlip), signOf<L>(x));
    V c = L::xorV(L::select(odd, polySin, polyCos), cosFlip);
    const auto far = L::gt(ax, L::set(8192.0f));
    const auto nan = L::isNan(x);
    if (L::any(L::mOr(far, nan))) {
        s = L::select(far, lanewise<L>(x, [](float v) { return std::sin(v); }), s);
        c = L::select(far, lanewise<L>(x, [](float v) { return std::cos(v); }), c);
        s = L::select(nan, x, s);
        c = L::select(nan, x, c);
    }
    sOut = s;
    cOut = c;
}

template <class L> LOOM_LANES_INLINE typename L::V atan(typename L::V x) {
    return L::orV(atanPositive<L>(absOf<L>(x)), signOf<L>(x));
}

template <class L> LOOM_LANES_INLINE typename L::V atan2(typename L::V y, typename L::V x) {
    using V = typename L::V;
    const V ax = absOf<L>(x), ay = absOf<L>(y), zero = L::set(0.0f);
    const auto yBigger = L::gt(ay, ax);
    // t = min/max in [0, 1]; 0/0 and inf/inf are fixed up below.
    const V t = L::div(L::min(ax, ay), L::max(ax, ay));
    V a = atanPositive<L>(t);
    a = L::select(yBigger, L::sub(L::set(1.5707963267948966f), a), a);
    const V inf = L::bits(0x7F800000u);
    a = L::select(L::mAnd(L::eq(ax, inf), L::eq(ay, inf)), L::set(0.7853981633974483f), a);
    a = L::select(L::mAnd(L::eq(ax, zero), L::eq(ay, zero)), zero, a);
    // Left half-plane (including x = -0): pi - a.
    a = L::select(L::signBit(x), L::sub(L::set(3.14159265358979f), a), a);
    a = L::orV(a, signOf<L>(y));
    return L::select(L::mOr(L::isNan(x), L::isNan(y)), L::add(x, y), a);
}

} // namespace vm

// Array forms: out[i] = f(in[i]) for i < n, at the widest width simdLevel() allows.
void vecExp(const float* x, float* out, int n);
void vecLog(const float* x, float* out, int n);
void vecLog2(const float* x, float* out, int n);
void vecPow(const float* x, const float* y, float* out, int n); // x^y, x >= 0
void vecPowScalar(const float* x, float y, float* out, int n);  // x^y for one y
void vecSqrt(const float* x, float* out, int n);
void vecTanh(const float* x, float* out, int n);
void vecSin(const float* x, float* out, int n);
void vecCos(const float* x, float* out, int n);
void vecSinCos(const float* x, float* sinOut, float* cosOut, int n);
void vecAtan(const float* x, float* out, int n);
void vecAtan2(const float* y, const float* x, float* out, int n);

} // namespace loom
