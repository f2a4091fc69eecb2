// The offline render job: its pieces, its ends (browse reminders, decode failure, finished,
// stopped, failed), the written and published master, and the instance lifetime.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <thread>

#include "audio_io/track_buffers.h"
#include "dsp/block_processor.h"
#include "render/bands_mastering.h"
#include "reference/band_mix_literal.h"
#include "neural/neural_aligner.h"
#include "render_job_test_util.h"

using namespace loom;
using namespace rendertest;

namespace {

constexpr int kRate = 22050;
const std::string kMasterName = "VELMOR_TRIVANE_LOOMSMITH_VST_MASTER_torvik_allmara.wav";

// ---- pieces --------------------------------------------------------------------------------

TEST(RenderPieces, DurationText) {
    const struct {
        int32_t seconds;
        const char* text;
    } cases[] = {{0, "FULL SONG (START-TO-END)"}, {30, "30 s"}, {1, "1 s"}};
    for (const auto& c : cases) EXPECT_EQ(renderDurationText(c.seconds), c.text) << c.seconds;
}

TEST(RenderPieces, TempoFold) {
    const struct {
        float a, b, folded, center;
    } cases[] = {
        {90.0f, 175.0f, 87.5f, 88.75f},   // r ≈ 1.944: halved
        {120.0f, 80.0f, 160.0f, 140.0f},  // r ≈ 0.667: doubled
        {100.0f, 130.0f, 130.0f, 115.0f}, // r = 1.3: kept
        {120.0f, 120.0f, 120.0f, 120.0f},
    };
    for (const auto& c : cases) {
        const TempoFold f = foldTempo(c.a, c.b);
        EXPECT_FLOAT_EQ(f.tempoBFolded, c.folded) << c.a << "/" << c.b;
        EXPECT_FLOAT_EQ(f.centerBpm, c.center) << c.a << "/" << c.b;
    }
}

TEST(RenderPieces, RenderLengthIsCappedAndSixtyFourBit) {
    const struct {
        int32_t window, rate;
        uint64_t lenA, lenB, expected;
    } cases[] = {
        {0, 44100, 4410000, 8820000, 8820000},   // longer of A' and B': 200 s
        {0, 44100, 4410000, 22050000, 15876000}, // 500 s capped at 360 s
        {30, 48000, 1000, 2000, 1440000},        // window wins even over short tracks
        {100000000, 96000, 10, 10, 34560000},    // nine-digit window: no wrap, capped
        {400, 44100, 0, 0, 15876000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(renderLengthFor(c.window, c.rate, c.lenA, c.lenB), c.expected)
            << c.window << " s at " << c.rate;
    EXPECT_EQ(tempoLockLine(120, 9, 120, 9, 120, 15876000, 44100)
                  .substr(tempoLockLine(120, 9, 120, 9, 120, 15876000, 44100).size() - 7),
              "(360 s)");
}

TEST(RenderPieces, OutputPathRules) {
    TempDir withDesktop, withoutDesktop;
    std::filesystem::create_directory(withDesktop.file("Desktop"));
    const std::string sep(1, kPathSeparator); // what the folder and the name are joined with
    const struct {
        std::string trackA;
        int32_t preset;
        const char* home;
        std::string expected;
    } cases[] = {
        {"/music/set/a.mp3", 0, withDesktop.path().c_str(), "/music/set" + sep + kMasterName},
        {"song.wav", 0, withDesktop.path().c_str(),
         withDesktop.file("Desktop") + sep + kMasterName},
        {"song.wav", 0, withoutDesktop.path().c_str(), withoutDesktop.file(kMasterName)},
        {"song.wav", 0, nullptr, "." + sep + kMasterName},
        {"", 13, nullptr, "." + sep + "VELMOR_TRIVANE_LOOMSMITH_VST_MASTER_vocal_glintra.wav"},
        {"/a.wav", 2, nullptr, sep + "VELMOR_TRIVANE_LOOMSMITH_VST_MASTER_marethos_kex.wav"},
#ifdef _WIN32
        // Either separator ends Track A's folder; the last one counts.
        {"D:\\music/set\\a.mp3", 0, nullptr, "D:\\music/set\\" + kMasterName},
        {"D:/music\\a b/x.flac", 0, nullptr, "D:/music\\a b\\" + kMasterName},
#endif
    };
    for (const auto& c : cases)
        EXPECT_EQ(renderOutputPath(c.trackA, c.preset, c.home), c.expected) << c.trackA;
}

TEST(RenderPieces, SnapshotTakesSettingsAndPaths) {
    InstancePtr inst = makeInstance(48000, "/x/a.wav", "/x/b.wav", "/x/c.wav");
    inst->epochs = -5;
    inst->renderWindowSeconds = -3;
    inst->params[TrivaneBlend] = 1.0f;
    inst->params[MasterCore] = 0.5f;
    inst->params[Track1Gain] = 0.0f;
    inst->params[StripVocal] = 0.75f;
    inst->params[Relay10s] = 0.5f;
    const RenderJob job = snapshotRenderJob(*inst);
    EXPECT_EQ(job.sampleRate, 48000);
    EXPECT_EQ(job.epochs, 1);
    EXPECT_EQ(job.windowSeconds, 0);
    EXPECT_FLOAT_EQ(job.blend, 0.8f);
    EXPECT_EQ(job.presetIndex, 7);
    EXPECT_FLOAT_EQ(job.gainADb, -12.0f);
    EXPECT_TRUE(job.stripVocals);
    EXPECT_FALSE(job.relay10s); // exactly 0.5 is off
    EXPECT_EQ(job.trackPathC, "/x/c.wav");
    // A Browse after the snapshot does not reach the job.
    inst->trackPathA = "/elsewhere/z.wav";
    EXPECT_EQ(job.trackPathA, "/x/a.wav");
}

TEST(RenderPieces, BandMixMatchesTheLiteralForm) {
    const AudioTrack songA = makeSong(12.0, 120, 220, kRate, 1);
    const AudioTrack songB = makeSong(12.0, 96, 247, kRate, 2);
    AudioTrack al, am, ah, bl, bm, bh;
    splitThreeBands(songA, al, am, ah);
    splitThreeBands(songB, bl, bm, bh);
    const struct {
        bool calmIntro, autoRms;
        float blend;
        uint64_t n;
    } cases[] = {
        {true, true, 0.5f, al.left.size()}, // 12 s: intro shaping on
        {false, true, 0.2f, al.left.size()},
        {true, false, 0.8f, al.left.size()},
        {true, true, 0.5f, 7 * kRate}, // 7 s: too short for intro shaping
        {true, true, 0.5f, 1000},      // shorter than the 65 ms envelope window
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.calmIntro << c.autoRms << " " << c.blend << " " << c.n);
        RenderJob job;
        job.sampleRate = kRate;
        job.calmIntro = c.calmIntro;
        job.autoRms = c.autoRms;
        job.blend = c.blend;
        auto cut = [&](const AudioTrack& t) {
            AudioTrack o = t;
            o.left.resize(c.n);
            o.right.resize(c.n);
            return o;
        };
        const AudioTrack want =
            loomref::literalBandMix(cut(al), cut(am), cut(ah), cut(bl), cut(bm), cut(bh), job, c.n);
        ASSERT_EQ(want.left.size(), c.n);

        // Folded into a master without the mix array, B's mid made from B'' and its low and
        // high bands: the render's weighted sum of the same mix, bit for bit.
        for (const float wOut : {0.76f, 0.68f}) {
            const float wMix = wOut == 0.76f ? 0.24f : 0.32f;
            AudioTrack master = makeSong(c.n / double(kRate) + 0.5, 140, 330, kRate, 3);
            AudioTrack wantMaster = master;
            wantMaster.left.resize(c.n);
            wantMaster.right.resize(c.n);
            for (uint64_t i = 0; i < c.n; ++i) {
                wantMaster.left[i] = wOut * wantMaster.left[i] + wMix * want.left[i];
                wantMaster.right[i] = wOut * wantMaster.right[i] + wMix * want.right[i];
            }
            mixBandsInto(master, wOut, wMix, cut(al), cut(am), cut(ah), cut(songB), cut(bl),
                         cut(bh), job, c.n);
            EXPECT_EQ(master.left, wantMaster.left) << wOut;
            EXPECT_EQ(master.right, wantMaster.right) << wOut;
        }
    }
}

// ---- ends of a job -------------------------------------------------------------------------

class RenderJobTest : public ::testing::Test {
  protected:
    NoCompanion noCompanion;
    TempDir dir;
};

// A whole job on the instance, as the render thread runs it, every status line recorded.
RenderResult runRecorded(PluginInstance& inst, LineRecorder& rec) {
    rec.attach(inst);
    inst.renderRunning = true;
    return runRenderJob(inst, snapshotRenderJob(inst));
}

TEST_F(RenderJobTest, BrowseReminderPaths) {
    const std::string good = writeSong(dir.file("good.wav"), 2.0, 120, 220);
    writeFile(dir.file("junk.wav"), "this is not audio at all");
    const std::string junk = dir.file("junk.wav");
    const struct {
        const char* name;
        std::string a, b;
        RenderEnd end;
        bool startLine;
    } cases[] = {
        {"no Track A", "", good, RenderEnd::MissingPath, false},
        {"no Track B", good, "", RenderEnd::MissingPath, false},
        {"Track A undecodable", junk, good, RenderEnd::DecodeFailed, true},
        {"Track B undecodable", good, junk, RenderEnd::DecodeFailed, true},
        {"Track A missing", dir.file("nope.wav"), good, RenderEnd::DecodeFailed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstancePtr inst = makeInstance(kRate, c.a, c.b);
        LineRecorder rec;
        rec.attach(*inst);
        inst->renderRunning = true;
        const RenderResult r = runRenderJob(*inst, snapshotRenderJob(*inst));
        EXPECT_EQ(r.end, c.end);
        EXPECT_FALSE(r.masterWritten);
        EXPECT_FALSE(inst->renderRunning);
        const auto lines = rec.snapshot();
        ASSERT_EQ(lines.size(), c.startLine ? 2u : 1u);
        EXPECT_EQ(lines.back(), kBrowseReminder);
        if (c.startLine) {
            EXPECT_EQ(lines[0].rfind(kBuiltInStart, 0), 0u) << lines[0];
        }
        EXPECT_FALSE(published(*inst));
        EXPECT_FALSE(inst->auditionResult);
        EXPECT_FALSE(exists(dir.file(kMasterName)));
    }
}

TEST_F(RenderJobTest, StartLineNamesDurationEpochsAndPreset) {
    const std::string a = writeSong(dir.file("a.wav"), 0.3, 120, 220);
    const std::string b = writeSong(dir.file("b.wav"), 0.3, 100, 247);
    const struct {
        int32_t window;
        float presetNorm;
        const char* expected;
    } cases[] = {
        {0, 0.0f,
         " | Duration: FULL SONG (START-TO-END) | Neural Training: 12 Epochs | Core: "
         "torvik_allmara..."},
        {2, 1.0f, " | Duration: 2 s | Neural Training: 12 Epochs | Core: vocal_glintra..."},
    };
    for (const auto& c : cases) {
        InstancePtr inst = makeInstance(kRate, a, b);
        inst->renderWindowSeconds = c.window;
        inst->params[MasterCore] = c.presetNorm;
        LineRecorder rec;
        rec.attach(*inst);
        RenderOptions opt;
        opt.outputPath = dir.file("out.wav");
        runRenderJob(*inst, snapshotRenderJob(*inst), opt);
        const auto lines = rec.snapshot();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], std::string("\xE2\x9A\xA1 [TRIVANE TRACK LOOMERY] Standalone C++ "
                                        "Synthesis Started") +
                                c.expected);
    }
}

// Two tracks too short for analysis: 120 BPM and "A" both, the job goes on to the end.
TEST_F(RenderJobTest, TooShortTracksGiveTheDefaultTempoLineAndStillFinish) {
    const std::string a = writeSong(dir.file("a.wav"), 0.3, 120, 220);
    const std::string b = writeSong(dir.file("b.wav"), 0.3, 90, 300);
    InstancePtr inst = makeInstance(kRate, a, b);
    LineRecorder rec;
    rec.attach(*inst);
    inst->renderRunning = true;
    const RenderResult r = runRenderJob(*inst, snapshotRenderJob(*inst));
    EXPECT_EQ(r.end, RenderEnd::Finished);
    EXPECT_TRUE(r.masterWritten);
    EXPECT_FALSE(inst->renderRunning);
    const std::string prefix = "[*] Symmetric Tempo & Key Lock -> Track A: 120.0 BPM (A) | Track "
                               "B: 120.0 BPM (A) => UNIFIED CENTER: 120.0 BPM (";
    bool found = false;
    for (const auto& l : rec.snapshot())
        if (l.rfind(prefix, 0) == 0) {
            found = true;
            EXPECT_EQ(l.substr(prefix.size()), "0 s)");
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(r.outputPath, dir.file(kMasterName)); // Track A's folder
}

// The whole job on two real songs, then the real-time engine: it plays the master at once,
// and once the audition stops it fuses its input with the published Track B.
TEST_F(RenderJobTest, FinishedRenderWritesPublishesAndPlays) {
    const std::string a = writeSong(dir.file("a.wav"), 6.0, 120, 220, kRate, 1);
    const std::string b = writeSong(dir.file("b.wav"), 6.0, 96, 247, kRate, 2);
    InstancePtr inst = makeInstance(kRate, a, b);
    LineRecorder rec;
    rec.attach(*inst);
    inst->renderRunning = true;
    const RenderResult r = runRenderJob(*inst, snapshotRenderJob(*inst));
    ASSERT_EQ(r.end, RenderEnd::Finished);
    ASSERT_TRUE(r.masterWritten);
    EXPECT_FALSE(inst->renderRunning);
    EXPECT_EQ(r.outputPath, dir.file(kMasterName));
    EXPECT_EQ(recycledTrackArrays(), 0u); // the job keeps no memory once it ends

    const auto lines = rec.snapshot();
    const std::string done = "\xE2\x9C\x85 TRIVANE TRACK LOOMERY COMPLETE (";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(done, 0), 0u) << lines.back();
    EXPECT_NE(
        lines.back().find(" s | 12 Epochs)! Saved: " + r.outputPath + " -> Playing in DAW now!"),
        std::string::npos)
        << lines.back();
    for (const char* part : {"SEQUENTIAL 10-SECOND NEURAL RELAY", "Spectral Phase Orbit",
                             "Deep Neural Training Complete", "[*] Symmetric Tempo"})
        EXPECT_EQ(rec.count(part), 1u) << part;
    EXPECT_EQ(rec.count("[!]"), 0u);

    // The file and the published master agree to 24-bit precision.
    AudioTrack file;
    ASSERT_TRUE(loadAudioFileUtf8(r.outputPath, file, kRate));
    std::vector<float> masterL;
    {
        std::lock_guard<std::mutex> lock(inst->audioMutex);
        masterL = inst->resultLeft;
        EXPECT_EQ(inst->resultSampleRate, kRate);
        EXPECT_EQ(inst->outputPath, r.outputPath);
        EXPECT_EQ(inst->trackBSampleRate, kRate);
        EXPECT_EQ(inst->trackBLeft.size(), masterL.size());
    }
    ASSERT_EQ(file.left.size(), masterL.size());
    double maxErr = 0;
    for (size_t i = 0; i < masterL.size(); ++i)
        maxErr = std::max(maxErr, std::fabs(double(file.left[i]) - masterL[i]));
    EXPECT_LE(maxErr, 1.0 / 8388608.0 + 1e-7);
    float peak = 0;
    for (float v : masterL) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.1f);
    EXPECT_LE(peak, 0.92f);
    EXPECT_TRUE(inst->auditionResult);

