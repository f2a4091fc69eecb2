// `loomsmith process --host fmod` end to end: the built tool run as a child with an argument
// vector, its WAV read back with libsndfile and compared bit for bit with the plug-in driven
// here directly through its FMOD callbacks.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio_io/audio_track.h"
#include "audio_io/wav_io.h"
#include "plugin/fmod/fmod_abi.h"
#include "plugin_host.h"
#include "signals.h"
#include "test_support.h"

using namespace loom::fmodabi;

namespace {

using ScratchDir = testsupport::TempFolder;
using testsupport::runChild;

struct Interleaved {
    int channels = 0;
    std::vector<float> samples;
};

Interleaved readWithSndfile(const std::string& path) {
    Interleaved r;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return r;
    r.channels = info.channels;
    r.samples.resize(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(f, r.samples.data(), info.frames);
    r.samples.resize(size_t(got) * size_t(info.channels));
    sf_close(f);
    return r;
}

loom::AudioTrack noiseTrack(size_t frames, unsigned seed) {
    return testsupport::noiseTrack(frames, 0.3f, seed);
}

// A stereo track as an FMOD buffer of any width: mono (L + R)/2, otherwise L on even and R on
// odd channels; frames beyond the track are silent.
std::vector<float> layout(const loom::AudioTrack& t, size_t frames, int channels) {
    std::vector<float> v(frames * size_t(channels), 0.0f);
    for (size_t f = 0; f < std::min(frames, t.left.size()); ++f)
        for (int c = 0; c < channels; ++c)
            v[f * size_t(channels) + size_t(c)] =
                channels == 1 ? 0.5f * (t.left[f] + t.right[f]) : (c % 2 ? t.right[f] : t.left[f]);
    return v;
}

FMOD_DSP_DESCRIPTION* plugin() { return testsupport::plugin().fmodDescription(); }

TEST(FmodProcessCli, MatchesThePluginDrivenDirectly) {
    ASSERT_NE(plugin(), nullptr);
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const size_t frames = 3000;
    loom::AudioTrack a = noiseTrack(frames, 1u), b = noiseTrack(2000, 2u); // B ends early
    ASSERT_TRUE(loom::writeWavFloat32(dir.file("a.wav"), a));
    ASSERT_TRUE(loom::writeWavFloat32(dir.file("b.wav"), b));

    struct Row {
        int channels;
        int block;
        bool withTrackB;
    };
    const Row rows[] = {{1, 512, true}, {2, 700, true}, {6, 512, true}, {3, 1024, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.channels) + " channels, block " + std::to_string(r.block));
        std::vector<std::string> argv = {LOOMSMITH_CLI_PATH,
                                         "process",
                                         dir.file("a.wav"),
                                         dir.file("out.wav"),
                                         "--host",
                                         "fmod",
                                         "--channels",
                                         std::to_string(r.channels),
                                         "--block",
                                         std::to_string(r.block),
                                         "--set",
                                         "TrivaneBlend=0.25",
                                         "--set",
                                         "MasterCore=0.62",
                                         "--set",
                                         "Track2Gain=0.75"};
        if (r.withTrackB) {
            argv.push_back("--track-b");
            argv.push_back(dir.file("b.wav"));
        }
        const testsupport::ChildRun run = runChild(argv);
        ASSERT_EQ(run.exitCode, 0) << (run.lines.empty() ? "" : run.lines[0]);
        const Interleaved got = readWithSndfile(dir.file("out.wav"));
        ASSERT_EQ(got.channels, r.channels);

        // The same blocks, parameters and sidechain, straight through the callbacks.
        FMOD_DSP_DESCRIPTION& d = *plugin();
        FMOD_DSP_STATE state{};
        d.create(&state);
        d.setparameterfloat(&state, 0, 25.0f);
        d.setparameterint(&state, 1, 8);
        d.setparameterfloat(&state, 4, 6.0f);
        const std::vector<float> in = layout(a, frames, r.channels);
        std::vector<float> sc = layout(b, frames, r.channels);
        std::vector<float> expected(in.size());
        const size_t nch = size_t(r.channels);
        for (size_t f0 = 0; f0 < frames; f0 += size_t(r.block)) {
            const unsigned n = unsigned(std::min(frames - f0, size_t(r.block)));
            state.sidechaindata = r.withTrackB ? sc.data() + f0 * nch : nullptr;
            state.sidechainchannels = r.withTrackB ? r.channels : 0;
            int ch = r.channels;
            float* ip = const_cast<float*>(in.data()) + f0 * nch;
            float* op = expected.data() + f0 * nch;
            FMOD_DSP_BUFFER_ARRAY ia{1, &ch, nullptr, &ip, 0}, oa{1, &ch, nullptr, &op, 0};
            d.process(&state, n, &ia, &oa, 0, FMOD_DSP_PROCESS_PERFORM);
        }
        d.release(&state);
        ASSERT_EQ(got.samples.size(), expected.size());
        EXPECT_EQ(std::memcmp(got.samples.data(), expected.data(), expected.size() * sizeof(float)),
                  0);
    }
}

TEST(FmodProcessCli, BadInputGivesOneClearLine) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(loom::writeWavFloat32(dir.file("a.wav"), noiseTrack(100, 3u)));
    struct Case {
        std::vector<std::string> args;
        const char* needle;
    };
    const Case cases[] = {
        {{"--track-b", dir.file("missing.wav")}, "missing.wav"},
        {{"--channels", "0"}, "--channels"},
        {{"--channels", "many"}, "--channels"},
        {{"--set", "Sidechain=1"}, "Sidechain"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {LOOMSMITH_CLI_PATH,  "process", dir.file("a.wav"),
                                         dir.file("out.wav"), "--host",  "fmod"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const testsupport::ChildRun run = runChild(argv);
        EXPECT_NE(run.exitCode, 0) << c.needle;
        ASSERT_EQ(run.lines.size(), 1u) << c.needle;
        EXPECT_NE(run.lines[0].find(c.needle), std::string::npos) << run.lines[0];
    }
}

} // namespace
