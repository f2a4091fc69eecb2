// `loomsmith render` run as a program on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "child_program.h"
#include "render_job_test_util.h"

using namespace rendertest;

namespace {

// Runs the command-line program as a child process on generated songs and checks its exit code,
// its two output streams and the files it leaves. startCli launches it, and runCli wraps that for
// runs that end by themselves: it drains the pipe, waits for the child, then reads the stderr
// file. The interrupt test calls startCli directly, because it has to react to output while the
// child is still running. Inputs, stderr and masters all live in the fixture's temporary folder.
struct CliResult {
    int exitCode = -1;
    std::string out, err;
};

// The tool with its stdout onto outFd and its stderr into errFile, the companion off.
pid_t startCli(const std::vector<std::string>& args, int outFd, const std::string& errFile) {
    std::vector<std::string> full = {LOOMSMITH_CLI_PATH};
    full.insert(full.end(), args.begin(), args.end());
    testsupport::SpawnOptions options;
    options.outFd = outFd;
    options.errFile = errFile;
    ::setenv("LOOMSMITH_COMPANION_SCRIPT", "/nonexistent/app.py", 1);
    // The variable is set just before this call and removed just after, so it does not linger for
    // the rest of the test program.
    const pid_t pid = testsupport::spawnProgram(full, options);
    ::unsetenv("LOOMSMITH_COMPANION_SCRIPT");
    return pid;
}

// stdout through a pipe, stderr into a file of the test's own folder, so they stay apart.
CliResult runCli(const TempDir& dir, const std::vector<std::string>& args) {
    CliResult r;
    const std::string errFile = dir.file("stderr.txt");
    int out[2];
    // Close-on-exec keeps stray copies of the pipe ends out of started programs. A write end left
    // open elsewhere would keep the reader from ever seeing end of file.
    if (::pipe2(out, O_CLOEXEC) != 0) return r;
    const pid_t pid = startCli(args, out[1], errFile);
    ::close(out[1]);
    // Read before waiting: a child that fills the pipe blocks until someone reads, so waiting
    // first could hang both sides. The parent's own write end must already be closed here, or the
    // end never comes.
    r.out = testsupport::drain(out[0]);
    if (pid > 0) {
        const int status = testsupport::waitStatus(pid);
        // A child killed by a signal gives -1, which no real exit status (0 to 255) can equal.
        r.exitCode = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = readFile(errFile);
    }
    return r;
}

class RenderCli : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sources are at 44100 Hz while the renders here ask for 22050, so the rate option has
        // a visible effect. Track A's folder is also where a master goes without --out.
        a = writeSong(dir.file("a.wav"), 1.5, 120, 220, 44100, 1);
        b = writeSong(dir.file("b.wav"), 1.5, 100, 247, 44100, 2);
    }
    TempDir dir;
    std::string a, b;
};

