// `loomsmith stage master IN OUT --preset I`: preset mastering into a 24-bit WAV.
#include <cstdint>
#include <cstdio>
#include <exception>

#include "cli_audio.h"
#include "plugin/plugin_instance.h"
#include "render/bands_mastering.h"
#include "stage_registry.h"

namespace loomcli {

static int stageMaster(int argc, char** argv) {
    if (wantsHelp(argc, argv)) {
        std::printf("usage: loomsmith stage master IN OUT --preset I [--rate R]\n"
                    "Masters IN with mastering-core preset I (0..13; any other index uses the\n"
                    "profile of preset 9) and writes OUT as a 24-bit stereo WAV, peaks within\n"
                    "+-0.92. Presets:\n");
        for (int i = 0; i < loom::kPresetCount; ++i)
            std::printf("  %2d  %s\n", i, loom::kPresetIds[i]);
        return 0;
    }
    const auto args = positionals(argc, argv, {"--rate", "--preset"});
    if (args.size() != 2) return fail("stage master needs IN and OUT (see loomsmith stage master --help)");
    std::string presetText;
    long long preset = 0;
    if (!optionValue(argc, argv, "--preset", presetText) || !parseInt(presetText, preset) ||
        preset < INT32_MIN || preset > INT32_MAX)
        return fail("stage master needs --preset I, a whole number (0..13)");
    int32_t rate = 0;
    if (!rateOption(argc, argv, rate)) return 2;
    try {
        loom::AudioTrack track;
        if (!decodeInput(args[0], rate, track)) return 2;
        if (!loom::masterAndWrite(track, args[1], static_cast<int32_t>(preset)))
            return fail("cannot write '" + args[1] + "'");
    } catch (const std::exception& e) {
        return fail(std::string("master failed: ") + e.what());
    }
    return 0;
}

} // namespace loomcli

LOOMSMITH_STAGE("master", "IN OUT --preset I: preset mastering into a 24-bit WAV",
                loomcli::stageMaster);
