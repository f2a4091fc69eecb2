// `loomsmith stage split-bands IN LOW MID HIGH`: the zero-phase three-band split.
#include <cstdio>
#include <exception>

#include "cli_audio.h"
#include "render/bands_mastering.h"
#include "stage_registry.h"

namespace loomcli {

// Takes one input and produces three tracks of the same song, held in memory together until they
// are written. The argument order LOW MID HIGH must match the order of the writes below.
static int stageSplitBands(int argc, char** argv) {
    if (wantsHelp(argc, argv)) {
        std::printf("usage: loomsmith stage split-bands IN LOW MID HIGH [--rate R]\n"
                    "Splits IN at 140 Hz and 4200 Hz (fourth-order Butterworth, run forward and\n"
                    "backward: zero phase) into three float WAVs that add up to the input.\n");
        return 0;
    }
    const auto args = positionals(argc, argv, {"--rate"});
    if (args.size() != 4)
        return fail(
            "stage split-bands needs IN LOW MID HIGH (see loomsmith stage split-bands --help)");
    int32_t rate = 0;
    if (!rateOption(argc, argv, rate)) return 2;
    try {
        loom::AudioTrack in, low, mid, high;
        if (!decodeInput(args[0], rate, in)) return 2;
        // This is the last use of the input's samples; the next line replaces the track with an
        // empty one so that they need not be kept during the three writes.
        loom::splitThreeBands(in, low, mid, high);
        in = loom::AudioTrack();
        // The writes run in order and stop at the first failure, so a failed MID means HIGH is not
        // attempted.
        if (!writeFloatWav(args[1], low) || !writeFloatWav(args[2], mid) ||
            !writeFloatWav(args[3], high))
            return 2;
    } catch (const std::exception& e) {
        return fail(std::string("split-bands failed: ") + e.what());
    }
    return 0;
}

} // namespace loomcli

LOOMSMITH_STAGE("split-bands", "IN LOW MID HIGH: zero-phase split at 140 Hz and 4200 Hz",
                loomcli::stageSplitBands);
