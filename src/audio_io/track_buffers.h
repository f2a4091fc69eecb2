#pragma once
// Track-sized sample arrays for the offline stages. A fresh array of a few hundred MB is
// touched page by page on first write, and on virtual machines each 4 KiB fault costs
// microseconds: asking for transparent huge pages makes that 512 times fewer faults. Only
// the memory's layout changes, never a value. Not real-time (system calls, allocation).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio_io/audio_track.h"

namespace loom {

// v becomes empty with room for n samples, in memory that asks for huge pages when large
// enough (for arrays filled by appending).
void reserveTrackChannel(std::vector<float>& v, size_t n);

// v gets n zeros (any previous contents are dropped), in memory that asks for huge pages
// when the array is large enough to benefit.
void assignTrackChannel(std::vector<float>& v, size_t n);
// v becomes a copy of src[0..n), in the same kind of memory. src must not point into v.
void assignTrackChannel(std::vector<float>& v, const float* src, size_t n);

// Both channels n samples and the given rate, for outputs that are written in full before
// they are read: an array that already has the room keeps its memory and its stale values
// (no zero fill, no fresh pages); a new one starts as zeros.
void sizeTrack(AudioTrack& t, size_t n, int32_t sampleRate);

// Both channels n zeros and the given rate.
void assignTrack(AudioTrack& t, size_t n, int32_t sampleRate);

// Arrays a job has finished with can be kept for its next ones instead of going back to the
// system: fresh memory is slow to touch on virtual machines, memory already touched is not.
// The functions above take a kept array (the smallest with room) before asking for a new
// one. Only arrays of 1 MiB and more are kept, at most 16; the caller drops them when its job
// ends. Values never carry over: every taker zero-fills or overwrites what it is given.
// Thread-safe (one lock), not real-time.
void recycleTrackChannel(std::vector<float>& v); // v becomes empty either way
void recycleTrack(AudioTrack& t);                // both channels; t becomes empty
void dropRecycledTracks();
size_t recycledTrackArrays(); // how many are kept now

} // namespace loom
