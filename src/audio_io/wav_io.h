#pragma once
// The project's own WAV reader and writers, and linear rate conversion.
// Not real-time: allocates, does file I/O. Any thread; no shared state.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "audio_io/audio_track.h"

namespace loom {

// Reads a RIFF/WAVE file at targetRate. widePath is tried first, then path. On failure the
// track is left exactly as it was.
bool readWavFile(const std::u16string& widePath, const std::string& path, AudioTrack& track,
                 int32_t targetRate);

// The reading step on a stream that is already open (positioned at "RIFF"), for readers of
// in-memory data (the fuzz target). targetRate 0 keeps the file's own rate. The stream is
// not closed.
bool readWavStream(std::FILE* file, AudioTrack& track, int32_t targetRate);

// Fills track.left/right from the two equally long sources; sets nothing else.
void resampleLinear(std::vector<float> left, std::vector<float> right, uint32_t sourceRate,
                    uint32_t targetRate, AudioTrack& track);

// 24-bit stereo PCM master. Returns false when the file cannot be created or written in
// full (a partial file is removed) or when the data would overflow the 32-bit size fields
// (nothing is written then).
bool writeWav24(const std::string& path, const AudioTrack& track);

// True when `frames` of `bytesPerFrame` fit the 32-bit size fields (RIFF size = data + 36);
// dataBytes then holds the data chunk size.
bool wavDataSizeFits(uint64_t frames, uint32_t bytesPerFrame, uint32_t& dataBytes);

// 32-bit float stereo WAV for the tool's intermediate outputs (nothing is lost).
bool writeWavFloat32(const std::string& path, const AudioTrack& track);

} // namespace loom
