// The FMOD Studio DSP face of the library: one static description with 14 parameters, and the
// callbacks FMOD drives. Each DSP gets its own PluginInstance in the state's plug-in data.
//
// Threads: FMOD calls create, release and the parameter callbacks from its control thread,
// process/read from its mixer thread. Parameters are relaxed floats; the sidechain switch is a
// library-wide atomic. Every callback answers FMOD_OK, whatever it finds.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "dsp/block_processor.h"
#include "dsp/denormal_guard.h"
#include "plugin/fmod/fmod_abi.h"
#include "plugin/number_text.h"
#include "plugin/plugin_instance.h"

using namespace loom::fmodabi;

namespace loom {
namespace {

constexpr int kFmodParamCount = kParamCount + 1; // the 13 parameters and the sidechain
constexpr int kSidechainIndex = kParamCount;
constexpr size_t kValueTextRoom = 16; // the host's buffer is bigger; this is what we show

// Library-wide enable flag of the sidechain, shared by every instance. The host may read it
// through the pointer getparameterdata hands out, so it must look like a plain int32.
std::atomic<int32_t> sidechainSwitch{1};
static_assert(sizeof(sidechainSwitch) == 4, "the host reads the switch as a 4-byte int");
static_assert(std::atomic<int32_t>::is_always_lock_free, "the switch must be a plain int");

const char* const kOffOn[2] = {"Off", "On"};

const char* const kFmodNames[kFmodParamCount] = {
    "TrivaneBlend", "MasterCore", "Epochs",    "Track1Gain", "Track2Gain",
    "Layer3Gain",   "AutoRMS",    "Unchained", "CalmIntro",  "ZeroPitch",
    "StripVocal",   "Relay10s",   "Bypass",    "Sidechain"};

const char* const kFmodDescriptions[kFmodParamCount] = {
    "Spectral fusion ratio between Primary Input (Track A) and Sidechain / Track B (0% = Track "
    "B, 50% = Equal Fusion, 100% = Track A).",
    "Selects the 3-band harmonic mastering curve & mid/side spatial profile (14 studio presets).",
    "Neural spectral alignment depth (10 to 600 iterations) for multi-track fusion.",
    "Input trim gain for Primary Track A / Main Bus (-12 dB to +12 dB).",
    "Input trim gain for Secondary Track B / Sidechain Input (-12 dB to +12 dB).",
    "Input trim gain for optional 3rd Auxiliary Stem Layer (-12 dB to +12 dB).",
    "Automatically matches RMS loudness across low, mid, and high frequency bands before fusion.",
    "Enables dynamic phase-coherent harmonic synthesis and sub-bass anti-clash ducking.",
    "Applies smooth S-curve low-end fade-in during track transitions.",
    "Locks original pitch and formants so fused tracks never sound sped up or chipmunked.",
    "Attenuates center lead vocals on the secondary track to prevent vocal clashes.",
    "Alternates dominant spectral focus smoothly every 10 seconds between Track A and Track B.",
    "Bypasses all processing and passes multi-channel audio through untouched.",
    "Sidechain Input (Track B) for real-time two-track spectral fusion in FMOD Studio."};

FMOD_DSP_DESCRIPTION gDescription;
FMOD_DSP_PARAMETER_DESC gParamDescs[kFmodParamCount];
FMOD_DSP_PARAMETER_DESC* gParamDescPtrs[kFmodParamCount];

// Copies at most room − 1 bytes and always terminates.
void copyText(char* dst, size_t room, const char* src) {
    const size_t n = std::min(std::strlen(src), room - 1);
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

FMOD_DSP_PARAMETER_DESC& startDesc(int index, int type, const char* label) {
    FMOD_DSP_PARAMETER_DESC& d = gParamDescs[index];
    std::memset(&d, 0, sizeof d);
    d.type = type;
    copyText(d.name, sizeof d.name, kFmodNames[index]);
    copyText(d.label, sizeof d.label, label);
    d.description = kFmodDescriptions[index];
    gParamDescPtrs[index] = &d;
    return d;
}

void floatDesc(int index, const char* label, float lo, float hi, float def) {
    FMOD_DSP_PARAMETER_DESC& d = startDesc(index, FMOD_DSP_PARAMETER_TYPE_FLOAT, label);
    d.floatdesc.min = lo;
    d.floatdesc.max = hi;
    d.floatdesc.defaultval = def;
    d.floatdesc.mapping.type = FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_LINEAR;
}

void intDesc(int index, const char* label, int lo, int hi, int def, const char* const* names) {
    FMOD_DSP_PARAMETER_DESC& d = startDesc(index, FMOD_DSP_PARAMETER_TYPE_INT, label);
    d.intdesc.min = lo;
    d.intdesc.max = hi;
    d.intdesc.defaultval = def;
    d.intdesc.goestoinf = 0;
    d.intdesc.valuenames = names;
}

void boolDesc(int index, bool def) {
    FMOD_DSP_PARAMETER_DESC& d = startDesc(index, FMOD_DSP_PARAMETER_TYPE_BOOL, "");
    d.booldesc.defaultval = def ? 1 : 0;
    d.booldesc.valuenames = kOffOn;
}

PluginInstance* instanceOf(FMOD_DSP_STATE* state) {
    return state ? static_cast<PluginInstance*>(state->plugindata) : nullptr;
}

bool isSwitchParam(int index) { return index >= 0 && index < kParamCount; }

struct Sidechain {
    const float* data = nullptr;
    int channels = 0;
};

Sidechain sidechainOf(const FMOD_DSP_STATE* state) {
    Sidechain sc;
    if (sidechainSwitch.load(std::memory_order_relaxed) != 0 && state->sidechainchannels > 0 &&
        state->sidechaindata != nullptr) {
        sc.data = state->sidechaindata;
        sc.channels = state->sidechainchannels;
    }
    return sc;
}

void runBlock(PluginInstance& inst, FMOD_DSP_STATE* state, const float* in, float* out,
              unsigned int length, int channels) {
    const Sidechain sc = sidechainOf(state);
    DenormalGuard guard;
    processFmod(inst, in, out, length, channels, sc.data, sc.channels);
}

// The value string: at most kValueTextRoom − 1 characters and the terminator.
void writeText(char* valuestr, const char* text) {
    if (valuestr) copyText(valuestr, kValueTextRoom, text);
}

// A number in fixed notation followed by its unit, without the locale's decimal comma.
void writeNumber(char* valuestr, double value, int decimals, NumberSign sign, const char* unit) {
    if (!valuestr) return;
    char text[kValueTextRoom];
    const size_t n = formatFixed(text, sizeof text, value, decimals, sign);
    copyText(text + n, sizeof text - n, unit);
    writeText(valuestr, text);
}

// ---- callbacks -----------------------------------------------------------------------------

FMOD_RESULT dspCreate(FMOD_DSP_STATE* state) {
    // No denormal guard here: the instance's tables must come out the same whoever builds them.
    if (!state) return FMOD_OK;
    PluginInstance* inst = nullptr;
    try {
        inst = createInstance(nullptr);
    } catch (...) {
        // An exception must not unwind into the host: no instance, every later call is a no-op.
        state->plugindata = nullptr;
        return FMOD_OK;
    }
    if (state->functions && state->functions->getsamplerate) {
        int rate = 44100;
        if (state->functions->getsamplerate(state, &rate) == FMOD_OK && rate > 8000)
            setSampleRate(*inst, static_cast<float>(rate));
    }
    state->plugindata = inst;
    return FMOD_OK;
}

FMOD_RESULT dspRelease(FMOD_DSP_STATE* state) {
    DenormalGuard denormals; // the host's floating-point mode is restored on return
    if (PluginInstance* inst = instanceOf(state)) {
        destroyInstance(inst);
        state->plugindata = nullptr;
    }
    return FMOD_OK;
}

FMOD_RESULT dspReset(FMOD_DSP_STATE* state) {
    DenormalGuard denormals; // the host's floating-point mode is restored on return
    if (PluginInstance* inst = instanceOf(state)) {
        // FMOD may reset from its control thread while the mixer runs a block.
        std::lock_guard<std::mutex> lock(inst->audioMutex);
        resetRealtimeState(*inst);
    }
    return FMOD_OK;
}

FMOD_RESULT dspRead(FMOD_DSP_STATE* state, float* inbuffer, float* outbuffer, unsigned int length,
                    int inchannels, int* outchannels) {
    DenormalGuard denormals; // the host's floating-point mode is restored on return
    if (outchannels) *outchannels = inchannels;
    PluginInstance* inst = instanceOf(state);
    if (inst && inbuffer && outbuffer && length != 0 && inchannels > 0)
        runBlock(*inst, state, inbuffer, outbuffer, length, inchannels);
    return FMOD_OK;
}

// Channel count of the first buffer of an array, 0 when the array does not give one.
int firstBufferChannels(const FMOD_DSP_BUFFER_ARRAY* a) {
    if (!a || a->numbuffers < 1 || !a->buffernumchannels) return 0;
    return std::max(a->buffernumchannels[0], 0);
}

FMOD_RESULT dspProcess(FMOD_DSP_STATE* state, unsigned int length,
                       const FMOD_DSP_BUFFER_ARRAY* inArray, FMOD_DSP_BUFFER_ARRAY* outArray,
                       FMOD_BOOL /*inputsidle: the effect always processes*/, int operation) {
    DenormalGuard denormals; // the host's floating-point mode is restored on return
    if (operation == FMOD_DSP_PROCESS_QUERY) {
        if (inArray && outArray) {
            outArray->speakermode = inArray->speakermode;
            if (inArray->numbuffers >= 1 && outArray->numbuffers >= 1) {
                if (inArray->buffernumchannels && outArray->buffernumchannels)
                    outArray->buffernumchannels[0] = inArray->buffernumchannels[0];
                if (inArray->bufferchannelmask && outArray->bufferchannelmask)
                    outArray->bufferchannelmask[0] = inArray->bufferchannelmask[0];
            }
        }
        return FMOD_OK;
    }
    PluginInstance* inst = instanceOf(state);
    if (!inst || !inArray || !outArray || length == 0) return FMOD_OK;
    // Without a count on the input, trust the output's; with neither, any guess could read or
    // write past the host's buffers, so the block is left alone.
    int channels = firstBufferChannels(inArray);
    if (channels <= 0) channels = firstBufferChannels(outArray);
    if (channels <= 0) return FMOD_OK;
    if (outArray->numbuffers >= 1 && outArray->buffernumchannels)
        outArray->buffernumchannels[0] = channels;
    outArray->speakermode = inArray->speakermode;
    if (inArray->numbuffers >= 1 && outArray->numbuffers >= 1 && inArray->buffers &&
        outArray->buffers && inArray->buffers[0] && outArray->buffers[0])
        runBlock(*inst, state, inArray->buffers[0], outArray->buffers[0], length, channels);
    return FMOD_OK;
}

FMOD_RESULT dspShouldIProcess(FMOD_DSP_STATE*, FMOD_BOOL, unsigned int, FMOD_CHANNELMASK, int,
                              FMOD_SPEAKERMODE) {
    return FMOD_OK; // never idle: the rings and Track B keep moving on silent input
}

FMOD_RESULT dspSetFloat(FMOD_DSP_STATE* state, int index, float value) {
    DenormalGuard denormals; // the host's floating-point mode is restored on return
    PluginInstance* inst = instanceOf(state);
    if (!inst || !isSwitchParam(index)) return FMOD_OK;
    float v = value;
    if (index == TrivaneBlend)
        v = value / 100.0f;
    else if (index >= Track1Gain && index <= Layer3Gain)
        v = (value + 12.0f) / 24.0f;
    // A NaN would pass any clamp and reach the engine; store 1 as the VST2 setter does.
    if (std::isnan(v)) v = 1.0f;
    v = std::min(std::max(v, 0.0f), 1.0f);
    // Under denormals-are-zero a negative denormal passes the clamp with its bits intact.
    if (std::fabs(v) < std::numeric_limits<float>::min()) v = 0.0f;
    inst->params[index] = v;
    return FMOD_OK;
}

FMOD_RESULT dspGetFloat(FMOD_DSP_STATE* state, int index, float* value, char* valuestr) {
    DenormalGuard denormals; // the host's floating-point mode is restored on return
    PluginInstance* inst = instanceOf(state);
    if (!inst || !isSwitchParam(index)) return FMOD_OK;
    const float p = inst->params[index];
    if (index == TrivaneBlend) {
        const float v = p * 100.0f;
        if (value) *value = v;
        writeNumber(valuestr, v, 1, NumberSign::Auto, " %");
    } else if (index >= Track1Gain && index <= Layer3Gain) {
        const float v = (p - 0.5f) * 24.0f;
        if (value) *value = v;
        writeNumber(valuestr, v, 1, NumberSign::Plus, " dB");
    } else {
        if (value) *value = p;
        writeNumber(valuestr, p, 2, NumberSign::Auto, "");
    }
    return FMOD_OK;
}

FMOD_RESULT dspSetInt(FMOD_DSP_STATE* state, int index, int value) {
    DenormalGuard denormals; // the host's floating-point mode is restored on return
    PluginInstance* inst = instanceOf(state);
    if (!inst) return FMOD_OK;
    if (index == MasterCore) {
        inst->params[MasterCore] = static_cast<float>(std::min(std::max(value, 0), 13)) / 13.0f;
    } else if (index == Epochs) {
        const int e = std::max(std::min(value, 600), 10);
        inst->epochs = e;
        inst->params[Epochs] = static_cast<float>(e) / 600.0f;
    }
    return FMOD_OK;
}

FMOD_RESULT dspGetInt(FMOD_DSP_STATE* state, int index, int* value, char* valuestr) {
    DenormalGuard denormals; // the host's floating-point mode is restored on return
    PluginInstance* inst = instanceOf(state);
    if (!inst) return FMOD_OK;
    if (index == MasterCore) {
        const int v = presetIndexOf(inst->params[MasterCore]);
        if (value) *value = v;
        writeText(valuestr, kPresetDisplayNames[v]);
    } else if (index == Epochs) {
        // Every setter keeps params finite and in 0..1; clamping first keeps lround defined.
        const float p = inst->params[Epochs];
        const float scaled = 600.0f * (std::isfinite(p) ? std::min(std::max(p, 0.0f), 1.0f) : 0.0f);
        const int v = static_cast<int>(std::min(std::max(std::lround(scaled), 10L), 600L));
        if (value) *value = v;
        writeText(valuestr, (integerText(v) + " Ep").c_str());
    }
    return FMOD_OK;
}

FMOD_RESULT dspSetBool(FMOD_DSP_STATE* state, int index, FMOD_BOOL value) {
    DenormalGuard denormals; // the host's floating-point mode is restored on return
    PluginInstance* inst = instanceOf(state);
    if (inst && isSwitchParam(index)) inst->params[index] = value ? 1.0f : 0.0f;
    return FMOD_OK;
}

FMOD_RESULT dspGetBool(FMOD_DSP_STATE* state, int index, FMOD_BOOL* value, char* valuestr) {
    DenormalGuard denormals; // the host's floating-point mode is restored on return
    PluginInstance* inst = instanceOf(state);
    if (!inst || !isSwitchParam(index)) return FMOD_OK;
    const bool on = inst->params[index] > 0.5f;
    if (value) *value = on ? 1 : 0;
    writeText(valuestr, on ? "On" : "Off");
    return FMOD_OK;
}

FMOD_RESULT dspSetData(FMOD_DSP_STATE* /*state: the switch is library-wide*/, int index, void* data,
                       unsigned int length) {
    DenormalGuard denormals; // the host's floating-point mode is restored on return
    if (index == kSidechainIndex && data && length >= 4) {
        int32_t enable = 0;
        std::memcpy(&enable, data, sizeof enable);
        sidechainSwitch.store(enable, std::memory_order_relaxed);
    }
    return FMOD_OK;
}

FMOD_RESULT dspGetData(FMOD_DSP_STATE* /*state*/, int index, void** data, unsigned int* length,
                       char* /*valuestr*/) {
    DenormalGuard denormals; // the host's floating-point mode is restored on return
    if (index == kSidechainIndex) {
        if (data) *data = static_cast<void*>(&sidechainSwitch);
        if (length) *length = 4;
    }
    return FMOD_OK;
}

bool fillDescription() {
    for (int i = 0; i < kFmodParamCount; ++i) gParamDescPtrs[i] = nullptr;
    floatDesc(TrivaneBlend, "%", 0.0f, 100.0f, 50.0f);
    intDesc(MasterCore, "", 0, 13, 0, kPresetDisplayNames);
    intDesc(Epochs, "Ep", 10, 600, 400, nullptr);
    floatDesc(Track1Gain, "dB", -12.0f, 12.0f, 0.0f);
    floatDesc(Track2Gain, "dB", -12.0f, 12.0f, 0.0f);
    floatDesc(Layer3Gain, "dB", -12.0f, 12.0f, 0.0f);
    boolDesc(AutoRMS, true);
    boolDesc(Unchained, true);
    boolDesc(CalmIntro, true);
    boolDesc(ZeroPitch, true);
    boolDesc(StripVocal, false);
    boolDesc(Relay10s, true);
    boolDesc(Bypass, false);
    FMOD_DSP_PARAMETER_DESC& sc = startDesc(kSidechainIndex, FMOD_DSP_PARAMETER_TYPE_DATA, "");
    sc.datadesc.datatype = FMOD_DSP_PARAMETER_DATA_TYPE_SIDECHAIN;

    FMOD_DSP_DESCRIPTION& d = gDescription;
    std::memset(&d, 0, sizeof d);
    d.pluginsdkversion = FMOD_PLUGIN_SDK_VERSION;
    copyText(d.name, sizeof d.name, "Velmor Trivane Loomsmith");
    d.version = 0x00020027;
    d.numinputbuffers = 1;
    d.numoutputbuffers = 1;
    d.create = dspCreate;
    d.release = dspRelease;
    d.reset = dspReset;
    d.read = dspRead;
    d.process = dspProcess;
    d.setposition = nullptr;
    d.numparameters = kFmodParamCount;
    d.paramdesc = gParamDescPtrs;
    d.setparameterfloat = dspSetFloat;
    d.setparameterint = dspSetInt;
    d.setparameterbool = dspSetBool;
    d.setparameterdata = dspSetData;
    d.getparameterfloat = dspGetFloat;
    d.getparameterint = dspGetInt;
    d.getparameterbool = dspGetBool;
    d.getparameterdata = dspGetData;
    d.shouldiprocess = dspShouldIProcess;
    return true;
}

} // namespace
} // namespace loom

#if defined(_WIN32)
#define LOOMSMITH_FMOD_EXPORT __declspec(dllexport)
#else
#define LOOMSMITH_FMOD_EXPORT __attribute__((visibility("default")))
#endif

extern "C" LOOMSMITH_FMOD_EXPORT loom::fmodabi::FMOD_DSP_DESCRIPTION* FMODGetDSPDescription() {
    // Filled once, thread-safely, on the first call; every call returns the same record.
    static const bool filled = loom::fillDescription();
    (void)filled;
    return &loom::gDescription;
}
