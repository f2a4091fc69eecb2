// The ffmpeg step under a stop request and under an abrupt end of the decoding process, with
// stand-in converters written by the tests: the wait ends at once, the converter and whatever
// it started are stopped, and no decoded copy is ever left in the temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../render/render_job_test_util.h"
#include "audio_io/audio_decode.h"
#include "audio_test_util.h"
#include "platform/process.h"

namespace {

using audiotest::entriesIn;
using audiotest::ScopedEnv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool runs(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return std::getline(st, line) && line.find(") Z") == std::string::npos;
}

// Waits (bounded) until the process is gone or a zombie.
bool endsSoon(pid_t pid, std::chrono::seconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (runs(pid) && Clock::now() < end) std::this_thread::sleep_for(20ms);
    return !runs(pid);
}

bool waitForFile(const std::string& path, std::chrono::seconds limit = 30s) {
    const auto end = Clock::now() + limit;
    while (!fs::exists(path) && Clock::now() < end) std::this_thread::sleep_for(10ms);
    return fs::exists(path);
}

// A private folder holding a stand-in "ffmpeg" first on PATH, a private TMPDIR and an input
// that nothing in-process decodes, so every decode reaches the converter.
struct StandIn {
    audiotest::TempDir bin, tmp, work;
    std::string input = work.file("in.xyz");
    std::string pids = work.file("pids");        // "converter grandchild", once started
    std::string tmpSeen = work.file("tmp_seen"); // TMPDIR entries while it was writing