    // Audition: the next block is the master from its start.
    AudioTrack input = makeSong(1.0, 120, 220, kRate, 7);
    std::vector<float> outL(512), outR(512);
    processVst(*inst, input.left.data(), input.right.data(), outL.data(), outR.data(), 512);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(outL[i], masterL[i]) << i;

    // Fusion with the published Track B: differs from an instance that has none.
    inst->auditionResult = false;
    InstancePtr plain(createInstance(nullptr));
    setSampleRate(*plain, kRate);
    std::vector<float> fusedL(input.left.size()), fusedR(input.left.size());
    std::vector<float> plainL(input.left.size()), plainR(input.left.size());
    const int frames = static_cast<int>(input.left.size());
    processVst(*inst, input.left.data(), input.right.data(), fusedL.data(), fusedR.data(), frames);
    processVst(*plain, input.left.data(), input.right.data(), plainL.data(), plainR.data(), frames);
    {
        std::lock_guard<std::mutex> lock(inst->audioMutex);
        EXPECT_GT(inst->trackBReadPos, 0u);
    }
    double diff = 0;
    for (int i = 0; i < frames; ++i) diff += std::fabs(fusedL[i] - plainL[i]);
    EXPECT_GT(diff, 1.0);
}

// Songs long enough for their arrays to be kept between stages: none outlives the job.
TEST_F(RenderJobTest, KeptArraysAreDroppedWhenTheJobEnds) {
    const std::string a = writeSong(dir.file("a.wav"), 14.0, 120, 220, kRate, 1);
    const std::string b = writeSong(dir.file("b.wav"), 13.0, 96, 247, kRate, 2);
    for (bool relay : {true, false}) {
        SCOPED_TRACE(relay ? "relay" : "spectral");
        InstancePtr inst = makeInstance(kRate, a, b);
        inst->params[Relay10s] = relay ? 1.0f : 0.0f;
        inst->renderRunning = true;
        const RenderResult r = runRenderJob(*inst, snapshotRenderJob(*inst));
        ASSERT_EQ(r.end, RenderEnd::Finished);
        EXPECT_EQ(recycledTrackArrays(), 0u);
        EXPECT_TRUE(published(*inst));
    }
}

