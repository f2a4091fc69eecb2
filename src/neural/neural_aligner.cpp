/*
 * Fills an aligner with per-bin profiles and built-in weights and runs a small two-input network
 * on it. A pass encodes both bin arrays into hidden units through narrow windows, normalises and
 * activates each set, then gates and mixes them by blocks into one hidden vector, from which
 * readoutFrom derives a value for one bin. The lane arrays are rearranged copies of the encoder
 * and mix weights, so buildUnitLanes must follow a change to those. forward has to run before
 * readoutAt, which reads the vector it stored.
 */
#include "neural/neural_aligner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/cpu_features.h"
#include "dsp/vector_math.h"
#include "neural/builtin_weights.h"
#include "neural/neural_lanes.h"

namespace loom {

namespace {

// Units 2..65 in sixteens (the last four all zero).
constexpr int kLaneGroups = (kLaneUnitsTo - kLaneUnitsFrom + kLaneBlock - 1) / kLaneBlock;
// One float per group, window position and lane, nested in that order, which is exactly what
// buildUnitLanes writes.
constexpr int kEncoderLaneFloats = kLaneGroups * kEncodeSpan * kLaneBlock;

} // namespace

NeuralAligner::NeuralAligner()
    : encoderA(kHidden * kBins), encoderB(kHidden * kBins), mixA(kHidden * kHidden),
      mixB(kHidden * kHidden), readout(kBins * kHidden), binGain(kBins), binModDepth(kBins),
      gainMoment1(kBins), gainMoment2(kBins), readoutMoment1(kBins * kHidden),
      readoutMoment2(kBins * kHidden), profiles(kProfileCount * kBins),
      encoderLanesA(kEncoderLaneFloats), encoderLanesB(kEncoderLaneFloats),
      mixLanesA(kHidden * kMixBlock), mixLanesB(kHidden * kMixBlock) {
    // 44100 Hz is only the starting rate; for another, computeProfiles can run again alone, as it
    // writes nothing but the profiles.
    computeProfiles(*this, 44100.0f);
    loadBuiltInWeights(*this);
}

void computeProfiles(NeuralAligner& al, float sampleRate) {
    static const int kPrimes[11] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31};
    const float twoPi = 6.2831853071795864769f;
    float* logRipple = al.profiles.data() + LogRipple * kBins;
    float* lowRise = al.profiles.data() + LowRise * kBins;
    float* combCos = al.profiles.data() + CombCos * kBins;
    float* combSin = al.profiles.data() + CombSin * kBins;
    float* presenceRamp = al.profiles.data() + PresenceRamp * kBins;
    float* midBump = al.profiles.data() + MidBump * kBins;
    float* highRise = al.profiles.data() + HighRise * kBins;
    float* subBump = al.profiles.data() + SubBump * kBins;
    // The factor 0.0009765625 below is 1/1024: at 44100 Hz bin 1 lies at about 21.5 Hz and bin
    // 1024 at 22050 Hz.
    const float nyquist = 0.5f * sampleRate;
    for (int i = 0; i < kBins; ++i) {
        // Bin 0 is taken at 1 Hz so that the log axes stay finite.
        const float f = std::max(static_cast<float>(i) * nyquist * 0.0009765625f, 1.0f);

        logRipple[i] =
            0.32f * (1.0f + std::cos(twoPi * std::log2(f / 4.5f + 1.0f) / 4.854102f)) / 2.0f +
            0.68f * (1.0f + std::cos(twoPi * std::log2(f / 1.5f + 1.0f) / 9.0f)) / 2.0f;
        // A logistic step that reaches 0.5 where f / 1.5 is 120, at 180 Hz.
        lowRise[i] = 1.0f / (1.0f + std::exp(-(f / 1.5f - 120.0f) / 85.0f));

        // A comb of log-spaced prime partials, summed in double precision.
        double c = 0.0, s = 0.0, wSum = 0.0;
        for (int n = 0; n < 11; ++n) {
            const int p = kPrimes[n];
            const double w = 1.0 / std::sqrt(static_cast<double>(p));
            const float fOverP = f / static_cast<float>(p);
            const double phi = 2.0 * M_PI * std::log2(static_cast<double>(fOverP) + 1.0) / p +
                               n * 1.618033988749895;
            c += w * std::cos(phi);
            s += w * std::sin(phi);
            wSum += w;
        }
        wSum += 1e-9;
        // Dividing by the weight sum bounds both sums to -1..1; the cosine one is then shifted to
        // 0..1, while the sine one keeps its sign.
        combCos[i] = static_cast<float>((c / wSum + 1.0) * 0.5);
        combSin[i] = static_cast<float>(s / wSum);

        // Zero up to 140 Hz, 0.525 from 590 Hz to 14 kHz, then an exponential fall: at 20 kHz it
        // is 0.525 / e, about 0.193.
        presenceRamp[i] = 0.525f * std::exp(-std::max(f - 14000.0f, 0.0f) / 6000.0f) *
                          std::clamp((f - 140.0f) / 450.0f, 0.0f, 1.0f);
        const float dm = (f - 3850.0f) / 720.0f;
        midBump[i] = std::exp(-0.5f * (dm * dm));
        highRise[i] = 1.0f / (1.0f + std::exp(-(f - 7800.0f) / 1800.0f));
        const float ds = (f - 185.0f) / 65.0f;
        subBump[i] = std::exp(-0.5f * (ds * ds));
    }
}

