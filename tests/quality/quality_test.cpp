// Listening checks on real songs (game music from Debian's archive): every master of the pairs
// in pairs.tsv is as loud as the demo's, free of clicks, holes and non-finite samples; the
// conform stage keeps real songs within their own peak and loops them without a seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tools/cli_test_util.h"
#include "audio_io/audio_decode.h"
#include "audio_io/wav_io.h"
#include "plugin/plugin_instance.h"
#include "quality_metrics.h"
#include "render/conditioning.h"
#include "render/conform.h"
#include "render/synthesis.h"
#include "neural/neural_aligner.h"

using namespace loom;
using clitest::CliRun;
using clitest::runCli;
using clitest::TempDir;

namespace {

constexpr int kRate = 44100;

// The music folder, fetched (once per machine) by the project's script.
const std::string& musicFolder() {
    static const std::string folder = [] {
        TempDir logs;
        const std::string out = logs.file("out.txt");
        const pid_t pid = clitest::spawnProgram(
            {"bash", std::string(LOOMSMITH_SOURCE_DIR) + "/scripts/fetch-test-music.sh"}, out,
            logs.file("err.txt"), [] {
                auto env = clitest::plainEnvironment();
                for (const char* name : {"LOOMSMITH_MUSIC_CACHE", "XDG_CACHE_HOME"})
                    if (const char* v = std::getenv(name))
                        env.push_back(std::string(name) + "=" + v);
                return env;
            }());
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return std::string();
        std::string text = clitest::readFile(out);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }();
    return folder;
}

AudioTrack readMaster(const std::string& path) {
    AudioTrack t;
    EXPECT_TRUE(readWavFile(u"", path, t, kRate)) << path;
    return t;
}

// Holes away from the calm intro's fade-in and fade-out (the first and last 3 s).
int interiorHoles(const quality::Report& r, double seconds) {
    int n = 0;
    for (double at : r.holeSeconds)
        if (at >= 3.0 && at + 0.4 <= seconds - 3.0) ++n;
    return n;
}

struct Pair {
    std::string name, a, b, c;
    std::vector<std::string> options;
};

std::vector<Pair> readPairs() {
    std::ifstream f(std::string(LOOMSMITH_SOURCE_DIR) + "/tests/quality/pairs.tsv");
    std::vector<Pair> pairs;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t')) fields.push_back(field);
        if (fields.size() < 5) continue;
        Pair p{fields[0], fields[1], fields[2], fields[3], {}};
        std::stringstream opts(fields[4]);
        for (std::string o; opts >> o;) p.options.push_back(o);
        pairs.push_back(p);
    }
    return pairs;
}

} // namespace

TEST(RealSongs, MastersAreAsLoudAsTheDemoWithoutClicksOrHoles) {
    const std::string music = musicFolder();
    ASSERT_FALSE(music.empty()) << "scripts/fetch-test-music.sh could not fetch the songs";
    TempDir dir;
    const std::vector<std::string> quick = {"--epochs", "100"};

    // The demo master sets the loudness every master should reach.
    ASSERT_TRUE(runCli(dir, {"demo-tracks", dir.path()}).exitedWith(0));
    std::vector<std::string> demo = {"render",
                                     "--track-a",
                                     dir.file("demo_song_a.wav"),
                                     "--track-b",
                                     dir.file("demo_song_b.wav"),
                                     "--out",
                                     dir.file("demo_master.wav")};
    demo.insert(demo.end(), quick.begin(), quick.end());
    const CliRun demoRun = runCli(dir, demo);
    ASSERT_TRUE(demoRun.exitedWith(0)) << demoRun.err;
    const AudioTrack demoMaster = readMaster(dir.file("demo_master.wav"));
    const double demoLufs = quality::integratedLoudness(demoMaster.left, demoMaster.right, kRate);

    const std::vector<Pair> pairs = readPairs();
    ASSERT_GE(pairs.size(), 6u);
    std::printf("%-14s %7s %7s %6s %6s %6s %7s\n", "master", "LUFS", "dBTP", "click", "at s",
                "holes", "nonfin");
    std::printf("%-14s %7.2f\n", "demo", demoLufs);
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        std::vector<std::string> args = {
            "render",          "--track-a", music + "/" + p.a,        "--track-b",
            music + "/" + p.b, "--out",     dir.file(p.name + ".wav")};
        if (!p.c.empty()) args.insert(args.end(), {"--track-c", music + "/" + p.c});
        args.insert(args.end(), quick.begin(), quick.end());
        args.insert(args.end(), p.options.begin(), p.options.end());
        const CliRun run = runCli(dir, args);
        ASSERT_TRUE(run.exitedWith(0)) << run.err;
        const AudioTrack m = readMaster(dir.file(p.name + ".wav"));
        const quality::Report r = quality::measure(m.left, m.right, kRate);
        const double seconds = double(m.left.size()) / kRate;
        std::printf("%-14s %7.2f %7.2f %6.2f %6.2f %6d %7zu\n", p.name.c_str(), r.integratedLufs,
                    r.truePeakDb, r.clickDb, r.clickAtSeconds, interiorHoles(r, seconds),
                    r.nonFinite);
        EXPECT_EQ(r.nonFinite, 0u);
        EXPECT_NEAR(r.integratedLufs, demoLufs, 6.0);
        EXPECT_LE(r.clickDb, 6.0) << "at " << r.clickAtSeconds << " s";
        EXPECT_EQ(interiorHoles(r, seconds), 0);
    }
}

