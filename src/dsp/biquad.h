#pragma once
// Second-order section, transposed direct form II, in double precision.
// Real-time safe: no allocation, no lock, no system call.
#include <cmath>

namespace loom {

struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double z1 = 0, z2 = 0;
};

// Fills the five coefficients (RBJ cookbook shapes) and leaves the state untouched.
void designLowpass(Biquad& bq, double cutoffHz, double sampleRate, double q);
void designHighpass(Biquad& bq, double cutoffHz, double sampleRate, double q);

inline void biquadSetIdentity(Biquad& bq) { bq = Biquad(); }

inline double biquadProcess(Biquad& bq, double x) {
    double y = bq.b0 * x + bq.z1;
    bq.z1 = bq.b1 * x - bq.a1 * y + bq.z2;
    bq.z2 = bq.b2 * x - bq.a2 * y;
    // One non-finite sample must not poison the filter until the plug-in is reloaded.
    if (!std::isfinite(bq.z1) || !std::isfinite(bq.z2)) {
        bq.z1 = 0;
        bq.z2 = 0;
    }
    return y;
}

} // namespace loom
