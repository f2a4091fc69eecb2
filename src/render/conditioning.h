#pragma once
// Preparation of a decoded track before analysis: centre-vocal removal in the vocal band and
// the choice of the section the render uses. Not real-time; no shared state.
#include <cstdint>

#include "audio_io/audio_track.h"

namespace loom {

// Keeps 18 % of the mid band's centre and lifts its side by 25 %; low and high pass as they
// are. Does nothing when on is false or a channel is empty.
void stripCenterVocals(bool on, AudioTrack& track);

// The track's length without its trailing near-silence: up to 50 ms past the last 10 ms that
// comes within 35 dB of its loudest 400 ms (never below 2048 samples); the whole length for
// a silent track. Material that is looped ends here, so that a song's closing silence or
// the tail of its fade does not come back as a hole at every repeat.
uint64_t audibleLength(const float* left, const float* right, uint64_t n, int32_t sampleRate);
// Cuts both channels to audibleLength (equal lengths afterwards).
void trimTrailingSilence(AudioTrack& track, int32_t sampleRate);

// Samples beyond ±64 (36 dB over full scale) are no real recording: when at most one in a
// thousand, they are garbage and become 0; when more, the track is music in other units
// (integer units in a float file) and is scaled to a peak of 1. Non-finite samples become 0.
// A track within range is left exactly as it is.
void tameExtremeLevels(AudioTrack& track);

// windowSeconds <= 0: the whole track from 150 ms before its first audible sample (within the
// first 3 s), at most 360 s. Otherwise the loudest of 18 candidate windows of that length, or,
// when the track is shorter, its audible part looped up to that length (at most 432 s, all a
// 360 s render can use after the largest speed-up) with a crossfade at each repeat. out is left
// untouched for an empty input; otherwise its rate becomes sampleRate and both channels get equal
// lengths.
void selectRenderWindow(int32_t windowSeconds, int32_t sampleRate, const AudioTrack& in,
                        AudioTrack& out);
// The same section, made from the track itself, which it replaces (an empty input or a rate
// of 0 or less leaves it empty). Long sections reuse the track's memory.
void selectRenderWindowInPlace(int32_t windowSeconds, int32_t sampleRate, AudioTrack& track);

} // namespace loom
