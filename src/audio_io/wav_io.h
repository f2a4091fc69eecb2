#pragma once
// The project's own WAV reader and writers, and linear rate conversion.
// Not real-time: allocates, does file I/O. Any thread; no shared state.
#include <cstdint>
#include <string>
#include <vector>

#include "audio_io/audio_track.h"

namespace loom {

// Reads a RIFF/WAVE file at targetRate. widePath is tried first, then path. On failure the
// track is left exactly as it was.
bool readWavFile(const std::u16string& widePath, const std::string& path, AudioTrack& track,
                 int32_t targetRate);

// Fills track.left/right from the two equally long sources; sets nothing else.
void resampleLinear(std::vector<float> left, std::vector<float> right, uint32_t sourceRate,
                    uint32_t targetRate, AudioTrack& track);

// 24-bit stereo PCM master. Returns false when the file cannot be created or the data would
// overflow the 32-bit size fields (nothing is written then).
bool writeWav24(const std::string& path, const AudioTrack& track);

// 32-bit float stereo WAV for the tool's intermediate outputs (nothing is lost).
bool writeWavFloat32(const std::string& path, const AudioTrack& track);

} // namespace loom
