#include "dsp/fusion_kernel.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>

#include "dsp/vector_math.h"

namespace loom {

namespace {

// Per-frame scalars shared by every bin.
struct FrameTerms {
    float balance, cycle9, cycle18, corrGain, eBal, loudnessNorm;
};

// The three frame sums in double precision, bin by bin: the reference order.
void frameSumsInOrder(const float* a, const float* b, double& ea, double& eb, double& cross) {
    ea = 1e-8, eb = 1e-8, cross = 0.0;
    for (int k = 0; k < kBins; ++k) {
        ea += static_cast<double>(a[k]) * a[k];
        eb += static_cast<double>(b[k]) * b[k];
        cross += static_cast<double>(a[k]) * b[k];
    }
}

// The same sums in four interleaved partial sums (bin k into partial k mod 4), combined as
// (p0 + p1) + (p2 + p3). Every term is a product of two magnitudes, so no cancellation: the
// result is within a few 1e-16 of the bin-by-bin order. One fixed order for every caller, so
// the vector kernels still agree bit for bit.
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

FrameTerms frameTerms(const NeuralAligner& al, const float* a, const float* b, int32_t n,
                      bool interleavedSums) {
    double ea, eb, cross;
    if (interleavedSums)
        frameSumsInterleaved(a, b, ea, eb, cross);
    else
        frameSumsInOrder(a, b, ea, eb, cross);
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

void fusionKernelReference(const NeuralAligner& al, float* hidden, const float* a, const float* b,
                           const float* m, float* out, int32_t frameIndex, float modulationAmount) {
    forwardInto(al, a, b, hidden);
    const FrameTerms ft = frameTerms(al, a, b, frameIndex, false);
    const float ls = al.loudnessShape;
    const float mw = al.modulationWidth;
    const float tg1 = std::tanh(al.termGain1);
    const float tg2 = std::tanh(al.termGain2);
    const float tg3 = std::tanh(al.termGain3);
    const float ninth = 0.11111111f;

    for (int k = 0; k < kBins; ++k) {
        const float A = a[k], B = b[k];
        const float u = std::clamp(0.5f * (A + B) * ft.corrGain, 0.0f, 1.0f);
        const float gm = std::sqrt(A * B + 1e-8f);
        const float du = u - gm;
        const float q = 0.25f / (du * du + 0.25f);
        const float U = u + 1e-6f;
        const float h = std::max(u - ninth, 0.0f);
        const float s1 = 1.0f / (1.0f + std::exp(-9.0f * (u - ninth)));
        const float U2 = U * U;
        const float U3 = U2 * U;
        const float U14 = std::sqrt(std::sqrt(U));
        const float U18 = std::sqrt(U14);
        const float U94 = U14 * U2;
        const float U138 = U2 / (U18 * U14);

        float S = s1 * 0.16f * 0.5f * U2 / (U2 + 1.0f);
        S += h * (0.46f * (U94 / 9.0f + ls + ninth) * U138 + 0.38f * 81.0f * U3 / 27.0f);
        S += tg1 * gm * ft.balance * q * ft.eBal;
        S += tg2 * 0.2f * ft.cycle9;
        S += tg3 * (1.0f + 0.38f * q + 0.28f * ft.balance) * u * ft.cycle18 * 162.0f /
             ft.loudnessNorm;

        const float r = readoutFrom(al, hidden, k);
        const float ref = m ? m[k] : 0.5f * (A + B);

        const int32_t t = kernelModulationStep(frameIndex, k);
        const float phi = std::sin(5.0832038f * static_cast<float>(t));
        const float mod = 1.0f + modulationAmount * 0.12f * std::tanh(0.01f * al.binModDepth[k]) *
                                     std::exp(-std::fabs(phi) / (3.0f * mw)) *
                                     (1.0f + 0.25f * std::sin(5.0832038f * phi));

        const float inner =
            al.termScale * std::tanh(S) + u + 0.28f * r * std::min(8.0f * (A + B), 1.0f);
        const float y = std::max(std::tanh(std::max(al.binGain[k], 0.0f) * inner), 0.0f);
        out[k] = mod * (0.62f * ref + 0.38f * y);
    }
    normalisePeak(out);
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

// Per-call inputs of the vector bin loop.
struct BinInputs {
    const float* a;
    const float* b;
    const float* m; // null: the mean of a and b
    const float* binGain;
    const float* depth; // tanh(0.01·binModDepth) per bin
    const float* r;      // readout per bin
    const int32_t* tIdx; // t + 90 per bin
};

// Per-frame scalars of the bin loop.
struct FrameScalars {
    float corrGain, balance, eBal, cycle18, loudnessNorm, ls, tg1, tg3, bal028, term4, modScale,
        termScale;
    const float* expTable; // exp(-|φ|/(3·MW)) by t + 90
    const float* wobble;   // 1 + 0.25·sin(5.0832038·φ) by t + 90
};

// The same scalars broadcast to four and to eight lanes.
struct FrameLanes4 {
    __m128 corrGain, balance, eBal, cycle18, loudnessNorm, ls, tg1, tg3, bal028, term4, modScale,
        termScale;
};
struct FrameLanes8 {
    __m256 corrGain, balance, eBal, cycle18, loudnessNorm, ls, tg1, tg3, bal028, term4, modScale,
        termScale;
};

inline FrameLanes4 lanes4(const FrameScalars& s) {
    return {_mm_set1_ps(s.corrGain), _mm_set1_ps(s.balance),      _mm_set1_ps(s.eBal),
            _mm_set1_ps(s.cycle18),  _mm_set1_ps(s.loudnessNorm), _mm_set1_ps(s.ls),
            _mm_set1_ps(s.tg1),      _mm_set1_ps(s.tg3),          _mm_set1_ps(s.bal028),
            _mm_set1_ps(s.term4),    _mm_set1_ps(s.modScale),     _mm_set1_ps(s.termScale)};
}

// Four bins from k on. Every expression keeps the reference's operand order; only exp and
// tanh come from the vector functions. std::max(x, c) is _mm_max_ps(c, x) (same NaN and
// signed-zero choice), std::min likewise.
__attribute__((always_inline)) inline void kernelBins4(const BinInputs& in, const FrameScalars& fs,
                                                       const FrameLanes4& f, int k, float* out) {
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
    const __m128 ninth = _mm_set1_ps(0.11111111f);
    const __m128 A = _mm_loadu_ps(in.a + k), B = _mm_loadu_ps(in.b + k);
    const __m128 sumAB = _mm_add_ps(A, B);
    const __m128 u =
        _mm_min_ps(one, _mm_max_ps(zero, _mm_mul_ps(_mm_mul_ps(half, sumAB), f.corrGain)));
    const __m128 gm = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(A, B), _mm_set1_ps(1e-8f)));
    const __m128 du = _mm_sub_ps(u, gm);
    const __m128 q =
        _mm_div_ps(_mm_set1_ps(0.25f), _mm_add_ps(_mm_mul_ps(du, du), _mm_set1_ps(0.25f)));
    const __m128 U = _mm_add_ps(u, _mm_set1_ps(1e-6f));
    const __m128 uMinusNinth = _mm_sub_ps(u, ninth);
    const __m128 h = _mm_max_ps(zero, uMinusNinth);
    const __m128 s1 =
        _mm_div_ps(one, _mm_add_ps(one, expPs(_mm_mul_ps(_mm_set1_ps(-9.0f), uMinusNinth))));
    const __m128 U2 = _mm_mul_ps(U, U);
    const __m128 U3 = _mm_mul_ps(U2, U);
    const __m128 U14 = _mm_sqrt_ps(_mm_sqrt_ps(U));
    const __m128 U18 = _mm_sqrt_ps(U14);
    const __m128 U94 = _mm_mul_ps(U14, U2);
    const __m128 U138 = _mm_div_ps(U2, _mm_mul_ps(U18, U14));

    __m128 S = _mm_div_ps(_mm_mul_ps(_mm_mul_ps(_mm_mul_ps(s1, _mm_set1_ps(0.16f)), half), U2),
                          _mm_add_ps(U2, one));
    const __m128 t2a = _mm_mul_ps(
        _mm_mul_ps(_mm_set1_ps(0.46f),
                   _mm_add_ps(_mm_add_ps(_mm_div_ps(U94, _mm_set1_ps(9.0f)), f.ls), ninth)),
        U138);
    const __m128 t2b = _mm_div_ps(_mm_mul_ps(_mm_set1_ps(0.38f * 81.0f), U3), _mm_set1_ps(27.0f));
    S = _mm_add_ps(S, _mm_mul_ps(h, _mm_add_ps(t2a, t2b)));
    S = _mm_add_ps(S,
                   _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_mul_ps(f.tg1, gm), f.balance), q), f.eBal));
    S = _mm_add_ps(S, f.term4);
    const __m128 w5 = _mm_add_ps(_mm_add_ps(one, _mm_mul_ps(_mm_set1_ps(0.38f), q)), f.bal028);
    S = _mm_add_ps(
        S, _mm_div_ps(_mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_mul_ps(f.tg3, w5), u), f.cycle18),
                                 _mm_set1_ps(162.0f)),
                      f.loudnessNorm));

    const __m128 r = _mm_loadu_ps(in.r + k);
    const __m128 ref = in.m ? _mm_loadu_ps(in.m + k) : _mm_mul_ps(half, sumAB);
    const int32_t* ti = in.tIdx + k;
    const __m128 e =
        _mm_setr_ps(fs.expTable[ti[0]], fs.expTable[ti[1]], fs.expTable[ti[2]], fs.expTable[ti[3]]);
    const __m128 w =
        _mm_setr_ps(fs.wobble[ti[0]], fs.wobble[ti[1]], fs.wobble[ti[2]], fs.wobble[ti[3]]);
    const __m128 depth = _mm_loadu_ps(in.depth + k);
    const __m128 mod = _mm_add_ps(one, _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(f.modScale, depth), e), w));

    const __m128 inner =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(f.termScale, tanhPs(S)), u),
                   _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(0.28f), r),
                              _mm_min_ps(one, _mm_mul_ps(_mm_set1_ps(8.0f), sumAB))));
    const __m128 gain = _mm_max_ps(zero, _mm_loadu_ps(in.binGain + k));
    const __m128 y = _mm_max_ps(zero, tanhPs(_mm_mul_ps(gain, inner)));
    _mm_storeu_ps(out + k, _mm_mul_ps(mod, _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.62f), ref),
                                                      _mm_mul_ps(_mm_set1_ps(0.38f), y))));
}

