#pragma once
// Preparation of a decoded track before analysis: centre-vocal removal in the vocal band and
// the choice of the section the render uses. Not real-time; no shared state.
#include <cstdint>

#include "audio_io/audio_track.h"

namespace loom {

// Keeps 18 % of the mid band's centre and lifts its side by 25 %; low and high pass as they
// are. Does nothing when on is false or a channel is empty.
void stripCenterVocals(bool on, AudioTrack& track);

// windowSeconds <= 0: the whole track from 150 ms before its first audible sample (within the
// first 3 s), at most 360 s. Otherwise the loudest of 18 candidate windows of that length, or
// the track looped up to it when it is shorter. out is left untouched for an empty input;
// otherwise its rate becomes sampleRate and both channels get equal lengths.
void selectRenderWindow(int32_t windowSeconds, int32_t sampleRate, const AudioTrack& in,
                        AudioTrack& out);
// The same section, made from the track itself, which it replaces (an empty input or a rate
// of 0 or less leaves it empty). Long sections reuse the track's memory.
void selectRenderWindowInPlace(int32_t windowSeconds, int32_t sampleRate, AudioTrack& track);

} // namespace loom
