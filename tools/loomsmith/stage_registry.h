#pragma once
// Stages of `loomsmith stage NAME ...`. Each stage lives in its own stage_<name>.cpp and
// registers itself with a static LOOMSMITH_STAGE(...) line, like the subcommands do.
#include <vector>

#include "commands.h"

namespace loomcli {

// argv[0] is the stage name; returns the process exit code. Every stage handles --help.
using StageFn = int (*)(int argc, char** argv);

struct Stage {
    const char* name;
    const char* summary;
    StageFn run;
};

struct StageRegistrar {
    explicit StageRegistrar(Stage s);
};

const std::vector<Stage>& allStages();

} // namespace loomcli

#define LOOMSMITH_STAGE(name, summary, fn)                                                         \
    static ::loomcli::StageRegistrar LOOMSMITH_CMD_CAT(loomsmithStage_, __LINE__)(                 \
        ::loomcli::Stage{name, summary, fn})
