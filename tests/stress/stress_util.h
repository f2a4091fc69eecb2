#pragma once
// The host side of the stress harness: the built plug-in loaded with dlopen and driven
// through its two ABIs, test signals, output checks and the run's random seed.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "plugin/fmod/fmod_abi.h"
#include "plugin/plugin_instance.h"
#include "plugin/vst2/vst2_abi.h"

namespace stress {

// ---- the run's seed ------------------------------------------------------------------------
// Printed once by main; LOOMSMITH_STRESS_SEED repeats a run.
uint64_t runSeed();
// A generator for one test: the run's seed mixed with a salt (the test's own name), so a
// test sees the same numbers whatever ran before it.
std::mt19937_64 rngFor(const std::string& salt);
// The current test's full name, for rngFor.
std::string currentTestName();

// ---- the library ---------------------------------------------------------------------------
const char* pluginPath(); // LOOMSMITH_PLUGIN_PATH, or the variable of that name if set
void* pluginLibrary();    // loaded once, RTLD_NOW | RTLD_LOCAL; null when it does not load

// What the host tells the plug-in when it asks (audioMaster rate and block-size queries).
extern std::atomic<int> gHostRate;
extern std::atomic<int> gHostBlock;
extern std::atomic<int> gHostCalls;
intptr_t hostCallback(loom::vst2::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float);

// One VST2 effect made through VSTPluginMain and closed with effClose.
class VstEffect {
  public:
    explicit VstEffect(void* library = pluginLibrary(), const char* entryName = "VSTPluginMain");
    ~VstEffect();
    VstEffect(const VstEffect&) = delete;
    VstEffect& operator=(const VstEffect&) = delete;

    loom::vst2::AEffect* get() const { return effect_; }
    loom::vst2::AEffect* operator->() const { return effect_; }
    explicit operator bool() const { return effect_ != nullptr; }
    // The engine object behind the record (same headers as the library: same layout).
    loom::PluginInstance* instance() const;

    intptr_t dispatch(int32_t op, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
                      float opt = 0.0f) const;
    // Host start-up sequence: open, rate, block size, mains on.
    void start(float rate, int32_t block) const;
    void process(float* inL, float* inR, float* outL, float* outR, int32_t frames) const;
    void close(); // effClose now (the destructor does it otherwise)

  private:
    loom::vst2::AEffect* effect_ = nullptr;
};

// One FMOD DSP as FMOD holds it: state, host services, create/release.
class FmodDsp {
  public:
    explicit FmodDsp(int rate = 48000);
    ~FmodDsp();
    FmodDsp(const FmodDsp&) = delete;
    FmodDsp& operator=(const FmodDsp&) = delete;

    static loom::fmodabi::FMOD_DSP_DESCRIPTION* description();
    loom::fmodabi::FMOD_DSP_STATE* state() { return &state_; }
    loom::PluginInstance* instance() const {
        return static_cast<loom::PluginInstance*>(state_.plugindata);
    }
    // Query then perform on interleaved frames × channels; sidechain interleaved or null.
    void process(const float* in, float* out, unsigned frames, int channels,
                 float* sidechain = nullptr, int sidechainChannels = 0);
    void release();

  private:
    static loom::fmodabi::FMOD_RESULT getSampleRate(loom::fmodabi::FMOD_DSP_STATE*, int* rate);
    loom::fmodabi::FMOD_DSP_STATE state_{};
    loom::fmodabi::FMOD_DSP_STATE_FUNCTIONS functions_{};
    int rate_;
    bool released_ = false;
};
// Sets the library-wide sidechain switch through the data parameter.
void fmodSetSidechainSwitch(bool on);

// ---- in-process instances (the same processVst the library runs) --------------------------
struct InstanceDeleter {
    void operator()(loom::PluginInstance* p) const { loom::destroyInstance(p); }
};
using InstancePtr = std::unique_ptr<loom::PluginInstance, InstanceDeleter>;
InstancePtr makeInstance(float rate);
// The library's audio callback body: denormal guard, then processVst.
void processInProcess(loom::PluginInstance& inst, const float* inL, const float* inR,
                      float* outL, float* outR, int32_t frames);
// Publishes generated noise (seeded) of `seconds` as Track B, as a render does.
void publishNoiseTrackB(loom::PluginInstance& inst, double seconds, int rate, uint64_t seed);

// ---- signals and checks --------------------------------------------------------------------
enum class Signal { Noise, Silence, Square, Dc };
const char* signalName(Signal s);
// Fills n samples of one channel; phase continues across calls through `pos`.
void fillSignal(Signal s, float* out, size_t n, int rate, uint64_t& pos, std::mt19937_64& rng);

struct OutputScan {
    size_t nan = 0, inf = 0, denormal = 0;
    float peak = 0.0f;
    bool clean() const { return nan == 0 && inf == 0 && denormal == 0; }
};
void scanInto(OutputScan& scan, const float* x, size_t n);
std::string describe(const OutputScan& s);

constexpr float kClipCeiling = 0.92f;

// Lag (0..maxLag) at which out[n] best matches in[n − lag], by normalised cross-correlation
// over n in [from, size). Returns −1 when either signal is silent there.
int bestLag(const std::vector<float>& in, const std::vector<float>& out, size_t from,
            int maxLag);

// ---- files ---------------------------------------------------------------------------------
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Writes a float WAV of `channels` channels (libsndfile), interleaved samples given.
bool writeWavChannels(const std::string& path, const std::vector<float>& interleaved,
                      int channels, int rate);
// A short song-like track (beat, chord, noise) of `frames` frames, interleaved.
std::vector<float> makeSongInterleaved(size_t frames, int channels, int rate, double bpm,
                                       double rootHz, uint64_t seed, bool silent = false);

// True when the long variants run (a test named *Long* runs them anyway).
bool scaleIsLong();

} // namespace stress
