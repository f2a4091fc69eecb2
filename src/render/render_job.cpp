#include "render/render_job.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <sys/stat.h>

#include "plugin/plugin_instance.h"

namespace loom {

const char* const kNoteNames[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                    "F#", "G",  "G#", "A",  "A#", "B"};

namespace {

const char* const kBrowseReminder =
    "[!] Please click 'Browse...' to select both Track 1 and Track 2 (WAV/MP3/M4A/FLAC) from "
    "your PC first!";

uint32_t tickCountMs() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Fixed notation in the "C" locale whatever the host set (a comma decimal in a status line
// or a companion argument would be misread).
std::string fixedC(double v, int decimals) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os.setf(std::ios::fixed, std::ios::floatfield);
    os.precision(decimals);
    os << v;
    return os.str();
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* noteName(int32_t key) { return (key >= 0 && key < 12) ? kNoteNames[key] : "?"; }

} // namespace

const char* renderStageName(RenderStage stage) {
    switch (stage) {
    case RenderStage::Companion: return "companion";
    case RenderStage::Decoding: return "decoding";
    case RenderStage::Conditioning: return "conditioning";
    case RenderStage::Analysis: return "tempo & key";
    case RenderStage::Conforming: return "conforming";
    case RenderStage::Training: return "training";
    case RenderStage::Synthesis: return "synthesis";
    case RenderStage::Mastering: return "mastering";
    case RenderStage::Finished: return "finished";
    }
    return "?";
}

std::string renderDurationText(int32_t windowSeconds) {
    if (windowSeconds > 0) return std::to_string(windowSeconds) + " s";
    return "FULL SONG (START-TO-END)";
}

TempoFold foldTempo(float tempoA, float tempoB) {
    const float r = tempoB / (tempoA + 0.000001f);
    float folded = tempoB;
    if (r > 1.38f) folded = tempoB * 0.5f;
    else if (r < 0.72f) folded = tempoB * 2.0f;
    return {folded, (folded + tempoA) * 0.5f};
}

uint64_t renderLengthFor(int32_t windowSeconds, int32_t sampleRate, uint64_t lengthA,
                         uint64_t lengthB) {
    if (sampleRate <= 0) return 0;
    const uint64_t rate = static_cast<uint64_t>(sampleRate);
    uint64_t n = windowSeconds > 0 ? rate * static_cast<uint64_t>(windowSeconds)
                                   : std::max(lengthA, lengthB);
    return std::min(n, rate * 360u);
}

std::string renderOutputPath(const std::string& trackPathA, int32_t presetIndex,
                             const char* home) {
    std::string base = ".";
    if (home && *home) {
        const std::string desktop = std::string(home) + "/Desktop";
        base = isDirectory(desktop) ? desktop : std::string(home);
    }
    const auto sep = trackPathA.find_last_of('/');
    if (!trackPathA.empty() && sep != std::string::npos) base = trackPathA.substr(0, sep);
    const int32_t p = std::clamp(presetIndex, 0, kPresetCount - 1);
    return base + "/VELMOR_TRIVANE_LOOMSMITH_VST_MASTER_" + kPresetIds[p] + ".wav";
}

std::string tempoLockLine(float tempoA, int32_t keyA, float tempoB, int32_t keyB,
                          float centerBpm, uint64_t renderLength, int32_t sampleRate) {
    const uint64_t seconds =
        sampleRate > 0 ? renderLength / static_cast<uint64_t>(sampleRate) : 0;
    return "[*] Symmetric Tempo & Key Lock -> Track A: " + fixedC(tempoA, 1) + " BPM (" +
           noteName(keyA) + ") | Track B: " + fixedC(tempoB, 1) + " BPM (" + noteName(keyB) +
           ") => UNIFIED CENTER: " + fixedC(centerBpm, 1) + " BPM (" + std::to_string(seconds) +
           " s)";
}

RenderJob snapshotRenderJob(const PluginInstance& inst) {
    RenderJob job;
    job.startTicks = tickCountMs();
    const float rate = inst.hostSampleRate;
    job.sampleRate = static_cast<int32_t>(rate);
    job.epochs = std::max<int32_t>(inst.epochs, 1);
    job.windowSeconds = std::max<int32_t>(inst.renderWindowSeconds, 0);
    job.blend = engineBlend(inst.params[TrivaneBlend]);
    job.presetIndex = presetIndexOf(inst.params[MasterCore]);
    job.gainADb = gainDb(inst.params[Track1Gain]);
    job.gainBDb = gainDb(inst.params[Track2Gain]);
    job.gainCDb = gainDb(inst.params[Layer3Gain]);
    job.autoRms = switchOn(inst.params[AutoRMS]);
    job.calmIntro = switchOn(inst.params[CalmIntro]);
    job.zeroPitch = switchOn(inst.params[ZeroPitch]);
    job.stripVocals = switchOn(inst.params[StripVocal]);
    job.relay10s = switchOn(inst.params[Relay10s]);
    job.trackPathA = inst.trackPathA;
    job.trackPathB = inst.trackPathB;
    job.trackPathC = inst.trackPathC;
    job.trackPathWideA = inst.trackPathWideA;
    job.trackPathWideB = inst.trackPathWideB;
    job.trackPathWideC = inst.trackPathWideC;
    return job;
}

RenderResult runRenderJob(PluginInstance& inst, const RenderJob& job, const RenderOptions&) {
    RenderResult result;
    // The pipeline lands with the stages it calls; until then only the path check runs.
    if (job.trackPathWideA.empty() || job.trackPathWideB.empty()) {
        appendStatus(inst, kBrowseReminder);
        result.end = RenderEnd::MissingPath;
    }
    inst.renderRunning.exchange(false);
    return result;
}

void runRenderJob(PluginInstance& inst) { runRenderJob(inst, snapshotRenderJob(inst)); }

bool startRenderJob(PluginInstance& inst) {
    if (inst.renderRunning.exchange(true)) return false;
    RenderJob job;
    try {
        job = snapshotRenderJob(inst);
    } catch (...) {
        inst.renderRunning.exchange(false);
        return false;
    }
    PluginInstance* p = &inst;
    bool started = false;
    try {
        started = startRenderThread(inst, [p, job]() { runRenderJob(*p, job); });
    } catch (...) {
        started = false;
    }
    if (!started) inst.renderRunning.exchange(false);
    return started;
}

} // namespace loom
