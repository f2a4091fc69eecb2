#pragma once
// Rotates a conformed track so that its low-frequency onsets line up with the reference's
// within one beat either way, in steps of 220 samples, when the offset exceeds 12 ms.
// Not real-time; uses the instance only for its status log.
#include <cstdint>

#include "audio_io/audio_track.h"

namespace loom {

struct PluginInstance;

// moved keeps its length (a longer channel is cut to the shorter one when it is rotated).
// Logs one line exactly when it moves the track. Returns the shift applied in samples
// (positive delays, negative advances; 0 when nothing changed).
int64_t lockDownbeatPhase(PluginInstance& inst, const AudioTrack& reference, AudioTrack& moved,
                          float centerBpm);

} // namespace loom
