// `loomsmith process --host fmod`: loads the built plug-in with dlopen and drives it through its
// FMOD entry point as the FMOD mixer does — create with a sample-rate query, the typed
// parameter setters, then a query and a perform call per block with Track B as the sidechain.
//
// Channel layout of the N interleaved channels made from a stereo file: mono is (L + R)/2;
// otherwise channel c carries L when c is even and R when c is odd. The sidechain uses the
// same layout and is silent after Track B ends. OUT keeps all N channels as 32-bit float.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "audio_io/audio_track.h"
#include "audio_io/wav_io.h"
#include "cli_audio.h"
#include "commands.h"
#include "platform/files.h"
#include "platform/library.h"
#include "plugin/fmod/fmod_abi.h"
#include "plugin/plugin_instance.h"
#include "process_fmod.h"

using namespace loom::fmodabi;

namespace loomcli {

namespace {

// fail() for functions that answer a bool.
bool failed(const std::string& message) {
    fail(message);
    return false;
}

std::vector<float> interleave(const loom::AudioTrack& t, size_t frames, int channels) {
    const size_t nch = size_t(channels);
    std::vector<float> out(frames * nch, 0.0f);
    const size_t have = std::min({frames, t.left.size(), t.right.size()});
    for (size_t f = 0; f < have; ++f) {
        float* o = out.data() + f * nch;
        if (nch == 1) {
            o[0] = 0.5f * (t.left[f] + t.right[f]);
            continue;
        }
        for (size_t c = 0; c < nch; ++c) o[c] = (c % 2 == 0) ? t.left[f] : t.right[f];
    }
    return out;
}

void put16(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)((v >> 8) & 0xFF);
}
void put32(unsigned char* p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// 32-bit float WAV of any channel count: the plain float header up to two channels, the
// extensible one (IEEE float sub-format, the standard speaker mask) above, as readers expect.
bool writeFloatWavChannels(const std::string& path, const std::vector<float>& samples, int channels,
                           int32_t rate) {
    const uint32_t nch = uint32_t(channels);
    const bool extensible = nch > 2;
    const uint32_t fmtSize = extensible ? 40 : 18;
    const uint32_t header = 12 + 8 + fmtSize + 12 + 8; // RIFF, fmt, fact, data headers
    const uint64_t frames = samples.size() / nch;
    const uint64_t dataBytes = frames * nch * 4;
    if (dataBytes + header - 8 > std::numeric_limits<uint32_t>::max() ||
        frames * nch != samples.size())
        return failed("'" + path + "' would exceed the 4 GiB size of a WAV file");
    std::vector<unsigned char> h(header, 0);
    unsigned char* p = h.data();
    std::memcpy(p, "RIFF", 4);
    put32(p + 4, uint32_t(dataBytes + header - 8));
    std::memcpy(p + 8, "WAVEfmt ", 8);
    put32(p + 16, fmtSize);
    put16(p + 20, extensible ? 0xFFFE : 3);
    put16(p + 22, nch);
    put32(p + 24, uint32_t(rate));
    put32(p + 28, uint32_t(rate) * nch * 4);
    put16(p + 32, nch * 4);
    put16(p + 34, 32);
    put16(p + 36, extensible ? 22 : 0);
    if (extensible) {
        put16(p + 38, 32); // valid bits
        put32(p + 40, loom::wavChannelMask(nch));
        // Sub-format GUID of IEEE float: 00000003-0000-0010-8000-00AA00389B71.
        const unsigned char guid[16] = {3,    0, 0, 0,    0, 0,    0x10, 0,
                                        0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        std::memcpy(p + 44, guid, 16);
    }
    unsigned char* q = p + 20 + fmtSize;
    std::memcpy(q, "fact", 4);
    put32(q + 4, 4);
    put32(q + 8, uint32_t(frames));
    std::memcpy(q + 12, "data", 4);
    put32(q + 16, uint32_t(dataBytes));

    std::FILE* f = loom::openFileStream(path, "wb");
    if (!f) return failed("cannot write '" + path + "'");
    bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
    unsigned char buf[4096];
    size_t fill = 0;
    for (size_t i = 0; ok && i < samples.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], 4);
        put32(buf + fill, bits);
        fill += 4;
        if (fill == sizeof buf || i + 1 == samples.size()) {
            ok = std::fwrite(buf, 1, fill, f) == fill;
            fill = 0;
        }
    }
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        std::remove(path.c_str()); // a cut-off file must not pass for a finished one
        return failed("cannot write '" + path + "'");
    }
    return true;
}

// The plug-in library, loaded as a host loads it.
struct LoadedPlugin {
    loom::LoadedLibrary library;
    FMOD_DSP_DESCRIPTION* desc = nullptr;
    ~LoadedPlugin() { loom::unloadLibrary(library); }
};