// The eight-lane twin of kernelBins4 for AVX2: the same expressions, so every lane gives the
// four-lane result bit for bit.
LOOM_TARGET_AVX2 inline void kernelBins8(const BinInputs& in, const FrameScalars& fs,
                                         const FrameLanes8& f, int k, float* out) {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f),
                 half = _mm256_set1_ps(0.5f);
    const __m256 ninth = _mm256_set1_ps(0.11111111f);
    const __m256 A = _mm256_loadu_ps(in.a + k), B = _mm256_loadu_ps(in.b + k);
    const __m256 sumAB = _mm256_add_ps(A, B);
    const __m256 u = _mm256_min_ps(
        one, _mm256_max_ps(zero, _mm256_mul_ps(_mm256_mul_ps(half, sumAB), f.corrGain)));
    const __m256 gm = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(A, B), _mm256_set1_ps(1e-8f)));
    const __m256 du = _mm256_sub_ps(u, gm);
    const __m256 q = _mm256_div_ps(_mm256_set1_ps(0.25f),
                                   _mm256_add_ps(_mm256_mul_ps(du, du), _mm256_set1_ps(0.25f)));
    const __m256 U = _mm256_add_ps(u, _mm256_set1_ps(1e-6f));
    const __m256 uMinusNinth = _mm256_sub_ps(u, ninth);
    const __m256 h = _mm256_max_ps(zero, uMinusNinth);
    const __m256 s1 = _mm256_div_ps(
        one, _mm256_add_ps(one, expPs8(_mm256_mul_ps(_mm256_set1_ps(-9.0f), uMinusNinth))));
    const __m256 U2 = _mm256_mul_ps(U, U);
    const __m256 U3 = _mm256_mul_ps(U2, U);
    const __m256 U14 = _mm256_sqrt_ps(_mm256_sqrt_ps(U));
    const __m256 U18 = _mm256_sqrt_ps(U14);
    const __m256 U94 = _mm256_mul_ps(U14, U2);
    const __m256 U138 = _mm256_div_ps(U2, _mm256_mul_ps(U18, U14));

    __m256 S = _mm256_div_ps(
        _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(s1, _mm256_set1_ps(0.16f)), half), U2),
        _mm256_add_ps(U2, one));
    const __m256 t2a = _mm256_mul_ps(
        _mm256_mul_ps(
            _mm256_set1_ps(0.46f),
            _mm256_add_ps(_mm256_add_ps(_mm256_div_ps(U94, _mm256_set1_ps(9.0f)), f.ls), ninth)),
        U138);
    const __m256 t2b =
        _mm256_div_ps(_mm256_mul_ps(_mm256_set1_ps(0.38f * 81.0f), U3), _mm256_set1_ps(27.0f));
    S = _mm256_add_ps(S, _mm256_mul_ps(h, _mm256_add_ps(t2a, t2b)));
    S = _mm256_add_ps(
        S, _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(f.tg1, gm), f.balance), q),
                         f.eBal));
    S = _mm256_add_ps(S, f.term4);
    const __m256 w5 =
        _mm256_add_ps(_mm256_add_ps(one, _mm256_mul_ps(_mm256_set1_ps(0.38f), q)), f.bal028);
    S = _mm256_add_ps(
        S, _mm256_div_ps(
               _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(f.tg3, w5), u), f.cycle18),
                             _mm256_set1_ps(162.0f)),
               f.loudnessNorm));

    const __m256 r = _mm256_loadu_ps(in.r + k);
    const __m256 ref = in.m ? _mm256_loadu_ps(in.m + k) : _mm256_mul_ps(half, sumAB);
    const __m256i ti = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.tIdx + k));
    const __m256 e = _mm256_i32gather_ps(fs.expTable, ti, 4);
    const __m256 w = _mm256_i32gather_ps(fs.wobble, ti, 4);
    const __m256 depth = _mm256_loadu_ps(in.depth + k);
    const __m256 mod =
        _mm256_add_ps(one, _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(f.modScale, depth), e), w));

    const __m256 inner = _mm256_add_ps(
        _mm256_add_ps(_mm256_mul_ps(f.termScale, tanhPs8(S)), u),
        _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.28f), r),
                      _mm256_min_ps(one, _mm256_mul_ps(_mm256_set1_ps(8.0f), sumAB))));
    const __m256 gain = _mm256_max_ps(zero, _mm256_loadu_ps(in.binGain + k));
    const __m256 y = _mm256_max_ps(zero, tanhPs8(_mm256_mul_ps(gain, inner)));
    _mm256_storeu_ps(out + k,
                     _mm256_mul_ps(mod, _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.62f), ref),
                                                      _mm256_mul_ps(_mm256_set1_ps(0.38f), y))));
}

