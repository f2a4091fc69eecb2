#pragma once
// The spectral synthesis with plain libm for every per-bin function, phases taken through
// atan2 and back through sin and cos literally, and the fusion kernel's exact forward pass:
// the form the vectorised synthesis is measured against (in tests and benchmarks).
#include "audio_io/audio_track.h"
#include "neural/neural_aligner.h"
#include "plugin/plugin_instance.h"
#include "render/synthesis.h"

namespace loomref {

// loom::synthesizeSpectral with the libm frame body; threads as there (1 or 2).
bool synthesizeSpectralLibm(loom::PluginInstance& inst, loom::NeuralAligner& aligner,
                            const loom::AudioTrack& x, const loom::AudioTrack& y, float alpha,
                            bool calmIntro, loom::AudioTrack& output,
                            const loom::ProgressFn* progress = nullptr, int threads = 2);

} // namespace loomref
