#include "render/render_job.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio_io/audio_decode.h"
#include "render/companion_bridge.h"
#include "audio_io/track_buffers.h"
#include "dsp/publish.h"
#include "neural/neural_aligner.h"
#include "neural/training.h"
#include "platform/files.h"
#include "platform/system_info.h"
#include "platform/temp_folder.h"
#include "plugin/number_text.h"
#include "plugin/plugin_instance.h"
#include "render/bands_mastering.h"
#include "render/conditioning.h"
#include "render/conform.h"
#include "render/downbeat.h"
#include "render/key_profile.h"
#include "render/parallel.h"
#include "render/synthesis.h"
#include "render/tempo_key.h"

namespace loom {

const char* const kNoteNames[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                    "F#", "G",  "G#", "A",  "A#", "B"};

namespace {

const char* const kBrowseReminder =
    "[!] Please click 'Browse...' to select both Track 1 and Track 2 (WAV/MP3/M4A/FLAC) from "
    "your PC first!";

const char* noteName(int32_t key) { return (key >= 0 && key < 12) ? kNoteNames[key] : "?"; }

} // namespace

const char* renderStageName(RenderStage stage) {
    switch (stage) {
    case RenderStage::Companion:
        return "companion";
    case RenderStage::Decoding:
        return "decoding";
    case RenderStage::Conditioning:
        return "conditioning";
    case RenderStage::Analysis:
        return "tempo & key";
    case RenderStage::Conforming:
        return "conforming";
    case RenderStage::Training:
        return "training";
    case RenderStage::Synthesis:
        return "synthesis";
    case RenderStage::Mastering:
        return "mastering";
    case RenderStage::Finished:
        return "finished";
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
    if (r > 1.38f)
        folded = tempoB * 0.5f;
    else if (r < 0.72f)
        folded = tempoB * 2.0f;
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

std::string renderOutputPath(const std::string& trackPathA, int32_t presetIndex, const char* home) {
    std::string base = ".";
    if (home && *home) {
        const std::string desktop = std::string(home) + kPathSeparator + "Desktop";
        base = isFolder(desktop) ? desktop : std::string(home);
    }
    const auto sep = lastPathSeparator(trackPathA);
    if (!trackPathA.empty() && sep != std::string::npos) base = trackPathA.substr(0, sep);
    const int32_t p = std::clamp(presetIndex, 0, kPresetCount - 1);
    return base + kPathSeparator + "VELMOR_TRIVANE_LOOMSMITH_VST_MASTER_" + kPresetIds[p] + ".wav";
}

std::string tempoLockLine(float tempoA, int32_t keyA, float tempoB, int32_t keyB, float centerBpm,
                          uint64_t renderLength, int32_t sampleRate) {
    const uint64_t seconds = sampleRate > 0 ? renderLength / static_cast<uint64_t>(sampleRate) : 0;
    return "[*] Symmetric Tempo & Key Lock -> Track A: " + fixedText(tempoA, 1) + " BPM (" +
           noteName(keyA) + ") | Track B: " + fixedText(tempoB, 1) + " BPM (" + noteName(keyB) +
           ") => UNIFIED CENTER: " + fixedText(centerBpm, 1) + " BPM (" + std::to_string(seconds) +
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

namespace {

const char* const kStartLinePrefix =
    "\xE2\x9A\xA1 [TRIVANE TRACK LOOMERY] Standalone C++ Synthesis Started | Duration: ";
const char* const kStripLine = "[*] \xF0\x9F\x8E\xB5 Auto-Stripping Center Vocals (Extracting "
                               "Instrumental & Soundtrack Stems)...";
const char* const kRelayLine =
    "[*] \xF0\x9F\x94\x84\xE2\x8F\xB1\xEF\xB8\x8F SEQUENTIAL 10-SECOND "
    "NEURAL RELAY ACTIVE (PryxTempara\xE2\x84\xA2 & BrennholtX\xE2\x84\xA2 "
    "Core)...";
const char* const kSpectralLine = "[*] \xE2\x9A\xA1 Running Symmetric Trivane Spectral Synthesis "
                                  "(QuillonTrivane\xE2\x84\xA2 & MarethosKex\xE2\x84\xA2)...";
const char* const kShapingLine = "[*] \xF0\x9F\x92\x8E Applying Ulvaren\xE2\x84\xA2 & "
                                 "SkarnveldZav\xE2\x84\xA2 Spectral Phase Orbit & Sub-Cycle "
                                 "Harmonic Alignment...";
const char* const kCompletePrefix = "\xE2\x9C\x85 TRIVANE TRACK LOOMERY COMPLETE (";

// Thrown at a checkpoint once the instance asked the job to stop; caught at the top.
struct JobStopped {};

uint64_t lengthOf(const AudioTrack& t) { return std::min(t.left.size(), t.right.size()); }

// Gives the samples up now, not when the job returns: peak memory is the sum of what is
// alive. Large arrays are kept for the job's next arrays (memory already touched is cheap to
// reuse) and dropped when the job ends.
void release(AudioTrack& t) { recycleTrack(t); }

struct JobContext {
    JobContext(PluginInstance& i, const RenderOptions& o) : inst(i), options(o) {}
    PluginInstance& inst;
    const RenderOptions& options;

    void report(RenderStage stage, int64_t done = 0, int64_t total = 0) const {
        if (options.progress) options.progress(RenderProgress{stage, done, total});
    }
    void checkStop() const {
        if (renderStopRequested(inst)) throw JobStopped{};
    }
    void enter(RenderStage stage) const {
        checkStop();
        report(stage);
    }
    // For the stages that count epochs or frames: reports, and stops them when asked. A
    // stage may call it from a worker thread, so an exception from the caller's callback
    // is parked here, stops the stage, and is rethrown on the job's thread (stageStopped).
    ProgressFn progressFor(RenderStage stage) const {
        return [this, stage](int done, int total) {
            {
                std::lock_guard<std::mutex> lock(parkedMutex);
                if (parked) return false;
            }
            try {
                report(stage, done, total);
            } catch (...) {
                std::lock_guard<std::mutex> lock(parkedMutex);
                if (!parked) parked = std::current_exception();
                return false;
            }
            return !renderStopRequested(inst);
        };
    }
    // After a counted stage returned "stopped": the callback's exception, else a stop.
    [[noreturn]] void stageStopped() const {
        std::exception_ptr e;
        {
            std::lock_guard<std::mutex> lock(parkedMutex);
            e = parked;
        }
        if (e) std::rethrow_exception(e);
        throw JobStopped{};
    }

    mutable std::mutex parkedMutex;
    mutable std::exception_ptr parked;
};

// The 98th percentile of the sampled envelope (by selection), the ducking reference.
float duckReference(std::vector<float>& sampled) {
    const size_t count = sampled.size();
    const size_t k = std::min(static_cast<size_t>(std::floor(count * 0.98)), count - 1);
    std::nth_element(sampled.begin(), sampled.begin() + k, sampled.end());
    return std::max(sampled[k], 0.000001f);
}

// Calm intro of the band mix: B comes in slowly, A's bass a little later.
struct IntroShape {
    uint64_t introLen = 0, lowLen = 0;
    IntroShape(bool calmIntro, uint64_t n, int32_t sr) {
        if (!(calmIntro && n > 8 * static_cast<uint64_t>(sr))) return;
        introLen = std::min<uint64_t>(n / 2, static_cast<uint64_t>(std::floor(sr * 15.0)));
        lowLen = std::min<uint64_t>(introLen, static_cast<uint64_t>(std::floor(sr * 4.5)));
    }
    static double raisedCos(uint64_t i, uint64_t len) {
        const double d = static_cast<double>(std::max<uint64_t>(len > 0 ? len - 1 : 0, 1));
        return 0.5 - 0.5 * std::cos(M_PI * static_cast<double>(i) / d);
    }
    float bLow(uint64_t i) const {
        if (i >= introLen) return 1.0f;
        const float s = static_cast<float>(raisedCos(i, introLen));
        return 0.88f * s * s + 0.12f;
    }
    float bMid(uint64_t i) const {
        if (i >= introLen) return 1.0f;
        return 0.72f * static_cast<float>(raisedCos(i, introLen)) + 0.28f;
    }
    float aLow(uint64_t i) const {
        if (i >= lowLen) return 1.0f;
        return 0.65f * static_cast<float>(raisedCos(i, lowLen)) + 0.35f;
    }
    // From the mid gain already computed for sample i.
    float bHigh(uint64_t i, float bMidGain) const {
        return i >= introLen ? 1.0f : 0.6f * bMidGain + 0.4f;
    }
};

} // namespace

void mixBandsInto(AudioTrack& out, float wOut, float wMix, const AudioTrack& aLow,
                  const AudioTrack& aMid, const AudioTrack& aHigh, const AudioTrack& b,
                  const AudioTrack& bLow, const AudioTrack& bHigh, const RenderJob& job,
                  uint64_t n) {
    const int32_t sr = job.sampleRate;
    const float wa = job.blend;
    const float wb = 1.0f - wa;
    out.left.resize(n, 0.0f);
    out.right.resize(n, 0.0f);
    if (n == 0) return;
    const float *aLl = aLow.left.data(), *aLr = aLow.right.data();
    const float *aMl = aMid.left.data(), *aMr = aMid.right.data();
    const float *aHl = aHigh.left.data(), *aHr = aHigh.right.data();
    const float *bl = b.left.data(), *br = b.right.data();
    const float *bLl = bLow.left.data(), *bLr = bLow.right.data();
    const float *bHl = bHigh.left.data(), *bHr = bHigh.right.data();

    // matchBandRms of each pair, as gains: each sum runs over its own band in increasing i.
    float gAl = 1.0f, gBl = 1.0f, gAm = 1.0f, gBm = 1.0f, gAh = 1.0f, gBh = 1.0f;
    if (job.autoRms) {
        double sAl = 0.0, sBl = 0.0, sAm = 0.0, sBm = 0.0, sAh = 0.0, sBh = 0.0;
        auto add = [](double& sum, float lf, float rf) {
            const double l = lf, r = rf;
            sum += (l * l + r * r) * 0.5;
        };
        runBoth(
            [&] {
                for (uint64_t i = 0; i < n; ++i) {
                    add(sAl, aLl[i], aLr[i]);
                    add(sAm, aMl[i], aMr[i]);
                    add(sAh, aHl[i], aHr[i]);
                }
            },
            [&] {
                for (uint64_t i = 0; i < n; ++i) {
                    add(sBl, bLl[i], bLr[i]);
                    add(sBm, bl[i] - bLl[i] - bHl[i], br[i] - bLr[i] - bHr[i]);
                    add(sBh, bHl[i], bHr[i]);
                }
            });
        auto gains = [n](double sumA, double sumB, float& gA, float& gB) {
            const float rA = std::sqrt(static_cast<float>(sumA / static_cast<double>(n))) + 1e-6f;
            const float rB = std::sqrt(static_cast<float>(sumB / static_cast<double>(n))) + 1e-6f;
            const float mean = (rA + rB) * 0.5f;
            gA = std::clamp(mean / rA, 0.55f, 1.65f);
            gB = std::clamp(mean / rB, 0.55f, 1.65f);
        };
        gains(sAl, sBl, gAl, gBl);
        gains(sAm, sBm, gAm, gBm);
        gains(sAh, sBh, gAh, gBh);
    }
    // The bands as matchBandRms leaves them (x·1 is x when autoRms is off).
    auto aLowL = [&](uint64_t i) { return aLl[i] * gAl; };
    auto aLowR = [&](uint64_t i) { return aLr[i] * gAl; };

    const uint64_t w = std::max<uint64_t>(1, static_cast<uint64_t>(std::floor(sr * 0.065)));
    auto monoAbs = [&](uint64_t i) { return std::fabs((aLowL(i) + aLowR(i)) * 0.5f); };
    auto envAt = [&](double& sum, uint64_t i) {
        sum += monoAbs(i);
        if (i >= w) sum -= monoAbs(i - w);
        return static_cast<float>(sum / static_cast<double>(std::min(i + 1, w)));
    };
    // The envelope's running sum where the second half of the mix starts, so that the two
    // halves can run on two cores with the same sums as one walk.
    const uint64_t half = n / 2;
    double sumAtHalf = 0.0;
    float ref = 0.000001f;
    {
        const uint64_t step = std::max<uint64_t>(n / 8192, 1);
        std::vector<float> sampled;
        sampled.reserve(n / step + 1);
        double sum = 0.0;
        for (uint64_t i = 0; i < n; ++i) {
            if (i == half) sumAtHalf = sum;
            const float v = envAt(sum, i);
            if (i % step == 0) sampled.push_back(v);
        }
        ref = duckReference(sampled);
    }

    const IntroShape intro(job.calmIntro, n, sr);

    float* ol = out.left.data();
    float* orr = out.right.data();
    auto mixRange = [&](uint64_t begin, uint64_t end, double sum) {
        for (uint64_t i = begin; i < end; ++i) {
            const float gainBLow = intro.bLow(i), gainBMid = intro.bMid(i);
            const float gainALow = intro.aLow(i), gainBHigh = intro.bHigh(i, gainBMid);
            const float env = envAt(sum, i);
            const float duck = 1.0f - 0.18f * std::clamp(env / ref, 0.0f, 1.0f);
            // Written as the band mix writes them, one band pair after the other.
            float ml = wb * (bLl[i] * gBl) * duck * gainBLow + wa * aLowL(i) * gainALow;
            float mr = wb * (bLr[i] * gBl) * duck * gainBLow + wa * aLowR(i) * gainALow;
            ml = ml + wb * ((bl[i] - bLl[i] - bHl[i]) * gBm) * gainBMid + wa * (aMl[i] * gAm);
            mr = mr + wb * ((br[i] - bLr[i] - bHr[i]) * gBm) * gainBMid + wa * (aMr[i] * gAm);
            ml = ml + wb * (bHl[i] * gBh) * gainBHigh + wa * (aHl[i] * gAh);
            mr = mr + wb * (bHr[i] * gBh) * gainBHigh + wa * (aHr[i] * gAh);
            ol[i] = wOut * ol[i] + wMix * ml;
            orr[i] = wOut * orr[i] + wMix * mr;
        }
    };
    runBoth([&] { mixRange(0, half, 0.0); }, [&] { mixRange(half, n, sumAtHalf); });
}

namespace {

void calmIntroFades(AudioTrack& m, uint64_t n, int32_t sr) {
    const uint64_t nIn = std::min<uint64_t>(n / 8, static_cast<uint64_t>(std::floor(sr * 2.2)));
    for (uint64_t i = 0; i < nIn; ++i) {
        const float s = std::sin(static_cast<float>(i) * static_cast<float>(M_PI / 2) /
                                 static_cast<float>(nIn));
        m.left[i] *= s * s;
        m.right[i] *= s * s;
    }
    const uint64_t nOut = std::min<uint64_t>(n / 8, static_cast<uint64_t>(std::floor(sr * 2.8)));
    for (uint64_t i = 0; i < nOut; ++i) {
        const float c = std::cos(static_cast<float>(i) * static_cast<float>(M_PI / 2) /
                                 static_cast<float>(nOut));
        m.left[n - nOut + i] *= c * c;
        m.right[n - nOut + i] *= c * c;
    }
}

// Mono low band with a 4 % lift, the rest widened by 16 %, then a gentle asymmetric
// saturation.
void finalStereoShaping(AudioTrack& m, BandScratch& bands) {
    // m becomes its own mid band (one track-sized array less); each m[i] is read before it is
    // written at the same index.
    AudioTrack& low = bands.low;
    AudioTrack& high = bands.high;
    splitThreeBandsInPlace(m, low, high);
    const uint64_t n = lengthOf(low);
    auto saturate = [](float x) { return x + 0.055f * x * x * (x >= 0.0f ? 1.0f : -0.65f); };
    for (uint64_t i = 0; i < n; ++i) {
        const float uL = m.left[i] + high.left[i];
        const float uR = m.right[i] + high.right[i];
        const float mm = (uL + uR) * 0.5f;
        const float s = (uL - uR) * 0.5f * 1.16f;
        const float lo = (low.left[i] + low.right[i]) * 0.5f * 1.04f;
        m.left[i] = saturate(mm + s + lo);
        m.right[i] = saturate(mm - s + lo);
    }
}

bool allFinite(const AudioTrack& t) {
    for (const std::vector<float>* ch : {&t.left, &t.right})
        for (float v : *ch)
            if (!std::isfinite(v)) return false;
    return true;
}

void peakNormalise(AudioTrack& m) {
    // A maximum does not depend on the order it is taken in: one per channel, on two cores.
    float peakL = 0.0f, peakR = 0.0f;
    runBoth(
        [&] {
            for (float v : m.left) peakL = std::max(peakL, std::fabs(v));
        },
        [&] {
            for (float v : m.right) peakR = std::max(peakR, std::fabs(v));
        });
    // A master that is all but silent (two silent or near-silent tracks) would have its
    // noise raised to full scale: at most about 24 dB of gain.
    const float peak = std::max({peakL, peakR, 0.05f});
    const float k = 1.2608696f; // 1.16 / 0.92
    runBoth(
        [&] {
            for (float& v : m.left) v = 0.92f * std::tanh(v / peak * k);
        },
        [&] {
            for (float& v : m.right) v = 0.92f * std::tanh(v / peak * k);
        });
}

std::string folderOfPath(const std::string& p) {
    const auto sep = lastPathSeparator(p);
    if (sep == std::string::npos) return ".";
    return sep == 0 ? p.substr(0, 1) : p.substr(0, sep);
}

// Masters and writes into a private folder next to the target, then renames over it: a
// failed write leaves the previous master intact, and a link planted at the target is
// replaced, never followed. Returns true only when the file is in place.
bool masterAndWriteReplacing(AudioTrack& master, const std::string& path, int32_t preset,
                             BandScratch& bands, const std::function<void(AudioTrack&)>& finish) {
    const auto sep = lastPathSeparator(path);
    const std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
    const std::string dir =
        name.empty() ? std::string() : makePrivateFolder(folderOfPath(path), ".loomsmith-render-");
    if (dir.empty()) {
        masterAndWrite(master, std::string(), preset, &bands, finish); // for audition anyway
        return false;
    }
    const std::string tmpFile = dir + kPathSeparator + name;
    // Removed however mastering ends, an exception (out of memory) included.
    struct Cleanup {
        const std::string& file;
        const std::string& dir;
        ~Cleanup() {
            removeFile(file);
            removeEmptyFolder(dir);
        }
    } cleanup{tmpFile, dir};
    bool ok = masterAndWrite(master, tmpFile, preset, &bands, finish);
    if (ok) ok = replaceFile(tmpFile, path);
    return ok;
}

// The job's tracks as they go from stage to stage: decoded, then windowed, conformed and
// trimmed in place. c is empty unless haveC.
struct JobTracks {
    AudioTrack a, b, c;
    bool haveC = false;
    uint64_t decodedA = 0, decodedB = 0, decodedC = 0;
};

// Tempo, key and the render length everything is conformed to.
struct JobTiming {
    float tempoA = 120.0f, tempoB = 120.0f;
    int32_t keyA = 9, keyB = 9;
    float centerBpm = 120.0f;
    uint64_t n = 0;
};

// What conforming will loop ends where its music does, not after its closing silence.
void trimIfLooped(const RenderJob& job, const JobTiming& timing, AudioTrack& track, float tempo,
                  int32_t key) {
    if (conformOutputLength(lengthOf(track), tempo, key, timing.centerBpm, timing.keyA,
                            !job.zeroPitch) < timing.n)
        trimTrailingSilence(track, job.sampleRate);
}

// Nothing to render without both paths. False ends the job.
bool checkPaths(const JobContext& ctx, const RenderJob& job, RenderResult& result) {
    if (!job.trackPathWideA.empty() && !job.trackPathWideB.empty()) return true;
    appendStatus(ctx.inst, kBrowseReminder);
    result.end = RenderEnd::MissingPath;
    return false;
}

// A companion program, when one is set up, renders the whole job instead. True when it did.
bool companionStage(const JobContext& ctx, const RenderJob& job, RenderResult& result) {
    ctx.enter(RenderStage::Companion);
    std::string companionOut;
    if (runCompanionRender(ctx.inst, job, &companionOut)) {
        result.end = RenderEnd::Companion;
        result.masterWritten = true;
        result.outputPath = companionOut;
        return true;
    }
    ctx.checkStop();
    appendStatus(ctx.inst,
                 kStartLinePrefix + renderDurationText(job.windowSeconds) +
                     " | Neural Training: " + std::to_string(job.epochs) + " Epochs | Core: " +
                     kPresetIds[std::clamp(job.presetIndex, 0, kPresetCount - 1)] + "...");
    return false;
}

// A and B side by side (each decoder is independent), then C. False when A or B does not
// decode, which ends the job.
bool decodeStage(const JobContext& ctx, const RenderJob& job, JobTracks& t, RenderResult& result) {
    PluginInstance& inst = ctx.inst;
    const int32_t sr = job.sampleRate;
    ctx.enter(RenderStage::Decoding);
    bool okA = false, okB = false;
    // A stop (the plug-in closing, Ctrl-C) ends a decode at once, its converter included.
    const DecodeStop stopDecode = [&inst] { return renderStopRequested(inst); };
    runBoth([&] { okA = loadAudioFile(job.trackPathWideA, job.trackPathA, t.a, sr, stopDecode); },
            [&] { okB = loadAudioFile(job.trackPathWideB, job.trackPathB, t.b, sr, stopDecode); });
    ctx.checkStop();
    if (!okA || !okB) {
        appendStatus(inst, kBrowseReminder);
        result.end = RenderEnd::DecodeFailed;
        return false;
    }
    // A Track C that does not decode is dropped without a word.
    if (!job.trackPathWideC.empty() || !job.trackPathC.empty())
        t.haveC = loadAudioFile(job.trackPathWideC, job.trackPathC, t.c, sr, stopDecode);
    if (!t.haveC) release(t.c);
    ctx.checkStop();
    // Samples far outside any audio range (a float file written in integer units, or
    // garbage such as 1e30) would overflow the analysis into infinities: such a track is
    // brought down to a peak of 1 first.
    runBoth([&] { tameExtremeLevels(t.a); }, [&] { tameExtremeLevels(t.b); });
    if (t.haveC) tameExtremeLevels(t.c);
    t.decodedA = lengthOf(t.a), t.decodedB = lengthOf(t.b), t.decodedC = lengthOf(t.c);
    return true;
}

// Vocal stripping and the render window, each track in place. Stripping splits the whole
// track into bands, so with it the tracks go one at a time (memory); without it A and B go
// side by side.
void conditionStage(const JobContext& ctx, const RenderJob& job, JobTracks& t) {
    ctx.enter(RenderStage::Conditioning);
    if (job.stripVocals) appendStatus(ctx.inst, kStripLine);
    auto condition = [&](AudioTrack& track) {
        stripCenterVocals(job.stripVocals, track);
        ctx.checkStop();
        selectRenderWindowInPlace(job.windowSeconds, job.sampleRate, track);
    };
    if (job.stripVocals) {
        condition(t.a);
        ctx.checkStop();
        condition(t.b);
    } else {
        runBoth([&] { condition(t.a); }, [&] { condition(t.b); });
    }
    ctx.checkStop();
    if (t.haveC) condition(t.c);
    ctx.checkStop();
}

// Tempo and key of A and B, the common centre and the render length; a note on any track
// that will repeat, and the closing silence of a looped track trimmed.
JobTiming analysisStage(const JobContext& ctx, const RenderJob& job, JobTracks& t) {
    PluginInstance& inst = ctx.inst;
    const int32_t sr = job.sampleRate;
    ctx.enter(RenderStage::Analysis);
    JobTiming timing;
    timing.n = renderLengthFor(job.windowSeconds, sr, lengthOf(t.a), lengthOf(t.b));
    if (job.profileAnalysis) {
        ProfileAnalysis pa, pb;
        runBoth([&] { analyzeProfile(t.a, pa); }, [&] { analyzeProfile(t.b, pb); });
        const ProfileLock lock = profileLockFor(pa, pb);
        timing.tempoA = lock.tempoA, timing.tempoB = lock.tempoB, timing.keyA = lock.keyA,
        timing.keyB = lock.keyB;
        timing.centerBpm = lock.centerBpm;
        appendStatus(inst, profileLockLine(pa, pb, lock, timing.n, sr));
    } else {
        runBoth([&] { analyzeTempoAndKey(inst.fft, t.a, timing.tempoA, timing.keyA); },
                [&] { analyzeTempoAndKey(inst.fft, t.b, timing.tempoB, timing.keyB); });
        timing.centerBpm = foldTempo(timing.tempoA, timing.tempoB).centerBpm;
        appendStatus(inst, tempoLockLine(timing.tempoA, timing.keyA, timing.tempoB, timing.keyB,
                                         timing.centerBpm, timing.n, sr));
    }
    // A track much shorter than the render (a clip, a truncated download) fills it by
    // repeating: say so rather than let it pass as a whole master.
    auto noteRepeats = [&](const char* name, uint64_t decoded) {
        if (decoded == 0 || decoded >= timing.n / 2) return;
        appendStatus(inst, std::string("[!] Track ") + name + " lasts only " +
                               fixedText(static_cast<double>(decoded) / sr, 1) +
                               " s: it is repeated to fill the " + std::to_string(timing.n / sr) +
                               " s render.");
    };
    noteRepeats("A", t.decodedA);
    noteRepeats("B", t.decodedB);
    if (t.haveC) noteRepeats("C", t.decodedC);
    trimIfLooped(job, timing, t.a, timing.tempoA, timing.keyA);
    trimIfLooped(job, timing, t.b, timing.tempoB, timing.keyB);
    return timing;
}

// A, B and C brought to the centre tempo and A's key, n samples each, B and C rotated onto
// A's downbeats; then each track's trim gain.
void conformStage(const JobContext& ctx, const RenderJob& job, const JobTiming& timing,
                  JobTracks& t) {
    PluginInstance& inst = ctx.inst;
    ctx.enter(RenderStage::Conforming);
    const StopCheck stop = [&inst] { return renderStopRequested(inst); };
    auto conform = [&](AudioTrack& track, float tempo, int32_t key) {
        AudioTrack out;
        if (!conformTrack(inst, track, tempo, key, timing.centerBpm, timing.keyA, timing.n,
                          !job.zeroPitch, out, stop))
            throw JobStopped{};
        release(track);
        track = std::move(out);
    };
    conform(t.a, timing.tempoA, timing.keyA);
    conform(t.b, timing.tempoB, timing.keyB);
    ctx.checkStop();
    lockDownbeatPhase(inst, t.a, t.b, timing.centerBpm);
    if (t.haveC) {
        ctx.enter(RenderStage::Conforming);
        float tempoC = 120.0f;
        int32_t keyC = 9;
        if (job.profileAnalysis) {
            ProfileAnalysis pc;
            analyzeProfile(t.c, pc);
            tempoC = tempoTowards(pc.tempo, timing.centerBpm);
            keyC = scaleRootOf(pc.key);
        } else {
            analyzeTempoAndKey(inst.fft, t.c, tempoC, keyC);
        }
        trimIfLooped(job, timing, t.c, tempoC, keyC);
        conform(t.c, tempoC, keyC);
        ctx.checkStop();
        lockDownbeatPhase(inst, t.a, t.c, timing.centerBpm);
    }

    runBoth([&] { applyTrimGain(job.autoRms, t.a, job.gainADb); },
            [&] {
                applyTrimGain(job.autoRms, t.b, job.gainBDb);
                if (t.haveC) applyTrimGain(job.autoRms, t.c, job.gainCDb);
            });
}

// Training on a private aligner, so the audio thread never reads half-trained arrays; the
// publication copies the trained values over under audioMutex (well under one block).
std::unique_ptr<NeuralAligner> trainingStage(const JobContext& ctx, const RenderJob& job,
                                             const JobTracks& t) {
    ctx.enter(RenderStage::Training);
    auto aligner = std::make_unique<NeuralAligner>();
    const ProgressFn progress = ctx.progressFor(RenderStage::Training);
    if (!trainAligner(ctx.inst, *aligner, t.a, t.b, job.epochs, t.haveC ? &t.c : nullptr,
                      &progress))
        ctx.stageStopped();
    ctx.checkStop();
    return aligner;
}

// The relay or the spectral synthesis of A with B. It runs before the band mix (neither
// reads the other, and the mix logs nothing), so that A and B can be consumed by the band
// split right after it.
AudioTrack synthesisStage(const JobContext& ctx, const RenderJob& job, NeuralAligner& aligner,
                          JobTracks& t) {
    PluginInstance& inst = ctx.inst;
    ctx.enter(RenderStage::Synthesis);
    const ProgressFn progress = ctx.progressFor(RenderStage::Synthesis);
    AudioTrack master;
    if (job.relay10s) {
        appendStatus(inst, kRelayLine);
        std::vector<AudioTrack> list;
        list.reserve(3);
        list.push_back(std::move(t.a));
        list.push_back(std::move(t.b));
        if (t.haveC) list.push_back(std::move(t.c));
        if (!synthesizeRelay(inst, aligner, list, job.blend, job.calmIntro, master, &progress))
            ctx.stageStopped();
        t.a = std::move(list[0]);
        t.b = std::move(list[1]);
        if (t.haveC) t.c = std::move(list[2]); // done with; its memory becomes a band's
        list.clear();
    } else {
        appendStatus(inst, kSpectralLine);
        if (!synthesizeSpectral(inst, aligner, t.a, t.b, job.blend, job.calmIntro, master,
                                &progress))
            ctx.stageStopped();
    }
    ctx.checkStop();
    return master;
}

// The band mix, folded straight into the master. A becomes its own mid band and B (kept
// for its publication) gives only its low and high bands, B's mid being made from them on
// the fly: seven track-sized arrays at the peak. A's low and high band arrays stay in
// scratch, lent to the shaping and the mastering splits: memory already in use instead of
// fresh pages (on virtual machines each fault is slow).
void bandMixStage(const JobContext& ctx, const RenderJob& job, uint64_t n, JobTracks& t,
                  AudioTrack& master, BandScratch& scratch) {
    const float wOut = job.relay10s ? 0.76f : 0.68f;
    const float wMix = job.relay10s ? 0.24f : 0.32f;
    // Conforming made every track exactly n samples long; the split and mix rely on it.
    for (AudioTrack* track : {&t.a, &t.b}) {
        track->left.resize(n, 0.0f);
        track->right.resize(n, 0.0f);
    }
    AudioTrack bLow, bHigh;
    if (job.relay10s && t.haveC) {
        scratch.low = std::move(t.c);
        release(t.c);
    }
    splitBandMixInputs(t.a, scratch.low, scratch.high, t.b, bLow, bHigh);
    ctx.checkStop();
    mixBandsInto(master, wOut, wMix, scratch.low, t.a, scratch.high, t.b, bLow, bHigh, job, n);
    release(t.a);
    release(bLow);
    release(bHigh);
    ctx.checkStop();
}

// Without the relay, Track C joins by one more synthesis against the mix so far.
void layerCStage(const JobContext& ctx, const RenderJob& job, NeuralAligner& aligner, uint64_t n,
                 JobTracks& t, AudioTrack& master) {
    if (!job.relay10s && t.haveC) {
        const ProgressFn progress = ctx.progressFor(RenderStage::Synthesis);
        AudioTrack withC;
        if (!synthesizeSpectral(ctx.inst, aligner, master, t.c, 0.58f, job.calmIntro, withC,
                                &progress))
            ctx.stageStopped();
        release(t.c);
        withC.left.resize(n, 0.0f);
        withC.right.resize(n, 0.0f);
        for (uint64_t i = 0; i < n; ++i) {
            master.left[i] = 0.45f * withC.left[i] + 0.55f * master.left[i];
            master.right[i] = 0.45f * withC.right[i] + 0.55f * master.right[i];
        }
    }
    master.sampleRate = job.sampleRate;
    ctx.checkStop();
}

// Fades, shaping and normalisation of the master in place.
void shapingStage(const JobContext& ctx, const RenderJob& job, uint64_t n, const JobTracks& t,
                  AudioTrack& master, BandScratch& scratch) {
    const int32_t sr = job.sampleRate;
    ctx.enter(RenderStage::Mastering);
    if (job.calmIntro && n > 4 * static_cast<uint64_t>(sr)) calmIntroFades(master, n, sr);
    appendStatus(ctx.inst, kShapingLine);
    finalStereoShaping(master, scratch);
    peakNormalise(master);
    ctx.checkStop();
    // Mastering would turn a non-finite sample into silence and write it as a master.
    if (!allFinite(master) || !allFinite(t.b))
        throw std::runtime_error("the fused result is not a finite signal");
}

// Masters and writes the file (a loudness target last, when asked for). Returns where it
// was meant to go; written tells whether it is there.
std::string writeStage(const JobContext& ctx, const RenderJob& job, AudioTrack& master,
                       BandScratch& scratch, bool& written) {
    const std::string outPath =
        !ctx.options.outputPath.empty()
            ? ctx.options.outputPath
            : renderOutputPath(job.trackPathA, job.presetIndex, homeFolder().c_str());
    std::function<void(AudioTrack&)> toLoudness;
    if (ctx.options.loudness.enabled)
        toLoudness = [&](AudioTrack& m) {
            const LoudnessTarget& target = ctx.options.loudness;
            for (const auto& line : loudnessStatusLines(applyLoudnessTarget(m, target), target))
                appendStatus(ctx.inst, line);
        };
    written = masterAndWriteReplacing(master, outPath, job.presetIndex, scratch, toLoudness);
    release(scratch.low);
    release(scratch.high);
    return outPath;
}

// Arrays built above, only swapped under audioMutex. The trained values go over with the
// master, so that a render that fails or is stopped changes nothing the plug-in plays.
void publishStage(const JobContext& ctx, const RenderJob& job, JobTracks& t,
                  std::unique_ptr<NeuralAligner> aligner, AudioTrack& master,
                  const std::string& outPath, bool written, RenderResult& result) {
    PluginInstance& inst = ctx.inst;
    std::string shownPath = outPath;
    if (!written) {
        std::lock_guard<std::mutex> lock(inst.audioMutex);
        shownPath = inst.outputPath; // the last file really written stays the one shown
    }
    const int32_t trackBRate = t.b.sampleRate;
    publishTrackB(inst, std::move(t.b.left), std::move(t.b.right), trackBRate);
    release(t.b);
    {
        std::lock_guard<std::mutex> lock(inst.audioMutex);
        copyTrainedValues(inst.aligner, *aligner);
    }
    aligner.reset();
    publishResult(inst, std::move(master.left), std::move(master.right), job.sampleRate, shownPath,
                  true);
    release(master);

    const uint32_t elapsedMs = tickCountMs() - job.startTicks;
    const float elapsed = static_cast<float>(elapsedMs) / 1000.0f;
    const std::string head = kCompletePrefix + fixedText(elapsed, 1) + " s | " +
                             std::to_string(job.epochs) + " Epochs)! ";
    if (written) {
        appendStatus(inst, head + "Saved: " + outPath + " -> Playing in DAW now!");
    } else {
        appendStatus(inst, head + "-> Playing in DAW now!");
        appendStatus(inst, "[!] Could not write the master WAV file " + outPath +
                               " - it was NOT saved (the master still plays in the DAW).");
    }
    result.end = RenderEnd::Finished;
    result.masterWritten = written;
    result.outputPath = outPath;
    ctx.report(RenderStage::Finished);
}

// The stages in order; each may stop the job by throwing JobStopped. No stop check after
// the file is written: it is in place, so the job tells it and publishes.
void runPipeline(const JobContext& ctx, const RenderJob& job, RenderResult& result) {
    if (!checkPaths(ctx, job, result) || companionStage(ctx, job, result)) return;
    JobTracks tracks;
    if (!decodeStage(ctx, job, tracks, result)) return;
    conditionStage(ctx, job, tracks);
    const JobTiming timing = analysisStage(ctx, job, tracks);
    conformStage(ctx, job, timing, tracks);
    std::unique_ptr<NeuralAligner> aligner = trainingStage(ctx, job, tracks);
    AudioTrack master = synthesisStage(ctx, job, *aligner, tracks);
    BandScratch scratch;
    bandMixStage(ctx, job, timing.n, tracks, master, scratch);
    layerCStage(ctx, job, *aligner, timing.n, tracks, master);
    shapingStage(ctx, job, timing.n, tracks, master, scratch);
    bool written = false;
    const std::string outPath = writeStage(ctx, job, master, scratch, written);
    publishStage(ctx, job, tracks, std::move(aligner), master, outPath, written, result);
}

} // namespace

RenderResult runRenderJob(PluginInstance& inst, const RenderJob& job,
                          const RenderOptions& options) {
    RenderResult result;
    try {
        const JobContext ctx{inst, options};
        runPipeline(ctx, job, result);
    } catch (const JobStopped&) {
        result = RenderResult{};
        result.end = RenderEnd::Stopped;
    } catch (const std::bad_alloc&) {
        result = RenderResult{};
        result.end = RenderEnd::Failed;
        try {
            appendStatus(inst, "[!] Render stopped: out of memory - nothing was published.");
        } catch (...) {
        }
    } catch (const std::exception& e) {
        result = RenderResult{};
        result.end = RenderEnd::Failed;
        try {
            appendStatus(inst, std::string("[!] Render failed: ") + e.what() +
                                   " - nothing was published.");
        } catch (...) {
        }
    } catch (...) {
        result = RenderResult{};
        result.end = RenderEnd::Failed;
        try {
            appendStatus(inst, "[!] Render failed - nothing was published.");
        } catch (...) {
        }
    }
    dropRecycledTracks();
    inst.renderRunning.exchange(false);
    return result;
}

void runRenderJob(PluginInstance& inst) {
    RenderJob job;
    try {
        job = snapshotRenderJob(inst);
    } catch (...) {
        inst.renderRunning.exchange(false);
        return;
    }
    runRenderJob(inst, job);
}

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
