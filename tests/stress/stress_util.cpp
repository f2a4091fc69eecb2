#include "stress_util.h"

#include <dlfcn.h>
#include <sndfile.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include "dsp/block_processor.h"
#include "dsp/denormal_guard.h"
#include "dsp/publish.h"

namespace stress {

using namespace loom;
using namespace loom::fmodabi;

namespace {
uint64_t chooseSeed() {
    if (const char* s = std::getenv("LOOMSMITH_STRESS_SEED")) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(s, &end, 10);
        if (end && end != s && *end == 0) return v;
    }
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

uint64_t mix(uint64_t x) { // splitmix64 finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
} // namespace

uint64_t runSeed() {
    static const uint64_t seed = chooseSeed();
    return seed;
}

std::mt19937_64 rngFor(const std::string& salt) {
    return std::mt19937_64(mix(runSeed() ^ std::hash<std::string>{}(salt)));
}

std::string currentTestName() {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    return t ? std::string(t->test_suite_name()) + "." + t->name() : std::string("none");
}

bool scaleIsLong() {
    const char* s = std::getenv("LOOMSMITH_STRESS_LONG");
    return s && std::strcmp(s, "1") == 0;
}

// ---- library ---------------------------------------------------------------------------------
const char* pluginPath() {
    const char* env = std::getenv("LOOMSMITH_PLUGIN_PATH");
    return (env && *env) ? env : LOOMSMITH_PLUGIN_PATH;
}

void* pluginLibrary() {
    static void* lib = ::dlopen(pluginPath(), RTLD_NOW | RTLD_LOCAL);
    return lib;
}

std::atomic<int> gHostRate{44100};
std::atomic<int> gHostBlock{512};
std::atomic<int> gHostCalls{0};

intptr_t hostCallback(vst2::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float) {
    gHostCalls.fetch_add(1);
    switch (opcode) {
    case 1: return 2400;              // host version
    case 16: return gHostRate.load(); // sample rate
    case 17: return gHostBlock.load(); // block size
    default: return 0;
    }
}

VstEffect::VstEffect(void* library, const char* entryName) {
    if (!library) return;
    using Entry = vst2::AEffect* (*)(vst2::HostCallbackFn);
    auto entry = reinterpret_cast<Entry>(::dlsym(library, entryName));
    if (entry) effect_ = entry(hostCallback);
}

VstEffect::~VstEffect() { close(); }

void VstEffect::close() {
    if (effect_) effect_->dispatcher(effect_, vst2::effClose, 0, 0, nullptr, 0.0f);
    effect_ = nullptr;
}

PluginInstance* VstEffect::instance() const {
    return effect_ ? static_cast<PluginInstance*>(effect_->user) : nullptr;
}

intptr_t VstEffect::dispatch(int32_t op, int32_t index, intptr_t value, void* ptr,
                             float opt) const {
    return effect_->dispatcher(effect_, op, index, value, ptr, opt);
}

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

// ---- FMOD --------------------------------------------------------------------------------------
FMOD_DSP_DESCRIPTION* FmodDsp::description() {
    void* lib = pluginLibrary();
    if (!lib) return nullptr;
    auto fn = reinterpret_cast<FmodGetDspDescriptionFn>(::dlsym(lib, "FMODGetDSPDescription"));
    return fn ? fn() : nullptr;
}

FMOD_RESULT FmodDsp::getSampleRate(FMOD_DSP_STATE* s, int* rate) {
    // The DSP's own record is the first member of FmodDsp.
    *rate = reinterpret_cast<FmodDsp*>(reinterpret_cast<char*>(s) - offsetof(FmodDsp, state_))
                ->rate_;
    return FMOD_OK;
}

FmodDsp::FmodDsp(int rate) : rate_(rate) {
    functions_.getsamplerate = &FmodDsp::getSampleRate;
    state_.functions = &functions_;
    FMOD_DSP_DESCRIPTION* d = description();
    if (d) d->create(&state_);
}

FmodDsp::~FmodDsp() { release(); }

void FmodDsp::release() {
    if (released_) return;
    released_ = true;
    if (FMOD_DSP_DESCRIPTION* d = description()) d->release(&state_);
}

void FmodDsp::process(const float* in, float* out, unsigned frames, int channels,
                      float* sidechain, int sidechainChannels) {
    FMOD_DSP_DESCRIPTION* d = description();
    if (!d || !state_.plugindata) {
        ADD_FAILURE() << "no FMOD DSP to process with";
        return;
    }
    state_.sidechaindata = sidechain;
    state_.sidechainchannels = sidechain ? sidechainChannels : 0;
    int inCh = channels, outCh = 0;
    FMOD_CHANNELMASK inMask = 0, outMask = 0;
    float* inPtr = const_cast<float*>(in);
    float* outPtr = out;
    FMOD_DSP_BUFFER_ARRAY ia{1, &inCh, &inMask, &inPtr, 0};
    FMOD_DSP_BUFFER_ARRAY oa{1, &outCh, &outMask, &outPtr, 0};
    d->process(&state_, frames, &ia, &oa, 0, FMOD_DSP_PROCESS_QUERY);
    d->process(&state_, frames, &ia, &oa, 0, FMOD_DSP_PROCESS_PERFORM);
}

void fmodSetSidechainSwitch(bool on) {
    FMOD_DSP_DESCRIPTION* d = FmodDsp::description();
    if (!d) return;
    FMOD_DSP_PARAMETER_SIDECHAIN rec{on ? 1 : 0};
    FMOD_DSP_STATE dummy{};
    d->setparameterdata(&dummy, kParamCount, &rec, sizeof rec);
}

// ---- in-process --------------------------------------------------------------------------------
InstancePtr makeInstance(float rate) {
    InstancePtr inst(createInstance(nullptr));
    setSampleRate(*inst, rate);
    return inst;
}

void processInProcess(PluginInstance& inst, const float* inL, const float* inR, float* outL,
                      float* outR, int32_t frames) {
    DenormalGuard guard;
    processVst(inst, inL, inR, outL, outR, frames);
}

void publishNoiseTrackB(PluginInstance& inst, double seconds, int rate, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    const size_t n = static_cast<size_t>(seconds * rate);
    std::vector<float> l(n), r(n);
    for (size_t i = 0; i < n; ++i) {
        l[i] = u(rng);
        r[i] = u(rng);
    }
    publishTrackB(inst, std::move(l), std::move(r), rate);
}

// ---- signals -------------------------------------------------------------------------------------
const char* signalName(Signal s) {
    switch (s) {
    case Signal::Noise: return "noise";
    case Signal::Silence: return "silence";
    case Signal::Square: return "square";
    case Signal::Dc: return "dc";
    }
    return "?";
}

void fillSignal(Signal s, float* out, size_t n, int rate, uint64_t& pos, std::mt19937_64& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const uint64_t period = static_cast<uint64_t>(rate / 100); // 100 Hz square
    for (size_t i = 0; i < n; ++i, ++pos) {
        switch (s) {
        case Signal::Noise: out[i] = u(rng); break;
        case Signal::Silence: out[i] = 0.0f; break;
        case Signal::Square: out[i] = (pos % period) < period / 2 ? 1.0f : -1.0f; break;
        case Signal::Dc: out[i] = 1.0f; break;
        }
    }
}

void scanInto(OutputScan& scan, const float* x, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        switch (std::fpclassify(x[i])) {
        case FP_NAN: ++scan.nan; break;
        case FP_INFINITE: ++scan.inf; break;
        case FP_SUBNORMAL: ++scan.denormal; break;
        default: scan.peak = std::max(scan.peak, std::fabs(x[i])); break;
        }
    }
}

std::string describe(const OutputScan& s) {
    return "nan " + std::to_string(s.nan) + ", inf " + std::to_string(s.inf) + ", denormal " +
           std::to_string(s.denormal) + ", peak " + std::to_string(s.peak);
}

int bestLag(const std::vector<float>& in, const std::vector<float>& out, size_t from,
            int maxLag) {
    const size_t n = std::min(in.size(), out.size());
    if (from < static_cast<size_t>(maxLag) || from >= n) return -1;
    double eo = 0;
    for (size_t i = from; i < n; ++i) eo += double(out[i]) * out[i];
    if (eo <= 0) return -1;
    int best = -1;
    double bestScore = 0;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double c = 0, ei = 0;
        for (size_t i = from; i < n; ++i) {
            const double x = in[i - lag];
            c += x * out[i];
            ei += x * x;
        }
        if (ei <= 0) continue;
        const double score = std::fabs(c) / std::sqrt(ei * eo);
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return bestScore > 0.2 ? best : -1;
}

// ---- files -------------------------------------------------------------------------------------
TempDir::TempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/loom_stress_XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool writeWavChannels(const std::string& path, const std::vector<float>& interleaved,
                      int channels, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / channels);
    const bool ok = frames == 0 || sf_writef_float(f, interleaved.data(), frames) == frames;
    return sf_close(f) == 0 && ok;
}

std::vector<float> makeSongInterleaved(size_t frames, int channels, int rate, double bpm,
                                       double rootHz, uint64_t seed, bool silent) {
    std::vector<float> x(frames * static_cast<size_t>(channels), 0.0f);
    if (silent) return x;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    const double beat = 60.0 / bpm, twoPi = 2.0 * M_PI;
    for (size_t i = 0; i < frames; ++i) {
        const double s = static_cast<double>(i) / rate;
        const double pb = std::fmod(s, beat);
        const double kick =
            std::sin(twoPi * (50.0 + 80.0 * std::exp(-pb * 30.0)) * pb) * std::exp(-pb * 8.0);
        const double pad = 0.12 * (std::sin(twoPi * rootHz * s) +
                                   std::sin(twoPi * rootHz * 1.25992 * s) +
                                   std::sin(twoPi * rootHz * 1.49831 * s));
        const double hat = 0.04 * noise(rng) * std::exp(-std::fmod(s + beat / 2, beat) * 40.0);
        for (int c = 0; c < channels; ++c)
            x[i * channels + c] = static_cast<float>(0.5 * kick + (1.0 - 0.05 * c) * pad + hat);
    }
    return x;
}

} // namespace stress