void loadBuiltInWeights(NeuralAligner& al) {
    al.termScale = 0.26f;
    al.loudnessShape = 1.696849f;
    al.orthoGain = 0.34f;
    al.termGain1 = 0.32f;
    al.termGain2 = 0.36f;
    al.termGain3 = 0.40f;
    al.modulationWidth = 0.668722f;

    std::copy(kBuiltInEncoderA, kBuiltInEncoderA + kHidden * kBins, al.encoderA.begin());
    std::copy(kBuiltInEncoderB, kBuiltInEncoderB + kHidden * kBins, al.encoderB.begin());
    std::copy(kBuiltInMixA, kBuiltInMixA + kHidden * kHidden, al.mixA.begin());
    std::copy(kBuiltInMixB, kBuiltInMixB + kHidden * kHidden, al.mixB.begin());
    std::copy(kBuiltInReadout, kBuiltInReadout + kBins * kHidden, al.readout.begin());
    std::copy(kBuiltInModDepth, kBuiltInModDepth + kBins, al.binModDepth.begin());
    // The gain rests at 0.88 where the second curve is near 0 and adds 0.12 times the product of
    // the curves: with both at 1 it is 1.0.
    for (int i = 0; i < kBins; ++i)
        al.binGain[i] = kBuiltInGainCurve1[i] * 0.12f * kBuiltInGainCurve2[i] + 0.88f;

    // Cleared with the weights so that nothing gathered for earlier values carries over; the zero
    // hidden vector also makes readoutAt give 0 until forward has run.
    std::fill(al.gainMoment1.begin(), al.gainMoment1.end(), 0.0f);
    std::fill(al.gainMoment2.begin(), al.gainMoment2.end(), 0.0f);
    std::fill(al.readoutMoment1.begin(), al.readoutMoment1.end(), 0.0f);
    std::fill(al.readoutMoment2.begin(), al.readoutMoment2.end(), 0.0f);
    std::fill(al.hidden, al.hidden + kHidden, 0.0f);
    buildUnitLanes(al);
}

