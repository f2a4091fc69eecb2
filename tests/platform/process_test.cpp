#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

struct RunResult {
    bool started = false;
    int exitCode = -99;
    Lines lines;
};

RunResult runCapture(const std::vector<std::string>& argv, loom::ChildOptions opts = {}) {
    opts.captureOutput = true;
    RunResult r;
    loom::ChildProcess child;
    r.started = loom::spawnChild(argv, opts, child);
    if (!r.started) return r;
    r.exitCode = loom::runChildReadingLines(
        child, [&](const std::string& l) { r.lines.push_back(l); }, nullptr);
    EXPECT_TRUE(child.reaped);
    EXPECT_EQ(child.outputFd, -1);
    return r;
}

// A process that is gone or a zombie no longer runs anything.
bool processRuns(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(stat, s)) return false;
    const auto paren = s.rfind(')');
    return paren != std::string::npos && paren + 2 < s.size() && s[paren + 2] != 'Z';
}

struct OutputCase {
    const char* name;
    std::vector<std::string> argv;
    int exitCode;
    Lines lines;
};
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class ProcessOutput : public ::testing::TestWithParam<OutputCase> {
  protected:
    // An inheritable descriptor, as a host might hold one; no child may see it.
    void SetUp() override { leakFd_ = ::open("/dev/null", O_RDONLY); }
    void TearDown() override { ::close(leakFd_); }
    int leakFd_ = -1;
};

TEST_P(ProcessOutput, LinesAndExitCode) {
    const auto& c = GetParam();
    const auto r = runCapture(c.argv);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Children, ProcessOutput,
    ::testing::Values(
        OutputCase{
            "StdoutStderrAndCode", {"sh", "-c", "echo a; echo b >&2; exit 3"}, 3, {"a", "b"}},
        // Carriage returns end lines too; empty lines vanish; the unfinished tail still arrives.
        OutputCase{"CrLfAndTail",
                   {"sh", "-c", "printf 'one\\r\\ntwo\\r\\n\\nthree'"},
                   0,
                   {"one", "two", "three"}},
        // Standard input is /dev/null: cat sees end of file at once instead of waiting.
        OutputCase{
            "StdinIsDevNull", {"sh", "-c", "cat; readlink /proc/self/fd/0"}, 0, {"/dev/null"}},
        // Only 0, 1 and 2 are open in the child (the test opened an inheritable fd first).
        OutputCase{"NoInheritedDescriptors", {"sh", "-c", "ls /proc/$$/fd"}, 0, {"0", "1", "2"}},
        // Arguments pass verbatim: no shell sees them.
        OutputCase{"ArgumentsVerbatim",
                   {"printf", "%s|", "a b", "$HOME", "'q\"", "-x"},
                   0,
                   {"a b|$HOME|'q\"|-x|"}},
        OutputCase{"KilledBySignal", {"sh", "-c", "echo x; kill -9 $$"}, -1, {"x"}}),
    [](const auto& info) { return std::string(info.param.name); });

class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An inheritable descriptor, as a host might hold one; no child may see it.
        leakFd_ = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(leakFd_, 3);
    }
    void TearDown() override { ::close(leakFd_); }
    int leakFd_ = -1;
};

TEST_F(ProcessTest, UnknownProgramDoesNotStart) {
    loom::ChildProcess child;
    EXPECT_FALSE(loom::spawnChild({"loomsmith-no-such-program-41"}, {}, child));
    EXPECT_FALSE(loom::spawnChild({}, {}, child));
    EXPECT_EQ(child.pid, -1);
}

TEST_F(ProcessTest, WorkingDirAndExtraEnvironment) {
    char tmpl[] = "/tmp/loom_proc_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    loom::ChildOptions opts;
    opts.workingDir = tmpl;
    opts.extraEnv = {"LOOM_PROC_TEST=hello world", "HOME=/nowhere"};
    const auto r = runCapture({"sh", "-c", "pwd; echo \"$LOOM_PROC_TEST\"; echo \"$HOME\""}, opts);
    ::rmdir(tmpl);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.lines, (Lines{tmpl, "hello world", "/nowhere"}));
}

