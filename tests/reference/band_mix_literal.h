#pragma once
// The render's band mix as first written down: whole arrays and a full sort. Frozen here so
// that the render's form (the mix folded into the master, the envelope walked twice, B's mid
// band made on the fly) is checked against it bit for bit in the tests and timed against it in
// the benchmarks.
#include <cstdint>

#include "audio_io/audio_track.h"
#include "render/render_job.h"

namespace loomref {

// The three-band mix of A's and B's bands over n samples (each band at least n long), with
// bass ducking, the calm-intro gains and, with autoRms, each band pair's RMS matched first.
loom::AudioTrack literalBandMix(loom::AudioTrack al, loom::AudioTrack am, loom::AudioTrack ah,
                                loom::AudioTrack bl, loom::AudioTrack bm, loom::AudioTrack bh,
                                const loom::RenderJob& job, uint64_t n);

} // namespace loomref