bool loadPlugin(LoadedPlugin& p) {
    std::string why;
    if (!loom::loadLibrary(LOOMSMITH_PLUGIN_PATH, p.library, &why))
        return failed("cannot load the plug-in library: " + why);
    auto entry = reinterpret_cast<FmodGetDspDescriptionFn>(
        loom::librarySymbol(p.library, "FMODGetDSPDescription"));
    p.desc = entry ? entry() : nullptr;
    if (!p.desc || !p.desc->create || !p.desc->release || !p.desc->process)
        return failed(std::string("the plug-in library has no FMOD entry point: ") +
                      LOOMSMITH_PLUGIN_PATH);
    return true;
}

struct HostState {
    FMOD_DSP_STATE state{};
    FMOD_DSP_STATE_FUNCTIONS functions{};
    int32_t rate = 44100;
};

FMOD_RESULT reportSampleRate(FMOD_DSP_STATE* state, int* rate) {
    *rate = static_cast<HostState*>(state->instance)->rate;
    return FMOD_OK;
}

// A normalised value into the unit of the parameter's FMOD setter, through that setter.
void setNormalised(const FMOD_DSP_DESCRIPTION& d, FMOD_DSP_STATE* s, int id, float x) {
    switch (id) {
    case loom::TrivaneBlend:
        d.setparameterfloat(s, id, x * 100.0f);
        break;
    case loom::Track1Gain:
    case loom::Track2Gain:
    case loom::Layer3Gain:
        d.setparameterfloat(s, id, x * 24.0f - 12.0f);
        break;
    case loom::MasterCore:
        d.setparameterint(s, id, int(std::lround(13.0f * x)));
        break;
    case loom::Epochs:
        d.setparameterint(s, id, int(std::lround(600.0f * x)));
        break;
    default:
        d.setparameterbool(s, id, loom::switchOn(x) ? 1 : 0);
        break;
    }
}

} // namespace

int runProcessFmod(const ProcessArgs& args) {
    if (args.channels < 1 || args.blockSize < 1) return fail("bad channel count or block size");
    loom::AudioTrack a, b;
    if (!decodeInput(args.inputPath, args.sampleRate, a)) return 2;
    const bool hasTrackB = !args.trackBPath.empty();
    if (hasTrackB && !decodeInput(args.trackBPath, args.sampleRate, b)) return 2;

    LoadedPlugin plugin;
    if (!loadPlugin(plugin)) return 2;
    const FMOD_DSP_DESCRIPTION& d = *plugin.desc;

    const int channels = args.channels;
    const size_t nch = size_t(channels);
    const size_t frames = std::min(a.left.size(), a.right.size());
    const std::vector<float> in = interleave(a, frames, channels);
    const std::vector<float> sidechain =
        hasTrackB ? interleave(b, frames, channels) : std::vector<float>();
    std::vector<float> out(in.size(), 0.0f);

    HostState host;
    host.rate = args.sampleRate;
    host.state.instance = &host;
    host.functions.getsamplerate = reportSampleRate;
    host.state.functions = &host.functions;
    d.create(&host.state);
    if (!host.state.plugindata) return fail("the plug-in could not create an instance");
    for (const auto& p : args.params) setNormalised(d, &host.state, p.first, p.second);

    const size_t block = size_t(args.blockSize);
    for (size_t f0 = 0; f0 < frames; f0 += block) {
        const unsigned n = unsigned(std::min(block, frames - f0));
        host.state.sidechaindata =
            hasTrackB ? const_cast<float*>(sidechain.data()) + f0 * nch : nullptr;
        host.state.sidechainchannels = hasTrackB ? channels : 0;
        int inCh = channels, outCh = 0;
        FMOD_CHANNELMASK inMask = 0, outMask = 0;
        float* inPtr = const_cast<float*>(in.data()) + f0 * nch;
        float* outPtr = out.data() + f0 * nch;
        FMOD_DSP_BUFFER_ARRAY ia{1, &inCh, &inMask, &inPtr, 0};
        FMOD_DSP_BUFFER_ARRAY oa{1, &outCh, &outMask, &outPtr, 0};
        d.process(&host.state, n, &ia, &oa, 0, FMOD_DSP_PROCESS_QUERY);
        d.process(&host.state, n, &ia, &oa, 0, FMOD_DSP_PROCESS_PERFORM);
    }
    d.release(&host.state);

    if (channels == 2) {
        loom::AudioTrack t;
        t.sampleRate = args.sampleRate;
        t.left.resize(frames);
        t.right.resize(frames);
        for (size_t f = 0; f < frames; ++f) {
            t.left[f] = out[2 * f];
            t.right[f] = out[2 * f + 1];
        }
        if (!writeFloatWav(args.outputPath, t)) return 2;
    } else if (!writeFloatWavChannels(args.outputPath, out, channels, args.sampleRate)) {
        return 2;
    }
    std::printf("wrote %s (%zu frames at %d Hz, fmod host, %d channel%s, %s)\n",
                args.outputPath.c_str(), frames, int(args.sampleRate), channels,
                channels == 1 ? "" : "s", hasTrackB ? "Track B as sidechain" : "no sidechain");
    return 0;
}

} // namespace loomcli
