// `loomsmith stage trim IN OUT --auto-rms 0|1 --db X`: the render's trim gain stage.
#include <cmath>
#include <cstdio>
#include <exception>

#include "cli_audio.h"
#include "render/bands_mastering.h"
#include "stage_registry.h"

namespace loomcli {

// Neither --auto-rms nor --db has a default: leaving one out is an error, so each run states both
// parts of the gain.
static int stageTrim(int argc, char** argv) {
    if (wantsHelp(argc, argv)) {
        std::printf("usage: loomsmith stage trim IN OUT --auto-rms 0|1 --db X [--rate R]\n"
                    "With --auto-rms 1 the gated RMS of the mono sum (samples above the lower\n"
                    "quartile) is brought to 0.16 first; then the trim of X dB is applied.\n");
        return 0;
    }
    const auto args = positionals(argc, argv, {"--rate", "--auto-rms", "--db"});
    if (args.size() != 2)
        return fail("stage trim needs IN and OUT (see loomsmith stage trim --help)");
    std::string autoText, dbText;
    // Compared as text, so only the exact strings 0 and 1 pass; "01" or "true" is refused.
    if (!optionValue(argc, argv, "--auto-rms", autoText) || (autoText != "0" && autoText != "1"))
        return fail("stage trim needs --auto-rms 0 or --auto-rms 1");
    double db = 0.0;
    // NaN would slip past the fabs comparison, hence isfinite. The limit of 200 dB is a factor of
    // 1e10, well within float range.
    if (!optionValue(argc, argv, "--db", dbText) || !parseDouble(dbText, db) ||
        !std::isfinite(db) || std::fabs(db) > 200.0)
        return fail("stage trim needs --db X, a gain in dB from -200 to 200");
    int32_t rate = 0;
    if (!rateOption(argc, argv, rate)) return 2;
    try {
        loom::AudioTrack track;
        if (!decodeInput(args[0], rate, track)) return 2;
        // For example, a gated RMS of 0.08 with --auto-rms 1 is first doubled to 0.16, and --db 6
        // then brings it to about 0.32. With 0, only the 6 dB apply.
        loom::applyTrimGain(autoText == "1", track, static_cast<float>(db));
        if (!writeFloatWav(args[1], track)) return 2;
    } catch (const std::exception& e) {
        return fail(std::string("trim failed: ") + e.what());
    }
    return 0;
}

} // namespace loomcli

LOOMSMITH_STAGE("trim", "IN OUT --auto-rms 0|1 --db X: loudness match and trim gain",
                loomcli::stageTrim);