TEST_F(RenderCli, RendersIntoTrackAsFolderWithPlainProgress) {
    const CliResult r = runCli(dir, {"render", "--track-a", a, "--track-b", b, "--epochs", "8",
                                     "--preset", "ulvaren", "--rate", "22050"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string master = dir.file("VELMOR_TRIVANE_LOOMSMITH_VST_MASTER_ulvaren.wav");
    EXPECT_TRUE(exists(master));
    // Status lines as they come, plain progress lines (stdout is a pipe), the master last.
    EXPECT_NE(r.out.find("Standalone C++ Synthesis Started"), std::string::npos) << r.out;
    // The last epoch must be reported: the counter is padded to four digits, the total is not.
    EXPECT_NE(r.out.find("[Epoch 0008/8]"), std::string::npos);
    EXPECT_NE(r.out.find("progress: training"), std::string::npos);
    EXPECT_NE(r.out.find("progress: synthesis"), std::string::npos);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.out.find("\033["), std::string::npos);
    EXPECT_NE(r.out.find("master: " + master + "\n"), std::string::npos);
    EXPECT_TRUE(r.err.empty()) << r.err;
    loom::AudioTrack t;
    ASSERT_TRUE(loom::loadAudioFileUtf8(master, t, 22050));
    // More than one second of frames: without --window the 1.5 s songs are not cut to a short
    // excerpt.
    EXPECT_GT(t.left.size(), 22050u);
}

// The options reach the job exactly as the plug-in's parameters would.
TEST_F(RenderCli, OptionsReachTheJob) {
    const std::string out = dir.file("custom.wav");
    const CliResult r =
        runCli(dir, {"render", "--track-a", a, "--track-b", b, "--out", out, "--epochs", "9",
                     "--window", "1", "--preset", "12", "--relay", "0", "--rate", "22050"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(exists(out));
    // This is the default name for preset 12, so --out must replace the default path, not add a
    // second file.
    EXPECT_FALSE(exists(dir.file("VELMOR_TRIVANE_LOOMSMITH_VST_MASTER_torvik_trap.wav")));
    EXPECT_NE(r.out.find("Duration: 1 s | Neural Training: 9 Epochs | Core: torvik_trap..."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Symmetric Trivane Spectral Synthesis"), std::string::npos);
    EXPECT_NE(r.out.find("=> UNIFIED CENTER: "), std::string::npos);
    loom::AudioTrack t;
    ASSERT_TRUE(loom::loadAudioFileUtf8(out, t, 22050));
    EXPECT_EQ(t.left.size(), 22050u); // one-second window
}

// Ctrl-C stops the render at its next check: exit 130, one line, no master.
TEST_F(RenderCli, InterruptStopsWithoutWriting) {
    const std::string errFile = dir.file("stderr.txt");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // A million epochs keep the child in training long enough for the signal to arrive mid-render.
    const pid_t pid = startCli(
        {"render", "--track-a", a, "--track-b", b, "--epochs", "1000000", "--rate", "22050"},
        out[1], errFile);
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    std::string seen;
    char buf[4096];
    bool interrupted = false;
    ssize_t n;
    // Reading goes on after the signal until the child closes its output, so its last lines are
    // collected too. A read broken off by a signal gives -1 with EINTR and is retried.
    while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
        // The search covers all text so far, since one read may end in the middle of the marker.
        if (!interrupted && seen.find("[Epoch 0001/") != std::string::npos) {
            ::kill(pid, SIGINT);
            interrupted = true;
        }
    }
    ::close(out[0]);
    // Reap the child before the assertions, which may leave the test early.
    const int status = testsupport::waitStatus(pid);
    ASSERT_TRUE(interrupted) << seen;
    // False if SIGINT's default action killed the child: the program must catch the signal and
    // exit by itself with 130, which is 128 + 2.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const std::string err = readFile(errFile);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("interrupted"), std::string::npos) << err;
    EXPECT_FALSE(exists(dir.file("VELMOR_TRIVANE_LOOMSMITH_VST_MASTER_torvik_allmara.wav")));
    EXPECT_EQ(seen.find("COMPLETE"), std::string::npos);
}

TEST_F(RenderCli, BadInputFailsWithOneLineAndWritesNothing) {
    writeFile(dir.file("junk.wav"), "not audio");
    writeFile(dir.file("afile"), "x");
    const std::vector<std::vector<std::string>> cases = {
        {"render"},
        {"render", "--track-a", a},
        {"render", "--track-a", a, "--track-b", dir.file("missing.wav")},
        {"render", "--track-a", a, "--track-b", b, "--track-c", dir.file("missing.wav")},
        {"render", "--track-a", dir.file("junk.wav"), "--track-b", b},
        {"render", "--track-a", a, "--track-b", b, "--epochs", "0"},
        {"render", "--track-a", a, "--track-b", b, "--epochs", "12x"},
        {"render", "--track-a", a, "--track-b", b, "--window", "-1"},
        {"render", "--track-a", a, "--track-b", b, "--blend", "0.9"},
        {"render", "--track-a", a, "--track-b", b, "--gain-a-db", "13"},
        {"render", "--track-a", a, "--track-b", b, "--preset", "nope"},
        {"render", "--track-a", a, "--track-b", b, "--preset", "14"},
        {"render", "--track-a", a, "--track-b", b, "--auto-rms", "2"},
        {"render", "--track-a", a, "--track-b", b, "--rate", "fast"},
        {"render", "--track-a", a, "--track-b", b, "--bogus", "1"},
        {"render", "--track-a", a, "--track-b", b, "extra"},
        {"render", "--track-a", a, "--track-b", b, "--out"},
        // A master that cannot be written is a failure, not a success.
        {"render", "--track-a", a, "--track-b", b, "--out", dir.file("afile/m.wav"), "--epochs",
         "4", "--rate", "22050"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& s : args) joined += s + " ";
        const CliResult r = runCli(dir, args);
        EXPECT_NE(r.exitCode, 0) << joined;
        // Also catches a child that never started: its exit code of -1 would pass the check above,
        // but its stderr is empty and counts 0 lines.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << joined << ": " << r.err;
        EXPECT_FALSE(exists(dir.file("VELMOR_TRIVANE_LOOMSMITH_VST_MASTER_torvik_allmara.wav")))
            << joined;
        EXPECT_EQ(r.out.find("master: "), std::string::npos) << joined;
    }
    // Help needs no tracks and counts as success, with its text on stdout.
    const CliResult help = runCli(dir, {"render", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: loomsmith render"), std::string::npos);
}

} // namespace