// Bins [0, end) in fours.
void binLoopSse2(const BinInputs& in, const FrameScalars& fs, int end, float* out) {
    const FrameLanes4 f = lanes4(fs);
    for (int k = 0; k < end; k += 4) kernelBins4(in, fs, f, k, out);
}

// Bins [0, end) in eights.
LOOM_TARGET_AVX2 void binLoopAvx2(const BinInputs& in, const FrameScalars& fs, int end,
                                  float* out) {
    const FrameLanes8 f = {
        _mm256_set1_ps(fs.corrGain), _mm256_set1_ps(fs.balance),      _mm256_set1_ps(fs.eBal),
        _mm256_set1_ps(fs.cycle18),  _mm256_set1_ps(fs.loudnessNorm), _mm256_set1_ps(fs.ls),
        _mm256_set1_ps(fs.tg1),      _mm256_set1_ps(fs.tg3),          _mm256_set1_ps(fs.bal028),
        _mm256_set1_ps(fs.term4),    _mm256_set1_ps(fs.modScale),     _mm256_set1_ps(fs.termScale)};
    for (int k = 0; k < end; k += 8) kernelBins8(in, fs, f, k, out);
}

// The readout of every bin, summed as readoutFrom sums it: from zero, in increasing unit.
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

// Bins whose five units are all inside the layer (2 <= s <= 61) run eight at a time: each
// bin's row segment is loaded at its own first unit and transposed, so lane l sums bin k + l's
// five products in the same order as the scalar loop. Within eight bins the first unit moves
// on by at most one, which a lane mask picks up for the hidden values.
constexpr int kReadoutWideFrom = 33; // first bin with s >= 2
constexpr int kReadoutWideTo = 993;  // first bin with s >= 62
static_assert(kHidden * kReadoutWideFrom / kBins == 2 &&
              kHidden * (kReadoutWideFrom - 1) / kBins < 2);
