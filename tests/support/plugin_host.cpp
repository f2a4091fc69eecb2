/*
 * Plays the part of a VST2 host and an FMOD host for the built plug-in library, reaching it
 * through its exported entry points and callbacks. A PluginLibrary resolves the entry points;
 * VstEffect and FmodDsp each create one object through them and close or release it once, at the
 * latest in their destructors. Both cut whole signals into blocks and prefill the output, so
 * samples left unwritten stay visible. Questions from the plug-in come back through hostCallback,
 * answered from shared atomics, or through FmodDsp::getSampleRate. A library must outlive the
 * effects and DSPs made from it.
 */
#include "plugin_host.h"

#include <algorithm>

#include "platform/system_info.h"

namespace testsupport {

using namespace loom;
using namespace loom::fmodabi;

PluginLibrary::PluginLibrary(const std::string& path) {
    // The result is not examined here; callers ask loaded() and error().
    loom::loadLibrary(path, library_, &error_);
}

PluginLibrary::~PluginLibrary() { loom::unloadLibrary(library_); }

VstEntryFn PluginLibrary::vstEntry(const char* name) const {
    // A null symbol stays null through the cast, and VstEffect's constructor tests for that.
    return reinterpret_cast<VstEntryFn>(symbol(name));
}

FMOD_DSP_DESCRIPTION* PluginLibrary::fmodDescription() const {
    auto fn = reinterpret_cast<FmodGetDspDescriptionFn>(symbol("FMODGetDSPDescription"));
    return fn ? fn() : nullptr;
}

std::string pluginPath() {
    const std::string env = loom::environmentValue("LOOMSMITH_PLUGIN_PATH");
    // An empty value falls back to the path compiled in.
    return env.empty() ? std::string(LOOMSMITH_PLUGIN_PATH) : env;
}

// The path is read once, on the first call; changing the environment later has no effect.
// Initialising a static local is thread-safe, so simultaneous first calls load one copy.
const PluginLibrary& plugin() {
    // Never unloaded: effects and DSPs made from it may live until the process ends.
    static const PluginLibrary* library = new PluginLibrary(pluginPath());
    return *library;
}

std::atomic<int> gHostRate{44100};
std::atomic<int> gHostBlock{512};
std::atomic<int> gHostCalls{0};

intptr_t hostCallback(vst2::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float) {
    // Counted before the switch, so questions the host answers with 0 are included.
    gHostCalls.fetch_add(1);
    switch (opcode) {
    case 1:
        return 2400; // audioMasterVersion: a 2.4 host
    case 16:
        return gHostRate.load(); // sample rate
    case 17:
        return gHostBlock.load(); // block size
    default:
        return 0;
    }
}

// ---- VST2 ----------------------------------------------------------------------------------
VstEffect::VstEffect(const PluginLibrary& library, const char* entryName) {
    // The callback may be used before entry returns, as plug-ins commonly ask for the host version
    // there. A missing entry point or a null result leaves effect_ null, which operator bool
    // reports.
    if (VstEntryFn entry = library.vstEntry(entryName)) effect_ = entry(hostCallback);
}

VstEffect::~VstEffect() { close(); }

void VstEffect::close() {
    if (effect_) effect_->dispatcher(effect_, vst2::effClose, 0, 0, nullptr, 0.0f);
    // Forgotten after effClose, by which a VST2 plug-in disposes of the effect, so the destructor
    // does not send it again.
    effect_ = nullptr;
}

PluginInstance* VstEffect::instance() const {
    return effect_ ? static_cast<PluginInstance*>(effect_->user) : nullptr;
}

intptr_t VstEffect::dispatch(int32_t op, int32_t index, intptr_t value, void* ptr,
                             float opt) const {
    // Needs a live effect: there is no null check, so test operator bool first.
    return effect_->dispatcher(effect_, op, index, value, ptr, opt);
}

// Rate and block size go in while the effect is still suspended; mains on comes last, so
// processing starts with both known. The rate travels in the float argument, the block size in the
// integer one.
void VstEffect::start(float rate, int32_t block) const {
    dispatch(vst2::effOpen);
    dispatch(vst2::effSetSampleRate, 0, 0, nullptr, rate);
    dispatch(vst2::effSetBlockSize, 0, block);
    dispatch(vst2::effMainsChanged, 0, 1);
}

void VstEffect::process(float* inL, float* inR, float* outL, float* outR, int32_t frames) const {
    float* ins[2] = {inL, inR};
    float* outs[2] = {outL, outR};
    effect_->processReplacing(effect_, ins, outs, frames);
}

void VstEffect::run(const std::vector<float>& l, const std::vector<float>& r,
                    std::vector<float>& ol, std::vector<float>& orr, size_t block,
                    float fill) const {
    // The outputs must be separate vectors from the inputs, because this overwrites them before
    // processing.
    ol.assign(l.size(), fill);
    orr.assign(r.size(), fill);
    // The shorter input decides; a longer output keeps fill beyond that point.
    const size_t frames = std::min(l.size(), r.size());
    for (size_t at = 0; at < frames; at += block) {
        // The last block may be short: 1000 frames in blocks of 512 run as 512 and 488. A block of
        // 0 would never advance the loop.
        const size_t n = std::min(block, frames - at);
        // processReplacing takes non-const inputs; it never writes them.
        process(const_cast<float*>(l.data() + at), const_cast<float*>(r.data() + at),
                ol.data() + at, orr.data() + at, int32_t(n));
    }
}

// ---- FMOD ----------------------------------------------------------------------------------
FMOD_RESULT FmodDsp::getSampleRate(FMOD_DSP_STATE* s, int* rate) {
    // The host's own pointer in the state leads back to this object.
    *rate = static_cast<FmodDsp*>(s->instance)->rate_;
    return FMOD_OK;
}

FmodDsp::FmodDsp(int rate, const PluginLibrary& library)
    : desc_(library.fmodDescription()), rate_(rate) {
    functions_.getsamplerate = &FmodDsp::getSampleRate;
    // Instance and functions must be set before create, which may already ask for the sample rate
    // through them. The state points back at this object, one reason it cannot be copied.
    state_.instance = this;
    state_.functions = &functions_;
    if (desc_) desc_->create(&state_);
}

FmodDsp::~FmodDsp() { release(); }

void FmodDsp::release() {
    // Guards against a second release when the destructor follows an explicit call.
    if (released_) return;
    released_ = true;
    if (desc_) desc_->release(&state_);
}

void FmodDsp::setSidechain(const float* sidechain, int channels) {
    state_.sidechaindata = const_cast<float*>(sidechain);
    // A null sidechain forces the count to 0, whatever the caller passed. The pointer stays in the
    // state until the next process or read replaces it.
    state_.sidechainchannels = sidechain ? channels : 0;
}

bool FmodDsp::process(const float* in, float* out, unsigned frames, int channels,
                      const float* sidechain, int sidechainChannels) {
    if (!*this) return false;
    setSidechain(sidechain, sidechainChannels);
    // The output channel count starts at 0 for the query to fill in; both calls share these
    // arrays, so perform sees what the query wrote.
    int inCh = channels, outCh = 0;
    FMOD_CHANNELMASK inMask = 0, outMask = 0;
    float* inPtr = const_cast<float*>(in);
    float* outPtr = out;
    FMOD_DSP_BUFFER_ARRAY ia{1, &inCh, &inMask, &inPtr, 0};
    FMOD_DSP_BUFFER_ARRAY oa{1, &outCh, &outMask, &outPtr, 0};
    desc_->process(&state_, frames, &ia, &oa, 0, FMOD_DSP_PROCESS_QUERY);
    desc_->process(&state_, frames, &ia, &oa, 0, FMOD_DSP_PROCESS_PERFORM);
    // Says that the callbacks were called, not that they returned FMOD_OK.
    return true;
}

bool FmodDsp::read(const float* in, float* out, unsigned frames, int channels,
                   const float* sidechain, int sidechainChannels) {
    // The read callback is optional in a description, so it is checked as well.
    if (!*this || !desc_->read) return false;
    setSidechain(sidechain, sidechainChannels);
    int outChannels = 0;
    desc_->read(&state_, const_cast<float*>(in), out, frames, channels, &outChannels);
    return true;
}

std::vector<float> FmodDsp::run(const std::vector<float>& in, int channels, size_t block,
                                const std::vector<float>* sidechain, int sidechainChannels,
                                bool useRead, float fill) {
    // Interleaved samples divided by channels: 1920 stereo samples are 960 frames, which blocks of
    // 512 split into 512 and 448. Both channels and block must be above zero.
    const size_t nch = size_t(channels), frames = in.size() / nch;
    std::vector<float> out(in.size(), fill);
    for (size_t f0 = 0; f0 < frames; f0 += block) {
        const unsigned n = unsigned(std::min(block, frames - f0));
        // The sidechain advances by its own channel count: at frame 512 a mono sidechain is at
        // sample 512 while the stereo input is at 1024.
        const float* sc = sidechain ? sidechain->data() + f0 * size_t(sidechainChannels) : nullptr;
        const float* ip = in.data() + f0 * nch;
        float* op = out.data() + f0 * nch;
        if (useRead)
            read(ip, op, n, channels, sc, sidechainChannels);
        else
            process(ip, op, n, channels, sc, sidechainChannels);
    }
    return out;
}

void fmodSetSidechainSwitch(bool on, const PluginLibrary& library) {
    FMOD_DSP_DESCRIPTION* d = library.fmodDescription();
    if (!d) return;
    FMOD_DSP_PARAMETER_SIDECHAIN rec{on ? 1 : 0};
    // The switch belongs to the library and not to one DSP, so an empty state with no instance is
    // passed.
    FMOD_DSP_STATE dummy{};
    // Index kParamCount is the one just after parameters 0 to kParamCount - 1.
    d->setparameterdata(&dummy, kParamCount, &rec, sizeof rec);
}

} // namespace testsupport
