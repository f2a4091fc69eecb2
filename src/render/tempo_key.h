#pragma once
// Tempo and key of one track from at most 45 s of its middle: a 32-band spectral-flux onset
// curve whose autocorrelation (weighted toward 120 BPM) gives the tempo, and a 12-bin pitch
// class profile whose largest bin gives the key. Not real-time; reads only the instance's
// transform tables and window.
#include <cstdint>

#include "audio_io/audio_track.h"

namespace loom {

struct FftTables;

// Always writes both: 120 BPM and key 9 when the track is too short (< 8192 samples or fewer
// than 16 frames). tempo is clamped to 75..165; key is a pitch class 0..11 (0 = C).
void analyzeTempoAndKey(const FftTables& fft, const AudioTrack& track, float& tempo, int32_t& key);

} // namespace loom