static_assert(kHidden * kReadoutWideTo / kBins == 62 &&
              kHidden * (kReadoutWideTo - 1) / kBins < 62);
static_assert((kReadoutWideTo - kReadoutWideFrom) % 8 == 0);

// Per bin of the wide range: the offset of its first unit in the readout array, and -1 where
// that unit is one on from the first of its group of eight.
struct ReadoutLayout {
    int32_t offset[kReadoutWideTo - kReadoutWideFrom];
    alignas(32) int32_t moved[kReadoutWideTo - kReadoutWideFrom];
    constexpr ReadoutLayout() : offset(), moved() {
        for (int k = kReadoutWideFrom; k < kReadoutWideTo; ++k) {
            const int i = k - kReadoutWideFrom;
            const int lo = kHidden * k / kBins - 2;
            const int lo0 = kHidden * (k - i % 8) / kBins - 2;
            offset[i] = k * kHidden + lo;
            moved[i] = lo == lo0 ? 0 : -1;
        }
    }
};
constexpr ReadoutLayout kReadoutLayout{};

LOOM_TARGET_AVX2 void readoutAvx2(const NeuralAligner& al, const float* hidden, float* r) {
    readoutScalar(al, hidden, 0, kReadoutWideFrom, r);
    const float* readout = al.readout.data();
    for (int k0 = kReadoutWideFrom; k0 < kReadoutWideTo; k0 += 8) {
        const int i0 = k0 - kReadoutWideFrom;
        const int lo0 = kHidden * k0 / kBins - 2;
        __m256 v[8];
        // Eight values from each bin's first unit; the last three (up to unit 66, in the next
        // bin's row) are never used.
#pragma GCC unroll 8
        for (int l = 0; l < 8; ++l) v[l] = _mm256_loadu_ps(readout + kReadoutLayout.offset[i0 + l]);
        transpose8(v);
        const __m256 moved = _mm256_castsi256_ps(
            _mm256_load_si256(reinterpret_cast<const __m256i*>(kReadoutLayout.moved + i0)));
        __m256 acc = _mm256_setzero_ps();
#pragma GCC unroll 5
        for (int i = 0; i < 5; ++i) {
            const __m256 h = _mm256_blendv_ps(_mm256_set1_ps(hidden[lo0 + i]),
                                              _mm256_set1_ps(hidden[lo0 + 1 + i]), moved);
            acc = _mm256_add_ps(acc, _mm256_mul_ps(v[i], h));
        }
        _mm256_storeu_ps(r + k0, acc);
    }
    readoutScalar(al, hidden, kReadoutWideTo, kBins, r);
}

