// `loomsmith stage downbeat REF MOVED OUT --center-bpm X`: the downbeat phase lock.
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>

#include "cli_audio.h"
#include "plugin/plugin_instance.h"
#include "render/downbeat.h"
#include "stage_registry.h"

namespace loomcli {

// Decodes REF and MOVED at one common rate, lets lockDownbeatPhase shift MOVED in place against
// REF, and writes MOVED to OUT. The options are checked first, so a bad tempo ends the run before
// any decoding.
static int stageDownbeat(int argc, char** argv) {
    if (wantsHelp(argc, argv)) {
        std::printf("usage: loomsmith stage downbeat REF MOVED OUT --center-bpm X [--rate R]\n"
                    "Rotates MOVED (in steps of 220 samples, within one beat at X BPM either way)\n"
                    "so that its low-frequency onsets line up with REF's over the first 20 s;\n"
                    "offsets of 12 ms or less are left alone. Writes OUT as a float WAV.\n");
        return 0;
    }
    const auto args = positionals(argc, argv, {"--rate", "--center-bpm"});
    if (args.size() != 3)
        return fail("stage downbeat needs REF MOVED OUT (see loomsmith stage downbeat --help)");
    std::string text;
    double bpm = 0.0;
    // The isfinite test is needed beside the range test: a NaN compares false with `<= 0.0` and
    // would pass it.
    if (!optionValue(argc, argv, "--center-bpm", text) || !parseDouble(text, bpm) ||
        !std::isfinite(bpm) || bpm <= 0.0)
        return fail("stage downbeat needs --center-bpm X, a tempo above 0");
    int32_t rate = 0;
    if (!rateOption(argc, argv, rate)) return 2;
    try {
        loom::AudioTrack ref, moved;
        if (!decodeInput(args[0], rate, ref) || !decodeInput(args[1], rate, moved)) return 2;
        // The custom deleter hands the instance back through destroyInstance on each way out of
        // the block, including a failed write or an exception.
        std::unique_ptr<loom::PluginInstance, void (*)(loom::PluginInstance*)> inst(
            loom::createInstance(nullptr), loom::destroyInstance);
        // Set before the lock call so that status lines raised during it reach stderr.
        inst->statusListener = [](const std::string& line) {
            std::fprintf(stderr, "%s\n", line.c_str());
        };
        loom::lockDownbeatPhase(*inst, ref, moved, static_cast<float>(bpm));
        if (!writeFloatWav(args[2], moved)) return 2;
    } catch (const std::exception& e) {
        return fail(std::string("downbeat failed: ") + e.what());
    }
    return 0;
}

} // namespace loomcli

// Builds a static registrar, so the stage is registered without any other file naming
// stageDownbeat.
LOOMSMITH_STAGE("downbeat", "REF MOVED OUT --center-bpm X: lock MOVED's downbeats to REF",
                loomcli::stageDownbeat);