// The conform stage alone on real songs: sped up, slowed down and shifted in pitch, cut or
// looped. Its output stays within the song's own peak (+1 dB for the re-phasing) and its
// loop seams are no steeper than the song itself.
TEST(RealSongs, ConformStaysWithinTheSongsPeakAndLoopsWithoutASeam) {
    const std::string music = musicFolder();
    ASSERT_FALSE(music.empty()) << "scripts/fetch-test-music.sh could not fetch the songs";
    PluginInstance* inst = createInstance(nullptr);
    struct Case {
        const char* file;
        float tempo;
        int32_t key;
        float center;
        int32_t target;
        double lengthFactor; // render length against the 30 s window
    } cases[] = {
        {"freezingpoint.ogg", 120.2f, 9, 107.9f, 9, 1.0}, // slowed down, cut
        {"freezingpoint.ogg", 120.2f, 9, 134.0f, 9, 1.0}, // sped up, looped once
        {"credits1-cp.ogg", 139.7f, 0, 160.0f, 2, 2.5},   // sped up, up two semitones, looped
        {"calmrace-ks.ogg", 87.6f, 5, 80.0f, 3, 2.0},     // slowed down, down two, looped
        {"wonrace1-jt.ogg", 126.0f, 0, 110.0f, 0, 3.0},   // a song ending in silence
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " to " + std::to_string(c.center));
        AudioTrack song, window;
        ASSERT_TRUE(loadAudioFile(u"", music + "/" + c.file, song, kRate));
        selectRenderWindow(30, kRate, song, window);
        const uint64_t n = uint64_t(30.0 * kRate * c.lengthFactor);
        AudioTrack out;
        ASSERT_TRUE(conformTrack(*inst, window, c.tempo, c.key, c.center, c.target, n, true, out));
        ASSERT_EQ(out.left.size(), n);

        float inPeak = 0.0f, outPeak = 0.0f, inStep = 0.0f, outStep = 0.0f;
        for (const auto* ch : {&window.left, &window.right})
            for (size_t i = 1; i < ch->size(); ++i) {
                inPeak = std::max(inPeak, std::fabs((*ch)[i]));
                inStep = std::max(inStep, std::fabs((*ch)[i] - (*ch)[i - 1]));
            }
        for (const auto* ch : {&out.left, &out.right})
            for (size_t i = 1; i < ch->size(); ++i) {
                ASSERT_TRUE(std::isfinite((*ch)[i]));
                outPeak = std::max(outPeak, std::fabs((*ch)[i]));
                outStep = std::max(outStep, std::fabs((*ch)[i] - (*ch)[i - 1]));
            }
        EXPECT_LE(outPeak, inPeak * 1.122f);
        EXPECT_LE(outStep, inStep * 1.122f);
        const quality::Report r = quality::measure(out.left, out.right, kRate);
        EXPECT_LE(r.clickDb, 6.0) << "at " << r.clickAtSeconds << " s";
        std::printf("%-18s %6.1f -> %6.1f BPM x%.1f: peak %.3f of %.3f, step %.3f of %.3f, "
                    "click %.2f dB, holes %d\n",
                    c.file, c.tempo, c.center, c.lengthFactor, outPeak, inPeak, outStep, inStep,
                    r.clickDb, r.holes);
    }
    destroyInstance(inst);
}

// The relay's switches on real songs: around each one the lead and partner mixes carry the
// same two songs in similar shares, and fused with each other they swelled by 8 dB and more
// above 5 kHz. Measured against the songs' own highs, a switch stays within 3 dB of the
// segments around it.
TEST(RealSongs, RelaySwitchesDoNotSwellInTheHighs) {
    const std::string music = musicFolder();
    ASSERT_FALSE(music.empty()) << "scripts/fetch-test-music.sh could not fetch the songs";
    PluginInstance* inst = createInstance(nullptr);
    std::vector<AudioTrack> tracks(2);
    for (int k = 0; k < 2; ++k) {
        AudioTrack song;
        ASSERT_TRUE(loadAudioFile(u"", music + "/" + (k == 0 ? "options1-jt.ogg" : "race1-jt.ogg"),
                                  song, kRate));
        selectRenderWindow(30, kRate, song, tracks[k]);
    }
    NeuralAligner aligner;
    AudioTrack relay;
    ASSERT_TRUE(synthesizeRelay(*inst, aligner, tracks, 0.5f, false, relay));
    // Energy of the second difference (the top octaves) over one second from `from`, of the
    // relay against that of its two songs together: the songs' own bright passages cancel.
    auto highsOf = [](const AudioTrack& t, double from) {
        double e = 0.0;
        const size_t a = size_t(from * kRate);
        for (size_t i = a + 2; i < a + kRate; ++i)
            for (const auto* ch : {&t.left, &t.right}) {
                const double d = (*ch)[i] - 2.0 * (*ch)[i - 1] + (*ch)[i - 2];
                e += d * d;
            }
        return e;
    };
    auto excess = [&](double from) {
        return 10.0 * std::log10((highsOf(relay, from) + 1e-30) /
                                 (highsOf(tracks[0], from) + highsOf(tracks[1], from) + 1e-30));
    };
    for (const double sw : {10.0, 20.0}) {
        const double around = 0.5 * (excess(sw - 4.0) + excess(sw + 3.0));
        const double at = std::max(excess(sw - 1.0), excess(sw - 0.5));
        std::printf("switch at %.0f s: highs %+.1f dB against the songs, %+.1f dB around it\n", sw,
                    at, around);
        EXPECT_LT(at - around, 3.0) << "switch at " << sw << " s";
    }
    destroyInstance(inst);
}
