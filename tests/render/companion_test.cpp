// The companion bridge with real Python scripts written by the tests: its argument vector,
// its relayed lines, its master, the fall-back to the built-in render, and the hardening
// (grandchild holding the pipe, stop on instance destruction, output naming an input).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "render_job_test_util.h"
#include "render/companion_bridge.h"

using namespace loom;
using namespace rendertest;

namespace {

// The scripts' WAV is written at 44100 Hz, so a companion success at this rate also covers
// bringing its master to the instance's own rate.
constexpr int kRate = 22050;
// Compared whole, byte for byte. A hex escape swallows every hex digit that follows it, so each
// run of escapes here must stay followed by a character such as the space.
const char* const kCompanionStart =
    "\xF0\x9F\x9A\x80 [TORVIKALLMARA\xE2\x84\xA2 & ULVAREN\xE2\x84\xA2 "
    "12-CORE HARDWARE ENGINE] Initializing Neural Spectral "
    "Synthesis & Harmonic Orbit Alignment...";
const char* const kCompanionReady = "\xF0\x9F\x94\x8A [12-CORE TRIVANE MASTER READY] Loaded "
                                    "24-bit Neural Master WAV into DAW / FMOD Mixer -> Playing "
                                    "now!";
// The tail is the preset name, so this holds only while MasterCore is at its default.
// ArgumentVectorIsExact moves that parameter and expects another tail.
const std::string kCudaName = "VELMOR_TRIVANE_LOOMSMITH_VST_CUDA_MASTER_torvik_allmara.wav";

// Common head of every script: records its argument vector, working folder and UTF-8 mode
// next to itself, and can write a one-second WAV where it was told to.
const char* const kScriptHead = R"PY(
import math, os, struct, subprocess, sys, time, wave
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, 'record.bin'), 'wb') as f:
    f.write('\0'.join(sys.argv).encode('utf-8') + b'\0\0' + os.getcwd().encode('utf-8') +
            b'\0\0' + str(sys.flags.utf8_mode).encode())
args = sys.argv[1:]
out = args[args.index('--out-wav') + 1]
def write_master():
    w = wave.open(out, 'wb')
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)
    frames = bytearray()
    for i in range(44100):
        v = int(12000 * math.sin(2 * math.pi * 330 * i / 44100))
        frames += struct.pack('<hh', v, -v // 2)
    w.writeframes(bytes(frames)); w.close()
)PY";

class CompanionTest : public ::testing::Test {
  protected:
    // A LOOMSMITH_PYTHON set on the host would change which interpreter runs, so it is cleared
    // first. The scripts get a folder of their own, apart from the songs, which lets a test tell
    // the script's folder from the one the master goes to.
    void SetUp() override {
        ::unsetenv("LOOMSMITH_PYTHON");
        a = writeSong(dir.file("a.wav"), 1.5, 120, 220, kRate, 1);
        b = writeSong(dir.file("b.wav"), 1.5, 100, 247, kRate, 2);
        std::filesystem::create_directory(dir.file("app"));
    }
    // The environment belongs to the whole process, so a variable left set would reach the tests
    // that run after this one.
    void TearDown() override {
        ::unsetenv("LOOMSMITH_COMPANION_SCRIPT");
        ::unsetenv("LOOMSMITH_PYTHON");
    }
    // Writes head plus body over any earlier script and points the bridge at it. The body must
    // start at column 0: it follows the head's last function, and indented lines would become part
    // of write_master.
    std::string useScript(const std::string& body) {
        const std::string path = dir.file("app/studio.py");
        writeFile(path, std::string(kScriptHead) + body);
        ::setenv("LOOMSMITH_COMPANION_SCRIPT", path.c_str(), 1);
        return path;
    }
    // (argv as the script saw it, its working folder, its UTF-8 mode)
    std::vector<std::string> record() {
        // Splits on NUL. For argv {s, x}, folder /d and mode 1 the parts are s, x, "", /d, "", 1;
        // the double NULs give the two empty separators.
        const std::string raw = readFile(dir.file("app/record.bin"));
        std::vector<std::string> parts;
        std::string cur;
        for (char ch : raw) {
            if (ch == '\0') {
                parts.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(ch);
            }
        }
        // The UTF-8 mode has no NUL after it, so it is still in `cur` when the loop ends.
        parts.push_back(cur);
        return parts;
    }
    // An instance on the two songs whose every status line `rec` records.
    InstancePtr recordedInstance(LineRecorder& rec) {
        InstancePtr inst = makeInstance(kRate, a, b);
        rec.attach(*inst);
        return inst;
    }
    // Runs the job on the calling thread, so the results can be checked as soon as it returns. The
    // running flag is raised by hand because startRenderJob is bypassed, and the job must have
    // cleared it by the end.
    RenderResult render(PluginInstance& inst) {
        inst.renderRunning = true;
        const RenderResult r = runRenderJob(inst, snapshotRenderJob(inst));
        EXPECT_FALSE(inst.renderRunning);
        return r;
    }

