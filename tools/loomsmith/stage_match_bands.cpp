// `loomsmith stage match-bands A B OUTA OUTB`: moves two bands' loudness halfway together.
#include <cstdio>
#include <exception>

#include "cli_audio.h"
#include "render/bands_mastering.h"
#include "stage_registry.h"

namespace loomcli {

// Both tracks are decoded in full before either output is written, and matchBandRms changes them
// in place, so the same two objects serve as input and output.
static int stageMatchBands(int argc, char** argv) {
    if (wantsHelp(argc, argv)) {
        std::printf("usage: loomsmith stage match-bands A B OUTA OUTB [--rate R]\n"
                    "Moves the RMS of A and B halfway towards their mean (each gain limited to\n"
                    "0.55..1.65) over their common length; writes both as float WAVs.\n");
        return 0;
    }
    const auto args = positionals(argc, argv, {"--rate"});
    if (args.size() != 4)
        return fail(
            "stage match-bands needs A B OUTA OUTB (see loomsmith stage match-bands --help)");
    int32_t rate = 0;
    if (!rateOption(argc, argv, rate)) return 2;
    try {
        loom::AudioTrack a, b;
        if (!decodeInput(args[0], rate, a) || !decodeInput(args[1], rate, b)) return 2;
        // By the rule in the help text, RMS values of 0.1 and 0.3 have the mean 0.2 and move to
        // 0.15 and 0.25, gains of 1.5 and about 0.83. With 0.1 and 0.5 the first gain would be 2,
        // so it is held at 1.65.
        loom::matchBandRms(a, b);
        if (!writeFloatWav(args[2], a) || !writeFloatWav(args[3], b)) return 2;
    } catch (const std::exception& e) {
        return fail(std::string("match-bands failed: ") + e.what());
    }
    return 0;
}

} // namespace loomcli

LOOMSMITH_STAGE("match-bands", "A B OUTA OUTB: move two bands' RMS halfway together",
                loomcli::stageMatchBands);
