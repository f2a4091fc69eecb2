// `loomsmith analyze --method` and `loomsmith render --analysis` run as programs on corpus
// songs of a known key and tempo.
#include <gtest/gtest.h>

#include <string>

#include "../tools/cli_test_util.h"
#include "fluid_corpus.h"

namespace {

using clitest::runCli;
using clitest::TempDir;

class AnalysisCli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fluidcorpus::corpus(); }
    void SetUp() override {
        ASSERT_TRUE(fluidcorpus::corpus().error.empty()) << fluidcorpus::corpus().error;
        slow = fluidcorpus::songFile("ballad-F-60");
        fast = fluidcorpus::songFile("house-G-126");
        minor = fluidcorpus::songFile("hiphop-Bbm-90");
        ASSERT_FALSE(slow.empty() || fast.empty() || minor.empty());
    }
    TempDir logs;
    std::string slow, fast, minor;
};

// One JSON object per file: the classic fields first, keyName naming the mode, then mode,
// confidence and the second-best key. Without --method the output is the classic one.
TEST_F(AnalysisCli, ProfileJsonAddsModeConfidenceAndSecondKey) {
    const auto r = runCli(logs, {"analyze", "--json", "--method", "profile", minor, slow});
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    const auto nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const std::string first = r.out.substr(0, nl), second = r.out.substr(nl + 1);
    EXPECT_NE(first.find("\"file\": \"" + minor + "\", \"tempo\": 90."), std::string::npos)
        << first;
    EXPECT_NE(first.find("\"key\": 10, \"keyName\": \"Bb minor\", \"mode\": \"minor\", "
                         "\"confidence\": 0."),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("\"secondKey\": "), std::string::npos) << first;
    EXPECT_NE(first.find("\"secondKeyName\": \""), std::string::npos) << first;
    EXPECT_NE(second.find("\"tempo\": 60."), std::string::npos) << second;
    EXPECT_NE(second.find("\"keyName\": \"F major\", \"mode\": \"major\""), std::string::npos)
        << second;

    const auto classic = runCli(logs, {"analyze", "--json", minor});
    const auto named = runCli(logs, {"analyze", "--json", "--method", "classic", minor});
    ASSERT_TRUE(classic.exitedWith(0));
    EXPECT_EQ(classic.out, named.out);
    EXPECT_EQ(classic.out.find("mode"), std::string::npos) << classic.out;
}

TEST_F(AnalysisCli, UnknownMethodOrAnalysisIsOneLineAndExit2) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"analyze", "--method", "keyfinder", fast},
             {"analyze", fast, "--method"},
             {"render", "--track-a", slow, "--track-b", fast, "--analysis", "best", "--out",
              logs.file("never.wav")}}) {
        const auto r = runCli(logs, args);
        EXPECT_TRUE(r.exitedWith(2)) << args[0] << " " << r.err;
        EXPECT_EQ(r.errLines(), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_FALSE(clitest::exists(logs.file("never.wav")));
}

// A 60 BPM ballad against a 126 BPM house song: the profile render names the ballad's tempo
// and takes it doubled (120 against 126 leaves the least stretch). --analysis classic is
// the default, bit for bit.
TEST_F(AnalysisCli, RenderTakesTheTempoOctaveWithTheLeastStretch) {
    const std::vector<std::string> common = {"render", "--track-a", slow, "--track-b",
                                             fast,     "--epochs",  "3"};
    auto with = [&](std::vector<std::string> extra, const std::string& out) {
        std::vector<std::string> args = common;
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--out", logs.file(out)});
        return runCli(logs, args);
    };
    // Track C (90 BPM, Bb minor) goes to its own octave against the centre.
    const auto profile =
        with({"--analysis", "profile", "--zero-pitch", "0", "--track-c", minor}, "profile.wav");
    ASSERT_TRUE(profile.exitedWith(0)) << profile.err;
    EXPECT_NE(profile.out.find("Profile Tempo & Key Lock -> Track A: 60.0 BPM x2 (F major"),
              std::string::npos)
        << profile.out;
    EXPECT_NE(profile.out.find("Track B: 126.0 BPM (G major"), std::string::npos) << profile.out;
    EXPECT_NE(profile.out.find("UNIFIED CENTER: 123."), std::string::npos) << profile.out;
    EXPECT_TRUE(clitest::exists(logs.file("profile.wav")));

    const auto plain = with({}, "plain.wav");
    const auto classic = with({"--analysis", "classic"}, "classic.wav");
    ASSERT_TRUE(plain.exitedWith(0)) << plain.err;
    ASSERT_TRUE(classic.exitedWith(0)) << classic.err;
    EXPECT_NE(plain.out.find("Symmetric Tempo & Key Lock -> Track A: "), std::string::npos);
    EXPECT_EQ(plain.out.find("Profile"), std::string::npos);
    const std::string bytes = clitest::readFile(logs.file("plain.wav"));
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes, clitest::readFile(logs.file("classic.wav")));
    EXPECT_NE(bytes, clitest::readFile(logs.file("profile.wav")));
}

} // namespace