    TempDir dir;
    std::string a, b;
};

TEST_F(CompanionTest, SuccessRelaysLinesAndPublishesItsMaster) {
    // Covers three line ends: CRLF, whose CR must not reach the log, and a last line with no end
    // at all, which must still be relayed once the script exits.
    useScript(R"PY(
sys.stdout.write('step one\r\nstep two\r\nstep three')
sys.stdout.flush()
write_master()
sys.exit(0)
)PY");
    LineRecorder rec;
    InstancePtr inst = recordedInstance(rec);
    const RenderResult r = render(*inst);
    ASSERT_EQ(r.end, RenderEnd::Companion);
    EXPECT_TRUE(r.masterWritten);
    EXPECT_EQ(r.outputPath, dir.file(kCudaName));

    const std::vector<std::string> expected = {kCompanionStart, "step one", "step two",
                                               "step three", kCompanionReady};
    EXPECT_EQ(rec.snapshot(), expected); // no built-in line at all

    AudioTrack file;
    // Decodes the file again at the instance's rate. The published samples must equal that
    // exactly, so what is heard is the file on disk.
    ASSERT_TRUE(loadAudioFileUtf8(r.outputPath, file, kRate));
    // Declared after `inst`, so it is released before the instance and its mutex are destroyed.
    // Keep that order.
    std::lock_guard<std::mutex> lock(inst->audioMutex);
    EXPECT_EQ(inst->resultLeft, file.left);
    EXPECT_EQ(inst->resultRight, file.right);
    EXPECT_EQ(inst->resultSampleRate, kRate);
    EXPECT_EQ(inst->outputPath, dir.file(kCudaName));
    EXPECT_TRUE(inst->auditionResult);
    EXPECT_EQ(inst->resultPlayPos, 0u);
    EXPECT_TRUE(inst->trackBLeft.empty()); // the companion publishes no Track B
}

