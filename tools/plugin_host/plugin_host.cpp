// loomsmith_plugin_host LIBRARY OUTDIR: loads the built plug-in with the tests' own host (dlopen,
// then VSTPluginMain or FMODGetDSPDescription), runs a fixed set of signals through it and
// writes each output as raw little-endian float32 into OUTDIR. Two builds are the same when
// every file is the same byte for byte; scripts/same-output.sh compares them.
//
// The VST2 Track B goes into the library's own instance (AEffect::user) with the engine's
// publishing call, as a render does, so this program must be built against the same tree as
// the library it loads.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/publish.h"
#include "plugin/fmod/fmod_abi.h"
#include "plugin/plugin_instance.h"
#include "plugin/vst2/vst2_abi.h"
#include "plugin_host.h"

using namespace loom::fmodabi;

namespace {

constexpr int kRate = 44100;

// A reproducible test song: a few detuned partials with a slow tremolo, plus a little noise from
// a fixed integer generator, so the result does not depend on any library's random numbers.
std::vector<float> song(size_t frames, double baseHz, uint32_t seed, double pan) {
    std::vector<float> out(frames);
    uint32_t state = seed;
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / kRate;
        double v = 0.0;
        for (int k = 1; k <= 4; ++k)
            v += std::sin(2.0 * M_PI * baseHz * k * (1.0 + 0.001 * pan) * t) / (k + 1.0);
        v *= 0.5 + 0.5 * std::sin(2.0 * M_PI * 1.7 * t);
        state = state * 1664525u + 1013904223u;
        v += (double(state >> 8) / double(1u << 24) - 0.5) * 0.05;
        out[i] = float(0.4 * v);
    }
    // Silence in the middle exercises the quiet-input path.
    const size_t gapFrom = frames / 2, gapTo = std::min(frames, gapFrom + 6000);
    std::fill(out.begin() + long(gapFrom), out.begin() + long(gapTo), 0.0f);
    return out;
}

bool writeRaw(const std::string& path, const std::vector<float>& samples) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(samples.data(), sizeof(float), samples.size(), f) == samples.size();
    return std::fclose(f) == 0 && ok;
}

struct Vst2Case {
    const char* name;
    size_t block;
    bool trackB;
    std::vector<std::pair<int, float>> params;
};

// Left and right of the output, one after the other.
std::vector<float> runVst2(const testsupport::PluginLibrary& library, const Vst2Case& c,
                           size_t frames) {
    testsupport::VstEffect fx(library);
    if (!fx) return {};
    fx.start(float(kRate), int32_t(c.block));
    for (const auto& p : c.params) fx->setParameter(fx.get(), p.first, p.second);
    if (c.trackB)
        loom::publishTrackB(*fx.instance(), song(frames / 2, 146.83, 7, -1.0),
                            song(frames / 2, 146.83, 8, 1.0), kRate);
    std::vector<float> ol, orr;
    fx.run(song(frames, 110.0, 1, -1.0), song(frames, 110.0, 2, 1.0), ol, orr, c.block);
    ol.insert(ol.end(), orr.begin(), orr.end());
    return ol;
}

struct FmodCase {
    const char* name;
    int channels;
    size_t block;
    bool readCallback; // the older read callback instead of process
    bool sidechain;
    bool setParams;
};

// Interleaved channels made from two mono songs: even channels the first, odd the second.
std::vector<float> interleaved(const std::vector<float>& a, const std::vector<float>& b,
                               int channels) {
    const size_t nch = size_t(channels);
    std::vector<float> out(a.size() * nch);
    for (size_t f = 0; f < a.size(); ++f)
        for (size_t ch = 0; ch < nch; ++ch) out[f * nch + ch] = (ch % 2 == 0) ? a[f] : b[f];
    return out;
}

std::vector<float> runFmod(const testsupport::PluginLibrary& library, const FmodCase& c,
                           size_t frames) {
    testsupport::FmodDsp dsp(kRate, library);
    if (!dsp) return {};
    FMOD_DSP_DESCRIPTION* d = dsp.description();
    if (c.setParams) {
        // Every parameter a third of the way up its range, switches on (but Bypass).
        for (int i = 0; i < d->numparameters; ++i) {
            const FMOD_DSP_PARAMETER_DESC* p = d->paramdesc[i];
            if (p->type == FMOD_DSP_PARAMETER_TYPE_FLOAT)
                d->setparameterfloat(dsp.state(), i,
                                     p->floatdesc.min +
                                         (p->floatdesc.max - p->floatdesc.min) / 3.0f);
            else if (p->type == FMOD_DSP_PARAMETER_TYPE_INT)
                d->setparameterint(dsp.state(), i,
                                   p->intdesc.min + (p->intdesc.max - p->intdesc.min) / 3);
            else if (p->type == FMOD_DSP_PARAMETER_TYPE_BOOL && std::string(p->name) != "Bypass")
                d->setparameterbool(dsp.state(), i, 1);
        }
    }
    const std::vector<float> in =
        interleaved(song(frames, 110.0, 1, -1.0), song(frames, 110.0, 2, 1.0), c.channels);
    const std::vector<float> sc =
        interleaved(song(frames, 146.83, 7, -1.0), song(frames, 146.83, 8, 1.0), c.channels);
    return dsp.run(in, c.channels, c.block, c.sidechain ? &sc : nullptr, c.channels,
                   c.readCallback);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LIBRARY OUTDIR\n", argv[0]);
        return 2;
    }
    const testsupport::PluginLibrary library(argv[1]);
    if (!library.loaded() || !library.vstEntry() || !library.fmodDescription()) {
        std::fprintf(stderr, "cannot use %s: %s\n", argv[1],
                     library.loaded() ? "an entry point is missing" : library.error().c_str());
        return 1;
    }
    const std::string dir = argv[2];
    const size_t frames = size_t(kRate) * 4;
    // VST2 parameter ids: 0 blend, 1 mastering core, 7 unchained, 10 strip vocals, 11 relay.
    const Vst2Case vst2Cases[] = {
        {"vst2_track_b", 512, true, {}},
        {"vst2_track_b_params_block333",
         333,
         true,
         {{0, 0.3f}, {1, 5.0f / 13.0f}, {7, 1.0f}, {10, 1.0f}, {11, 1.0f}}},
        {"vst2_no_track_b", 1024, false, {}},
    };
    const FmodCase fmodCases[] = {
        {"fmod_process_stereo", 2, 512, false, true, false},
        {"fmod_read_stereo_block256", 2, 256, true, true, false},
        {"fmod_process_6ch_params", 6, 480, false, true, true},
        {"fmod_read_mono_no_sidechain", 1, 1024, true, false, false},
    };
    int failures = 0;
    auto save = [&](const char* name, const std::vector<float>& out) {
        if (out.empty() || !writeRaw(dir + "/" + name + ".f32", out)) {
            std::fprintf(stderr, "%s: no output written\n", name);
            ++failures;
        }
    };
    for (const Vst2Case& c : vst2Cases) save(c.name, runVst2(library, c, frames));
    for (const FmodCase& c : fmodCases) save(c.name, runFmod(library, c, frames));
    return failures == 0 ? 0 : 1;
}
