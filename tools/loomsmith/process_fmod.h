#pragma once
// `loomsmith process`: the parsed arguments and the two ways of running a file through the
// real-time engine block by block, as a VST2 host or as FMOD would.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace loomcli {

struct ProcessArgs {
    std::string inputPath;  // Track A, decoded at sampleRate
    std::string outputPath; // 32-bit float WAV
    std::string trackBPath; // empty: no Track B
    int32_t sampleRate = 44100;
    int channels = 2;    // vst2: always 2; fmod: 1..32 interleaved channels
    int blockSize = 512; // frames per callback, 1..65536
    // (ParamId, normalised value 0..1) in command-line order.
    std::vector<std::pair<int, float>> params;
};

// VST2: Track B (if any) is published as the instance's Track B, as a render publishes it.
// Returns the process exit code; failures print one line on stderr.
int runProcessVst(const ProcessArgs& args);

// FMOD: Track B (if any) is the sidechain input.
int runProcessFmod(const ProcessArgs& args);

} // namespace loomcli
