#include "dsp/fusion_kernel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "dsp/cpu_features.h"
#include "dsp/fusion_kernel_lanes.h"
#include "dsp/vector_math.h"

namespace loom {

namespace {

// The three frame sums in double precision in four interleaved partial sums (bin k into
// partial k mod 4), combined as (p0 + p1) + (p2 + p3). Every term is a product of two
// magnitudes, so no cancellation: the result is within a few 1e-16 of the bin-by-bin order.
// One fixed order for every caller, so every width agrees bit for bit.
void frameSumsInterleaved(const float* a, const float* b, double& ea, double& eb, double& cross) {
    __m128d ea01 = _mm_set_sd(1e-8), ea23 = _mm_setzero_pd();
    __m128d eb01 = _mm_set_sd(1e-8), eb23 = _mm_setzero_pd();
    __m128d x01 = _mm_setzero_pd(), x23 = _mm_setzero_pd();
    int k = 0;
    for (; k + 4 <= kBins; k += 4) {
        const __m128 av = _mm_loadu_ps(a + k), bv = _mm_loadu_ps(b + k);
        const __m128d a01 = _mm_cvtps_pd(av), a23 = _mm_cvtps_pd(_mm_movehl_ps(av, av));
        const __m128d b01 = _mm_cvtps_pd(bv), b23 = _mm_cvtps_pd(_mm_movehl_ps(bv, bv));
        ea01 = _mm_add_pd(ea01, _mm_mul_pd(a01, a01));
        ea23 = _mm_add_pd(ea23, _mm_mul_pd(a23, a23));
        eb01 = _mm_add_pd(eb01, _mm_mul_pd(b01, b01));
        eb23 = _mm_add_pd(eb23, _mm_mul_pd(b23, b23));
        x01 = _mm_add_pd(x01, _mm_mul_pd(a01, b01));
        x23 = _mm_add_pd(x23, _mm_mul_pd(a23, b23));
    }
    auto combine = [](__m128d p01, __m128d p23) {
        const double s01 = _mm_cvtsd_f64(p01) + _mm_cvtsd_f64(_mm_unpackhi_pd(p01, p01));
        const double s23 = _mm_cvtsd_f64(p23) + _mm_cvtsd_f64(_mm_unpackhi_pd(p23, p23));
        return s01 + s23;
    };
    ea = combine(ea01, ea23);
    eb = combine(eb01, eb23);
    cross = combine(x01, x23);
    for (; k < kBins; ++k) {
        ea += static_cast<double>(a[k]) * a[k];
        eb += static_cast<double>(b[k]) * b[k];
        cross += static_cast<double>(a[k]) * b[k];
    }
}

FrameTerms frameTerms(const NeuralAligner& al, const float* a, const float* b, int32_t n) {
    double ea, eb, cross;
    frameSumsInterleaved(a, b, ea, eb, cross);
    return frameTermsFromSums(al, ea, eb, cross, n);
}

// Divides by the peak, but never lifts a quiet frame (peak below 0.25) to full scale.
void normalisePeak(float* out) {
    // std::max(peak, x) keeps peak for a NaN x, as _mm_max_ps(x, peak) does; the largest
    // value does not depend on the order.
    __m128 vpeak = _mm_set1_ps(1e-8f);
    int i = 0;
    for (; i + 4 <= kBins; i += 4) vpeak = _mm_max_ps(_mm_loadu_ps(out + i), vpeak);
    vpeak = _mm_max_ps(_mm_movehl_ps(vpeak, vpeak), vpeak);
    vpeak = _mm_max_ss(_mm_shuffle_ps(vpeak, vpeak, 1), vpeak);
    float peak = _mm_cvtss_f32(vpeak);
    for (; i < kBins; ++i) peak = std::max(peak, out[i]);
    peak = std::max(peak, 0.25f);
    // Same divisions as one by one; std::min(v, c) is _mm_min_ps(c, v).
    const __m128 p = _mm_set1_ps(peak), cap = _mm_set1_ps(1.35f);
    int k = 0;
    for (; k + 4 <= kBins; k += 4)
        _mm_storeu_ps(out + k, _mm_min_ps(cap, _mm_div_ps(_mm_loadu_ps(out + k), p)));
    for (; k < kBins; ++k) out[k] = std::min(out[k] / peak, 1.35f);
}

} // namespace

FrameTerms frameTermsFromSums(const NeuralAligner& al, double ea, double eb, double cross,
                              int32_t n) {
    FrameTerms t;
    const float qb = static_cast<float>(eb / 1025.0);
    const float qa = static_cast<float>(ea / 1025.0);
    t.balance = 0.5f * (1.0f + std::cos(std::atan2(qb, qa + 1e-6f)));
    const float theta = static_cast<float>(n) * 6.2831855f;
    t.cycle9 = 0.5f * (1.0f + std::cos(theta / 9.0f));
    t.cycle18 = 0.5f * (1.0f + std::cos(theta / 18.0f));
    const float c = static_cast<float>(cross / (std::sqrt(ea * eb) + 1e-8));
    t.corrGain = 1.0f + 0.38f * c;
    t.eBal = std::exp(0.35f * t.balance);
    const float ls = al.loudnessShape;
    t.loudnessNorm = ((162.0f * ls + ls + 14.562306f) * 9.0f + 1e-6f) / 9.0f;
    return t;
}

void readoutScalar(const NeuralAligner& al, const float* hidden, int from, int to, float* r) {
    for (int k = from; k < to; ++k) {
        const int s = kHidden * k / kBins;
        const int lo = s > 2 ? s - 2 : 0;
        const int hi = s + 2 < kHidden - 1 ? s + 2 : kHidden - 1;
        const float* row = al.readout.data() + k * kHidden;
        float acc = 0.0f;
        for (int j = lo; j <= hi; ++j) acc += row[j] * hidden[j];
        r[k] = acc;
    }
}

namespace {

// sin(5.0832038·t) and 1 + 0.25·sin(5.0832038·φ) for t = -90..90, with libm, so that the
// fast kernel sees the very values of the reference.
struct ModulationTables {
    float phi[181];
    float wobble[181];
    ModulationTables() {
        for (int t = -90; t <= 90; ++t) {
            phi[t + 90] = std::sin(5.0832038f * static_cast<float>(t));
            wobble[t + 90] = 1.0f + 0.25f * std::sin(5.0832038f * phi[t + 90]);
        }
    }
};

const ModulationTables& modulationTables() {
    static const ModulationTables tables;
    return tables;
}

// Built when the library loads, so the audio thread never runs (or waits on) the first-use
// initialisation.
const ModulationTables& gModulationTablesAtLoad = modulationTables();

// Bitwise equality of n floats.
bool sameBits(const float* x, const float* y, int n) {
    return std::memcmp(x, y, sizeof(float) * static_cast<size_t>(n)) == 0;
}

// Brings the weight-only values up to date with the aligner: redone only when a value they
// come from differs bit for bit from the one they were made from (a trained hand-over, a
// reload), so a cache kept across calls never serves stale values.
void refreshKernelCache(const NeuralAligner& al, KernelCache& c, const KernelLanes& lanes) {
    const float gains[3] = {al.termGain1, al.termGain2, al.termGain3};
    if (!c.valid || !sameBits(gains, c.termGain, 3)) {
        for (int i = 0; i < 3; ++i) {
            c.termGain[i] = gains[i];
            c.tanhTermGain[i] = std::tanh(gains[i]);
        }
    }
    if (!c.valid || !sameBits(&al.modulationWidth, &c.modulationWidth, 1)) {
        c.modulationWidth = al.modulationWidth;
        const ModulationTables& mt = modulationTables();
        const __m128 scale = _mm_set1_ps(3.0f * al.modulationWidth);
        for (int i = 0; i < 184; i += 4) {
            alignas(16) float phiAbs[4];
            for (int j = 0; j < 4; ++j) phiAbs[j] = i + j < 181 ? -std::fabs(mt.phi[i + j]) : 0.0f;
            _mm_store_ps(c.expTable + i, vm::exp<Lanes4>(_mm_div_ps(_mm_load_ps(phiAbs), scale)));
        }
    }
    const float* modDepth = al.binModDepth.data();
    if (!c.valid || !sameBits(modDepth, c.modDepth, kBins)) {
        std::copy(modDepth, modDepth + kBins, c.modDepth);
        lanes.modDepth(modDepth, c.depth);
        // The last bin four at a time, the vector padded with zeros.
        for (int k = kBins - 1; k < kBins; k += 4) {
            alignas(16) float v[4] = {};
            for (int j = 0; j < 4 && k + j < kBins; ++j) v[j] = modDepth[k + j];
            _mm_store_ps(c.depth + k,
                         vm::tanh<Lanes4>(_mm_mul_ps(_mm_set1_ps(0.01f), _mm_load_ps(v))));
        }
    }
    c.valid = true;
}

// The vector kernel with the bin loop of the chosen width.
void fusionKernelVector(const NeuralAligner& al, float* hidden, const float* a, const float* b,
                        const float* m, float* out, int32_t frameIndex, float modulationAmount,
                        const KernelLanes& lanes, bool fastForward, KernelCache* cache) {
    if (fastForward)
        forwardIntoFast(al, a, b, hidden);
    else
        forwardInto(al, a, b, hidden);
    const FrameTerms ft = frameTerms(al, a, b, frameIndex);
    const ModulationTables& mt = modulationTables();

    // Per-bin readout and modulation step, padded to a whole number of vectors.
    constexpr int kPadded = (kBins + 3) & ~3;
    alignas(16) float r[kPadded];
    alignas(16) int32_t tIdx[kPadded];
    lanes.readout(al, hidden, r);
    // t = (7n + k) mod 91 steps by one per bin; recompute only where the sign can change.
    int32_t t = kernelModulationStep(frameIndex, 0);
    uint32_t w = static_cast<uint32_t>(frameIndex) * 7u;
    const int32_t w0 = static_cast<int32_t>(w);
    tIdx[0] = t + 90;
    if (w0 >= 0 ? w0 <= INT32_MAX - kBins : w0 < -kBins) {
        // 7n + k keeps its sign over the whole frame: t + 90 counts up through 90..180 (or
        // 0..90 below zero) and wraps by 91, four bins per step.
        const __m128i top = _mm_set1_epi32(w0 >= 0 ? 180 : 90), period = _mm_set1_epi32(91);
        const __m128i four = _mm_set1_epi32(4);
        __m128i v = _mm_add_epi32(_mm_set1_epi32(t + 90), _mm_setr_epi32(0, 1, 2, 3));
        for (int k = 0; k < kPadded; k += 4) {
            v = _mm_sub_epi32(v, _mm_and_si128(_mm_cmpgt_epi32(v, top), period));
            _mm_store_si128(reinterpret_cast<__m128i*>(tIdx + k), v);
            v = _mm_add_epi32(v, four);
        }
    } else {
        for (int k = 1; k < kBins; ++k) {
            ++w;
            const int32_t ws = static_cast<int32_t>(w);
            if (ws == 0 || ws == INT32_MIN)
                t = kernelModulationStep(frameIndex, k);
            else if (ws > 0)
                t = t == 90 ? 0 : t + 1;
            else
                t = t == 0 ? -90 : t + 1;
            tIdx[k] = t + 90;
        }
    }

    KernelCache local;
    KernelCache& wc = cache ? *cache : local;
    refreshKernelCache(al, wc, lanes);
    FrameScalars fs;
    fs.corrGain = ft.corrGain;
    fs.balance = ft.balance;
    fs.eBal = ft.eBal;
    fs.cycle18 = ft.cycle18;
    fs.loudnessNorm = ft.loudnessNorm;
    fs.ls = al.loudnessShape;
    fs.tg1 = wc.tanhTermGain[0];
    fs.tg3 = wc.tanhTermGain[2];
    fs.bal028 = 0.28f * ft.balance;
    fs.term4 = wc.tanhTermGain[1] * 0.2f * ft.cycle9;
    fs.modScale = modulationAmount * 0.12f;
    fs.termScale = al.termScale;
    fs.expTable = wc.expTable;
    fs.wobble = mt.wobble;

    const BinInputs in{a, b, m, al.binGain.data(), wc.depth, r, tIdx};
    constexpr int kWhole = kBins & ~31; // 1024: a whole number of every width
    lanes.bins(in, fs, 0, kWhole, out);
    {
        // The last bin through a padded vector.
        alignas(16) float pa[4] = {}, pb[4] = {}, pm[4] = {}, pg[4] = {}, pd[4] = {}, pr[4] = {},
                          po[4];
        alignas(16) int32_t pt[4] = {90, 90, 90, 90};
        for (int k = kWhole; k < kBins; ++k) {
            const int j = k - kWhole;
            pa[j] = a[k];
            pb[j] = b[k];
            pm[j] = m ? m[k] : 0.0f;
            pg[j] = al.binGain[k];
            pd[j] = wc.depth[k];
            pr[j] = r[k];
            pt[j] = tIdx[k];
        }
        const BinInputs tail{pa, pb, m ? pm : nullptr, pg, pd, pr, pt};
        kKernelLanes4.bins(tail, fs, 0, 4, po);
        for (int k = kWhole; k < kBins; ++k) out[k] = po[k - kWhole];
    }
    normalisePeak(out);
}

// The widest bin loop in use: 16 (AVX-512), 8 (AVX2) or 4 lanes.
const KernelLanes& kernelLanes() {
    return forSimdLevel(kKernelLanes4, kKernelLanes8, kKernelLanes16);
}

} // namespace

void fusionKernelWithHidden(const NeuralAligner& al, float* hidden, const float* a, const float* b,
                            const float* m, float* out, int32_t frameIndex,
                            float modulationAmount) {
    fusionKernelVector(al, hidden, a, b, m, out, frameIndex, modulationAmount, kernelLanes(), false,
                       nullptr);
}

void fusionKernelFastForward(const NeuralAligner& al, float* hidden, const float* a, const float* b,
                             const float* m, float* out, int32_t frameIndex,
                             float modulationAmount) {
    fusionKernelVector(al, hidden, a, b, m, out, frameIndex, modulationAmount, kernelLanes(), true,
                       nullptr);
}

void fusionKernelCached(const NeuralAligner& al, KernelCache& cache, float* hidden, const float* a,
                        const float* b, const float* m, float* out, int32_t frameIndex,
                        float modulationAmount) {
    fusionKernelVector(al, hidden, a, b, m, out, frameIndex, modulationAmount, kernelLanes(), true,
                       &cache);
}

void FusionKernel(NeuralAligner& al, const float* a, const float* b, const float* m, float* out,
                  int32_t frameIndex, float modulationAmount) {
    fusionKernelWithHidden(al, al.hidden, a, b, m, out, frameIndex, modulationAmount);
}

} // namespace loom
