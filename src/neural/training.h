#pragma once
// Alignment training: adapts an aligner's per-bin readout, gain and modulation depth to the
// tracks of one render. Each track is cut into up to 64 magnitude frames; frame pairs get an
// ideal fused target; each epoch runs the fusion kernel on one sample and nudges the trained
// arrays by the sign of each bin's error (Adam-style moments, no back-propagation).
//
// Not real-time: allocates, appends to the status log (takes logMutex), reads a steady clock.
// Runs on the render thread on an aligner the audio thread does not read (the render's
// private copy); the instance only supplies the transform tables, the Hann window and the log.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio_io/audio_track.h"
#include "neural/neural_aligner.h"

namespace loom {

struct FftTables;
struct PluginInstance;

// Reports work done between units (epochs here, frames in synthesis). Returning false stops
// the call there; while it returns true it changes nothing computed.
using ProgressFn = std::function<bool(int done, int total)>;

// Up to 64 frames of 1025 magnitudes, each normalised to the track's loudest bin.
using TrainingFrames = std::vector<std::vector<float>>;

TrainingFrames extractTrainingFrames(const FftTables& fft, const AudioTrack& track);

// The fused spectrum the kernel is trained towards, for frames a and b at frame position k.
std::vector<float> idealFusionTarget(const NeuralAligner& aligner, const float* a, const float* b,
                                     int32_t k);

// Restores the built-in weights of `aligner`, then trains it for `epochs` epochs on A, B and
// (when given with both channels non-empty and at least one frame) C. Logs the epoch lines and
// the completion line to inst's status log. Returns false only when `progress` stopped it
// (no completion line then); the aligner keeps what was trained so far.
bool trainAligner(PluginInstance& inst, NeuralAligner& aligner, const AudioTrack& trackA,
                  const AudioTrack& trackB, int32_t epochs, const AudioTrack* trackC,
                  const ProgressFn* progress = nullptr);

// The two log lines, formatted in the classic locale whatever the process locale is.
std::string trainingEpochLine(int32_t epoch, int32_t epochs, float loss, float elapsedSeconds);
std::string trainingCompletionLine(int32_t epochs, float elapsedSeconds, float firstLoss,
                                   float lastLoss);

} // namespace loom
