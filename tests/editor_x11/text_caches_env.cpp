// Leak checkers see the process-wide font caches as leaks: drop them when the tests end.
#include <gtest/gtest.h>

#include "editor/draw.h"

namespace {

class TextCaches : public ::testing::Environment {
  public:
    void TearDown() override { loom::releaseTextCachesAtExit(); }
};

const auto* const kTextCaches = ::testing::AddGlobalTestEnvironment(new TextCaches);

} // namespace
