#pragma once
// PluginInstance: everything one plug-in instance owns — parameters, status log, real-time
// engine state, the aligner, what a render publishes, and the editor's state.
//
// Threads: the host's audio thread (block processor, holds audioMutex for a whole block),
// the host's UI/control thread (dispatcher, parameters, editor), and at most one render
// thread per instance. logMutex and audioMutex are never held together. Values shared
// without a lock are Relaxed<> atomics.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsp/biquad.h"
#include "dsp/fft.h"
#include "dsp/realtime_scratch.h"
#include "editor/editor_state.h"
#include "neural/neural_aligner.h"
#include "plugin/relaxed.h"

namespace loom {

enum ParamId : int {
    TrivaneBlend = 0,
    MasterCore,
    Epochs,
    Track1Gain,
    Track2Gain,
    Layer3Gain,
    AutoRMS,
    Unchained,
    CalmIntro,
    ZeroPitch,
    StripVocal,
    Relay10s,
    Bypass,
    kParamCount
};

constexpr int kPresetCount = 14;
constexpr int kRingSize = 8192;
constexpr int kRingMask = kRingSize - 1;
constexpr int kFrameSize = 2048;
constexpr int kHopSize = 512;
constexpr int kMaxChannelFilters = 16;
constexpr int kLogMaxLines = 6;
constexpr size_t kStatusLineMaxBytes = 115;
constexpr float kMaxHostSampleRate = 768000.0f; // setSampleRate clamps to 22050..this

extern const char* const kPresetIds[kPresetCount];
extern const char* const kPresetDisplayNames[kPresetCount];
extern const char* const kVstParamNames[kParamCount];
extern const float kParamDefaults[kParamCount];

// round(13·x), half away from zero, clamped to 0..13.
int presetIndexOf(float x);
// 0.2 + 0.6·x: the weight of Track A.
float engineBlend(float x);
// (x − 0.5)·24 dB.
float gainDb(float x);
inline bool switchOn(float x) { return x > 0.5f; }

struct EditorRect {
    int16_t top, left, bottom, right;
};

struct PluginInstance {
    explicit PluginInstance(void* hostCallback = nullptr);
    ~PluginInstance();
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    void* effect = nullptr;
    void* hostCallback = nullptr;
    Relaxed<float> hostSampleRate{44100.0f};
    Relaxed<int32_t> hostBlockSize{512};
    Relaxed<float> params[kParamCount];
    EditorRect editorRect{0, 0, 740, 1160};
    void* editorWindow = nullptr; // opaque handle while the editor is open
    void* parentWindow = nullptr;
    int32_t dragSlider = -1;
    std::string trackPathA, trackPathB, trackPathC;
    std::u16string trackPathWideA, trackPathWideB, trackPathWideC;
    std::string outputPath; // written and read under audioMutex
    Relaxed<int32_t> epochs{400};
    Relaxed<int32_t> renderWindowSeconds{0};
    int32_t editFocus = 0;
    std::string epochsText = "400";
    std::string renderWindowText = "0";
    void* epochsEdit = nullptr;
    void* renderWindowEdit = nullptr;
    void* editBrush = nullptr;
    void* editFont = nullptr;

    std::mutex logMutex;
    std::vector<std::string> logLines;
    std::string statusLine;

    std::atomic<bool> renderRunning{false};
    std::atomic<bool> auditionResult{false};
    std::atomic<uint64_t> resultPlayPos{0};
    std::vector<float> resultLeft, resultRight;
    int32_t resultSampleRate = 44100;
    std::vector<float> trackBLeft, trackBRight;
    int32_t trackBSampleRate = 44100;
    uint64_t trackBReadPos = 0;
    std::mutex audioMutex;

    // The transform's tables and the analysis window (fftBitReverse, fftCos, fftSin,
    // hannWindow), built by the constructor.
    FftTables fft;

    NeuralAligner aligner;

    float ringInAL[kRingSize], ringInAR[kRingSize], ringInBL[kRingSize], ringInBR[kRingSize];
    float ringOutL[kRingSize], ringOutR[kRingSize], ringWindowSum[kRingSize];
    int32_t ringWritePos = 2048;
    int32_t ringReadPos = 0;
    int32_t hopCounter = 0;
    uint64_t frameCounter = 0;
    float prevMagnitude[kBins];
    Biquad stereoLowpass[2], stereoHighpass[2];
    Biquad channelLowpass[kMaxChannelFilters], channelHighpass[kMaxChannelFilters];
    int32_t lastChannelCount = 0;

    // --- beyond the classic record ---------------------------------------------------------
    RealtimeScratch scratch; // real-time frame fusion working arrays
    EditorState editorState; // editor platform state
    // Set by appendStatus/setParameter from any thread; the editor thread consumes it.
    std::atomic<bool> repaintRequested{false};

    // The render thread is owned and joinable so that destruction can stop and join it.
    std::mutex renderThreadMutex; // guards renderThread start/join
    std::thread renderThread;
    std::atomic<bool> renderStopRequested{false};
    // Called (from the destroying thread) after renderStopRequested is set, so that a
    // running child program can be stopped. Set by the render job while it runs one.
    std::function<void()> renderStopHook;
    std::mutex renderStopHookMutex;
    // Optional observer of every status line (the tool prints them, tests record them).
    // Set it before any other thread can log; appendStatus calls it outside logMutex.
    std::function<void(const std::string&)> statusListener;
};

// Builds a complete instance; throws std::bad_alloc on failure.
PluginInstance* createInstance(void* hostCallback);
// Stops and joins a render thread of this instance, releases the drawing-layer reference,
// then frees everything.
void destroyInstance(PluginInstance* inst);

void setSampleRate(PluginInstance& inst, float rate);
void resetRealtimeState(PluginInstance& inst);
void appendStatus(PluginInstance& inst, const std::string& line);

// Copies of the log for the editor, taken under logMutex.
struct StatusSnapshot {
    std::string statusLine;
    std::vector<std::string> lines;
};
StatusSnapshot snapshotStatus(PluginInstance& inst);

// Starts fn on the instance's render thread. Joins a previous, finished render thread
// first. Returns false when a thread cannot be started.
bool startRenderThread(PluginInstance& inst, std::function<void()> fn);
// Requests the stop, runs the stop hook, and joins. Safe to call more than once.
void stopAndJoinRenderThread(PluginInstance& inst);
inline bool renderStopRequested(const PluginInstance& inst) {
    return inst.renderStopRequested.load(std::memory_order_relaxed);
}

// Display text of params[index] as the VST2 host shows it ("0.50", "400 ep", "ON", ...).
// Writes at most 31 characters plus the terminator into out (32 bytes).
void formatVstParamDisplay(const PluginInstance& inst, int index, char* out32);

// Library-wide drawing layer (the editor's graphics stack): one start-up shared by all
// live instances. The count rises for every instance even if start-up failed. The hooks are
// the platform's start-up and shut-down (platform/drawing_layer.h) unless replaced.
struct DrawingLayerHooks {
    uintptr_t (*startup)() = nullptr; // returns a non-zero token on success
    void (*shutdown)(uintptr_t token) = nullptr;
};
void setDrawingLayerHooks(DrawingLayerHooks hooks);
int drawingLayerInstanceCount();
uintptr_t drawingLayerToken();
// Library unload: shut the layer down if a token is still held (not while the process
// exits).
void drawingLayerUnload();

} // namespace loom
