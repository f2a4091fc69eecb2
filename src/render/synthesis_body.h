#pragma once
// The per-frame body of the spectral synthesis, written once over a math policy M and its
// value type M::Vec (Lane<L> for a lane type L of dsp/lanes.h). Each file that includes it
// instantiates it for one width, under that width's instruction set; every width does the
// same IEEE operations lane by lane, so all give the same bits. It lives in an unnamed
// namespace: each file keeps its own copy, compiled for its own instruction set.
//
// M provides the elementary functions (exp, tanh, atan, atan2, powPair, powOfAtLeastOne,
// sinCos, fmod), how a bin's phase is kept between the analysis and the fused bin
// (keepPhase, cosPhaseDiff, phasor) and which forward pass of the fusion kernel runs.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "dsp/fusion_kernel.h"
#include "dsp/lanes.h"
#include "dsp/vector_math.h"
#include "render/synthesis_frame.h"

namespace loom {
namespace {

// The lanes of L as a value with arithmetic operators, so that the body reads as the scalar
// formulas do. Each operator is one IEEE operation per lane (no fused multiply-add anywhere),
// so a lane computes exactly what the scalar expression written the same way would.
template <typename L> struct Lane {
    using Lanes = L;
    using V = typename L::V;
    using Mask = typename L::M;
    static constexpr int kLanes = L::N;
    static constexpr int kEnd = L::kEnd;
    V v;
    Lane() = default;
    Lane(V x) : v(x) {}
    explicit Lane(float x) : v(L::set(x)) {}
    static Lane load(const float* p) { return L::load(p); }
    // The band masks hold 1 or 0.
    static Mask nonZero(Lane a) { return L::gt(a.v, L::set(0.0f)); }
    static Mask geq(Lane a, Lane b) { return L::ge(a.v, b.v); }
    // cos and sin of atan2(im, re) without the angle. A zero bin keeps atan2's convention:
    // angle 0 (or pi for a negative-zero real part).
    static void unitPhasor(Lane re, Lane im, Lane mag, float* cosOut, float* sinOut) {
        const Mask zero = L::eq(mag.v, L::set(0.0f));
        const V safe = L::select(zero, L::set(1.0f), mag.v);
        const V signOne = L::orV(vm::signOf<L>(re.v), L::set(1.0f));
        L::store(cosOut, L::select(zero, signOne, L::div(re.v, safe)));
        L::store(sinOut, L::select(zero, L::set(0.0f), L::div(im.v, safe)));
    }
};
template <typename L> inline void st(float* p, Lane<L> a) { L::store(p, a.v); }
template <typename L> inline Lane<L> operator+(Lane<L> a, Lane<L> b) { return L::add(a.v, b.v); }
template <typename L> inline Lane<L> operator-(Lane<L> a, Lane<L> b) { return L::sub(a.v, b.v); }
template <typename L> inline Lane<L> operator*(Lane<L> a, Lane<L> b) { return L::mul(a.v, b.v); }
template <typename L> inline Lane<L> operator/(Lane<L> a, Lane<L> b) { return L::div(a.v, b.v); }
// std::max(a, b) is (a < b) ? b : a, std::min(a, b) is (b < a) ? b : a.
template <typename L> inline Lane<L> vmax(Lane<L> a, Lane<L> b) { return L::max(b.v, a.v); }
template <typename L> inline Lane<L> vmin(Lane<L> a, Lane<L> b) { return L::min(b.v, a.v); }
template <typename L> inline Lane<L> vclamp(Lane<L> x, float lo, float hi) {
    return vmin(vmax(x, Lane<L>(lo)), Lane<L>(hi));
}
template <typename L> inline Lane<L> vabs(Lane<L> a) { return vm::absOf<L>(a.v); }
template <typename L> inline Lane<L> vsqrt(Lane<L> a) { return L::sqrt(a.v); }
template <typename L> inline Lane<L> sel(typename L::M mask, Lane<L> a, Lane<L> b) {
    return L::select(mask, a.v, b.v);
}

// fmod(x, y) lane by lane, bit for bit as std::fmod. x − trunc(x / y)·y is exact in double
// while |x / y| < 2^26 (the product needs at most 24 + 26 bits, the difference spans at most
// 53); a quotient rounded up across an integer is corrected by one step of |y|. Lanes outside
// that range (or with y infinite, zero or NaN) send the whole vector through libm.
template <typename L>
typename L::D fmodDoubles(typename L::D x, typename L::D y, typename L::DM& exact) {
    using D = typename L::D;
    const D absMask = L::dbits(0x7FFFFFFFFFFFFFFFull);
    const D q = L::ddiv(x, y);
    const D ay = L::dand(y, absMask);
    exact =
        L::dmAnd(L::dlt(L::dand(q, absMask), L::dset(67108864.0)), L::dlt(ay, L::dset(HUGE_VAL)));
    D r = L::dsub(x, L::dmul(L::dtrunc(q), y));
    const D zero = L::dset(0.0);
    const auto neg = L::dlt(x, zero);
    const D up =
        L::dselect(neg, L::dkeep(L::dle(r, L::dsub(zero, ay)), ay), L::dkeep(L::dlt(r, zero), ay));
    const D down = L::dselect(neg, L::dkeep(L::dgt(r, zero), ay), L::dkeep(L::dge(r, ay), ay));
    return L::dsub(L::dadd(r, up), down);
}
template <typename L> typename L::V fmodLanes(typename L::V x, typename L::V y) {
    typename L::DM exactLo, exactHi;
    const auto lo = fmodDoubles<L>(L::lowDoubles(x), L::lowDoubles(y), exactLo);
    const auto hi = fmodDoubles<L>(L::highDoubles(x), L::highDoubles(y), exactHi);
    if (!L::dall(exactLo) || !L::dall(exactHi)) {
        alignas(64) float v[L::N], w[L::N];
        L::store(v, x);
        L::store(w, y);
        for (int i = 0; i < L::N; ++i) v[i] = std::fmod(v[i], w[i]);
        return L::load(v);
    }
    // The result has the sign of x, also when it is zero.
    const typename L::V sign = L::set(-0.0f);
    return L::orV(L::andNot(sign, L::fromDoubles(lo, hi)), L::andV(sign, x));
}
// out[i] = std::fmod(x[i], y[i]) for i < n, n a multiple of L::N.
template <typename L> void fmodArray(const float* x, const float* y, float* out, size_t n) {
    for (size_t i = 0; i < n; i += L::N)
        L::store(out + i, fmodLanes<L>(L::load(x + i), L::load(y + i)));
}

// The vector forms' phase and kernel. A bin's phase is kept as its unit phasor (cosine in a,
// sine in b), taken from the spectrum itself, cos(atan2(y, x)) = x / |z|, instead of atan2
// followed by sin and cos: five functions fewer per bin, same values to rounding. The kernel
// runs its fast forward pass.
template <typename K> struct PhasorPhase {
    static void keepPhase(K re, K im, K mag, float* a, float* b) {
        K::unitPhasor(re, im, mag, a, b);
    }
    static K cosPhaseDiff(const float* xa, const float* xb, const float* ya, const float* yb) {
        return K::load(xa) * K::load(ya) + K::load(xb) * K::load(yb);
    }
    static void phasor(const float* a, const float* b, K& s, K& c) {
        c = K::load(a);
        s = K::load(b);
    }
    static void kernel(const NeuralAligner& al, float* hidden, const float* nx, const float* ny,
                       const float* q, float* out, int32_t t) {
        fusionKernelFastForward(al, hidden, nx, ny, q, out, t, 0.8f);
    }
};

// The vectorised elementary functions (within a few ulp of libm; fmod stays exact).
template <typename L> struct VectorMath : PhasorPhase<Lane<L>> {
    using Vec = Lane<L>;
    static Vec exp(Vec x) { return vm::exp<L>(x.v); }
    static Vec tanh(Vec x) { return vm::tanh<L>(x.v); }
    static Vec atan(Vec x) { return vm::atan<L>(x.v); }
    static Vec atan2(Vec y, Vec x) { return vm::atan2<L>(y.v, x.v); }
    // Two powers of one positive base from one double-precision log: the loudness measure
    // needs G^1.81 and G^2.3 with G down to 1e-4, where a single-precision log would cost
    // several ulp.
    static void powPair(Vec x, float y1, float y2, Vec& r1, Vec& r2) {
        const auto lo = vm::log2d<L>(L::lowDoubles(x.v)), hi = vm::log2d<L>(L::highDoubles(x.v));
        const auto a = L::dset(y1), b = L::dset(y2);
        r1.v = L::fromDoubles(vm::exp2d<L>(L::dmul(a, lo)), vm::exp2d<L>(L::dmul(a, hi)));
        r2.v = L::fromDoubles(vm::exp2d<L>(L::dmul(b, lo)), vm::exp2d<L>(L::dmul(b, hi)));
    }
    // x^y for 1 <= x <= ~4 and |y| < 2: |y·ln x| stays below 3, so single precision is
    // within a few 1e-7 relative.
    static Vec powOfAtLeastOne(Vec x, float y) {
        return vm::exp<L>(L::mul(L::set(y), vm::log<L>(x.v)));
    }
    static void sinCos(Vec x, Vec& s, Vec& c) { vm::sinCos<L>(x.v, s.v, c.v); }
    static Vec fmod(Vec x, Vec y) { return fmodLanes<L>(x.v, y.v); }
};

template <typename M>
void synthesisFrame(const Shared& sh, Channel& ch, size_t t, const FrameScalars& fs) {
    using K = typename M::Vec;
    const PluginInstance& inst = *sh.inst;
    const float* w = inst.fft.hann;
    const size_t start = t * kHopSize;

    // Analysis: window and transform this channel of X and of Y.
    const float* xs = ch.srcX + (start - ch.base);
    const float* ys = ch.srcY + (start - ch.base);
    for (int j = 0; j < kFftSize; j += K::kLanes) {
        const K wj = K::load(w + j);
        st(ch.specXRe + j, K::load(xs + j) * wj);
        st(ch.specXIm + j, K(0.0f));
        st(ch.specYRe + j, K::load(ys + j) * wj);
        st(ch.specYIm + j, K(0.0f));
    }
    fft2048(inst.fft, ch.specXRe, ch.specXIm, false);
    fft2048(inst.fft, ch.specYRe, ch.specYIm, false);

    // Per-bin analysis: phases, normalised magnitudes, geometric mean and its flux.
    const K peakX = K(sh.peakX), peakY = K(sh.peakY), lowGain = K(fs.lowGain);
    for (int k = 0; k < K::kEnd; k += K::kLanes) {
        const K xre = K::load(ch.specXRe + k), xim = K::load(ch.specXIm + k);
        const K yre = K::load(ch.specYRe + k), yim = K::load(ch.specYIm + k);
        const K magX = vsqrt(xre * xre + xim * xim), magY = vsqrt(yre * yre + yim * yim);
        M::keepPhase(xre, xim, magX, ch.phaseXa + k, ch.phaseXb + k);
        M::keepPhase(yre, yim, magY, ch.phaseYa + k, ch.phaseYb + k);
        const K nx = magX / peakX;
        K ny = magY / peakY;
        if (sh.calm) ny = sel(K::nonZero(K::load(sh.maskIntroBins.data() + k)), ny * lowGain, ny);
        const K gm = vsqrt(nx * ny + K(1e-8f));
        const K sg = (K::load(ch.smoothG + k) * K(6.0f) + gm) / K(7.0f);
        st(ch.smoothG + k, sg);
        st(ch.flux + k, vmax(gm - sg, K(0.0f)));
        st(ch.normX + k, nx);
        st(ch.normY + k, ny);
        st(ch.geoMean + k, gm);
    }
    float maxG = 1e-8f;
    double sumNX = 0.0, sumNY = 0.0, sumXY = 0.0, sumXX = 0.0;
    for (int k = 0; k < kBins; ++k) {
        maxG = std::max(maxG, ch.geoMean[k]);
        const double a = ch.normX[k], b = ch.normY[k];
        sumNX += a;
        sumNY += b;
        sumXY += a * b;
        sumXX += a * a;
    }
    const double r = sumXY / (1e-6 + sumXX);
    ch.corr = static_cast<float>((r + static_cast<double>(ch.corr) * 14.0) / 15.0);
    const float meanNX = static_cast<float>(sumNX / 1025.0);
    const float meanNY = static_cast<float>(sumNY / 1025.0);
    const float spread = std::sqrt(meanNY * meanNX + 1e-8f) / (maxG + 1e-8f);
    const K ortho = K(0.24f * ch.corr);
    const K Nf = K(fs.mod18 + 0.3f * spread);
    const K sp = K(0.3f * spread + 0.7f);
    const K aP = K(sh.aPrime), wY = K(fs.wY), env = K(fs.env), mod9 = K(fs.mod9);
    const K one = K(1.0f), zero = K(0.0f), ninth = K(0.11111111f);

    // Pre-kernel estimate P and kernel reference Q.
    for (int k = 0; k < K::kEnd; k += K::kLanes) {
        const K G = K::load(ch.geoMean + k), NX = K::load(ch.normX + k), NY = K::load(ch.normY + k);
        const K o = vclamp(K::load(ch.flux + k) / K(sh.fluxNorm), 0.0f, 1.62f);
        st(ch.onset + k, o);
        // The loudness measure L(G, o), then its share of the loudness norm.
        K g181, g23;
        M::powPair(G, 1.81f, 2.3f, g181, g23);
        const K LD = g181 * K(81.0f) * K(0.33333334f) * K(81.0f) * K(81.0f) *
                         (K(0.58f) * o + K(0.75f)) * (g23 * K(0.11111111f) + K(1.7311112f)) +
                     G * G * G / K(27.0f) * K(6561.0f) * (K(0.85f) * o + K(1.0f));
        const K q = vclamp(LD / K(sh.loudNorm), 0.0f, 1.38f);
        const K d = NX - NY;
        const K dG = G - K::load(ch.prevG + k);
        st(ch.prevG + k, G);
        const K S = K(0.25f) / (d * d + K(0.25f));

        const K td = M::tanh(d);
        const K shaped = vabs(M::tanh(M::tanh(K(1.8f) * d) * K(0.95f)) * (td * td + one) * K(0.5f));
        const K rise = M::tanh(K(4.0f) * vmax(dG / (vabs(dG) + one), zero));
        const K U =
            (shaped * K(0.14f) + one + K(0.16f) * rise + K(0.12f) * S) *
            ((vmax(q * K(0.026666665f) + G, zero) * K(0.26f) + q * K(0.74f)) * K(1.618034f));
        st(ch.lift + k, U);

        const K bxs = aP * NX, bys = wY * NY;
        const K bx = bxs * bxs + K(1e-8f);
        const K by = bys * bys + K(1e-8f);
        const K V = (bx / (by + bx) + K::load(ch.balance + k) * K(15.0f)) * K(0.0625f);
        st(ch.balance + k, V);

        // Band weighting: bins 0..7 clamped and stronger, 9..194 gentle, 8 and 195+ none.
        const K Vc = vclamp(V, 0.35f, 0.75f);
        const auto low = K::nonZero(K::load(sh.maskLow.data() + k));
        const auto mid = K::nonZero(K::load(sh.maskMid.data() + k));
        const K a =
            sel(low, NX * (K(0.2f) * Vc + K(0.8f)), sel(mid, NX * (K(0.1f) * V + K(0.9f)), NX));
        const K b = sel(low, NY * (K(0.2f) * (one - Vc) + K(0.8f)),
                        sel(mid, NY * (K(0.1f) * (one - V) + K(0.9f)), NY));

        const K bRes = vmax(b - ortho * a, zero);
        const K cosDiff =
            M::cosPhaseDiff(ch.phaseXa + k, ch.phaseXb + k, ch.phaseYa + k, ch.phaseYb + k);
        const K pc = (cosDiff + one) * K(0.5f);
        const K ce = M::exp(K(0.35f) * pc) * (K(2.0f) * a * b / (b * b + a * a + K(1e-6f))) * S;
        const K cg = sel(K::geq(dG, zero), one, zero);
        const K ck = M::tanh(mod9 * o * K(0.14f) / (cg * ce + ninth));

        const K lead = K(0.1f) * ck + one + K(0.34f) * G * sp + K(0.2f) * cg * ce + K(0.15f) * U +
                       (K(0.38f) * G + K(0.62f) * U) * Nf * (one + K(0.28f) * S + K(0.22f) * pc) *
                           K(162.0f) * cg / K(278.62231f) * K(0.24f);
        const K mix = K(0.86f) * (b * wY + a * aP) + K(0.14f) * (bRes * wY + a * aP);
        const K P = lead * mix * (K(0.86f) + K(0.14f) * vclamp(G / ninth, 0.0f, 1.0f)) *
                    (K(0.94f) + K(0.16f) * o);
        st(ch.preKernel + k, P);
        st(ch.kernelRef + k, P + K(0.48f) * U * env);
    }

    M::kernel(*sh.aligner, ch.hidden, ch.normX, ch.normY, ch.kernelRef, ch.kernelOut,
              static_cast<int32_t>(t));

    ch.neighbourAvg[0] = ch.normX[0];
    ch.neighbourAvg[kBins - 1] = ch.normX[kBins - 1];
    int k3 = 1;
    for (; k3 + K::kLanes <= kBins - 1; k3 += K::kLanes)
        st(ch.neighbourAvg + k3, K(0.25f) * K::load(ch.normX + k3 - 1) +
                                     K(0.5f) * K::load(ch.normX + k3) +
                                     K(0.25f) * K::load(ch.normX + k3 + 1));
    for (; k3 < kBins - 1; ++k3)
        ch.neighbourAvg[k3] =
            0.25f * ch.normX[k3 - 1] + 0.5f * ch.normX[k3] + 0.25f * ch.normX[k3 + 1];

    // Fused bins: magnitude shaped by the profile curves, phase mixed from both tracks.
    const float* c = sh.prof.data();
    const K meanPeak = K(sh.meanPeak), side = K(ch.side);
    for (int k = 0; k < K::kEnd; k += K::kLanes) {
        const K G = K::load(ch.geoMean + k), W = K::load(ch.smoothG + k),
                NX = K::load(ch.normX + k), NY = K::load(ch.normY + k), U = K::load(ch.lift + k);
        const K A2 = NX + NY;
        const K kav = (K::load(ch.kernelAvg + k) * K(14.0f) + K::load(ch.kernelOut + k)) / K(15.0f);
        st(ch.kernelAvg + k, kav);
        const K M1 = (vmin(K(6.0f) * A2, one) * kav * K(0.22f) + K(0.48f) * U) * env +
                     K::load(ch.preKernel + k);

        const K c0 = K::load(c + 0 * kPadBins + k), c1 = K::load(c + 1 * kPadBins + k),
                c2 = K::load(c + 2 * kPadBins + k), c3 = K::load(c + 3 * kPadBins + k),
                c4 = K::load(c + 4 * kPadBins + k), c5 = K::load(c + 5 * kPadBins + k),
                c6 = K::load(c + 6 * kPadBins + k), c7 = K::load(c + 7 * kPadBins + k);

        const K G2 = G * G;
        const K G3 = G * G * G;
        const K hq = G2 / (G + ninth);
        const K cD = (G3 / K(27.0f) + hq) * c1;
        const K Vs = (G3 + G2) / (c1 + cD + ninth);
        const K Wt = (K(9.0f) * W * c0 / (c1 + K(9.0f)) + one) * G2;
        const K Xg = G2 + one;
        const K xv = Xg * Vs;
        const K xv2 = xv * xv;
        const K Vf =
            xv2 / (xv2 + one + ninth) * (A2 * K(9.0f) * K(0.5f)) / (G + K(9.0f) + one) * K(0.18f) +
            one + Wt / (Wt + one) * K(0.12f);

        const K cK = M::powOfAtLeastOne(K(0.55f) * G2 + one, -1.66f);
        const K dW = G - W;
        const K cF = vmax(vabs(dW) - K(0.04f), zero);
        const K cR =
            M::powOfAtLeastOne((K(0.55f) * c5 + K(0.45f)) * (cF * K(1.35f) * Xg) + one, -1.66f);
        const K cS = cD * K(0.6116169f) * cK * (K(0.35f) * c0 + K(0.65f)) + one;
        const K cT = G2 / (G2 + ninth) * cK * K(0.208f) * c2 + one;
        const K cH = vsqrt(Xg);
        const K cL = K::load(sh.cL.data() + k);
        const K cM = M::tanh(K(0.661f) * U);

        // Stereo-balance shaper: Chebyshev polynomials of degrees 5, 3 and 1.
        const K R = vclamp(K(2.0f) * NX / (A2 + K(1e-6f)) - one, -0.99f, 0.99f);
        const K R3 = R * R * R;
        const K R5 = R * R * R * R * R;
        const K Rp = K(0.08f) * (K(16.0f) * R5 - K(20.0f) * R3 + K(5.0f) * R) +
                     K(0.2f) * (K(4.0f) * R3 - K(3.0f) * R) + K(0.72f) * R;

        const K aF = K::load(ch.neighbourAvg + k);
        const K dWp = vmax(dW, zero);
        const K Sm = (G / cH * K(0.168f) * hq + one) * M1 * meanPeak * cR * cS * cT * Vf *
                     (K(0.14f) * c7 * G / cH + one) * (K(0.22f) * c6 * cK + one) *
                     (K(0.14f) * cL * cM + one) * (K(0.08f) * Rp + one) *
                     (vmax((dWp - K(0.35f) * aF) / (aF + dWp + K(1e-6f)), zero) * K(1.188536f) *
                          K(0.11f) / (K(2.5f) * cF + one) +
                      one);

        K sX, cX, sY, cY;
        M::phasor(ch.phaseXa + k, ch.phaseXb + k, sX, cX);
        M::phasor(ch.phaseYa + k, ch.phaseYb + k, sY, cY);
        const K gY = K(0.65f) * cL + K(0.35f);
        const K re = cX * NX * aP + cY * gY * NY * wY;
        const K im = sX * NX * aP + sY * gY * NY * wY;
        const K Z = K(0.065f) * Rp;
        const K Z2 = Z * Z;
        const K twoZ = K(2.0f) * Z;
        const K re2 = (re * (one - Z2) - im * twoZ) / (one + Z2) + K(1e-12f);
        const K im2 = (im * (one - Z2) + re * twoZ) / (one + Z2);
        const K theta = M::atan2(im2, re2);
        const K fm = M::fmod(theta, (c1 + one) * K(9.015394e-5f) + K(1e-7f));
        const K phi =
            theta + side * (fm - K(9.015394e-5f) * Vs + K(0.243f) * c4 * Vs * c0 * cK +
                            M::atan(Vs) * c4 + side * K(0.286f) * c3 * cK * G2 / (G2 + ninth));
        K sPhi, cPhi;
        M::sinCos(phi, sPhi, cPhi);
        st(ch.outRe + k, Sm * cPhi);
        st(ch.outIm + k, Sm * sPhi);
    }

    // Resynthesis: Hermitian completion, inverse transform, windowed overlap-add.
    // Bins k..k+N-1 land reversed at 2048-k-N+1..2048-k; bin 1024 onto itself.
    using L = typename K::Lanes;
    const typename L::V sign = L::set(-0.0f);
    for (int k = 1; k < kFftHalf; k += K::kLanes) {
        L::store(ch.outRe + kFftSize - (K::kLanes - 1) - k, L::reverse(L::load(ch.outRe + k)));
        L::store(ch.outIm + kFftSize - (K::kLanes - 1) - k,
                 L::xorV(L::reverse(L::load(ch.outIm + k)), sign));
    }
    ch.outIm[0] = 0.0f;
    ch.outIm[kFftHalf] = 0.0f;
    fft2048(inst.fft, ch.outRe, ch.outIm, true);
    float* dst = ch.out + (start - ch.base);
    for (int j = 0; j < kFftSize; j += K::kLanes)
        st(dst + j, K::load(dst + j) + K::load(w + j) * K::load(ch.outRe + j));
    if (ch.windowSum) {
        float* ws = ch.windowSum + (start - ch.base);
        for (int j = 0; j < kFftSize; j += K::kLanes) {
            const K wj = K::load(w + j);
            st(ws + j, K::load(ws + j) + wj * wj);
        }
    }
}

} // namespace
} // namespace loom