TEST_F(RenderJobTest, FailedTrackCIsDroppedSilently) {
    const std::string a = writeSong(dir.file("a.wav"), 3.0, 120, 220, kRate, 1);
    const std::string b = writeSong(dir.file("b.wav"), 3.0, 100, 247, kRate, 2);
    writeFile(dir.file("c.wav"), "RIFF but not really");
    const struct {
        const char* name;
        std::string c;
    } cases[] = {{"undecodable", dir.file("c.wav")}, {"missing", dir.file("none.wav")}};

    RenderOptions twoTrack;
    twoTrack.outputPath = dir.file("two.wav");
    InstancePtr ref = makeInstance(kRate, a, b);
    ASSERT_TRUE(runRenderJob(*ref, snapshotRenderJob(*ref), twoTrack).masterWritten);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstancePtr inst = makeInstance(kRate, a, b, c.c);
        LineRecorder rec;
        rec.attach(*inst);
        RenderOptions opt;
        opt.outputPath = dir.file("three.wav");
        const RenderResult r = runRenderJob(*inst, snapshotRenderJob(*inst), opt);
        EXPECT_EQ(r.end, RenderEnd::Finished);
        EXPECT_TRUE(r.masterWritten);
        EXPECT_EQ(rec.count("[!]"), 0u);
        EXPECT_EQ(readFile(opt.outputPath), readFile(twoTrack.outputPath));
    }
}

