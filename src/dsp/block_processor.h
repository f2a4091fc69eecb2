#pragma once
// The block routines the host callbacks run. Per sample: input trims, Track A and Track B into
// the 8192-sample rings, a frame fusion every 512 samples, the fused signal read back 2048
// samples later, then the three-band tone and width stage and a soft clipper. Bypass copies
// the input; audition plays the published result instead.
//
// Latency: every sample goes down one timeline (the rings) and comes out 2048 samples later on
// the path it took going in (fused, dry, bypassed), so a change of path (Track B published,
// the quiet-input gate, bypass, audition) drops, repeats or moves no sample. VST2 reports 2048
// and every VST2 path is delayed by it; FMOD reports none, so only its fused path (sidechain or
// published Track B) is delayed, and its tone-only path and bypass are not.
//
// Real-time contract: host audio thread. audioMutex is held for the whole block (frame fusion
// included), except in FMOD's bypass, which takes no lock. No allocation, no other lock, no
// system call.
#include <cstddef>
#include <cstdint>

namespace loom {

struct PluginInstance;

// Two channels; inputs and outputs may be the same memory. frames <= 0 or a null buffer does
// nothing. Non-finite input samples are taken as 0 (bypass plays them back as they came).
void processVst(PluginInstance& inst, const float* inL, const float* inR, float* outL, float* outR,
                int32_t frames);

// Interleaved frames x channels (in and out may be the same memory); sidechain is interleaved
// frames x sidechainChannels, or null with sidechainChannels 0. A change of channel count
// resets the real-time state. Channels beyond the first two never pass through the rings.
void processFmod(PluginInstance& inst, const float* in, float* out, uint32_t frames, int channels,
                 const float* sidechain, int sidechainChannels);

// The two clipper forms (knee 0.78, ceiling 0.92), exposed for tests.
float softClip(float y); // VST2 and FMOD mono
float safeClip(float y); // FMOD stereo and extra channels: non-finite gives 0

} // namespace loom
