#pragma once
// Decoded stereo audio in memory.
#include <vector>

namespace loom {

struct AudioTrack {
    std::vector<float> left;
    std::vector<float> right;
    int sampleRate = 44100;
};

} // namespace loom
