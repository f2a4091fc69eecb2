#pragma once
// The offline render: two or three songs in, one mastered 24-bit WAV out, published to the
// real-time engine so the host plays it at once.
//
// Threads: runs on the instance's render thread (startRenderJob) or on the caller's thread
// (the tool, the tests). It never holds audioMutex while a stage runs or a line is logged:
// it builds the published arrays outside the lock and only swaps them inside it.
// Not real-time: allocates whole tracks, does file I/O, may run a child program.
#include <cstdint>
#include <functional>
#include <string>

#include "audio_io/audio_track.h"
#include "render/loudness.h"

namespace loom {

struct PluginInstance;

// Pitch-class names used in status lines, index 0 = C.
extern const char* const kNoteNames[12];

// The settings of one render, taken once at its start. The six track paths are copied here
// too, so that a Browse during the render cannot change them under the job.
struct RenderJob {
    uint32_t startTicks = 0;
    int32_t sampleRate = 44100;
    int32_t epochs = 400;
    int32_t windowSeconds = 0; // 0 = the full track
    float blend = 0.5f;        // weight of Track A, 0.2..0.8
    int32_t presetIndex = 0;
    float gainADb = 0.0f, gainBDb = 0.0f, gainCDb = 0.0f;
    bool autoRms = true;
    bool calmIntro = true;
    bool zeroPitch = true;
    bool stripVocals = false;
    bool relay10s = true;
    bool profileAnalysis =
        false; // opt-in: analyzeProfile's tempo octaves and keys (not the plug-in's)
    std::string trackPathA, trackPathB, trackPathC;
    std::u16string trackPathWideA, trackPathWideB, trackPathWideC;
};

// Where a render is; the tool draws its progress display from these.
enum class RenderStage : int {
    Companion = 0,
    Decoding,
    Conditioning,
    Analysis,
    Conforming,
    Training,  // done/total = epochs
    Synthesis, // done/total = synthesis frames
    Mastering,
    Finished
};
const char* renderStageName(RenderStage stage);

struct RenderProgress {
    RenderStage stage = RenderStage::Companion;
    int64_t done = 0;
    int64_t total = 0; // 0 when the stage has no count
};
// Called on the render thread, or on a stage's worker thread (possibly two at once for the
// two channels of a synthesis); it must not block for long. It observes only.
using RenderProgressFn = std::function<void(const RenderProgress&)>;

struct RenderOptions {
    std::string outputPath;    // empty: Track A's folder, else the Desktop (plug-in rule)
    RenderProgressFn progress; // optional
    LoudnessTarget loudness;   // off: the preset's master as it is
};

enum class RenderEnd : int {
    MissingPath,  // browse reminder, nothing done
    Companion,    // the companion rendered and published the master
    DecodeFailed, // Track A or B could not be decoded: browse reminder
    Finished,     // built-in pipeline ran to its end (see masterWritten)
    Stopped,      // the instance asked the job to stop: nothing published, nothing written
    Failed        // an exception (out of memory...) ended the job: one "[!]" line
};

struct RenderResult {
    RenderEnd end = RenderEnd::Failed;
    bool masterWritten = false; // the WAV file is on disk (built-in or companion)
    std::string outputPath;
};

// The snapshot of step one: tick count first, then the settings and the six paths.
RenderJob snapshotRenderJob(const PluginInstance& inst);

// The whole job. Clears inst.renderRunning as its last action on every path and lets no
// exception escape.
RenderResult runRenderJob(PluginInstance& inst, const RenderJob& job,
                          const RenderOptions& options = RenderOptions());
// Snapshot + run: the body of the render thread.
void runRenderJob(PluginInstance& inst);

// The editor's render command: does nothing and returns false when a render is running;
// otherwise sets renderRunning, snapshots the settings on the calling thread and starts the
// instance's render thread. Clears renderRunning again when the thread cannot start.
bool startRenderJob(PluginInstance& inst);

// ---- pieces of the job, exposed for the tool and the tests -------------------------------

// "30 s", or "FULL SONG (START-TO-END)" for 0.
std::string renderDurationText(int32_t windowSeconds);

struct TempoFold {
    float tempoBFolded;
    float centerBpm;
};
// Track B's tempo folded by half or double towards Track A's, and the centre between them.
TempoFold foldTempo(float tempoA, float tempoB);

// The render length in samples (64-bit throughout), capped at 360 s.
uint64_t renderLengthFor(int32_t windowSeconds, int32_t sampleRate, uint64_t lengthA,
                         uint64_t lengthB);

// Track A's folder when its path has one, else $HOME/Desktop when that is a folder, else
// $HOME, else "."; then the master's file name for the preset. home may be null.
std::string renderOutputPath(const std::string& trackPathA, int32_t presetIndex, const char* home);

// The tempo and key lock status line.
std::string tempoLockLine(float tempoA, int32_t keyA, float tempoB, int32_t keyB, float centerBpm,
                          uint64_t renderLength, int32_t sampleRate);

// The three-band mix with bass ducking and the calm-intro gains, band pairs matched
// (autoRms) and summed low, mid, high, folded straight into out as
// out[i] = wOut·out[i] + wMix·mix[i] after out is brought to n samples: no mix array and no
// B mid band. A'' comes split into aLow, aMid, aHigh; B'' (b) with only bLow and bHigh, its
// mid being b − bLow − bHigh as the split makes it. Every band and b must hold exactly n
// samples per channel.
void mixBandsInto(AudioTrack& out, float wOut, float wMix, const AudioTrack& aLow,
                  const AudioTrack& aMid, const AudioTrack& aHigh, const AudioTrack& b,
                  const AudioTrack& bLow, const AudioTrack& bHigh, const RenderJob& job,
                  uint64_t n);

} // namespace loom
