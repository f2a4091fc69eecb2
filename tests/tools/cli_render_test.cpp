// `loomsmith render` as a user meets it: what it refuses before rendering (an output that is
// one of the tracks, an output place that cannot take the file, a track that cannot be
// used), and what Ctrl-C leaves behind next to the output (nothing).
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "cli_test_util.h"

using namespace clitest;

namespace {

const char* const kDefaultMaster = "VELMOR_TRIVANE_LOOMSMITH_VST_MASTER_torvik_allmara.wav";

// A folder nobody may add files to, undone when it goes out of scope: chattr +i for root
// (who ignores modes), chmod for everyone else.
struct LockedFolder {
    std::string path;
    bool immutable = false;
    bool locked = false;
    explicit LockedFolder(const std::string& p) : path(p) {
        if (::geteuid() == 0) {
            immutable = runProgram({"chattr", "+i", path});
            locked = immutable;
        } else {
            locked = ::chmod(path.c_str(), 0555) == 0;
        }
    }
    ~LockedFolder() {
        if (immutable)
            runProgram({"chattr", "-i", path});
        else
            ::chmod(path.c_str(), 0755);
    }
};

std::vector<std::string> hiddenEntries(const std::string& folder) {
    std::vector<std::string> hidden;
    for (const auto& n : listFolder(folder))
        if (!n.empty() && n[0] == '.') hidden.push_back(n);
    return hidden;
}

class RenderChecks : public ::testing::Test {
  protected:
    void SetUp() override {
        a = rendertest::writeSong(work.file("a.wav"), 1.5, 120, 220, 22050, 1);
        b = rendertest::writeSong(work.file("b.wav"), 1.5, 100, 247, 22050, 2);
        c = rendertest::writeSong(work.file("c.wav"), 1.5, 110, 262, 22050, 3);
    }
    std::vector<std::string> render(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"render", "--track-a", a,      "--track-b",
                                         b,        "--epochs",  "2",    "--window",
                                         "1",      "--rate",    "22050"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // A refusal: exit 2, one line naming the cause, the render never started, nothing new
    // in the folder, every track byte for byte as it was.
    void expectRefused(const std::vector<std::string>& args, const std::string& part,
                       const std::string& what) {
        const std::string beforeA = readFile(a), beforeB = readFile(b), beforeC = readFile(c);
        const auto before = listFolder(work.path());
        const CliRun r = runCli(logs, args);
        EXPECT_TRUE(r.exitedWith(2)) << what << ": " << r.err;
        EXPECT_EQ(r.errLines(), 1) << what << ": " << r.err;
        EXPECT_NE(r.err.find(part), std::string::npos) << what << ": " << r.err;
        EXPECT_EQ(r.out.find("Synthesis Started"), std::string::npos) << what << ": " << r.out;
        EXPECT_EQ(r.out.find("Playing in DAW"), std::string::npos) << what;
        EXPECT_EQ(joined(listFolder(work.path())), joined(before)) << what;
        EXPECT_TRUE(readFile(a) == beforeA && readFile(b) == beforeB && readFile(c) == beforeC)
            << what;
    }
    TempDir work, logs;
    std::string a, b, c;
};

TEST_F(RenderChecks, AnOutputThatIsOneOfTheTracksIsRefused) {
    ASSERT_EQ(::symlink("a.wav", work.file("link-to-a.wav").c_str()), 0);
    ASSERT_EQ(::link(b.c_str(), work.file("hard-b.wav").c_str()), 0);
    std::filesystem::create_directory(work.file("sub"));
    const std::string cwdRelative = std::filesystem::relative(a).string();
    struct Case {
        std::vector<std::string> extra;
        const char* part;
    };
    const std::vector<Case> cases = {
        {{"--out", a}, "is Track A itself"},
        {{"--out", work.file("sub/../a.wav")}, "is Track A itself"},
        {{"--out", work.file("./a.wav")}, "is Track A itself"},
        {{"--out", cwdRelative}, "is Track A itself"},
        {{"--out", work.file("link-to-a.wav")}, "is Track A itself"},
        {{"--out", b}, "is Track B itself"},
        {{"--out", work.file("hard-b.wav")}, "is Track B itself"},
        {{"--track-c", c, "--out", c}, "is Track C itself"},
    };
    for (const auto& k : cases) expectRefused(render(k.extra), k.part, joined(k.extra));
}

// Track A named like the master the render would write next to it.
TEST_F(RenderChecks, TheDefaultOutputNeverReplacesTrackA) {
    const std::string named = work.file(kDefaultMaster);
    std::filesystem::copy_file(a, named);
    a = named;
    expectRefused(render({}), "is Track A itself", "default output");
    // With --out somewhere else the same tracks render.
    const CliRun r = runCli(logs, render({"--out", work.file("elsewhere.wav")}));
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    EXPECT_TRUE(exists(work.file("elsewhere.wav")));
}

TEST_F(RenderChecks, AnOutputPlaceThatCannotTakeTheFileIsRefusedFirst) {
    std::filesystem::create_directory(work.file("folder"));
    std::filesystem::create_directory(work.file("locked"));
    struct Case {
        std::vector<std::string> extra;
        const char* part;
    };
    const std::vector<Case> cases = {
        {{"--out", work.file("missing/m.wav")}, "does not exist"},
        {{"--out", work.file("a.wav/m.wav")}, "is not a folder"},
        {{"--out", work.file("folder")}, "it is a folder"},
        {{"--out", work.file("folder/")}, "names a folder"},
        {{"--out", work.file("locked/m.wav")}, "no permission to write"},
    };
    LockedFolder locked(work.file("locked"));
    for (const auto& k : cases) {
        if (!locked.locked && k.extra[1].find("locked") != std::string::npos) continue;
        expectRefused(render(k.extra), k.part, joined(k.extra));
    }
}

// Track A in a folder that takes no files: the default output is checked like --out.
TEST_F(RenderChecks, TheDefaultOutputPlaceIsCheckedToo) {
    std::filesystem::create_directory(work.file("songs"));
    const std::string inside = work.file("songs/a.wav");
    std::filesystem::copy_file(a, inside);
    a = inside;
    LockedFolder locked(work.file("songs"));
    if (!locked.locked) GTEST_SKIP() << "cannot make a folder unwritable here";
    expectRefused(render({}), "no permission to write in the folder '" + work.file("songs") + "'",
                  "default output");
}

TEST_F(RenderChecks, ATrackThatCannotBeUsedIsNamedWithTheReason) {
    std::filesystem::create_directory(work.file("a-folder.wav"));
    writeFile(work.file("empty.wav"), "");
    writeFile(work.file("text.wav"), "these are not samples\n");
    const std::string song = readFile(a);
    writeFile(work.file("header-only.wav"), song.substr(0, 44));
    // A FLAC cut short inside its metadata: the signature is there, the audio is not.
    loom::AudioTrack t = rendertest::makeSong(1.0, 120, 220, 22050);
    {
        SF_INFO info{};
        info.samplerate = 22050;
        info.channels = 2;
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(work.file("whole.flac").c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        std::vector<float> inter;
        for (size_t i = 0; i < t.left.size(); ++i) {
            inter.push_back(t.left[i]);
            inter.push_back(t.right[i]);
        }
        sf_writef_float(f, inter.data(), sf_count_t(t.left.size()));
        sf_close(f);
    }
    writeFile(work.file("cut.flac"), readFile(work.file("whole.flac")).substr(0, 60));
    writeFile(work.file("unreadable.wav"), song);
    ::chmod(work.file("unreadable.wav").c_str(), 0);
    const bool rootReadsAll = ::geteuid() == 0;

    struct Case {
        const char* track; // option
        const char* file;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"--track-a", "a-folder.wav", "it is a folder"},
        {"--track-b", "missing.wav", "no such file"},
        {"--track-b", "empty.wav", "it is empty"},
        {"--track-a", "text.wav", "not an audio file"},
        {"--track-b", "header-only.wav", "truncated or damaged (a WAV header"},
        {"--track-b", "cut.flac", "truncated or damaged (a FLAC header"},
        {"--track-c", "text.wav", "not an audio file"},
        {"--track-c", "missing.wav", "no such file"},
        {"--track-a", "unreadable.wav", "no permission to read it"},
    };
    for (const auto& k : cases) {
        if (rootReadsAll && std::strcmp(k.file, "unreadable.wav") == 0) continue;
        const std::string path = work.file(k.file);
        std::vector<std::string> args = render({});
        if (std::strcmp(k.track, "--track-c") == 0) {
            args.push_back("--track-c");
            args.push_back(path);
        } else {
            *(std::find(args.begin(), args.end(), std::string(k.track)) + 1) = path;
        }
        const char* name = k.track[8] == 'a'   ? "Track A"
                           : k.track[8] == 'b' ? "Track B"
                                               : "Track C";
        expectRefused(args, std::string("cannot use ") + name + " '" + path + "': " + k.why,
                      std::string(k.track) + " " + k.file);
    }
}

// Inputs that only ffmpeg reads pass the check too (decoded once to find out).
TEST_F(RenderChecks, ATrackOnlyFfmpegReadsIsAccepted) {
    const std::string m4a = work.file("b.m4a");
    ASSERT_TRUE(runProgram({"ffmpeg", "-v", "quiet", "-y", "-i", b, "-c:a", "aac", m4a}));
    std::vector<std::string> args = render({"--out", work.file("m4a-master.wav")});
    *(std::find(args.begin(), args.end(), std::string("--track-b")) + 1) = m4a;
    const CliRun m = runCli(logs, args);
    EXPECT_TRUE(m.exitedWith(0)) << m.err;
    EXPECT_TRUE(exists(work.file("m4a-master.wav")));
}

// ---- Ctrl-C ------------------------------------------------------------------------------

class RenderInterrupt : public ::testing::Test {
  protected:
    void SetUp() override {
        // Long enough that mastering and writing take a moment the test can hit.
        a = rendertest::writeSong(work.file("a.wav"), 20.0, 120, 220, 44100, 1);
        b = rendertest::writeSong(work.file("b.wav"), 20.0, 100, 247, 44100, 2);
        target = work.file("master.wav");
    }
    std::vector<std::string> args() const {
        return {"render", "--track-a", a, "--track-b", b, "--epochs", "2", "--out", target};
    }
    // Polls until the job's own temporary for the master exists somewhere under the output
    // folder: the master is being mastered or written at that moment.
    bool waitForMasterWrite(const CliProcess& p) const {
        namespace fs = std::filesystem;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (p.running() && std::chrono::steady_clock::now() < until) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(work.path(), ec), end; !ec && it != end;
                 it.increment(ec))
                if (it->path().filename().string().rfind(".loomsmith-render-", 0) == 0) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }
    // A master at the target is a whole one: it decodes to the full 20 s.
    void expectWholeOrAbsent(const std::string& what) const {
        if (!exists(target)) return;
        loom::AudioTrack t;
        ASSERT_TRUE(loom::loadAudioFileUtf8(target, t, 44100)) << what;
        EXPECT_EQ(t.left.size(), size_t(20 * 44100)) << what;
    }
    TempDir work, logs;
    std::string a, b, target;
};

// One Ctrl-C while the master is being written: the job stops, the file it was writing goes,
// and an older master at the target stays exactly as it was.
TEST_F(RenderInterrupt, CtrlCDuringTheWriteKeepsTheOldMasterAndLeavesNothing) {
    writeFile(target, "the previous master");
    CliProcess p(logs, args());
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(waitForMasterWrite(p)) << p.outSoFar();
    p.signal(SIGINT);
    const CliRun r = p.wait();
    EXPECT_TRUE(hiddenEntries(work.path()).empty()) << joined(listFolder(work.path()));
    if (r.exitedWith(130)) {
        EXPECT_TRUE(readFile(target) == "the previous master") << "the old master was replaced";
        EXPECT_NE(r.err.find("render interrupted; nothing was written"), std::string::npos);
        EXPECT_EQ(r.errLines(), 1) << r.err;
        EXPECT_EQ(r.out.find("master: "), std::string::npos);
    } else {
        // The signal came after the job's last look: then it really finished and says so.
        ASSERT_TRUE(r.exitedWith(0)) << r.status << " " << r.err;
        expectWholeOrAbsent("finished");
        EXPECT_NE(r.out.find("master: " + target), std::string::npos);
    }
}

// A second Ctrl-C (or SIGTERM, SIGHUP) ends the tool at once, by that signal, and still
// removes the partial master with its private folder.
TEST_F(RenderInterrupt, AForcedEndDuringTheWriteLeavesNothing) {
    for (int second : {SIGINT, SIGTERM, SIGHUP}) {
        std::filesystem::remove(target);
        CliProcess p(logs, args());
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(waitForMasterWrite(p)) << p.outSoFar();
        if (second == SIGINT) p.signal(SIGINT);
        p.signal(second);
        const CliRun r = p.wait();
        const std::string what = strsignal(second);
        EXPECT_TRUE(r.killedBy(second) || r.exitedWith(130) || r.exitedWith(0))
            << what << " " << r.status;
        EXPECT_TRUE(hiddenEntries(work.path()).empty())
            << what << ": " << joined(listFolder(work.path()));
        expectWholeOrAbsent(what);
    }
}

// Ctrl-C twice at moments spread over a whole render (decoding, training, synthesis,
// writing, after): whatever the moment, the folder holds the tracks and at most a whole
// master.
TEST_F(RenderInterrupt, SignalsAtAnyMomentLeaveNothingBehind) {
    const auto t0 = std::chrono::steady_clock::now();
    {
        const CliRun full = runCli(logs, args());
        ASSERT_TRUE(full.exitedWith(0)) << full.err;
    }
    const auto whole = std::chrono::steady_clock::now() - t0;
    std::filesystem::remove(target);
    for (int step = 0; step <= 10; ++step) {
        for (int sig : {SIGINT, SIGTERM}) {
            std::filesystem::remove(target);
            CliProcess p(logs, args());
            ASSERT_TRUE(p.started());
            std::this_thread::sleep_for(whole * step / 10);
            p.signal(sig);
            if (sig == SIGINT) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                p.signal(SIGINT);
            }
            const CliRun r = p.wait();
            const std::string what =
                std::string(strsignal(sig)) + " at " + std::to_string(step) + "/10";
            EXPECT_TRUE(hiddenEntries(work.path()).empty())
                << what << ": " << joined(listFolder(work.path()));
            expectWholeOrAbsent(what);
            const auto names = listFolder(work.path());
            for (const auto& n : names)
                EXPECT_TRUE(n == "a.wav" || n == "b.wav" || n == "master.wav") << what << ": " << n;
        }
    }
}

} // namespace