TEST_F(ProcessTest, GrandchildHoldingThePipeDoesNotHangTheReader) {
    const auto t0 = Clock::now();
    const auto r = runCapture({"sh", "-c", "sleep 30 & echo $!; echo started"});
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(r.started);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[1], "started");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_LT(took, 15s); // far below the grandchild's 30 s
    ::kill(std::atoi(r.lines[0].c_str()), SIGKILL);
}

// With its own group, the child's leftovers holding the pipe are stopped once it has exited:
// nothing it started runs on unseen (a grandchild that ignores SIGTERM included).
TEST_F(ProcessTest, GrandchildHoldingThePipeIsStoppedWithTheGroup) {
    loom::ChildOptions opts;
    opts.ownProcessGroup = true;
    const auto r =
        runCapture({"sh", "-c", "sh -c 'trap \"\" TERM; sleep 30' & echo $!; echo started"}, opts);
    ASSERT_TRUE(r.started);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.exitCode, 0); // the child's own result, not the stop's
    const pid_t g = std::atoi(r.lines[0].c_str());
    ASSERT_GT(g, 0);
    for (int i = 0; i < 100 && processRuns(g); ++i) usleep(20000);
    EXPECT_FALSE(processRuns(g));
}

// A child that never ends its line: the line is cut at the cap (on a character boundary),
// the rest of it dropped, and the lines after it still arrive.
TEST_F(ProcessTest, OverlongLinesAreCutAndOutputKeepsFlowing) {
    const size_t cap = loom::kMaxChildLineBytes;
    struct Case {
        const char* name;
        const char* pyUnit; // as a Python bytes literal body
        std::string unit;   // the same bytes
        size_t expectBytes;
    };
    const Case cases[] = {
        {"ascii", "x", "x", cap},
        {"threeByteCharacters", "\\xe2\\x82\\xac", "\xE2\x82\xAC",
         cap / 3 * 3}, // no half character
    };
    for (const auto& c : cases) {
        // 200 KiB and more of one line ended by a CR, a short line, a line of exactly the cap
        // (not cut), then an unfinished one at the end.
        const std::string script = std::string("import sys\nw = sys.stdout.buffer.write\nw(b'") +
                                   c.pyUnit + "' * 70000)\nw(b'\\rnext\\n')\nw(b'y' * " +
                                   std::to_string(cap) + " + b'\\n')\nw(b'tail')\n";
        const auto r = runCapture({"python3", "-c", script});
        ASSERT_TRUE(r.started) << c.name;
        EXPECT_EQ(r.exitCode, 0) << c.name;
        ASSERT_EQ(r.lines.size(), 4u) << c.name << ": " << r.lines[0].substr(0, 200);
        EXPECT_EQ(r.lines[0].size(), c.expectBytes) << c.name;
        std::string unitRun;
        while (unitRun.size() < c.expectBytes) unitRun += c.unit;
        EXPECT_TRUE(r.lines[0] == unitRun) << c.name;
        EXPECT_EQ(r.lines[1], "next") << c.name;
        EXPECT_TRUE(r.lines[2] == std::string(cap, 'y')) << c.name << ": " << r.lines[2].size();
        EXPECT_EQ(r.lines[3], "tail") << c.name;
    }
}

// A stop request ends the wait at once (the caller then stops the child).
TEST_F(ProcessTest, WaitEndsOnAStopRequest) {
    loom::ChildProcess child;
    ASSERT_TRUE(loom::spawnChild({"sleep", "30"}, {}, child));
    std::atomic<bool> stop{false};
    std::thread requester([&] {
        std::this_thread::sleep_for(100ms);
        stop = true;
    });
    EXPECT_FALSE(loom::waitChild(child, 60s, [&] { return stop.load(); }));
    requester.join();
    EXPECT_TRUE(processRuns(child.pid)); // waiting never kills
    loom::stopChild(child);
    EXPECT_TRUE(child.reaped);
}

