/*
 * Runs the shared spectral synthesis with its elementary functions replaced by libm calls.
 * LibmMath supplies those functions to the synthesisFrame template, libmFrame wraps that instance
 * as a plain function, and synthesizeSpectralLibm passes it to the common driver. The frame logic
 * is therefore the same as for other math types, and differences come from the functions given
 * here.
 */
#include "reference/synthesis_libm.h"

#include <cmath>

#include "dsp/fusion_kernel.h"
#include "render/synthesis_body.h"
#include "render/synthesis_frame.h"

namespace loomref {
namespace {

using F4 = loom::Lane<loom::Lanes4>;

template <typename Fn> F4 perLane(F4 x, Fn fn) { return loom::vm::lanewise<loom::Lanes4>(x.v, fn); }
template <typename Fn> F4 perLane2(F4 x, F4 y, Fn fn) {
    // Unpacks both vectors to memory, applies fn to matching lanes and loads the result. The
    // 16-byte alignment suits a four-float vector's store and load.
    alignas(16) float v[4], w[4];
    loom::Lanes4::store(v, x.v);
    loom::Lanes4::store(w, y.v);
    for (int i = 0; i < 4; ++i) v[i] = fn(v[i], w[i]);
    return loom::Lanes4::load(v);
}

// The elementary functions one lane at a time through libm. A bin's phase is kept as the
// angle itself (in a; b unused).
struct LibmMath {
    using Vec = F4;
    static F4 exp(F4 x) {
        return perLane(x, [](float v) { return std::exp(v); });
    }
    static F4 tanh(F4 x) {
        return perLane(x, [](float v) { return std::tanh(v); });
    }
    static F4 cos(F4 x) {
        return perLane(x, [](float v) { return std::cos(v); });
    }
    static F4 atan(F4 x) {
        return perLane(x, [](float v) { return std::atan(v); });
    }
    static F4 atan2(F4 y, F4 x) {
        return perLane2(y, x, [](float a, float b) { return std::atan2(a, b); });
    }
    static F4 pow(F4 x, float y) {
        return perLane(x, [y](float v) { return std::pow(v, y); });
    }
    // x is taken by value, so r1 may refer to the caller's x without spoiling the second power.
    static void powPair(F4 x, float y1, float y2, F4& r1, F4& r2) {
        r1 = pow(x, y1);
        r2 = pow(x, y2);
    }
    static F4 powOfAtLeastOne(F4 x, float y) { return pow(x, y); }
    static void sinCos(F4 x, F4& s, F4& c) {
        s = perLane(x, [](float v) { return std::sin(v); });
        c = perLane(x, [](float v) { return std::cos(v); });
    }
    static F4 fmod(F4 x, F4 y) {
        return perLane2(x, y, [](float a, float b) { return std::fmod(a, b); });
    }
    // Stores the angle that cosPhaseDiff and phasor later load from the same place. Code that
    // reads a phase has to go through those two, since b is never written.
    static void keepPhase(F4 re, F4 im, F4, float* a, float*) { loom::st(a, atan2(im, re)); }
    // Subtracts the stored angles directly; they needn't be wrapped, as cosine has a period of 2π.
    static F4 cosPhaseDiff(const float* xa, const float*, const float* ya, const float*) {
        return cos(F4::load(xa) - F4::load(ya));
    }
    static void phasor(const float* a, const float*, F4& s, F4& c) { sinCos(F4::load(a), s, c); }
    // Fixes the modulation amount at 0.8 and passes hidden on as the kernel's working array.
    static void kernel(const loom::NeuralAligner& al, float* hidden, const float* nx,
                       const float* ny, const float* q, float* out, int32_t t) {
        loom::fusionKernelWithHidden(al, hidden, nx, ny, q, out, t, 0.8f);
    }
};

// Gives the template instance the plain signature that synthesizeSpectralWith is handed below.
void libmFrame(const loom::Shared& sh, loom::Channel& ch, size_t t, const loom::FrameScalars& fs) {
    loom::synthesisFrame<LibmMath>(sh, ch, t, fs);
}

} // namespace

bool synthesizeSpectralLibm(loom::PluginInstance& inst, loom::NeuralAligner& aligner,
                            const loom::AudioTrack& x, const loom::AudioTrack& y, float alpha,
                            bool calmIntro, loom::AudioTrack& output,
                            const loom::ProgressFn* progress, int threads) {
    return loom::synthesizeSpectralWith(libmFrame, inst, aligner, x, y, alpha, calmIntro, output,
                                        progress, threads);
}

} // namespace loomref
