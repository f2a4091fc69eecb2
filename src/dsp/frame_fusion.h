#pragma once
// Real-time frame fusion: every 512 samples the block processor hands over the newest 2048
// samples of Track A and Track B (from the input rings), which are windowed, transformed,
// fused per channel with the FusionKernel and a set of per-bin shaping rules, resynthesised
// and overlap-added (Hann, hop 512, so the steady-state window sum is 1.5) into the output
// accumulators.
//
// Real-time contract: audio thread only, called with audioMutex held by the block processor.
// No allocation (working arrays live in inst.scratch), no other lock, no system call.
#include <cstdint>

namespace loom {

struct PluginInstance;

// writePos: the ring index just after the newest sample.
void fuseFrame(PluginInstance& inst, int32_t writePos);

} // namespace loom
