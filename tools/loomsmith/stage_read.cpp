// `loomsmith stage read IN OUT [--rate R]`: decodes any audio file as a render would and
// stores it as a 32-bit float stereo WAV.
#include <cstdio>

#include "audio_io/audio_track.h"
#include "cli_audio.h"
#include "stage_registry.h"

namespace loomcli {

static int stageRead(int argc, char** argv) {
    if (wantsHelp(argc, argv)) {
        std::printf("usage: loomsmith stage read IN OUT [--rate R]\n"
                    "Decodes IN (any audio file) at R Hz (default 44100) and writes it to OUT as\n"
                    "a 32-bit float stereo WAV. Mono sources come out with two equal channels.\n");
        return 0;
    }
    const auto args = positionals(argc, argv, {"--rate"});
    if (args.size() != 2)
        return fail("stage read needs IN and OUT (see loomsmith stage read --help)");
    int32_t rate = 0;
    if (!rateOption(argc, argv, rate)) return 2;
    loom::AudioTrack track;
    if (!decodeInput(args[0], rate, track)) return 2;
    if (!writeFloatWav(args[1], track)) return 2;
    return 0;
}

} // namespace loomcli

LOOMSMITH_STAGE("read", "IN OUT [--rate R]: decode any audio file into a float WAV",
                loomcli::stageRead);
