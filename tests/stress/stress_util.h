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
#include "alloc_trap.h"
#include "instance.h"
#include "plugin_host.h"
#include "signals.h"
#include "test_support.h"

namespace stress {

// ---- the run's seed ------------------------------------------------------------------------
// Printed once by main; LOOMSMITH_STRESS_SEED repeats a run.
uint64_t runSeed();
// A generator for one test: the run's seed mixed with a salt (the test's own name), so a
// test sees the same numbers whatever ran before it.
std::mt19937_64 rngFor(const std::string& salt);
// The current test's full name, for rngFor.
std::string currentTestName();

// ---- the audio-thread trap -----------------------------------------------------------------
using testsupport::allocationTrapInstalled;
using testsupport::AudioThreadScope;
using testsupport::blockingTrapInstalled;
using testsupport::trapAllowedWaits;
using testsupport::trapAllowMutex;
using testsupport::trapClearAllowedMutexes;
using testsupport::trapLongestAllowedWaitNs;
using testsupport::trapLongestOtherHoldNs;
using testsupport::TrapReport;
using testsupport::trapReport;
using testsupport::trapReset;
using testsupport::trapWatchedFreed;
using testsupport::trapWatchFree;

// ---- the library: the tests' own host ---------------------------------------------------
using testsupport::fmodSetSidechainSwitch;
using testsupport::gHostBlock;
using testsupport::gHostCalls;
using testsupport::gHostRate;
using testsupport::hostCallback;
using testsupport::pluginPath;
using testsupport::VstEffect;
// The shared FMOD DSP; processing when there is no DSP to process with fails the test.
class FmodDsp : public testsupport::FmodDsp {
  public:
    using testsupport::FmodDsp::FmodDsp;
    void process(const float* in, float* out, unsigned frames, int channels,
                 const float* sidechain = nullptr, int sidechainChannels = 0) {
        if (!testsupport::FmodDsp::process(in, out, frames, channels, sidechain, sidechainChannels))
            ADD_FAILURE() << "no FMOD DSP to process with";
    }
};
// The process-wide library, null when it does not load.
inline const testsupport::PluginLibrary* pluginLibrary() {
    return testsupport::plugin().loaded() ? &testsupport::plugin() : nullptr;
}
inline loom::fmodabi::FMOD_DSP_DESCRIPTION* fmodDescription() {
    return testsupport::plugin().fmodDescription();
}

// ---- in-process instances (the same processVst the library runs) --------------------------
using testsupport::InstancePtr;
using testsupport::makeInstance;
// The library's audio callback body: denormal guard, then processVst.
void processInProcess(loom::PluginInstance& inst, const float* inL, const float* inR, float* outL,
                      float* outR, int32_t frames);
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
int bestLag(const std::vector<float>& in, const std::vector<float>& out, size_t from, int maxLag);

// ---- files ---------------------------------------------------------------------------------
class TempDir : public testsupport::TempFolder {
  public:
    TempDir() : testsupport::TempFolder("loom_stress_") {}
};

// Writes a float WAV of `channels` channels (libsndfile), interleaved samples given.
bool writeWavChannels(const std::string& path, const std::vector<float>& interleaved, int channels,
                      int rate);
// A short song-like track (beat, chord, noise) of `frames` frames, interleaved.
std::vector<float> makeSongInterleaved(size_t frames, int channels, int rate, double bpm,
                                       double rootHz, uint64_t seed, bool silent = false);

// True when the long variants run (a test named *Long* runs them anyway).
bool scaleIsLong();

} // namespace stress