void buildUnitLanes(NeuralAligner& al) {
    for (int g = 0; g < kLaneGroups; ++g) {
        for (int s = 0; s < kEncodeSpan; ++s) {
            for (int l = 0; l < kLaneBlock; ++l) {
                const int j = kLaneUnitsFrom + kLaneBlock * g + l;
                const size_t dst = static_cast<size_t>((g * kEncodeSpan + s) * kLaneBlock + l);
                // Row j starts at j * kBins and its window at bin 16 * j - 24: unit 2 begins at
                // bin 8 and is centred on bin 32.
                const size_t src = static_cast<size_t>(j * kBins + 16 * j - 24 + s);
                // Lanes from kLaneUnitsTo on are padding. Units 64 and 65 have no row at all, so
                // the test has to guard the read itself.
                al.encoderLanesA[dst] = j < kLaneUnitsTo ? al.encoderA[src] : 0.0f;
                al.encoderLanesB[dst] = j < kLaneUnitsTo ? al.encoderB[src] : 0.0f;
            }
        }
    }
    // Block g, input m, output u at (g + m) * 16 + u: one output row per input, outputs side
    // by side.
    for (int g = 0; g < kHidden; g += kMixBlock) {
        for (int m = 0; m < kMixBlock; ++m) {
            for (int u = 0; u < kMixBlock; ++u) {
                const size_t dst = static_cast<size_t>((g + m) * kMixBlock + u);
                // Only weights that join units of the same block are taken, with rows and columns
                // swapped: for g 16, m 1, u 3 the weight of output 19 and input 17 lands at 17 *
                // 16 + 3 = 275.
                al.mixLanesA[dst] = al.mixA[(g + u) * kHidden + g + m];
                al.mixLanesB[dst] = al.mixB[(g + u) * kHidden + g + m];
            }
        }
    }
}

namespace {

// Zero-mean, unit-variance normalisation followed by the tanh form of GELU, in place. The
// fast form takes tanh from the vector functions (within 2.5e-7 relative of libm) instead of
// 64 libm calls; everything else is the same arithmetic in the same order.
template <bool kFast> void normaliseAndActivate(float* h) {
    double sum = 0.0;
    for (int j = 0; j < kHidden; ++j) sum += h[j];
    const double mean = sum / kHidden;
    double var = 1e-6; // the floor keeps an all-zero layer finite
    for (int j = 0; j < kHidden; ++j) {
        const double d = h[j] - mean;
        var += d * d;
    }
    // When all units are equal, sigma is sqrt(1e-6 / 64) = 0.000125 and each difference is 0, so
    // the layer becomes 0 instead of NaN.
    const float sigma = std::sqrt(static_cast<float>(var / kHidden));
    if constexpr (!kFast) {
        for (int j = 0; j < kHidden; ++j) {
            const float x = static_cast<float>((h[j] - mean) / sigma);
            h[j] = 0.5f * x * (1.0f + std::tanh(0.7978846f * (x + 0.044715f * x * x * x)));
        }
    } else {
        for (int j = 0; j < kHidden; ++j) h[j] = static_cast<float>((h[j] - mean) / sigma);
        for (int j = 0; j < kHidden; j += 4) {
            const __m128 x = _mm_loadu_ps(h + j);
            // Multiplied in the same order as the scalar form, so only tanh can differ. The steps
            // of four need kHidden to be a multiple of 4.
            const __m128 cube = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(0.044715f), x), x), x);
            const __m128 t =
                vm::tanh<Lanes4>(_mm_mul_ps(_mm_set1_ps(0.7978846f), _mm_add_ps(x, cube)));
            _mm_storeu_ps(h + j, _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(0.5f), x),
                                            _mm_add_ps(_mm_set1_ps(1.0f), t)));
        }
    }
}

BlockGate blockGate(const float* gA, const float* gB, int g) {
    BlockGate b{0.0f, 1e-6f, 1e-6f, 0.0f};
    for (int u = g; u < g + kMixBlock; ++u) {
        b.d += gA[u] * gB[u];
        b.nA += gA[u] * gA[u];
        b.nB += gB[u] * gB[u];
    }
    // A logistic of the cosine similarity plus a share of the plain dot product. The 1e-6 starts
    // keep the root above 0: two all-zero blocks give 0.5, while equal blocks with d = 4 give
    // about 1.38 + 1 = 2.38 and a gate of 0.915.
    b.gate = 1.0f / (1.0f + std::exp(-(1.38f * b.d / std::sqrt(b.nA * b.nB) + 0.25f * b.d)));
    return b;
}

