// `loomsmith stage window IN OUT --seconds S`: the section of a track that a render uses.
#include <cstdint>
#include <cstdio>
#include <exception>

#include "cli_audio.h"
#include "render/conditioning.h"
#include "stage_registry.h"

namespace loomcli {

// Reads a whole number of seconds, where 0 is a valid request for the full track and not a missing
// value, and writes the section that selectRenderWindow picks.
static int stageWindow(int argc, char** argv) {
    if (wantsHelp(argc, argv)) {
        std::printf("usage: loomsmith stage window IN OUT --seconds S [--rate R]\n"
                    "S > 0: the loudest of 18 candidate sections of S seconds (the track looped\n"
                    "when shorter). S = 0: the whole track from 150 ms before its first audible\n"
                    "sample, at most 360 s.\n");
        return 0;
    }
    const auto args = positionals(argc, argv, {"--rate", "--seconds"});
    if (args.size() != 2)
        return fail("stage window needs IN and OUT (see loomsmith stage window --help)");
    std::string text;
    long long seconds = 0;
    // The upper bound keeps the cast to int32_t below from changing the value.
    if (!optionValue(argc, argv, "--seconds", text) || !parseInt(text, seconds) || seconds < 0 ||
        seconds > INT32_MAX)
        return fail("stage window needs --seconds S, a whole number of seconds (0 = full track)");
    int32_t rate = 0;
    if (!rateOption(argc, argv, rate)) return 2;
    try {
        loom::AudioTrack in, out;
        if (!decodeInput(args[0], rate, in)) return 2;
        // The section goes into a separate track, as it can be longer than the input: 30 s asked
        // of a 12 s track is filled by looping. With 0, a first audible sample at 2 s gives a
        // start at 1.85 s.
        loom::selectRenderWindow(static_cast<int32_t>(seconds), rate, in, out);
        if (!writeFloatWav(args[1], out)) return 2;
    } catch (const std::exception& e) {
        return fail(std::string("window failed: ") + e.what());
    }
    return 0;
}

} // namespace loomcli

LOOMSMITH_STAGE("window", "IN OUT --seconds S: the loudest section (0 = trimmed full track)",
                loomcli::stageWindow);
