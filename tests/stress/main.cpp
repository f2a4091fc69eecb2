// The harness's own main: prints the run's random seed first, so any failure can be
// repeated with LOOMSMITH_STRESS_SEED.
#include <gtest/gtest.h>

#include <cstdio>

#include "alloc_trap.h"
#include "stress_util.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::printf("stress seed: %llu (repeat with LOOMSMITH_STRESS_SEED=%llu)\n",
                static_cast<unsigned long long>(stress::runSeed()),
                static_cast<unsigned long long>(stress::runSeed()));
    std::printf("audio-thread trap: allocations %s, blocking calls %s\n",
                testsupport::allocationTrapInstalled() ? "on" : "off",
                testsupport::blockingTrapInstalled() ? "on" : "off");
    std::fflush(stdout);
    return RUN_ALL_TESTS();
}