TEST_F(CompanionTest, FailuresFallBackToTheBuiltInRender) {
    // The order of the cases matters. This file is stale for the first one, and the junk left by
    // "undecodable file" is stale for "crash"; both must be gone afterwards. The crash script
    // flushes its print because SIGKILL would lose Python's buffered output.
    writeFile(dir.file(kCudaName), "stale output of an earlier run");
    const struct {
        const char* name;
        std::string body;
        std::vector<std::string> relayed;
        bool fileLeft; // what the companion wrote stays on disk
    } cases[] = {
        {"exit 2",
         "print('loading'); print('giving up'); sys.exit(2)",
         {"loading", "giving up"},
         false},
        {"exit 0 without a file",
         "print('nothing to show'); sys.exit(0)",
         {"nothing to show"},
         false},
        {"undecodable file",
         "open(out, 'w').write('not a wav'); print('wrote junk'); sys.exit(0)",
         {"wrote junk"},
         true},
        {"crash", "print('oops', flush=True); os.kill(os.getpid(), 9)", {"oops"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useScript(c.body);
        InstancePtr inst = makeInstance(kRate, a, b);
        LineRecorder rec;
        rec.attach(*inst);
        const RenderResult r = render(*inst);
        EXPECT_EQ(r.end, RenderEnd::Finished);
        EXPECT_TRUE(r.masterWritten);
        EXPECT_EQ(r.outputPath, dir.file("VELMOR_TRIVANE_LOOMSMITH_VST_MASTER_torvik_allmara.wav"));
        const auto lines = rec.snapshot();
        // The start line, the relayed lines and at least one built-in line. For "exit 2" that is
        // 4: start, "loading", "giving up", then the built-in start at index 3.
        ASSERT_GE(lines.size(), 2 + c.relayed.size());
        EXPECT_EQ(lines[0], kCompanionStart);
        for (size_t i = 0; i < c.relayed.size(); ++i) EXPECT_EQ(lines[1 + i], c.relayed[i]);
        // rfind with position 0 matches only at the beginning, so this is a prefix test.
        EXPECT_EQ(lines[1 + c.relayed.size()].rfind(kBuiltInStart, 0), 0u);
        EXPECT_EQ(rec.count("COMPLETE"), 1u);
        // The ready line may appear only after a master was accepted, not after a failed
        // companion.
        EXPECT_EQ(rec.count("MASTER READY"), 0u);
        EXPECT_EQ(exists(dir.file(kCudaName)), c.fileLeft); // the stale file was deleted first
        std::lock_guard<std::mutex> lock(inst->audioMutex);
        EXPECT_EQ(inst->outputPath, r.outputPath);
    }
}

TEST_F(CompanionTest, ArgumentVectorIsExact) {
    const std::string script = useScript("write_master(); sys.exit(0)");
    writeSong(dir.file("c.wav"), 1.0, 130, 330, kRate, 3);
    const struct {
        const char* name;
        std::string trackC;
        bool cInArgs;
    } cases[] = {
        {"Track C present", dir.file("c.wav"), true},
        {"Track C missing", dir.file("gone.wav"), false},
        {"no Track C", "", false},
    };
    // Each run overwrites record.bin. The ASSERT on the render's end keeps a run that failed from
    // being judged by the record of the run before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstancePtr inst = makeInstance(kRate, a, b, c.trackC);
        inst->epochs = 77;
        inst->renderWindowSeconds = 12;
        inst->params[TrivaneBlend] = 0.0f; // 0.200
        // Selects marethos_kex, which must show up both after --preset and in the output name.
        inst->params[MasterCore] = 2.0f / 13.0f;
        inst->params[Track1Gain] = 0.0f; // -12 dB
        inst->params[Track2Gain] = 1.0f; // +12 dB
        inst->params[Layer3Gain] = 0.5f;
        inst->params[AutoRMS] = 0.0f;
        inst->params[Unchained] = 0.0f; // passed as 1 whatever the switch
        // This switch and the others, apart from Unchained, are set opposite to the defaults seen
        // in DefaultTailAndCLocaleNumbers, so a switch that is ignored shows up.
        inst->params[CalmIntro] = 0.0f;
        inst->params[ZeroPitch] = 0.0f;
        inst->params[StripVocal] = 1.0f;
        inst->params[Relay10s] = 0.0f;
        ASSERT_EQ(render(*inst).end, RenderEnd::Companion);

        std::vector<std::string> expected = {script, "--vst-cli", "--track-a", a, "--track-b", b};
        if (c.cInArgs) {
            expected.push_back("--track-c");
            expected.push_back(c.trackC);
        }
        // Index of the empty placeholder after "--out-wav", filled in below the loop. Without
        // Track C there are 6 entries so far, so the flag lands at 6 and its value at 7; with
        // Track C the value is at 9.
        const size_t outAt = expected.size() + 1;
        for (const char* s : {"--out-wav",      "",
                              "--epochs",       "77",
                              "--duration",     "12",
                              "--alpha",        "0.200",
                              "--preset",       "marethos_kex",
                              "--auto-rms",     "0",
                              "--gain-a-db",    "-12.000",
                              "--gain-b-db",    "12.000",
                              "--gain-c-db",    "0.000",
                              "--unchained",    "1",
                              "--calm-intro",   "0",
                              "--zero-pitch",   "0",
                              "--strip-vocals", "1",
                              "--seq-10s",      "0",
                              "--sr",           "22050"})
            expected.push_back(s);
        expected[outAt] = dir.file("VELMOR_TRIVANE_LOOMSMITH_VST_CUDA_MASTER_marethos_kex.wav");

        std::vector<std::string> rec = record();
        // argv, then (after an empty separator) the working folder and the UTF-8 mode.
        ASSERT_GE(rec.size(), 4u);
        // The record ends with "", folder, "", mode. The mode is last, the folder third from the
        // end, and dropping four parts leaves argv alone. Python keeps its own options out of
        // sys.argv, so "-X utf8" can only be seen through the mode.
        const std::string utf8Mode = rec.back();
        const std::string cwd = rec[rec.size() - 3];
        rec.resize(rec.size() - 4);
        EXPECT_EQ(rec, expected);
        EXPECT_EQ(cwd, dir.file("app")); // the script's own folder
        EXPECT_EQ(utf8Mode, "1");        // "-X utf8"
    }
}

// Numbers never take the host's decimal comma.
TEST(CompanionArguments, DefaultTailAndCLocaleNumbers) {
    // With this facet a stream using the global locale would print 0.500 as 0,500 and 44100 as
    // 44.100.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // The new locale owns the facet and frees it with its last reference, so there is no delete.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new Comma));
    RenderJob job; // plug-in defaults
    job.trackPathWideA = utf8ToWide("/m/a.wav");
    const auto args =
        companionArguments(job, "python3", "/s/app.py", "/m/a.wav", "/m/b.wav", "", "/m/out.wav");
    // Restored before the checks, so that neither their messages nor later tests run under the
    // comma locale.
    std::locale::global(saved);
    std::string line;
    for (const auto& s : args) line += (line.empty() ? "" : " ") + s;
    EXPECT_EQ(line,
              "python3 -X utf8 /s/app.py --vst-cli --track-a /m/a.wav --track-b /m/b.wav "
              "--out-wav /m/out.wav --epochs 400 --duration 0 --alpha 0.500 --preset "
              "torvik_allmara --auto-rms 1 --gain-a-db 0.000 --gain-b-db 0.000 --gain-c-db 0.000 "
              "--unchained 1 --calm-intro 1 --zero-pitch 1 --strip-vocals 0 --seq-10s 1 --sr "
              "44100");
    // A path with spaces and quotes stays one argument, byte for byte.
    const auto odd =
        companionArguments(job, "py", "/s/a b.py", "/m/it's \"x\".wav", "/m/b.wav", "", "/m/o.wav");
    // The script follows "py -X utf8" and so has index 3; "--vst-cli" and "--track-a" put the
    // Track A path at 6.
    EXPECT_EQ(odd[3], "/s/a b.py");
    EXPECT_EQ(odd[6], "/m/it's \"x\".wav");
}

TEST(CompanionCandidates, ConfiguredThenOwnFolderThenParent) {
    ::setenv("LOOMSMITH_COMPANION_SCRIPT", "/opt/x/app.py", 1);
    // The variable is read during this call and cleared right after it, before any ASSERT can
    // leave the test early; a plain TEST has no TearDown to do it.
    const auto c = companionScriptCandidates();
    ::unsetenv("LOOMSMITH_COMPANION_SCRIPT");
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c.front(), "/opt/x/app.py");
    const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe");
    // Taken from the end, because only the first and the last two places are fixed; other
    // candidates may lie between them.
    const std::filesystem::path own = c[c.size() - 2], parent = c.back();
    EXPECT_EQ(own.filename(), kCompanionScriptName);
    EXPECT_EQ(parent.filename(), kCompanionScriptName);
    // Compares the folders themselves rather than their spelling, so a link or a ".." in a
    // candidate does no harm.
    EXPECT_TRUE(std::filesystem::equivalent(own.parent_path(), exe.parent_path()));
    EXPECT_TRUE(std::filesystem::equivalent(parent.parent_path(), exe.parent_path().parent_path()));
}