TEST_F(RenderJobTest, ThreeTrackRenderUsesTrackC) {
    const std::string a = writeSong(dir.file("a.wav"), 3.0, 120, 220, kRate, 1);
    const std::string b = writeSong(dir.file("b.wav"), 3.0, 100, 247, kRate, 2);
    const std::string c = writeSong(dir.file("c.wav"), 3.0, 140, 330, kRate, 3);
    const struct { bool relay; } cases[] = {{true}, {false}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.relay ? "relay" : "spectral");
        InstancePtr two = makeInstance(kRate, a, b);
        InstancePtr three = makeInstance(kRate, a, b, c);
        two->params[Relay10s] = three->params[Relay10s] = cs.relay ? 1.0f : 0.0f;
        RenderOptions o2, o3;
        o2.outputPath = dir.file("two.wav");
        o3.outputPath = dir.file("three.wav");
        LineRecorder rec;
        rec.attach(*three);
        ASSERT_TRUE(runRenderJob(*two, snapshotRenderJob(*two), o2).masterWritten);
        ASSERT_TRUE(runRenderJob(*three, snapshotRenderJob(*three), o3).masterWritten);
        EXPECT_NE(readFile(o2.outputPath), readFile(o3.outputPath));
        EXPECT_EQ(rec.count("[*] Symmetric Tempo"), 1u); // no tempo line names Track C
        EXPECT_EQ(rec.count(cs.relay ? "NEURAL RELAY" : "Symmetric Trivane Spectral"), 1u);
    }
}