// tanh(0.01·binModDepth) for bins [0, 1024) eight at a time.
LOOM_TARGET_AVX2 void modDepthAvx2(const float* modDepth, float* depth) {
    for (int k = 0; k + 8 <= kBins; k += 8)
        _mm256_store_ps(depth + k,
                        tanhPs8(_mm256_mul_ps(_mm256_set1_ps(0.01f), _mm256_loadu_ps(modDepth + k))));
}

// Bitwise equality of n floats.
bool sameBits(const float* x, const float* y, int n) {
    return std::memcmp(x, y, sizeof(float) * static_cast<size_t>(n)) == 0;
}

// Brings the weight-only values up to date with the aligner: redone only when a value they
// come from differs bit for bit from the one they were made from (a trained hand-over, a
// reload), so a cache kept across calls never serves stale values.
void refreshKernelCache(const NeuralAligner& al, KernelCache& c, bool wide) {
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
            _mm_store_ps(c.expTable + i, expPs(_mm_div_ps(_mm_load_ps(phiAbs), scale)));
        }
    }
    const float* modDepth = al.binModDepth.data();
    if (!c.valid || !sameBits(modDepth, c.modDepth, kBins)) {
        std::copy(modDepth, modDepth + kBins, c.modDepth);
        int k = 0;
        if (wide) {
            modDepthAvx2(modDepth, c.depth);
            k = kBins & ~7;
        }
        // The rest (all of it without AVX2) four at a time, the last vector padded with zeros.
        for (; k < kBins; k += 4) {
            alignas(16) float v[4] = {};
            for (int j = 0; j < 4 && k + j < kBins; ++j) v[j] = modDepth[k + j];
            _mm_store_ps(c.depth + k, tanhPs(_mm_mul_ps(_mm_set1_ps(0.01f), _mm_load_ps(v))));
        }
    }
    c.valid = true;
}

