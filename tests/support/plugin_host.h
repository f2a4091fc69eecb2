#pragma once
// A small host for the built plug-in library, loaded as hosts load it (dlopen on Linux,
// LoadLibraryW on Windows) and driven only through its two ABIs: VST2 through VSTPluginMain
// and the AEffect record, FMOD through FMODGetDSPDescription and the DSP callbacks.
// No test framework in here: the same host serves tests, benchmarks and tools.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/library.h"
#include "plugin/fmod/fmod_abi.h"
#include "plugin/plugin_instance.h"
#include "plugin/vst2/vst2_abi.h"

namespace testsupport {

using VstEntryFn = loom::vst2::AEffect* (*)(loom::vst2::HostCallbackFn);

// One loaded copy of the library; unloaded with its owner.
class PluginLibrary {
  public:
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    bool loaded() const { return library_.handle != nullptr; }
    const std::string& error() const { return error_; } // why it did not load
    void* symbol(const char* name) const { return loom::librarySymbol(library_, name); }
    VstEntryFn vstEntry(const char* name = "VSTPluginMain") const;
    loom::fmodabi::FMOD_DSP_DESCRIPTION* fmodDescription() const; // null without the entry

  private:
    loom::LoadedLibrary library_;
    std::string error_;
};

// LOOMSMITH_PLUGIN_PATH from the environment when set, else the library this build made.
std::string pluginPath();
// The library at pluginPath(), loaded once for the whole process and kept.
const PluginLibrary& plugin();

// What the host answers when the plug-in asks (audioMaster version, sample rate, block size),
// and how often it asked.
extern std::atomic<int> gHostRate;
extern std::atomic<int> gHostBlock;
extern std::atomic<int> gHostCalls;
intptr_t hostCallback(loom::vst2::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float);

// One VST2 effect made through an entry point and closed with effClose.
class VstEffect {
  public:
    explicit VstEffect(const PluginLibrary& library = plugin(),
                       const char* entryName = "VSTPluginMain");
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
    // One processReplacing call.
    void process(float* inL, float* inR, float* outL, float* outR, int32_t frames) const;
    // Whole signals in blocks of `block` frames; the outputs start as `fill` everywhere, so a
    // sample the plug-in leaves alone shows.
    void run(const std::vector<float>& l, const std::vector<float>& r, std::vector<float>& ol,
             std::vector<float>& orr, size_t block, float fill = 77.0f) const;
    void close(); // effClose now (the destructor does it otherwise)

  private:
    loom::vst2::AEffect* effect_ = nullptr;
};

// One FMOD DSP as FMOD holds it: state, host services (the sample-rate query), create and
// release.
class FmodDsp {
  public:
    explicit FmodDsp(int rate = 48000, const PluginLibrary& library = plugin());
    ~FmodDsp();
    FmodDsp(const FmodDsp&) = delete;
    FmodDsp& operator=(const FmodDsp&) = delete;

    loom::fmodabi::FMOD_DSP_DESCRIPTION* description() const { return desc_; }
    loom::fmodabi::FMOD_DSP_STATE* state() { return &state_; }
    loom::PluginInstance* instance() const {
        return static_cast<loom::PluginInstance*>(state_.plugindata);
    }
    explicit operator bool() const { return desc_ != nullptr && state_.plugindata != nullptr; }

    // Query then perform on interleaved frames × channels, as the mixer does; the sidechain
    // is interleaved or null. false when there is no DSP to process with.
    bool process(const float* in, float* out, unsigned frames, int channels,
                 const float* sidechain = nullptr, int sidechainChannels = 0);
    // The same block through the older read callback.
    bool read(const float* in, float* out, unsigned frames, int channels,
              const float* sidechain = nullptr, int sidechainChannels = 0);
    // A whole interleaved signal in blocks (process, or read when useRead); the sidechain,
    // when given, has as many frames as `in`. The output starts as `fill`.
    std::vector<float> run(const std::vector<float>& in, int channels, size_t block,
                           const std::vector<float>* sidechain = nullptr, int sidechainChannels = 0,
                           bool useRead = false, float fill = 77.0f);
    void release();

  private:
    static loom::fmodabi::FMOD_RESULT getSampleRate(loom::fmodabi::FMOD_DSP_STATE*, int* rate);
    void setSidechain(const float* sidechain, int channels);
    loom::fmodabi::FMOD_DSP_DESCRIPTION* desc_ = nullptr;
    loom::fmodabi::FMOD_DSP_STATE state_{};
    loom::fmodabi::FMOD_DSP_STATE_FUNCTIONS functions_{};
    int rate_;
    bool released_ = false;
};

// Sets the library-wide sidechain switch through the data parameter.
void fmodSetSidechainSwitch(bool on, const PluginLibrary& library = plugin());

} // namespace testsupport
