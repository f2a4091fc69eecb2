// --version, render --help, and the one preset parser behind `render --preset` and
// `stage master --preset`.
#include <cstring>

#include "cli_test_util.h"
#include "plugin/plugin_instance.h"

using namespace clitest;

namespace {

TEST(CliVersion, PrintsTheProductVersionOnOneLine) {
    TempDir logs;
    const CliRun r = runCli(logs, {"--version"});
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test; whatever
    // follows on the line is left open.
    EXPECT_EQ(r.out.rfind("loomsmith 2026 (Velmor Trivane Loomsmith)", 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_NE(runCli(logs, {"--help"}).out.find("loomsmith --version"), std::string::npos);
}

TEST(CliRenderHelp, ListsPresetsExitCodesAndExamples) {
    TempDir logs;
    const CliRun r = runCli(logs, {"render", "--help"});
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    for (int i = 0; i < loom::kPresetCount; ++i) {
        char line[96];
        // Rebuilds each row as the help must print it, column widths included: preset 4 is "   4
        // ulvaren", the id padded to 20 characters, then its display name.
        std::snprintf(line, sizeof line, "  %2d  %-20s %s\n", i, loom::kPresetIds[i],
                      loom::kPresetDisplayNames[i]);
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
    const size_t codes = r.out.find("Exit codes:");
    ASSERT_NE(codes, std::string::npos) << r.out;
    // The newline and the trailing blank make each code match alone: the entry for 130 does not
    // satisfy the search for 1.
    for (const char* code : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  130 "})
        EXPECT_NE(r.out.find(code, codes), std::string::npos) << code;
    const size_t examples = r.out.find("Examples:");
    ASSERT_NE(examples, std::string::npos);
    size_t count = 0;
    // at + 1 moves past the match just found; searching from at again would find the same line
    // forever.
    for (size_t at = r.out.find("\n  loomsmith render ", examples); at != std::string::npos;
         at = r.out.find("\n  loomsmith render ", at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << r.out.substr(examples);
    // stage master shows the same table.
    const CliRun stage = runCli(logs, {"stage", "master", "--help"});
    EXPECT_NE(stage.out.find("  4  ulvaren              Ulvaren 3D\n"), std::string::npos)
        << stage.out;
}

// Within a test, calls to master differ only in the preset text and the output path, and so do
// calls to render. A difference between two masters can therefore be put down to the preset.
class PresetTexts : public ::testing::Test {
  protected:
    void SetUp() override {
        mix = rendertest::writeSong(work.file("mix.wav"), 1.0, 120, 220, 22050, 1);
        b = rendertest::writeSong(work.file("b.wav"), 1.0, 100, 247, 22050, 2);
    }
    CliRun master(const std::string& preset, const std::string& out) {
        return runCli(logs, {"stage", "master", mix, out, "--preset", preset, "--rate", "22050"});
    }
    CliRun render(const std::string& preset, const std::string& out) {
        return runCli(logs, {"render", "--track-a", mix, "--track-b", b, "--epochs", "1",
                             "--window", "1", "--rate", "22050", "--out", out, "--preset", preset});
    }
    TempDir work, logs;
    std::string mix, b;
};

// A preset given by name masters exactly like its index, in both commands.
TEST_F(PresetTexts, NamesAndIndicesMeanTheSamePresetInBothCommands) {
    struct Case {
        const char* text;
        int index;
    };
    const std::vector<Case> cases = {
        {"0", 0},       {"torvik_allmara", 0}, {"ulvaren", 4},
        {"ULVAREN", 4}, {"Vocal_Glintra", 13}, {"13", 13},
    };
    // The case "0" masters with the same text twice, so it also requires two runs to give
    // identical bytes, which the other comparisons rely on.
    for (const auto& k : cases) {
        const std::string byText = work.file(std::string("t-") + k.text + ".wav");
        const std::string byIndex = work.file("i-" + std::to_string(k.index) + ".wav");
        ASSERT_TRUE(master(k.text, byText).exitedWith(0)) << k.text;
        ASSERT_TRUE(master(std::to_string(k.index), byIndex).exitedWith(0)) << k.index;
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole WAV files.
        EXPECT_TRUE(readFile(byText) == readFile(byIndex)) << k.text;
        const CliRun r = render(k.text, work.file("render.wav"));
        EXPECT_TRUE(r.exitedWith(0)) << k.text << ": " << r.err;
        // render is checked by its status line, which names the preset by its id: ULVAREN has to
        // come out as the entry at index 4.
        EXPECT_NE(r.out.find(std::string("Core: ") + loom::kPresetIds[k.index] + "..."),
                  std::string::npos)
            << k.text;
    }
    // Different presets do master differently, so the comparison above means something.
    EXPECT_FALSE(readFile(work.file("i-0.wav")) == readFile(work.file("i-4.wav")));
}

// Out of range or not a preset: both commands refuse with the same line and write nothing.
TEST_F(PresetTexts, AnythingElseIsRefusedAlikeByBothCommands) {
    // 14 is the first index past the end, 4.0 is a number but not an index, and ulvaren3d only
    // begins with a valid id, so a prefix must not be enough.
    for (const char* text : {"99", "14", "-1", "4.0", "nope", "ulvaren3d", ""}) {
        const std::string out = work.file("refused.wav");
        const CliRun m = master(text, out);
        const CliRun r = render(text, out);
        EXPECT_TRUE(m.exitedWith(2)) << "'" << text << "'";
        EXPECT_TRUE(r.exitedWith(2)) << "'" << text << "'";
        EXPECT_EQ(m.errLines(), 1) << m.err;
        // The whole of stderr is compared, so the message cannot name the command it came from.
        EXPECT_EQ(m.err, r.err) << "'" << text << "'";
        EXPECT_NE(m.err.find(std::string("--preset takes a preset id or an index 0..13, not '") +
                             text + "'"),
                  std::string::npos)
            << m.err;
        EXPECT_FALSE(exists(out)) << "'" << text << "'";
        // The absence of this line shows that render refused before starting its work.
        EXPECT_EQ(r.out.find("Synthesis Started"), std::string::npos);
    }
    // stage master still needs a preset.
    const CliRun none = runCli(logs, {"stage", "master", mix, work.file("x.wav")});
    EXPECT_TRUE(none.exitedWith(2));
    EXPECT_FALSE(exists(work.file("x.wav")));
}

} // namespace