// The vector kernel with the bin loop of the chosen width (4 or 8 lanes).
void fusionKernelVector(const NeuralAligner& al, float* hidden, const float* a, const float* b,
                        const float* m, float* out, int32_t frameIndex, float modulationAmount,
                        bool wide, bool fastForward, KernelCache* cache) {
    if (fastForward)
        forwardIntoFast(al, a, b, hidden);
    else
        forwardInto(al, a, b, hidden);
    const FrameTerms ft = frameTerms(al, a, b, frameIndex, true);
    const ModulationTables& mt = modulationTables();

    // Per-bin readout and modulation step, padded to a whole number of vectors.
    constexpr int kPadded = (kBins + 3) & ~3;
    alignas(16) float r[kPadded];
    alignas(16) int32_t tIdx[kPadded];
    if (wide)
        readoutAvx2(al, hidden, r);
    else
        readoutScalar(al, hidden, 0, kBins, r);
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
    refreshKernelCache(al, wc, wide);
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
    constexpr int kWhole = kBins & ~7; // 1024: a whole number of both widths
    if (wide)
        binLoopAvx2(in, fs, kWhole, out);
    else
        binLoopSse2(in, fs, kWhole, out);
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
        kernelBins4(tail, fs, lanes4(fs), 0, po);
        for (int k = kWhole; k < kBins; ++k) out[k] = po[k - kWhole];
    }
    normalisePeak(out);
}

std::atomic<int> gKernelWide{-1}; // -1: not yet decided

bool kernelWide() {
    int wide = gKernelWide.load(std::memory_order_relaxed);
    if (wide < 0) {
        wide = vectorMathHasAvx2() ? 1 : 0;
        gKernelWide.store(wide, std::memory_order_relaxed);
    }
    return wide == 1;
}

} // namespace

bool fusionKernelAvx2Available() {
    return vectorMathHasAvx2();
}

void fusionKernelSse2(const NeuralAligner& al, float* hidden, const float* a, const float* b,
                      const float* m, float* out, int32_t frameIndex, float modulationAmount) {
    fusionKernelVector(al, hidden, a, b, m, out, frameIndex, modulationAmount, false, false, nullptr);
}

void fusionKernelAvx2(const NeuralAligner& al, float* hidden, const float* a, const float* b,
                      const float* m, float* out, int32_t frameIndex, float modulationAmount) {
    fusionKernelVector(al, hidden, a, b, m, out, frameIndex, modulationAmount, true, false, nullptr);
}

void fusionKernelWithHidden(const NeuralAligner& al, float* hidden, const float* a, const float* b,
                            const float* m, float* out, int32_t frameIndex,
                            float modulationAmount) {
    fusionKernelVector(al, hidden, a, b, m, out, frameIndex, modulationAmount, kernelWide(), false,
                       nullptr);
}

void fusionKernelFastForward(const NeuralAligner& al, float* hidden, const float* a, const float* b,
                             const float* m, float* out, int32_t frameIndex,
                             float modulationAmount) {
    fusionKernelVector(al, hidden, a, b, m, out, frameIndex, modulationAmount, kernelWide(), true,
                       nullptr);
}

void fusionKernelCached(const NeuralAligner& al, KernelCache& cache, float* hidden, const float* a,
                        const float* b, const float* m, float* out, int32_t frameIndex,
                        float modulationAmount) {
    fusionKernelVector(al, hidden, a, b, m, out, frameIndex, modulationAmount, kernelWide(), true,
                       &cache);
}

void FusionKernel(NeuralAligner& al, const float* a, const float* b, const float* m, float* out,
                  int32_t frameIndex, float modulationAmount) {
    fusionKernelWithHidden(al, al.hidden, a, b, m, out, frameIndex, modulationAmount);
}

} // namespace loom
