#pragma once
// Handing a render's output to the real-time engine. The new arrays are built by the caller
// outside the lock; only a swap happens under audioMutex, so the audio thread waits at most
// for the swap, and the old arrays are freed after unlocking.
// Not real-time: call from a render thread, the tool or a test, never from the audio thread.
#include <cstdint>
#include <string>
#include <vector>

namespace loom {

struct PluginInstance;

// Replaces the published Track B and restarts its read position at 0.
void publishTrackB(PluginInstance& inst, std::vector<float>&& left, std::vector<float>&& right,
                   int32_t sampleRate);

// Replaces the published result (and outputPath). With startPlaying, resultPlayPos becomes 0
// and then auditionResult true, so the next audio block plays the result from its start.
void publishResult(PluginInstance& inst, std::vector<float>&& left, std::vector<float>&& right,
                   int32_t sampleRate, std::string outputPath, bool startPlaying = true);

} // namespace loom
