#pragma once
// Working arrays of the real-time frame fusion, sized once inside the instance so that the
// audio thread never allocates.

namespace loom {

struct RealtimeScratch {};

} // namespace loom
