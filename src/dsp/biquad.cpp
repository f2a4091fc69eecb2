/*
 * Turns a cutoff, sample rate and q into lowpass or highpass coefficients, both designs starting
 * from one shared step that limits the cutoff.
 */
#include "dsp/biquad.h"

#include <algorithm>

namespace loom {

namespace {
struct Prewarp {
    double a0, c, alpha;
};

Prewarp prewarp(double cutoffHz, double sampleRate, double q) {
    // Stays below Nyquist, where alpha would fall to zero: at 48000 Hz, 23000 becomes 21600.
    double f = std::min(cutoffHz, 0.45 * sampleRate);
    f = std::max(f, 15.0);
    const double w = 2.0 * M_PI * f / sampleRate;
    const double c = std::cos(w);
    const double alpha = std::sin(w) / (2.0 * q);
    return {1.0 + alpha, c, alpha};
}
} // namespace

void designLowpass(Biquad& bq, double cutoffHz, double sampleRate, double q) {
    const Prewarp p = prewarp(cutoffHz, sampleRate, q);
    // Divided by a0 because biquadProcess has no a0 term.
    bq.a1 = -2.0 * p.c / p.a0;
    bq.a2 = (1.0 - p.alpha) / p.a0;
    bq.b0 = bq.b2 = (1.0 - p.c) * 0.5 / p.a0;
    bq.b1 = (1.0 - p.c) / p.a0;
}

void designHighpass(Biquad& bq, double cutoffHz, double sampleRate, double q) {
    const Prewarp p = prewarp(cutoffHz, sampleRate, q);
    bq.a1 = -2.0 * p.c / p.a0;
    bq.a2 = (1.0 - p.alpha) / p.a0;
    bq.b0 = bq.b2 = (1.0 + p.c) * 0.5 / p.a0;
    // Cancels b0 + b2, so constant input settles to zero.
    bq.b1 = -(1.0 + p.c) / p.a0;
}

} // namespace loom