// The companion's stale-output delete must never destroy one of the user's tracks.
TEST_F(CompanionTest, OutputNamingAnInputSkipsTheCompanion) {
    useScript("write_master(); sys.exit(0)");
    const std::string named = dir.file(kCudaName);
    // A real song, because the built-in render must be able to read it as a track and finish.
    writeSong(named, 1.5, 120, 220, kRate, 5);
    const std::string before = readFile(named);
    const struct {
        const char* name;
        std::string a, b;
    } cases[] = {{"as Track A", named, b}, {"as Track B", a, named}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstancePtr inst = makeInstance(kRate, c.a, c.b);
        LineRecorder rec;
        rec.attach(*inst);
        const RenderResult r = render(*inst);
        EXPECT_EQ(r.end, RenderEnd::Finished);
        EXPECT_EQ(readFile(named), before);
        // The script head writes this file before anything else, so its absence proves no launch.
        // The start line must be missing too, unlike with a missing interpreter.
        EXPECT_FALSE(exists(dir.file("app/record.bin"))); // the script never ran
        EXPECT_EQ(rec.count("TORVIKALLMARA"), 0u);
    }
}

TEST_F(CompanionTest, MissingInterpreterFallsBackAfterTheStartLine) {
    useScript("write_master(); sys.exit(0)");
    ::setenv("LOOMSMITH_PYTHON", "no-such-python-interpreter", 1);
    InstancePtr inst = makeInstance(kRate, a, b);
    LineRecorder rec;
    rec.attach(*inst);
    const RenderResult r = render(*inst);
    EXPECT_EQ(r.end, RenderEnd::Finished);
    const auto lines = rec.snapshot();
    ASSERT_GE(lines.size(), 2u);
    // The start line is logged before the launch is known to have failed, and the built-in render
    // follows directly with nothing relayed in between.
    EXPECT_EQ(lines[0], kCompanionStart);
    EXPECT_EQ(lines[1].rfind(kBuiltInStart, 0), 0u);
}