// Tests run as root, so a read-only folder would not stop a write: a path whose parent is a
// regular file fails for everyone.
TEST_F(RenderJobTest, WriteFailureIsReportedAndNotCalledSaved) {
    const std::string a = writeSong(dir.file("a.wav"), 2.0, 120, 220);
    const std::string b = writeSong(dir.file("b.wav"), 2.0, 100, 247);
    writeFile(dir.file("afile"), "x");
    InstancePtr inst = makeInstance(kRate, a, b);
    {
        std::lock_guard<std::mutex> lock(inst->audioMutex);
        inst->outputPath = "/earlier/master.wav";
    }
    LineRecorder rec;
    rec.attach(*inst);
    RenderOptions opt;
    opt.outputPath = dir.file("afile/master.wav");
    inst->renderRunning = true;
    const RenderResult r = runRenderJob(*inst, snapshotRenderJob(*inst), opt);
    EXPECT_EQ(r.end, RenderEnd::Finished);
    EXPECT_FALSE(r.masterWritten);
    EXPECT_FALSE(inst->renderRunning);
    EXPECT_EQ(rec.count("Saved"), 0u);
    const auto lines = rec.snapshot();
    ASSERT_GE(lines.size(), 2u);
    const std::string& warn = lines.back();
    EXPECT_EQ(warn.rfind("[!]", 0), 0u);
    EXPECT_NE(warn.find(opt.outputPath), std::string::npos);
    EXPECT_NE(warn.find("NOT saved"), std::string::npos);
    EXPECT_EQ(rec.count("[!]"), 1u);
    // Still published for audition; the last real file stays the one the editor shows.
    std::lock_guard<std::mutex> lock(inst->audioMutex);
    EXPECT_FALSE(inst->resultLeft.empty());
    EXPECT_EQ(inst->outputPath, "/earlier/master.wav");
    EXPECT_TRUE(inst->auditionResult);
}

#ifndef _WIN32
// The master goes through a private temp file and a rename: a link planted at the target is
// replaced, never followed, and nothing is left behind. (Windows gives links to
// administrators only.)
TEST_F(RenderJobTest, MasterReplacesAPlantedLinkWithoutFollowingIt) {
    const std::string a = writeSong(dir.file("a.wav"), 2.0, 120, 220);
    const std::string b = writeSong(dir.file("b.wav"), 2.0, 100, 247);
    writeFile(dir.file("victim.txt"), "precious");
    std::error_code linked;
    std::filesystem::create_symlink(dir.file("victim.txt"), dir.file(kMasterName), linked);
    ASSERT_FALSE(linked) << linked.message();
    InstancePtr inst = makeInstance(kRate, a, b);
    const RenderResult r = runRenderJob(*inst, snapshotRenderJob(*inst));
    ASSERT_TRUE(r.masterWritten);
    EXPECT_EQ(readFile(dir.file("victim.txt")), "precious");
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.file(kMasterName))));
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 4); // a, b, victim, master: no temp folder left
}
#endif

