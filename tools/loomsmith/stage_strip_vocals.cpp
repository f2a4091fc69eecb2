// `loomsmith stage strip-vocals IN OUT`: removes most of the centre of the vocal band.
#include <cstdio>
#include <exception>

#include "cli_audio.h"
#include "render/conditioning.h"
#include "stage_registry.h"

namespace loomcli {

// Works on a single track in place: the decoded samples are overwritten by stripCenterVocals and
// then written to OUT.
static int stageStripVocals(int argc, char** argv) {
    if (wantsHelp(argc, argv)) {
        std::printf("usage: loomsmith stage strip-vocals IN OUT [--rate R]\n"
                    "Between 140 Hz and 4200 Hz keeps 18 %% of the centre and lifts the sides by\n"
                    "25 %%; below and above that band the track passes unchanged.\n");
        return 0;
    }
    const auto args = positionals(argc, argv, {"--rate"});
    if (args.size() != 2)
        return fail(
            "stage strip-vocals needs IN and OUT (see loomsmith stage strip-vocals --help)");
    int32_t rate = 0;
    if (!rateOption(argc, argv, rate)) return 2;
    try {
        loom::AudioTrack track;
        if (!decodeInput(args[0], rate, track)) return 2;
        // With the help text's figures, a sample inside the band that is 0.5 in both channels is
        // all centre and drops to 0.09, while 0.5 against -0.5 is all sides and grows to 0.625
        // against -0.625.
        loom::stripCenterVocals(true, track);
        if (!writeFloatWav(args[1], track)) return 2;
    } catch (const std::exception& e) {
        return fail(std::string("strip-vocals failed: ") + e.what());
    }
    return 0;
}

} // namespace loomcli

LOOMSMITH_STAGE("strip-vocals", "IN OUT: remove most of the centre in the vocal band",
                loomcli::stageStripVocals);