template <bool kFast>
void forwardPass(const NeuralAligner& al, const float* a, const float* b, float* hiddenOut) {
    // AVX-512 runs the eight-lane form too: sixteen lanes measured 15% slower for this pass,
    // which is mostly scalar (the ends, the norms, tanh), and no faster inside the kernel.
    const AlignerLanes& lanes = forSimdLevel(kAlignerLanes4, kAlignerLanes8, kAlignerLanes8);
    // Room for the discarded lanes of units 62..65 of the vector encoder.
    float gA[kHidden + 2], gB[kHidden + 2];
    // Must precede the loop below: lanes 62..65 come from zero padding, and the loop then stores
    // the real sums of units 62 and 63, as well as of 0 and 1, which lie before the first lane.
    lanes.encode(al, a, b, gA, gB);
    // The units at the ends see fewer bins.
    for (int j : {0, 1, 62, 63}) {
        // Unit 0 sees only bins 0..24 of its 49-bin window; unit 63, centred on bin 1008, stops at
        // the last bin, 1024.
        const int c = kBins * j / kHidden;
        const int lo = std::max(c - 24, 0);
        const int hi = std::min(c + 24, kBins - 1);
        const float* rowA = al.encoderA.data() + j * kBins;
        const float* rowB = al.encoderB.data() + j * kBins;
        float sa = 0.0f, sb = 0.0f;
        for (int k = lo; k <= hi; ++k) {
            sa += a[k] * rowA[k];
            sb += b[k] * rowB[k];
        }
        gA[j] = sa;
        gB[j] = sb;
    }
    normaliseAndActivate<kFast>(gA);
    normaliseAndActivate<kFast>(gB);
    BlockGate gates[kHidden / kMixBlock];
    for (int g = 0; g < kHidden; g += kMixBlock) gates[g / kMixBlock] = blockGate(gA, gB, g);
    lanes.mix(al, gA, gB, gates, hiddenOut);
}

} // namespace

void forwardInto(const NeuralAligner& al, const float* a, const float* b, float* hiddenOut) {
    forwardPass<false>(al, a, b, hiddenOut);
}

void forwardIntoFast(const NeuralAligner& al, const float* a, const float* b, float* hiddenOut) {
    forwardPass<true>(al, a, b, hiddenOut);
}

void forward(NeuralAligner& al, const float* a, const float* b) {
    forwardInto(al, a, b, al.hidden);
}

float readoutFrom(const NeuralAligner& al, const float* hidden, int bin) {
    // Maps the bin to its proportional unit: bin 512 gives 64 * 512 / 1025 = 31, so units 29..33
    // count; at the ends the window is clipped, bin 0 using units 0..2.
    const int s = kHidden * bin / kBins;
    const int lo = std::max(s - 2, 0);
    const int hi = std::min(s + 2, kHidden - 1);
    const float* row = al.readout.data() + bin * kHidden;
    float r = 0.0f;
    for (int j = lo; j <= hi; ++j) r += row[j] * hidden[j];
    return r;
}

float readoutAt(const NeuralAligner& al, int bin) { return readoutFrom(al, al.hidden, bin); }

// Encoder and mix weights are left out, so the lane copies in dst stay valid and need no rebuild;
// its moments and hidden vector stay its own too.
void copyTrainedValues(NeuralAligner& dst, const NeuralAligner& src) {
    std::copy(src.readout.begin(), src.readout.end(), dst.readout.begin());
    std::copy(src.binGain.begin(), src.binGain.end(), dst.binGain.begin());
    std::copy(src.binModDepth.begin(), src.binModDepth.end(), dst.binModDepth.begin());
}

} // namespace loom
