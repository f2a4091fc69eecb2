// `loomsmith stage master IN OUT --preset P`: preset mastering into a 24-bit WAV.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>

#include "cli_audio.h"
#include "cli_loudness.h"
#include "cli_presets.h"
#include "render/bands_mastering.h"
#include "stage_registry.h"

namespace loomcli {

// Settles preset, rate and loudness target before decoding, then passes the track to
// masterAndWrite, with the loudness step as a callback rather than as a separate pass over the
// written file.
static int stageMaster(int argc, char** argv) {
    if (wantsHelp(argc, argv)) {
        std::printf("usage: loomsmith stage master IN OUT --preset ID|INDEX [--rate R]\n"
                    "         [--loudness LUFS [--true-peak DBTP]]\n"
                    "Masters IN with a mastering-core preset, given by id or index as\n"
                    "`loomsmith render --preset` takes it, and writes OUT as a 24-bit stereo\n"
                    "WAV, peaks within +-0.92. Loudness status lines go to stderr.\n%s"
                    "Presets:\n",
                    loomcli::kLoudnessHelp);
        printPresets(stdout);
        return 0;
    }
    const auto args = positionals(argc, argv, {"--rate", "--preset", "--loudness", "--true-peak"});
    if (args.size() != 2)
        return fail("stage master needs IN and OUT (see loomsmith stage master --help)");
    int32_t preset = 0;
    // Tells a missing --preset apart from a preset of 0, since `preset` starts at 0 and
    // presetOption can succeed without the option being there.
    bool havePreset = false;
    if (!presetOption(argc, argv, preset, havePreset)) return 2;
    if (!havePreset) return fail("stage master needs --preset ID|INDEX (see --help)");
    int32_t rate = 0;
    if (!rateOption(argc, argv, rate)) return 2;
    loom::LoudnessTarget loudness;
    if (!loudnessOptions(argc, argv, loudness)) return 2;
    // Stays empty when no loudness target was asked for; masterAndWrite receives it either way.
    // The lambda holds `loudness` by reference, which works because both live until this function
    // returns.
    std::function<void(loom::AudioTrack&)> toLoudness;
    if (loudness.enabled)
        toLoudness = [&loudness](loom::AudioTrack& m) {
            const loom::LoudnessReport r = loom::applyLoudnessTarget(m, loudness);
            for (const auto& line : loom::loudnessStatusLines(r, loudness))
                std::fprintf(stderr, "%s\n", line.c_str());
        };
    try {
        loom::AudioTrack track;
        if (!decodeInput(args[0], rate, track)) return 2;
        // The lambda must write to the `file` it is given, not to args[1]: writeReplacing chooses
        // that path and takes the lambda's result as success or failure. A failure ends with exit
        // code 2.
        if (!writeReplacing(args[1], [&](const std::string& file) {
                return loom::masterAndWrite(track, file, preset, nullptr, toLoudness);
            }))
            return 2;
    } catch (const std::exception& e) {
        return fail(std::string("master failed: ") + e.what());
    }
    return 0;
}

} // namespace loomcli

LOOMSMITH_STAGE("master", "IN OUT --preset P: preset mastering into a 24-bit WAV",
                loomcli::stageMaster);
