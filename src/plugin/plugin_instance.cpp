#include "plugin/plugin_instance.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/drawing_layer.h"
#include "plugin/number_text.h"
#include "render/parallel.h"

namespace loom {

const char* const kPresetIds[kPresetCount] = {
    "torvik_allmara", "quillon_trivane", "marethos_kex",  "drisk_ex",     "ulvaren",
    "brennholt_x",    "pryx_tempara",    "skarnveld_zav", "caldrian_580", "monolux_proreactive",
    "glintra_reflex", "ultra_torvik",    "torvik_trap",   "vocal_glintra"};

const char* const kPresetDisplayNames[kPresetCount] = {
    "Torvik Allmara", "Quillon Trivane", "Marethos Sub",    "Drisk Warmth", "Ulvaren 3D",
    "Brennholt X",    "Pryx Tempara",    "Skarnveld Air",   "Caldrian 580", "Monolux Pro",
    "Glintra Reflex", "Ultra Torvik",    "Torvik Trap 808", "Vocal Glintra"};

const char* const kVstParamNames[kParamCount] = {
    "Trivane Blend", "Mastering Core", "Neural Epochs",  "Track 1 Gain", "Track 2 Gain",
    "Layer 3 Gain",  "Auto RMS Match", "Unchained Core", "Calm Intro",   "Zero Pitch Lock",
    "Strip Vocals",  "10s Relay Mode", "Bypass"};

const float kParamDefaults[kParamCount] = {0.5f, 0.0f, 0.6666667f, 0.5f, 0.5f, 0.5f, 1.0f,
                                           1.0f, 1.0f, 1.0f,       0.0f, 1.0f, 0.0f};

int presetIndexOf(float x) {
    // std::round rounds half away from zero; NaN falls to preset 0.
    const float r = std::round(13.0f * x);
    if (!(r >= 0.0f)) return 0;
    if (r >= 13.0f) return 13;
    return static_cast<int>(r);
}

float engineBlend(float x) { return 0.2f + 0.6f * x; }
float gainDb(float x) { return (x - 0.5f) * 24.0f; }

// ---- drawing layer reference count ------------------------------------------------------

namespace {
std::atomic<int> gDrawingInstanceCount{0};
std::atomic<uintptr_t> gDrawingToken{0};
DrawingLayerHooks gDrawingHooks{drawingLayerStartup, drawingLayerShutdown};
std::mutex gDrawingMutex; // serialises start-up/shut-down against each other

void drawingLayerAcquire() {
    std::lock_guard<std::mutex> lock(gDrawingMutex);
    if (gDrawingInstanceCount.load() == 0 && gDrawingHooks.startup)
        gDrawingToken = gDrawingHooks.startup();
    gDrawingInstanceCount.fetch_add(1);
}

void drawingLayerRelease() {
    std::lock_guard<std::mutex> lock(gDrawingMutex);
    const int now = gDrawingInstanceCount.fetch_sub(1) - 1;
    if (now <= 0) {
        const uintptr_t token = gDrawingToken.exchange(0);
        if (token != 0 && gDrawingHooks.shutdown) gDrawingHooks.shutdown(token);
        gDrawingInstanceCount = 0;
    }
}
} // namespace

void setDrawingLayerHooks(DrawingLayerHooks hooks) {
    std::lock_guard<std::mutex> lock(gDrawingMutex);
    gDrawingHooks = hooks;
}
int drawingLayerInstanceCount() { return gDrawingInstanceCount.load(); }
uintptr_t drawingLayerToken() { return gDrawingToken.load(); }
void drawingLayerUnload() {
    std::lock_guard<std::mutex> lock(gDrawingMutex);
    const uintptr_t token = gDrawingToken.exchange(0);
    // While the process exits the system takes the layer down with it.
    if (token != 0 && gDrawingHooks.shutdown && !drawingLayerProcessExiting())
        gDrawingHooks.shutdown(token);
}

// ---- construction ---------------------------------------------------------------------

static_assert(kFrameSize == kFftSize, "the Hann window spans one transform");

PluginInstance::PluginInstance(void* hostCb) : hostCallback(hostCb) {
    statusLine = "[READY] VELMOR(TM) 2026 Trivane Loomsmith(TM) Pro Studio initialized! Select "
                 "Track 1 & Track 2 or stream live DAW/FMOD audio.";
    buildFftTables(fft);
    // aligner: constructed in place as a member.
    ringWritePos = 2048;
    ringReadPos = 0;
    hopCounter = 0;
    frameCounter = 0;
    for (auto& bq : stereoLowpass) biquadSetIdentity(bq);
    for (auto& bq : stereoHighpass) biquadSetIdentity(bq);
    for (auto& bq : channelLowpass) biquadSetIdentity(bq);
    for (auto& bq : channelHighpass) biquadSetIdentity(bq);
    drawingLayerAcquire();
    // Out of memory below unwinds without the destructor: the reference goes back then.
    struct ReleaseOnThrow {
        bool armed = true;
        ~ReleaseOnThrow() {
            if (armed) drawingLayerRelease();
        }
    } drawingReference;
    for (int i = 0; i < kParamCount; ++i) params[i] = kParamDefaults[i];
    editorRect = {0, 0, 740, 1160};
    std::memset(ringInAL, 0, sizeof ringInAL);
    std::memset(ringInAR, 0, sizeof ringInAR);
    std::memset(ringInBL, 0, sizeof ringInBL);
    std::memset(ringInBR, 0, sizeof ringInBR);
    std::memset(ringOutL, 0, sizeof ringOutL);
    std::memset(ringOutR, 0, sizeof ringOutR);
    std::memset(ringWindowSum, 0, sizeof ringWindowSum);
    std::memset(prevMagnitude, 0, sizeof prevMagnitude);
    setSampleRate(*this, 44100.0f);
    trackPathA.clear();
    trackPathB.clear();
    trackPathC.clear();
    trackPathWideA.clear();
    trackPathWideB.clear();
    trackPathWideC.clear();
    appendStatus(*this, "[OK] VELMOR 2026 Trivane Track Loomsmith Studio v2.0.27 initialized "
                        "(Multi-Channel 1..16ch + Sidechain Active).");
    appendStatus(*this, "[*] Select Track A & Track B (or route Track B via FMOD Sidechain) and "
                        "click LAUNCH TRIVANE TRACK LOOMERY!");
    drawingReference.armed = false;
}

PluginInstance::~PluginInstance() = default;

PluginInstance* createInstance(void* hostCallback) { return new PluginInstance(hostCallback); }

void destroyInstance(PluginInstance* inst) {
    if (!inst) return;
    // A render of this instance may still be running: stop it and wait, so that neither the
    // record nor the library (on unload) disappears under it.
    stopAndJoinRenderThread(*inst);
    drawingLayerRelease();
    delete inst;
}

void setSampleRate(PluginInstance& inst, float rate) {
    // A NaN or non-positive rate would reach every filter coefficient: ignore it.
    if (!std::isfinite(rate) || rate <= 0.0f) return;
    // The render turns the rate into a whole number of samples per second: no rate above
    // what audio interfaces run at may reach that cast.
    const float fs = std::min(std::max(rate, 22050.0f), kMaxHostSampleRate);
    inst.hostSampleRate = fs;
    const double q = 0.70710678;
    for (int c = 0; c < 2; ++c) {
        designLowpass(inst.stereoLowpass[c], 140.0, fs, q);
        designHighpass(inst.stereoHighpass[c], 4200.0, fs, q);
    }
    for (int c = 0; c < kMaxChannelFilters; ++c) {
        designLowpass(inst.channelLowpass[c], 140.0, fs, q);
        designHighpass(inst.channelHighpass[c], 4200.0, fs, q);
    }
}

void resetRealtimeState(PluginInstance& inst) {
    std::memset(inst.ringInAL, 0, sizeof inst.ringInAL);
    std::memset(inst.ringInAR, 0, sizeof inst.ringInAR);
    std::memset(inst.ringInBL, 0, sizeof inst.ringInBL);
    std::memset(inst.ringInBR, 0, sizeof inst.ringInBR);
    std::memset(inst.ringOutL, 0, sizeof inst.ringOutL);
    std::memset(inst.ringOutR, 0, sizeof inst.ringOutR);
    std::memset(inst.ringWindowSum, 0, sizeof inst.ringWindowSum);
    inst.ringWritePos = 2048;
    inst.ringReadPos = 0;
    inst.hopCounter = 0;
    std::memset(inst.prevMagnitude, 0, sizeof inst.prevMagnitude);
    clearDelayTimeline(inst.scratch.timeline);
    for (int c = 0; c < 2; ++c) {
        inst.stereoLowpass[c].z1 = inst.stereoLowpass[c].z2 = 0;
        inst.stereoHighpass[c].z1 = inst.stereoHighpass[c].z2 = 0;
    }
    for (int c = 0; c < kMaxChannelFilters; ++c) {
        inst.channelLowpass[c].z1 = inst.channelLowpass[c].z2 = 0;
        inst.channelHighpass[c].z1 = inst.channelHighpass[c].z2 = 0;
    }
}

void appendStatus(PluginInstance& inst, const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(inst.logMutex);
        inst.logLines.push_back(line);
        if (inst.logLines.size() > static_cast<size_t>(kLogMaxLines))
            inst.logLines.erase(inst.logLines.begin());
        inst.statusLine.assign(line, 0, std::min(line.size(), kStatusLineMaxBytes));
    }
    if (inst.statusListener) inst.statusListener(line);
    // Only a flag: the editor thread repaints; no window call happens off that thread.
    inst.repaintRequested.store(true, std::memory_order_release);
}

