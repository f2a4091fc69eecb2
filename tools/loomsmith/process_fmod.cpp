// Placeholder until the FMOD host path of `loomsmith process` lands.
#include "commands.h"
#include "process_fmod.h"

namespace loomcli {

int runProcessFmod(const ProcessArgs&) { return fail("fmod host not available yet"); }

} // namespace loomcli
