/*
 * Computes the fusion kernel's output for one frame, bin by bin, with scalar libm calls. The
 * forward pass fills hidden and the frame sums yield the per-frame terms; the bin loop then
 * combines both with the two input spectra. Peak normalisation comes last because it needs the
 * finished frame.
 */
#include "reference/fusion_kernel_reference.h"

#include <algorithm>
#include <cmath>

#include "dsp/fusion_kernel.h"

namespace loom {

namespace {

// The frame sums in double precision bin by bin, then the shared per-frame terms.
FrameTerms frameTermsInOrder(const NeuralAligner& al, const float* a, const float* b, int32_t n) {
    // Starting at 1e-8 keeps both energies above zero for silent input. Widening before the
    // multiplication makes each product exact in double.
    double ea = 1e-8, eb = 1e-8, cross = 0.0;
    for (int k = 0; k < kBins; ++k) {
        ea += static_cast<double>(a[k]) * a[k];
        eb += static_cast<double>(b[k]) * b[k];
        cross += static_cast<double>(a[k]) * b[k];
    }
    return frameTermsFromSums(al, ea, eb, cross, n);
}

// Divides by the peak, but never lifts a quiet frame (peak below 0.25) to full scale.
void normalisePeak(float* out) {
    float peak = 1e-8f;
    for (int k = 0; k < kBins; ++k) peak = std::max(peak, out[k]);
    // For example, a frame peaking at 0.1 is divided by 0.25 and comes out at 0.4, not 1.
    peak = std::max(peak, 0.25f);
    for (int k = 0; k < kBins; ++k) out[k] = std::min(out[k] / peak, 1.35f);
}

} // namespace

void fusionKernelReference(const NeuralAligner& al, float* hidden, const float* a, const float* b,
                           const float* m, float* out, int32_t frameIndex, float modulationAmount) {
    // Must precede the loop, where readoutFrom takes its value for each bin from hidden.
    forwardInto(al, a, b, hidden);
    const FrameTerms ft = frameTermsInOrder(al, a, b, frameIndex);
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
        // Agreement between u and the geometric mean: 1 when they are equal, 0.5 when they differ
        // by 0.5.
        const float q = 0.25f / (du * du + 0.25f);
        const float U = u + 1e-6f;
        const float h = std::max(u - ninth, 0.0f);
        const float s1 = 1.0f / (1.0f + std::exp(-9.0f * (u - ninth)));
        const float U2 = U * U;
        const float U3 = U2 * U;
        // Powers built from square roots: U14 is U^(1/4), U18 is U^(1/8), U94 is U^(9/4), and U138
        // is U^(2 - 1/8 - 1/4) = U^(13/8). The 1e-6 in U keeps the last divisor above zero.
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
        // m may be null; the mean of the two inputs then stands in for the blend spectrum.
        const float ref = m ? m[k] : 0.5f * (A + B);

        const int32_t t = kernelModulationStep(frameIndex, k);
        const float phi = std::sin(5.0832038f * static_cast<float>(t));
        const float mod = 1.0f + modulationAmount * 0.12f * std::tanh(0.01f * al.binModDepth[k]) *
                                     std::exp(-std::fabs(phi) / (3.0f * mw)) *
                                     (1.0f + 0.25f * std::sin(5.0832038f * phi));

        // The readout fades out in quiet bins: it has full weight from A + B = 0.125 up, and none
        // at zero.
        const float inner =
            al.termScale * std::tanh(S) + u + 0.28f * r * std::min(8.0f * (A + B), 1.0f);
        const float y = std::max(std::tanh(std::max(al.binGain[k], 0.0f) * inner), 0.0f);
        out[k] = mod * (0.62f * ref + 0.38f * y);
    }
    normalisePeak(out);
}

} // namespace loom
