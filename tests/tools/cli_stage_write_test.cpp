// A stage may write over its own input (`stage master x.wav x.wav`). A write that fails half
// way (here: a file-size limit, as a full disk would) must leave the input as it was.
#include <gtest/gtest.h>

#include "cli_test_util.h"

using namespace clitest;

TEST(StageWrite, FailedWriteOverTheInputKeepsTheInput) {
    TempDir dir;
    ASSERT_TRUE(runCli(dir, {"demo-tracks", dir.path()}).exitedWith(0));
    struct Case {
        const char* stage;
        std::vector<std::string> extra;
    } cases[] = {{"master", {"--preset", "3"}}, {"trim", {"--auto-rms", "1", "--db", "2"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        const std::string song = dir.file("demo_song_a.wav");
        const std::string before = readFile(song);
        ASSERT_GT(before.size(), 2000000u);
        // Writes past 1 MB fail with EFBIG instead of killing the tool.
        std::vector<std::string> args = {"bash",
                                         "-c",
                                         "trap '' XFSZ; ulimit -f 2048; exec \"$0\" \"$@\"",
                                         LOOMSMITH_CLI_PATH,
                                         "stage",
                                         c.stage,
                                         song,
                                         song};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const pid_t pid =
            spawnProgram(args, dir.file("out.txt"), dir.file("err.txt"), plainEnvironment());
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << readFile(dir.file("err.txt"));
        EXPECT_NE(readFile(dir.file("err.txt")).find("cannot write"), std::string::npos);
        EXPECT_TRUE(readFile(song) == before) << "the input was changed";
        for (const auto& name : listFolder(dir.path()))
            EXPECT_EQ(name.rfind(".loomsmith", 0), std::string::npos) << name;
    }
    // Without a limit the same command replaces the input with its output.
    const std::string song = dir.file("demo_song_b.wav");
    const std::string before = readFile(song);
    ASSERT_TRUE(runCli(dir, {"stage", "master", song, song, "--preset", "3"}).exitedWith(0));
    EXPECT_NE(readFile(song), before);
}
