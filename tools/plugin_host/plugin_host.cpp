// loomsmith_plugin_host LIBRARY OUTDIR: loads the built plug-in as a host does (dlopen, then
// VSTPluginMain or FMODGetDSPDescription), runs a fixed set of signals through it and writes
// each output as raw little-endian float32 into OUTDIR. Two builds are the same when every file
// is the same byte for byte; scripts/same-output.sh compares them.
//
// The VST2 Track B goes into the library's own instance (AEffect::user) with the engine's
// publishing call, as a render does, so this program must be built against the same tree as
// the library it loads.
#include <dlfcn.h>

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

using namespace loom::fmodabi;
using loom::vst2::AEffect;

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

intptr_t hostCallback(AEffect*, int32_t, int32_t, intptr_t, void*, float) { return 0; }

struct Vst2Case {
    const char* name;
    size_t block;
    bool trackB;
    std::vector<std::pair<int, float>> params;
};

// Left and right of the output, one after the other.
std::vector<float> runVst2(AEffect* (*entry)(loom::vst2::HostCallbackFn), const Vst2Case& c,
                           size_t frames) {
    AEffect* fx = entry(hostCallback);
    if (!fx) return {};
    fx->dispatcher(fx, loom::vst2::effOpen, 0, 0, nullptr, 0.0f);
    fx->dispatcher(fx, loom::vst2::effSetSampleRate, 0, 0, nullptr, float(kRate));
    fx->dispatcher(fx, loom::vst2::effSetBlockSize, 0, intptr_t(c.block), nullptr, 0.0f);
    fx->dispatcher(fx, loom::vst2::effMainsChanged, 0, 1, nullptr, 0.0f);
    for (const auto& p : c.params) fx->setParameter(fx, p.first, p.second);
    if (c.trackB) {
        auto& inst = *static_cast<loom::PluginInstance*>(fx->user);
        loom::publishTrackB(inst, song(frames / 2, 146.83, 7, -1.0), song(frames / 2, 146.83, 8, 1.0),
                            kRate);
    }
    std::vector<float> l = song(frames, 110.0, 1, -1.0), r = song(frames, 110.0, 2, 1.0);
    std::vector<float> ol(frames, 77.0f), orr(frames, 77.0f);
    for (size_t i = 0; i < frames; i += c.block) {
        const size_t n = std::min(c.block, frames - i);
        float* in[2] = {l.data() + i, r.data() + i};
        float* out[2] = {ol.data() + i, orr.data() + i};
        fx->processReplacing(fx, in, out, int32_t(n));
    }
    fx->dispatcher(fx, loom::vst2::effClose, 0, 0, nullptr, 0.0f);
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

int fmodRate(FMOD_DSP_STATE*, int* rate) {
    *rate = kRate;
    return FMOD_OK;
}

// Interleaved channels made from two mono songs: even channels the first, odd the second.
std::vector<float> interleaved(const std::vector<float>& a, const std::vector<float>& b, int channels) {
    const size_t nch = size_t(channels);
    std::vector<float> out(a.size() * nch);
    for (size_t f = 0; f < a.size(); ++f)
        for (size_t ch = 0; ch < nch; ++ch) out[f * nch + ch] = (ch % 2 == 0) ? a[f] : b[f];
    return out;
}

std::vector<float> runFmod(FMOD_DSP_DESCRIPTION* d, const FmodCase& c, size_t frames) {
    FMOD_DSP_STATE_FUNCTIONS functions{};
    functions.getsamplerate = fmodRate;
    FMOD_DSP_STATE state{};
    state.functions = &functions;
    d->create(&state);
    if (c.setParams) {
        // Every parameter a third of the way up its range, booleans on.
        for (int i = 0; i < d->numparameters; ++i) {
            const FMOD_DSP_PARAMETER_DESC* p = d->paramdesc[i];
            if (p->type == FMOD_DSP_PARAMETER_TYPE_FLOAT)
                d->setparameterfloat(&state, i, p->floatdesc.min + (p->floatdesc.max - p->floatdesc.min) / 3.0f);
            else if (p->type == FMOD_DSP_PARAMETER_TYPE_INT)
                d->setparameterint(&state, i, p->intdesc.min + (p->intdesc.max - p->intdesc.min) / 3);
            else if (p->type == FMOD_DSP_PARAMETER_TYPE_BOOL && std::string(p->name) != "Bypass")
                d->setparameterbool(&state, i, 1);
        }
    }
    const size_t nch = size_t(c.channels);
    const std::vector<float> in = interleaved(song(frames, 110.0, 1, -1.0), song(frames, 110.0, 2, 1.0), c.channels);
    const std::vector<float> sc =
        interleaved(song(frames, 146.83, 7, -1.0), song(frames, 146.83, 8, 1.0), c.channels);
    std::vector<float> out(in.size(), 77.0f);
    for (size_t f0 = 0; f0 < frames; f0 += c.block) {
        const unsigned n = unsigned(std::min(c.block, frames - f0));
        state.sidechaindata = c.sidechain ? const_cast<float*>(sc.data()) + f0 * nch : nullptr;
        state.sidechainchannels = c.sidechain ? c.channels : 0;
        float* ip = const_cast<float*>(in.data()) + f0 * nch;
        float* op = out.data() + f0 * nch;
        if (c.readCallback) {
            int outChannels = 0;
            d->read(&state, ip, op, n, c.channels, &outChannels);
        } else {
            int inCh = c.channels, outCh = 0;
            FMOD_DSP_BUFFER_ARRAY ia{1, &inCh, nullptr, &ip, 0}, oa{1, &outCh, nullptr, &op, 0};
            d->process(&state, n, &ia, &oa, 0, FMOD_DSP_PROCESS_QUERY);
            d->process(&state, n, &ia, &oa, 0, FMOD_DSP_PROCESS_PERFORM);
        }
    }
    d->release(&state);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LIBRARY OUTDIR\n", argv[0]);
        return 2;
    }
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    using VstEntry = AEffect* (*)(loom::vst2::HostCallbackFn);
    auto vstEntry = reinterpret_cast<VstEntry>(dlsym(handle, "VSTPluginMain"));
    auto fmodEntry = reinterpret_cast<FmodGetDspDescriptionFn>(dlsym(handle, "FMODGetDSPDescription"));
    FMOD_DSP_DESCRIPTION* fmod = fmodEntry ? fmodEntry() : nullptr;
    if (!vstEntry || !fmod) {
        std::fprintf(stderr, "%s lacks an entry point\n", argv[1]);
        return 1;
    }
    const std::string dir = argv[2];
    const size_t frames = size_t(kRate) * 4;
    // VST2 parameter ids: 0 blend, 1 mastering core, 7 unchained, 10 strip vocals, 11 relay.
    const Vst2Case vst2Cases[] = {
        {"vst2_track_b", 512, true, {}},
        {"vst2_track_b_params_block333", 333, true, {{0, 0.3f}, {1, 5.0f / 13.0f}, {7, 1.0f}, {10, 1.0f}, {11, 1.0f}}},
        {"vst2_no_track_b", 1024, false, {}},
    };
    const FmodCase fmodCases[] = {
        {"fmod_process_stereo", 2, 512, false, true, false},
        {"fmod_read_stereo_block256", 2, 256, true, true, false},
        {"fmod_process_6ch_params", 6, 480, false, true, true},
        {"fmod_read_mono_no_sidechain", 1, 1024, true, false, false},
    };
    int failures = 0;
    for (const Vst2Case& c : vst2Cases) {
        const std::vector<float> out = runVst2(vstEntry, c, frames);
        if (out.empty() || !writeRaw(dir + "/" + c.name + ".f32", out)) {
            std::fprintf(stderr, "%s: no output\n", c.name);
            ++failures;
        }
    }
    for (const FmodCase& c : fmodCases) {
        if (!writeRaw(dir + "/" + c.name + ".f32", runFmod(fmod, c, frames))) {
            std::fprintf(stderr, "%s: cannot write\n", c.name);
            ++failures;
        }
    }
    dlclose(handle);
    return failures == 0 ? 0 : 1;
}
