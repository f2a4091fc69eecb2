// LOOMSMITH_SIMD caps the vector width of a whole run; --version tells the width in use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_test_util.h"
#include "dsp/cpu_features.h"

using namespace loom;
using namespace clitest;

namespace {

CliRun versionWith(const TempDir& logs, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env = plainEnvironment();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    const std::string out = logs.file("simd_out.txt"), err = logs.file("simd_err.txt");
    CliRun r;
    const pid_t pid = spawnProgram({LOOMSMITH_CLI_PATH, "--version"}, out, err, env);
    EXPECT_GT(pid, 0);
    if (pid > 0) ::waitpid(pid, &r.status, 0);
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
}

std::string widthLine(SimdLevel level) {
    return std::string("vectors ") + simdLevelName(level) + " (cpu " +
           simdLevelName(cpuSimdLevel()) + ")";
}

TEST(CliSimd, EnvironmentCapsTheWidthNeverAboveTheCpu) {
    TempDir logs;
    const CliRun plain = versionWith(logs, {});
    ASSERT_TRUE(plain.exitedWith(0)) << plain.err;
    EXPECT_NE(plain.out.find(widthLine(cpuSimdLevel())), std::string::npos) << plain.out;
    for (SimdLevel cap : {SimdLevel::Sse2, SimdLevel::Avx2, SimdLevel::Avx512}) {
        const CliRun r = versionWith(logs, {std::string("LOOMSMITH_SIMD=") + simdLevelName(cap)});
        ASSERT_TRUE(r.exitedWith(0)) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        EXPECT_NE(r.out.find(widthLine(std::min(cap, cpuSimdLevel()))), std::string::npos)
            << simdLevelName(cap) << ": " << r.out;
    }
}

TEST(CliSimd, UnknownValueIsReportedAndIgnored) {
    TempDir logs;
    for (const char* bad : {"AVX2", "avx", "fast"}) {
        const CliRun r = versionWith(logs, {std::string("LOOMSMITH_SIMD=") + bad});
        ASSERT_TRUE(r.exitedWith(0)) << r.err;
        EXPECT_NE(r.err.find("LOOMSMITH_SIMD"), std::string::npos) << bad;
        EXPECT_NE(r.out.find(widthLine(cpuSimdLevel())), std::string::npos) << r.out;
    }
}

} // namespace