    // The converter writes a real WAV header and some samples to its output, notes what
    // TMPDIR held meanwhile, starts a grandchild, ignores SIGTERM and runs for a minute, or
    // ends by itself after `seconds`.
    explicit StandIn(int seconds = 60) {
        audiotest::writeBytes(input, {1, 2, 3});
        const std::string wav = work.file("canned.wav");
        audiotest::writeBytes(wav, audiotest::riff({audiotest::fmtChunk(1, 2, 8000, 16),
                                                    {"data", audiotest::Bytes(64000, 0x11)}}));
        std::ofstream s(bin.file("ffmpeg"));
        s << "#!/bin/sh\ntrap '' TERM INT\nfor last; do :; done\n"
          << "cp '" << wav << "' \"$last\"\n"
          << "ls -A '" << tmp.path() << "' | wc -l > '" << tmpSeen << "'\n"
          << "sleep " << seconds << " &\n"
          << "echo $$ $! > '" << pids << ".part'\nmv '" << pids << ".part' '" << pids << "'\n"
          << "wait\n";
        s.close();
        fs::permissions(bin.file("ffmpeg"), fs::perms::owner_all);
    }
    std::string path() const { return bin.path() + ":/usr/bin:/bin"; }
    std::vector<pid_t> started() const {
        std::ifstream f(pids);
        pid_t a = 0, b = 0;
        f >> a >> b;
        return {a, b};
    }
};

// A stop request ends the converter's wait at once, whatever the time limit; the converter
// (which ignores SIGTERM) and its grandchild are gone, nothing is read, nothing is left.
TEST(DecodeStop, StopRequestEndsTheConverterAtOnce) {
    struct Case {
        const char* name;
        std::function<bool(const std::string&, loom::AudioTrack&, const loom::DecodeStop&)> decode;
    };
    const Case cases[] = {
        {"decodeWithFfmpeg",
         [](const std::string& in, loom::AudioTrack& t, const loom::DecodeStop& stop) {
             return loom::decodeWithFfmpeg(in, t, 8000, std::chrono::milliseconds(45000), stop);
         }},
        {"loadAudioFile",
         [](const std::string& in, loom::AudioTrack& t, const loom::DecodeStop& stop) {
             return loom::loadAudioFile(loom::utf8ToWide(in), in, t, 8000, stop);
         }},
    };
    for (const auto& c : cases) {
        StandIn standIn;
        ScopedEnv path("PATH", standIn.path());
        ScopedEnv tmpdir("TMPDIR", standIn.tmp.path());
        // The stop comes once the converter has written and is running.
        const loom::DecodeStop stop = [&] { return fs::exists(standIn.pids); };
        loom::AudioTrack t;
        t.left = {0.5f};
        t.right = {0.25f};
        const auto t0 = Clock::now();
        EXPECT_FALSE(c.decode(standIn.input, t, stop)) << c.name;
        EXPECT_LT(Clock::now() - t0, 15s) << c.name; // not the 45 s wait, not the minute
        EXPECT_EQ(t.left, std::vector<float>{0.5f}) << c.name;
        EXPECT_EQ(t.right, std::vector<float>{0.25f}) << c.name;
        const auto pids = standIn.started();
        ASSERT_GT(pids[0], 0) << c.name;
        ASSERT_GT(pids[1], 0) << c.name;
        EXPECT_TRUE(endsSoon(pids[0])) << c.name << ": converter";
        EXPECT_TRUE(endsSoon(pids[1])) << c.name << ": its grandchild";
        EXPECT_EQ(entriesIn(standIn.tmp.path()), 0u) << c.name;
    }
}

// Closing the plug-in while the render decodes through ffmpeg: destroying the instance
// returns within a second or two, and neither the converter nor a decoded copy stays behind.
TEST(DecodeStop, DestroyingTheInstanceStopsAConverterMidDecode) {
    rendertest::NoCompanion noCompanion;
    StandIn standIn;
    ScopedEnv path("PATH", standIn.path());
    ScopedEnv tmpdir("TMPDIR", standIn.tmp.path());
    const std::string b = standIn.work.file("b.xyz");
    audiotest::writeBytes(b, {4, 5, 6});
    rendertest::InstancePtr inst = rendertest::makeInstance(22050, standIn.input, b);
    ASSERT_TRUE(loom::startRenderJob(*inst));
    ASSERT_TRUE(waitForFile(standIn.pids));
    const auto pids = standIn.started();
    const auto t0 = Clock::now();
    inst.reset();
    EXPECT_LT(Clock::now() - t0, 15s);
    EXPECT_TRUE(endsSoon(pids[0]));
    EXPECT_TRUE(endsSoon(pids[1]));
    // Both tracks went to a converter; whichever ran, none of them may outlive the stop.
    EXPECT_EQ(entriesIn(standIn.tmp.path()), 0u);
}

// Ctrl-C in `loomsmith render` while ffmpeg decodes a track: the tool ends within a second or
// two with its "interrupted" code, the converter with it, and nothing is left anywhere.
TEST(DecodeStop, CtrlCInLoomsmithRenderStopsTheConverter) {
    StandIn standIn;
    const std::string b = standIn.work.file("b.xyz"), out = standIn.work.file("master.wav");
    audiotest::writeBytes(b, {4, 5, 6});
    loom::ChildOptions opts;
    opts.discardOutput = true;
    opts.extraEnv = {"PATH=" + standIn.path(), "TMPDIR=" + standIn.tmp.path(),
                     "LOOMSMITH_COMPANION_SCRIPT=/nonexistent/companion.py"};
    loom::ChildProcess tool;
    ASSERT_TRUE(loom::spawnChild(
        {LOOMSMITH_CLI_PATH, "render", "--track-a", standIn.input, "--track-b", b, "--out", out},
        opts, tool));
    ASSERT_TRUE(waitForFile(standIn.pids));
    const auto pids = standIn.started();
    ::kill(tool.pid, SIGINT);
    EXPECT_TRUE(loom::waitChild(tool, 15s)); // not the converter's 45 s
    EXPECT_EQ(tool.exitCode, 130);
    if (!tool.reaped) loom::stopChild(tool);
    EXPECT_TRUE(endsSoon(pids[0]));
    EXPECT_TRUE(endsSoon(pids[1]));
    EXPECT_EQ(entriesIn(standIn.tmp.path()), 0u);
    EXPECT_FALSE(fs::exists(out));
}

// However the decoding process ends (Ctrl-C in a command without a handler, a kill), the
// converter's output has no name in the temporary folder, during the decode and after.
TEST(DecodeStop, AbruptEndOfTheDecodingProcessLeavesNothingBehind) {
    for (int sig : {SIGINT, SIGKILL}) {
        StandIn standIn(1); // the converter finishes its work by itself a second later
        loom::ChildOptions opts;
        opts.discardOutput = true;
        opts.extraEnv = {"PATH=" + standIn.path(), "TMPDIR=" + standIn.tmp.path()};
        loom::ChildProcess tool;
        ASSERT_TRUE(loom::spawnChild({LOOMSMITH_CLI_PATH, "analyze", standIn.input}, opts, tool));
        ASSERT_TRUE(waitForFile(standIn.pids)) << sig;
        ::kill(tool.pid, sig);
        EXPECT_TRUE(loom::waitChild(tool, 10s)) << sig;
        EXPECT_EQ(tool.exitCode, -1) << sig; // ended by the signal
        const auto pids = standIn.started();
        EXPECT_TRUE(endsSoon(pids[0])) << sig;
        EXPECT_EQ(rendertest::readFile(standIn.tmpSeen), "0\n") << sig;
        EXPECT_EQ(entriesIn(standIn.tmp.path()), 0u) << sig;
    }
}

} // namespace
