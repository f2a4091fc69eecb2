#pragma once
// The vocoder's vector loops over a lane type L (dsp/lanes.h), written once. Each width's file
// includes this under its own instruction set and fills a ConformKernels table; the unnamed
// namespace gives each file its own copy.
#include <cstddef>
#include <cstdint>

#include "dsp/fft.h"
#include "render/conform_bins.h"
#include "dsp/lanes.h"
#include "dsp/vector_math.h"

namespace loom {
namespace {

constexpr float kBinPi = 3.14159265358979323846f;
constexpr float kBinTwoPi = 6.28318530717958647692f;
constexpr double kBinPiD = 3.14159265358979323846;
constexpr double kBinTwoPiD = 6.28318530717958647692;
constexpr int kBinHop = 512;
// The expected advance per hop of bin b reduced modulo 2π: (b mod 4)·π/2.
constexpr double kOmegaD[4] = {0.0, kBinPiD / 2.0, kBinPiD, 3.0 * kBinPiD / 2.0};

// Over the last hops only the tails of one or two windows cover a sample, and a re-phased
// frame is not tapered there: dividing by sums near 1e-5 made clicks of 40x the signal. With
// a floor of 0.5 (the steady sum is 1.5) the gain there is at most the window itself, a fade
// of a few milliseconds at either end of the stretched signal.
constexpr float kWindowSumFloor = 0.5f;

template <typename L> void windowFrame(const float* src, const float* h, float* re, float* im) {
    for (int i = 0; i < kFftSize; i += L::N) {
        L::store(re + i, L::mul(L::load(src + i), L::load(h + i)));
        L::store(im + i, L::set(0.0f));
    }
}

// Magnitude and phase of bins from .. to − 1.
template <typename L>
void analyseBinRange(const float* re, const float* im, float* mag, float* ph, int from, int to) {
    for (int b = from; b < to; b += L::N) {
        const typename L::V r = L::load(re + b), i = L::load(im + b);
        L::store(mag + b, L::sqrt(L::add(L::mul(r, r), L::mul(i, i))));
        L::store(ph + b, vm::atan2<L>(i, r));
    }
}

// Phase wraps of the vocoder, fmod(x + π, 2π) lifted by 2π when negative, minus π, written as
// conditional whole turns: only the steps that can act for the arguments they get. Phases
// from atan2 lie in [−π_f, π_f] (π_f = float(π), just above π), so the deviation
// hi − lo − ω (ω ≤ 3π/2) plus π lies in [−2π_f − π/2, 2π_f + π] ≈ [−7.86, 9.43]: one whole
// turn off the top brings it below 2π, two onto the bottom bring it to 0 or more. Each step
// is exact, so this equals the fmod form bit for bit.
template <typename L> typename L::D wrapDeviation(typename L::D x) {
    const typename L::D turn = L::dset(kBinTwoPiD), zero = L::dset(0.0);
    typename L::D w = L::dadd(x, L::dset(kBinPiD));
    w = L::dsub(w, L::dkeep(L::dge(w, turn), turn));
    for (int r = 0; r < 2; ++r) w = L::dadd(w, L::dkeep(L::dlt(w, zero), turn));
    return L::dsub(w, L::dset(kBinPiD));
}
// The accumulator lies in [−π_f, π_f] and the wrapped deviation plus ω in [−π, 5π/2], so the
// sum plus π lies in about [−π, 9π/2]: two turns off the top, one onto the bottom.
template <typename L> typename L::V wrapAccumulator(typename L::V x) {
    const typename L::V turn = L::set(kBinTwoPi), zero = L::set(0.0f);
    typename L::V w = L::add(x, L::set(kBinPi));
    for (int r = 0; r < 2; ++r) w = L::sub(w, L::keep(L::ge(w, turn), turn));
    w = L::add(w, L::keep(L::lt(w, zero), turn));
    return L::sub(w, L::set(kBinPi));
}

template <typename L> void synthBinRange(const FrameBins& fb, int from, int to) {
    using V = typename L::V;
    using D = typename L::D;
    alignas(64) double omegaLanes[L::N];
    for (int j = 0; j < L::N; ++j) omegaLanes[j] = kOmegaD[j % 4];
    const D omegaLo = L::dload(omegaLanes), omegaHi = L::dload(omegaLanes + L::N / 2);
    const V omegaF = L::fromDoubles(omegaLo, omegaHi);
    const V wLo = L::set(1.0f - fb.f), wHi = L::set(fb.f);
    for (int b = from; b < to; b += L::N) {
        const V mag =
            L::add(L::mul(wLo, L::load(fb.magLo + b)), L::mul(wHi, L::load(fb.magHi + b)));
        V acc = L::load(fb.acc + b);
        if (fb.advance) {
            const V hi = L::load(fb.phHi + b), lo = L::load(fb.phLo + b);
            const D dLo = L::dsub(L::dsub(L::lowDoubles(hi), L::lowDoubles(lo)), omegaLo);
            const D dHi = L::dsub(L::dsub(L::highDoubles(hi), L::highDoubles(lo)), omegaHi);
            const V w = L::fromDoubles(wrapDeviation<L>(dLo), wrapDeviation<L>(dHi));
            acc = wrapAccumulator<L>(L::add(acc, L::add(w, omegaF)));
            L::store(fb.acc + b, acc);
        }
        V sn, cs;
        vm::sinCos<L>(acc, sn, cs);
        L::store(fb.re + b, L::mul(mag, cs));
        L::store(fb.im + b, L::mul(mag, sn));
    }
}

template <typename L> void mirrorSpectrum(float* re, float* im) {
    const typename L::V sign = L::set(-0.0f);
    for (int b = 1; b < kFftHalf; b += L::N) {
        L::store(re + kFftSize - (L::N - 1) - b, L::reverse(L::load(re + b)));
        L::store(im + kFftSize - (L::N - 1) - b, L::xorV(L::reverse(L::load(im + b)), sign));
    }
}

template <typename L> void overlapAddFrame(float* out, const float* h, const float* y, size_t n) {
    for (size_t u = 0; u < n; u += L::N)
        L::store(out + u, L::add(L::load(out + u), L::mul(L::load(h + u), L::load(y + u))));
}

template <typename L> void normaliseHopOf(float* out, const float* hannSq, int terms, float* v) {
    using V = typename L::V;
    const V floor = L::set(0.00001f);
    const V sumFloor = L::set(kWindowSumFloor);
    for (int r = 0; r < kBinHop; r += L::N) {
        V w = L::load(hannSq + r);
        for (int t = 1; t < terms; ++t) w = L::add(w, L::load(hannSq + r - kBinHop * t));
        const V o = L::load(out + r);
        const auto use = L::gt(w, floor);
        const V d = L::max(w, sumFloor);
        L::store(v + r, L::select(use, L::div(o, d), o));
        L::store(out + r, L::set(0.0f));
    }
}

// With the outputs at most 2^(2/12) samples apart, the pairs of a vector lie within 2N samples
// from the first: two loads and lane lookups instead of gathers. The loads may reach past the
// strip's samples (it has room for them); those lanes are never looked up. Four lanes have no
// lookup by index, and their gather is four plain loads anyway.
template <typename L>
bool lookUpNear(const float* strip, const int32_t* at0, const int32_t* at1, typename L::I i,
                typename L::I i1, typename L::V& x0, typename L::V& x1) {
    if constexpr (L::N == 4) {
        return false;
    } else {
        if (at1[L::N - 1] - at0[0] >= 2 * L::N) return false;
        const float* near = strip + at0[0];
        const typename L::V lo = L::load(near), hi = L::load(near + L::N);
        const typename L::I from = L::iset(at0[0]);
        x0 = L::lookupPair(lo, hi, L::isub(i, from));
        x1 = L::lookupPair(lo, hi, L::isub(i1, from));
        return true;
    }
}

// ResampleStep::one, L::N outputs at a time. The same operations per output: k·(L_out − 1) is
// the product of the converted factors (exact where lanesExact holds), truncation toward
// zero gives ⌊P⌋ for P >= 0, and the blend is the same float expression.
template <typename L>
size_t resampleStrip(const ResampleStep& r, uint64_t k, size_t room, const float* strip,
                     uint64_t first, uint64_t last, float* out) {
    using V = typename L::V;
    using D = typename L::D;
    using I = typename L::I;
    alignas(64) double steps[L::N];
    for (int j = 0; j < L::N; ++j) steps[j] = j;
    const D stepLo = L::dload(steps), stepHi = L::dload(steps + L::N / 2);
    const D lm1 = L::dset(static_cast<double>(r.stretchedLen - 1));
    const D d = L::dset(static_cast<double>(r.divisor));
    const I top = L::iset(static_cast<int32_t>(r.stretchedLen - 1 - first));
    const I base = L::iset(static_cast<int32_t>(first)), oneI = L::iset(1);
    const V one = L::set(1.0f);
    alignas(64) int32_t at0[L::N], at1[L::N];
    size_t done = 0;
    for (; done + L::N <= room; done += L::N) {
        const D k0 = L::dset(static_cast<double>(k + done));
        const D posLo = L::ddiv(L::dmul(L::dadd(k0, stepLo), lm1), d);
        const D posHi = L::ddiv(L::dmul(L::dadd(k0, stepHi), lm1), d);
        const D iLo = L::dtrunc(posLo), iHi = L::dtrunc(posHi);
        const I i = L::isub(L::truncDoublesToInt(iLo, iHi), base);
        const I i1 = L::imin(L::iadd(i, oneI), top);
        L::istore(at0, i);
        L::istore(at1, i1);
        if (static_cast<uint64_t>(at1[L::N - 1]) + first > last) break;
        const V phi = L::fromDoubles(L::dsub(posLo, iLo), L::dsub(posHi, iHi));
        V x0, x1;
        if (!lookUpNear<L>(strip, at0, at1, i, i1, x0, x1)) {
            x0 = L::gather(strip, at0);
            x1 = L::gather(strip, at1);
        }
        L::store(out + done, L::add(L::mul(L::sub(one, phi), x0), L::mul(phi, x1)));
    }
    return done;
}

// The kernel table: per-bin loops and the resampler on LB lanes (the bins as far as whole LB
// vectors reach), the rest of the bins and the frame-sized loops on LF lanes.
template <typename LB, typename LF> struct KernelTable {
    static constexpr int kSplit = kPaddedBins / LB::N * LB::N;
    static void analyseBins(const float* re, const float* im, float* mag, float* ph) {
        analyseBinRange<LB>(re, im, mag, ph, 0, kSplit);
        analyseBinRange<LF>(re, im, mag, ph, kSplit, kPaddedBins);
    }
    static void synthBins(const FrameBins& fb) {
        synthBinRange<LB>(fb, 0, kSplit);
        synthBinRange<LF>(fb, kSplit, kPaddedBins);
    }
    static const ConformKernels& get() {
        static const ConformKernels kernels{
            windowFrame<LF>,     analyseBins,        synthBins,        mirrorSpectrum<LF>,
            overlapAddFrame<LF>, normaliseHopOf<LF>, resampleStrip<LB>};
        return kernels;
    }
};

} // namespace
} // namespace loom