// A stop request at any stage: nothing published, nothing written, flag cleared.
TEST_F(RenderJobTest, StopAtAnyStagePublishesAndWritesNothing) {
    const std::string a = writeSong(dir.file("a.wav"), 3.0, 120, 220, kRate, 1);
    const std::string b = writeSong(dir.file("b.wav"), 3.0, 100, 247, kRate, 2);
    const struct {
        RenderStage stage;
        int64_t atDone;
    } cases[] = {
        {RenderStage::Companion, 0}, {RenderStage::Decoding, 0},   {RenderStage::Conditioning, 0},
        {RenderStage::Analysis, 0},  {RenderStage::Conforming, 0}, {RenderStage::Training, 0},
        {RenderStage::Training, 5},  {RenderStage::Synthesis, 0},  {RenderStage::Synthesis, 40},
        {RenderStage::Mastering, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(renderStageName(c.stage) + std::string(" ") + std::to_string(c.atDone));
        InstancePtr inst = makeInstance(kRate, a, b);
        PluginInstance* p = inst.get();
        RenderOptions opt;
        opt.progress = [p, c](const RenderProgress& pr) {
            if (pr.stage == c.stage && pr.done >= c.atDone) p->renderStopRequested = true;
        };
        LineRecorder rec;
        rec.attach(*inst);
        inst->renderRunning = true;
        const RenderResult r = runRenderJob(*inst, snapshotRenderJob(*inst), opt);
        EXPECT_EQ(r.end, RenderEnd::Stopped);
        EXPECT_FALSE(r.masterWritten);
        EXPECT_FALSE(inst->renderRunning);
        EXPECT_FALSE(published(*inst));
        EXPECT_FALSE(inst->auditionResult);
        EXPECT_FALSE(exists(dir.file(kMasterName)));
        EXPECT_EQ(rec.count("COMPLETE"), 0u);
        EXPECT_EQ(recycledTrackArrays(), 0u);
        // The trained values go over with the master only: a stopped render leaves the
        // plug-in playing with what it had.
        const NeuralAligner untouched;
        EXPECT_EQ(inst->aligner.readout, untouched.readout);
        EXPECT_EQ(inst->aligner.binGain, untouched.binGain);
    }
}

// A stop that arrives while the master is being mastered and written comes too late to
// matter: the file replaces the old master, so the job publishes it and says it was saved.
TEST_F(RenderJobTest, StopDuringTheFinalWriteTellsTheTruth) {
    const std::string a = writeSong(dir.file("a.wav"), 20.0, 120, 220, kRate, 1);
    const std::string b = writeSong(dir.file("b.wav"), 20.0, 100, 247, kRate, 2);
    InstancePtr inst = makeInstance(kRate, a, b);
    PluginInstance* p = inst.get();
    LineRecorder rec;
    rec.attach(*inst);
    // The private folder the master is written in exists only from mastering to the rename.
    std::atomic<bool> done{false}, stoppedDuringWrite{false};
    std::thread watcher([&] {
        while (!done) {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(dir.path(), ec))
                if (e.path().filename().string().rfind(".loomsmith-render-", 0) == 0 &&
                    !stoppedDuringWrite.exchange(true))
                    p->renderStopRequested = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    inst->renderRunning = true;
    const RenderResult r = runRenderJob(*inst, snapshotRenderJob(*inst));
    done = true;
    watcher.join();
    ASSERT_TRUE(stoppedDuringWrite) << "the write was over before the watcher saw it";
    EXPECT_EQ(r.end, RenderEnd::Finished);
    EXPECT_TRUE(r.masterWritten);
    EXPECT_TRUE(exists(dir.file(kMasterName)));
    EXPECT_TRUE(published(*inst));
    EXPECT_EQ(rec.count("Saved: " + dir.file(kMasterName)), 1u);
    EXPECT_EQ(rec.count("nothing"), 0u);
}

// ---- inputs that used to break the master ---------------------------------------------------

bool finiteTrack(const AudioTrack& t) {
    for (const auto* ch : {&t.left, &t.right})
        for (float v : *ch)
            if (!std::isfinite(v)) return false;
    return true;
}

float peakOf(const AudioTrack& t) {
    float p = 0.0f;
    for (const auto* ch : {&t.left, &t.right})
        for (float v : *ch) p = std::max(p, std::fabs(v));
    return p;
}

// Float files far out of range (integer units, or garbage such as 1e30) as Track A or B:
// the render finishes with a finite, audible master and a finite published Track B.
TEST_F(RenderJobTest, ExtremeSampleValuesGiveAFiniteMasterAndTrackB) {
    struct Case {
        const char* what;
        bool onA;
        float scale;   // applied to the whole song
        size_t spikes; // samples set to 1e30 (every 4000th)
    } cases[] = {
        {"Track A at 1e30", true, 1e30f, 0},
        {"Track B at 1e30", false, 1e30f, 0},
        {"Track A in 16-bit integer units", true, 32767.0f, 0},
        {"stray 1e30 samples in Track B", false, 1.0f, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AudioTrack bad = makeSong(4.0, 120, 220, kRate, 1);
        for (auto* ch : {&bad.left, &bad.right}) {
            for (float& v : *ch) v *= c.scale;
            for (size_t k = 0; k < c.spikes; ++k) ch->at(k * 4000 + 17) = 1e30f;
        }
        const std::string badPath = dir.file("bad.wav");
        ASSERT_TRUE(writeWavFloat32(badPath, bad));
        const std::string good = writeSong(dir.file("good.wav"), 4.0, 100, 247, kRate, 2);
        InstancePtr inst =
            c.onA ? makeInstance(kRate, badPath, good) : makeInstance(kRate, good, badPath);
        LineRecorder rec;
        const RenderResult r = runRecorded(*inst, rec);
        ASSERT_EQ(r.end, RenderEnd::Finished);
        ASSERT_TRUE(r.masterWritten);
        AudioTrack master;
        ASSERT_TRUE(readWavFile(u"", r.outputPath, master, kRate));
        EXPECT_TRUE(finiteTrack(master));
        EXPECT_GT(peakOf(master), 0.3f); // music, not silence
        std::lock_guard<std::mutex> lock(inst->audioMutex);
        AudioTrack trackB;
        trackB.left = inst->trackBLeft;
        trackB.right = inst->trackBRight;
        EXPECT_TRUE(finiteTrack(trackB));
        EXPECT_GT(peakOf(trackB), 0.0f);
    }
}

// A track far shorter than the render fills it by repeating, and the job says so; a song
// that ends in silence repeats without it.
TEST_F(RenderJobTest, ShortTrackIsRepeatedWithoutItsSilenceAndTheJobSaysSo) {
    AudioTrack shortSong = makeSong(1.2, 100, 247, kRate, 2);
    shortSong.left.resize(shortSong.left.size() + kRate, 0.0f); // one second of silence
    shortSong.right.resize(shortSong.right.size() + kRate, 0.0f);
    const std::string b = dir.file("short.wav");
    ASSERT_TRUE(writeWav24(b, shortSong));
    const std::string a = writeSong(dir.file("a.wav"), 9.0, 120, 220, kRate, 1);
    InstancePtr inst = makeInstance(kRate, a, b);
    inst->renderWindowSeconds = 8;
    LineRecorder rec;
    const RenderResult r = runRecorded(*inst, rec);
    ASSERT_EQ(r.end, RenderEnd::Finished);
    EXPECT_EQ(rec.count("[!] Track B lasts only 2.2 s: it is repeated to fill the 8 s render."),
              1u);
    EXPECT_EQ(rec.count("[!] Track A lasts only"), 0u);
    // The published Track B (conformed, looped) has no silent 100 ms anywhere.
    std::lock_guard<std::mutex> lock(inst->audioMutex);
    const std::vector<float>& tb = inst->trackBLeft;
    ASSERT_EQ(tb.size(), size_t(kRate) * 8);
    for (size_t i = 0; i + kRate / 10 <= tb.size(); i += kRate / 20) {
        double e = 0.0;
        for (size_t j = i; j < i + kRate / 10; ++j) e += double(tb[j]) * tb[j];
        ASSERT_GT(e / (kRate / 10), 1e-5) << "silence at " << double(i) / kRate << " s";
    }
}

// Two near-silent tracks (a noise floor at -100 dBFS): their noise is not raised to a
// full-scale master.
TEST_F(RenderJobTest, NearSilentTracksGiveAQuietMaster) {
    AudioTrack hiss = makeSong(4.0, 120, 220, kRate, 1);
    for (auto* ch : {&hiss.left, &hiss.right})
        for (float& v : *ch) v *= 1e-5f;
    const std::string a = dir.file("a.wav"), b = dir.file("b.wav");
    ASSERT_TRUE(writeWavFloat32(a, hiss));
    ASSERT_TRUE(writeWavFloat32(b, hiss));
    InstancePtr inst = makeInstance(kRate, a, b);
    inst->renderRunning = true;
    const RenderResult r = runRenderJob(*inst, snapshotRenderJob(*inst));
    ASSERT_EQ(r.end, RenderEnd::Finished);
    AudioTrack master;
    ASSERT_TRUE(readWavFile(u"", r.outputPath, master, kRate));
    EXPECT_TRUE(finiteTrack(master));
    EXPECT_LT(peakOf(master), 0.05f); // not the +100 dB that made it full scale
}

// Nothing leaves the job as an exception: one "[!]" line, nothing published, flag cleared.
// The throwing callback stands in for any failure inside a stage (out of memory is real).
TEST_F(RenderJobTest, ExceptionsEndTheJobWithOneLine) {
    const std::string a = writeSong(dir.file("a.wav"), 3.0, 120, 220, kRate, 1);
    const std::string b = writeSong(dir.file("b.wav"), 3.0, 100, 247, kRate, 2);
    const struct {
        RenderStage stage;
        int64_t atDone;
        bool outOfMemory;
        const char* text;
    } cases[] = {
        {RenderStage::Conforming, 0, true, "out of memory"},
        {RenderStage::Training, 3, false, "boom"},
        {RenderStage::Synthesis, 10, true, "out of memory"}, // from a counted stage
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(renderStageName(c.stage));
        InstancePtr inst = makeInstance(kRate, a, b);
        RenderOptions opt;
        opt.progress = [c](const RenderProgress& pr) {
            if (pr.stage == c.stage && pr.done >= c.atDone) {
                if (c.outOfMemory) throw std::bad_alloc();
                throw std::runtime_error("boom");
            }
        };
        LineRecorder rec;
        rec.attach(*inst);
        inst->renderRunning = true;
        RenderResult r;
        EXPECT_NO_THROW(r = runRenderJob(*inst, snapshotRenderJob(*inst), opt));
        EXPECT_EQ(r.end, RenderEnd::Failed);
        EXPECT_FALSE(inst->renderRunning);
        EXPECT_FALSE(published(*inst));
        EXPECT_FALSE(exists(dir.file(kMasterName)));
        EXPECT_EQ(rec.count("[!]"), 1u);
        EXPECT_NE(rec.snapshot().back().find(c.text), std::string::npos) << rec.snapshot().back();
        EXPECT_EQ(recycledTrackArrays(), 0u);
    }
}

// ---- the render thread ---------------------------------------------------------------------

TEST_F(RenderJobTest, StartRenderJobRunsOnTheInstanceThread) {
    const std::string a = writeSong(dir.file("a.wav"), 1.0, 120, 220);
    const std::string b = writeSong(dir.file("b.wav"), 1.0, 100, 247);
    InstancePtr inst = makeInstance(kRate, a, b);
    LineRecorder rec;
    rec.attach(*inst);

    inst->renderRunning = true; // one already running: the command does nothing
    EXPECT_FALSE(startRenderJob(*inst));
    EXPECT_TRUE(inst->renderRunning);
    inst->renderRunning = false;

    for (int round = 0; round < 2; ++round) { // a second render joins the finished first
        ASSERT_TRUE(startRenderJob(*inst));
        ASSERT_TRUE(rec.waitFor("COMPLETE"));
        for (int i = 0; i < 2000 && inst->renderRunning; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(inst->renderRunning);
        EXPECT_TRUE(exists(dir.file(kMasterName)));
        std::filesystem::remove(dir.file(kMasterName));
        std::lock_guard<std::mutex> lock(rec.mutex);
        rec.lines.clear();
    }
}

// Closing the plug-in mid-render: destruction stops the job and joins it; nothing is written.
TEST_F(RenderJobTest, DestroyingTheInstanceMidRenderIsSafeAndWritesNothing) {
    const std::string a = writeSong(dir.file("a.wav"), 8.0, 120, 220, kRate, 1);
    const std::string b = writeSong(dir.file("b.wav"), 8.0, 100, 247, kRate, 2);
    const struct {
        const char* waitFor;
        int32_t epochs;
    } cases[] = {
        {"[Epoch 0001/", 100000},                 // inside training
        {"NEURAL RELAY", 12},                     // inside synthesis
        {"Standalone C++ Synthesis Started", 12}, // decoding or analysing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waitFor);
        InstancePtr inst = makeInstance(kRate, a, b);
        inst->epochs = c.epochs;
        LineRecorder rec;
        rec.attach(*inst);
        ASSERT_TRUE(startRenderJob(*inst));
        ASSERT_TRUE(rec.waitFor(c.waitFor));
        inst.reset(); // destroyInstance: stop, join, free
        EXPECT_FALSE(rec.any("COMPLETE"));
        EXPECT_FALSE(exists(dir.file(kMasterName)));
    }
}

} // namespace