StatusSnapshot snapshotStatus(PluginInstance& inst) {
    std::lock_guard<std::mutex> lock(inst.logMutex);
    return {inst.statusLine, inst.logLines};
}

// ---- render thread ----------------------------------------------------------------------

bool startRenderThread(PluginInstance& inst, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(inst.renderThreadMutex);
    if (inst.renderThread.joinable()) inst.renderThread.join(); // the previous one has finished
    inst.renderStopRequested = false;
    try {
        // A render gives the same master whichever thread (and host mode) asked for it.
        inst.renderThread = startWorker(std::move(fn), FloatMode::standard());
    } catch (...) {
        return false;
    }
    return true;
}

void stopAndJoinRenderThread(PluginInstance& inst) {
    inst.renderStopRequested = true;
    {
        std::lock_guard<std::mutex> lock(inst.renderStopHookMutex);
        if (inst.renderStopHook) inst.renderStopHook();
    }
    std::lock_guard<std::mutex> lock(inst.renderThreadMutex);
    if (inst.renderThread.joinable()) {
        if (inst.renderThread.get_id() == std::this_thread::get_id())
            inst.renderThread.detach(); // never join oneself
        else
            inst.renderThread.join();
    }
}

// ---- VST2 display texts ----------------------------------------------------------------

void formatVstParamDisplay(const PluginInstance& inst, int index, char* out) {
    out[0] = 0;
    // A host may ask for any index: never read outside params.
    if (index < 0 || index >= kParamCount) return;
    const float x = inst.params[index];
    std::string text;
    switch (index) {
    case TrivaneBlend:
        text = fixedText(engineBlend(x), 2);
        break;
    case MasterCore:
        text = kPresetIds[presetIndexOf(x)];
        break;
    case Epochs:
        text = integerText(inst.epochs) + " ep";
        break;
    case Track1Gain:
    case Track2Gain:
    case Layer3Gain:
        text = fixedText(gainDb(x), 1) + " dB";
        break;
    default:
        text = switchOn(x) ? "ON" : "OFF";
        break;
    }
    std::strncpy(out, text.c_str(), 31);
    out[31] = 0;
}

} // namespace loom
