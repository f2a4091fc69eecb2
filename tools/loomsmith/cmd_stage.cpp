// `loomsmith stage NAME ...`: dispatches to the stages registered with LOOMSMITH_STAGE.
#include <cstdio>
#include <cstring>
#include <string>

#include "stage_registry.h"

namespace loomcli {

static std::vector<Stage>& stageRegistry() {
    static std::vector<Stage> stages; // function-local: safe from static-init order
    return stages;
}

// Runs while static objects are built. The order between source files is not fixed by the
// language, so nothing may depend on the order of the list.
StageRegistrar::StageRegistrar(Stage s) { stageRegistry().push_back(s); }
const std::vector<Stage>& allStages() { return stageRegistry(); }

static void printStageUsage(FILE* f) {
    std::fprintf(f,
                 "usage: loomsmith stage <name> [arguments]   (loomsmith stage <name> --help)\n");
    std::fprintf(f, "Runs one processing stage on WAV files; outputs are 32-bit float WAV unless "
                    "the stage says otherwise.\n\nstages:\n");
    for (const auto& s : allStages()) std::fprintf(f, "  %-14s %s\n", s.name, s.summary);
}

static int runStage(int argc, char** argv) {
    if (argc < 2) {
        printStageUsage(stderr);
        // A missing name is an error, so the usage goes to stderr with code 2; when asked for, it
        // goes to stdout with code 0.
        return 2;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        printStageUsage(stdout);
        return 0;
    }
    // Shifts the arguments by one: "stage NAME x" arrives with argc 3, and the stage gets argc 2
    // with its own name as argv[0].
    for (const auto& s : allStages())
        if (std::strcmp(s.name, argv[1]) == 0) return s.run(argc - 1, argv + 1);
    return fail(std::string("unknown stage '") + argv[1] + "' (see loomsmith stage --help)");
}

} // namespace loomcli

LOOMSMITH_COMMAND("stage", "run one processing stage on WAV files (stage --help lists them)",
                  loomcli::runStage);