TEST_F(ProcessTest, StopKillsTheWholeGroupIncludingStubbornMembers) {
    loom::ChildOptions opts;
    opts.captureOutput = true;
    opts.ownProcessGroup = true;
    loom::ChildProcess child;
    // The child ignores SIGTERM, so only the SIGKILL step can end it.
    ASSERT_TRUE(loom::spawnChild(
        {"sh", "-c", "trap '' TERM; sleep 60 & echo $!; while :; do sleep 1; done"}, opts, child));
    std::string grandchild;
    const int code = loom::runChildReadingLines(
        child, [&](const std::string& l) { grandchild = l; }, [&] { return !grandchild.empty(); });
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(child.reaped);
    const pid_t g = std::atoi(grandchild.c_str());
    ASSERT_GT(g, 0);
    for (int i = 0; i < 100 && processRuns(g); ++i) usleep(20000);
    EXPECT_FALSE(processRuns(g));
    EXPECT_EQ(::kill(child.pid, 0), -1); // the child itself is reaped, not a zombie
}

TEST_F(ProcessTest, WaitTimesOutThenStopReaps) {
    loom::ChildProcess child;
    ASSERT_TRUE(loom::spawnChild({"sleep", "30"}, {}, child));
    EXPECT_FALSE(loom::waitChild(child, 100ms));
    EXPECT_FALSE(child.reaped);
    const auto t0 = Clock::now();
    loom::stopChild(child);
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_TRUE(child.reaped);
    EXPECT_EQ(child.exitCode, -1);
    EXPECT_EQ(::kill(child.pid, 0), -1);
    loom::stopChild(child); // a second stop is harmless
}

TEST_F(ProcessTest, WaitReturnsExitCode) {
    loom::ChildProcess child;
    ASSERT_TRUE(loom::spawnChild({"sh", "-c", "exit 7"}, {}, child));
    EXPECT_TRUE(loom::waitChild(child, 10s));
    EXPECT_TRUE(child.reaped);
    EXPECT_EQ(child.exitCode, 7);
}

// The child's output file has no name in the temporary folder, yet the child can open it
// again by its descriptor and what it writes is there to read.
TEST_F(ProcessTest, NamelessTempFileIsWrittenByAChildAndLeavesNoName) {
    char tmpl[] = "/tmp/loom_nameless_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", tmpl, 1);
    const int fd = loom::openNamelessTempFile();
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    loom::ChildOptions opts;
    opts.passFd = fd;
    const auto r = runCapture(
        {"sh", "-c", "printf 'from child' > /proc/self/fd/3; ls -A \"$0\" | wc -l", tmpl}, opts);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.lines, (Lines{"0"}));
    char buf[32] = {};
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 10);
    EXPECT_STREQ(buf, "from child");
    ::close(fd);
    EXPECT_EQ(::rmdir(tmpl), 0); // still empty
}

TEST(FindOnPath, Table) {
    char tmpl[] = "/tmp/loom_path_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string exe = dir + "/tool-x", plain = dir + "/plain-x";
    std::ofstream(exe) << "#!/bin/sh\n";
    std::ofstream(plain) << "data\n";
    ::chmod(exe.c_str(), 0755);
    ::chmod(plain.c_str(), 0644);
    ::mkdir((dir + "/dir-x").c_str(), 0755);

    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "";
    ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
    struct Case {
        std::string program;
        bool found;
        std::string path;
    };
    const Case cases[] = {
        {"tool-x", true, exe},  // first PATH entry
        {"plain-x", false, ""}, // not executable
        {"dir-x", false, ""},   // a folder
        {exe, true, exe},       // a path is taken as it is
        {plain, false, ""},     {"loomsmith-no-such-program-41", false, ""}, {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string full;
        EXPECT_EQ(loom::findOnPath(c.program, &full), c.found) << c.program;
        if (c.found) {
            EXPECT_EQ(full, c.path) << c.program;
        }
    }
    EXPECT_TRUE(loom::findOnPath("sh"));
    ::setenv("PATH", saved.c_str(), 1);
    ::unlink(exe.c_str());
    ::unlink(plain.c_str());
    ::rmdir((dir + "/dir-x").c_str());
    ::rmdir(tmpl);
}

} // namespace