// A grandchild that keeps the pipe open must not hang the render.
TEST_F(CompanionTest, GrandchildHoldingThePipeDoesNotHang) {
    // The sleeper inherits the script's stdout, so the pipe reaches no end of file when the script
    // exits. A reader waiting for that alone would be held for 30 seconds.
    useScript(R"PY(
p = subprocess.Popen(['sleep', '30'])
open(os.path.join(here, 'grandchild.pid'), 'w').write(str(p.pid))
print('handed over')
write_master()
sys.exit(0)
)PY");
    InstancePtr inst = makeInstance(kRate, a, b);
    const RenderResult r = render(*inst);
    EXPECT_EQ(r.end, RenderEnd::Companion);
    const pid_t grandchild = std::atoi(readFile(dir.file("app/grandchild.pid")).c_str());
    // atoi gives 0 for unreadable text, and kill with pid 0 would signal the test's own process
    // group.
    ASSERT_GT(grandchild, 0);
    // It outlived the companion holding the pipe, so it was stopped with the companion's group.
    bool gone = false;
    // Signal 0 only probes for the process. The wait is at most 200 x 10 ms = 2 s, far below the
    // sleeper's 30 s, so a natural exit cannot pass for a stop.
    for (int i = 0; i < 200 && !gone; ++i) { // reaped by init, not by us
        gone = ::kill(grandchild, 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    if (!gone) ::kill(grandchild, SIGKILL);
}

// A companion that writes a megabyte without a line end: the log gets the line cut short,
// and the lines after it still arrive.
TEST_F(CompanionTest, OverlongOutputLineIsCutAndRelayGoesOn) {
    useScript(R"PY(
sys.stdout.write('z' * (1 << 20))
sys.stdout.write('\nstill relayed\n')
sys.stdout.flush()
write_master()
sys.exit(0)
)PY");
    LineRecorder rec;
    InstancePtr inst = recordedInstance(rec);
    EXPECT_EQ(render(*inst).end, RenderEnd::Companion);
    const auto lines = rec.snapshot();
    size_t longest = 0;
    for (const auto& l : lines) longest = std::max(longest, l.size());
    // Of the 1048576 bytes written, the longest logged line keeps exactly 65536.
    EXPECT_EQ(longest, size_t(64) << 10);
    EXPECT_TRUE(rec.any("still relayed"));
    EXPECT_TRUE(rec.any(kCompanionReady));
}

// Closing the plug-in while the companion runs stops its whole group; nothing is published.
TEST_F(CompanionTest, DestroyingTheInstanceStopsTheCompanionGroup) {
    // The pids are written before "working" is printed, so the file is there once that line
    // arrives. The flush is needed because Python buffers output to a pipe, and the sleep keeps
    // write_master from being reached during the test.
    useScript(R"PY(
p = subprocess.Popen(['sleep', '60'])
open(os.path.join(here, 'pids'), 'w').write('%d %d' % (os.getpid(), p.pid))
print('working', flush=True)
time.sleep(60)
write_master()
)PY");
    InstancePtr inst = makeInstance(kRate, a, b);
    LineRecorder rec;
    rec.attach(*inst);
    // Unlike render(), this returns while the job is still going, so the instance can be destroyed
    // in the middle of it.
    ASSERT_TRUE(startRenderJob(*inst));
    ASSERT_TRUE(rec.waitFor("working"));
    inst.reset();
    EXPECT_FALSE(exists(dir.file(kCudaName)));
    // A companion stopped by the closing must not count as a failed one, which would start the
    // built-in render.
    EXPECT_FALSE(rec.any(kBuiltInStart));
    int script = 0, sleeper = 0;
    ASSERT_EQ(std::sscanf(readFile(dir.file("app/pids")).c_str(), "%d %d", &script, &sleeper), 2);
    // An exited child still answers the probe until it is reaped, so for the script this also
    // checks that it was waited for.
    for (pid_t pid : {pid_t(script), pid_t(sleeper)}) {
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) { // the sleeper is reaped by init, not by us
            gone = ::kill(pid, 0) != 0 && errno == ESRCH;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << pid;
    }
}

} // namespace
