// FMOD as a mixer drives the plug-in: any channel count from 1 to 16, a sidechain that comes
// and goes, the library-wide sidechain switch, and one DSP released while another plays.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <xmmintrin.h>
#include <vector>

#include "stress_util.h"

using namespace loom;
using namespace loom::fmodabi;
using namespace stress;

namespace {

// Crossed with the three sidechain modes in allCases, which makes 12 cases for each parameterised
// test.
const int kChannelCounts[] = {1, 2, 6, 16};

enum class Sidechain { Absent, Present, Changing };
// The result becomes part of a generated test name, where GoogleTest accepts only letters, digits
// and underscores.
const char* sidechainName(Sidechain s) {
    return s == Sidechain::Absent ? "absent" : s == Sidechain::Present ? "present" : "changing";
}

struct FmodCase {
    int channels;
    Sidechain sidechain;
};

// Holds no state of its own; each test body builds its own DSP, so cases do not share audio
// history.
class FmodChannels : public ::testing::TestWithParam<FmodCase> {};

// Interleaved noise through one DSP in FMOD-sized blocks (FMOD mixes 512 or 1024 frames, and
// short blocks at the end of a stream); every output sample finite, normal or zero, bounded.
TEST_P(FmodChannels, OutputStaysCleanAndBounded) {
    const FmodCase c = GetParam();
    ASSERT_NE(fmodDescription(), nullptr);
    auto rng = rngFor(currentTestName());
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // The odd sizes push later blocks off power-of-two boundaries. One round of six is 2313
    // frames, so the short run of 120 blocks covers 46260 frames, a little under a second at 48
    // kHz.
    const unsigned kBlocks[] = {512, 1024, 256, 1, 7, 513};
    for (Signal s : {Signal::Noise, Signal::Square, Signal::Silence, Signal::Dc}) {
        SCOPED_TRACE(signalName(s));
        FmodDsp dsp(48000);
        ASSERT_NE(dsp.instance(), nullptr);
        OutputScan scan;
        uint64_t pos = 0;
        const int blocks = scaleIsLong() ? 2000 : 120;
        for (int b = 0; b < blocks; ++b) {
            const unsigned n = kBlocks[b % 6];
            // Output starts at 7 because a zero left by the vector would pass for valid silence if
            // process skipped a sample.
            std::vector<float> mono(n), in(n * c.channels), out(n * c.channels, 7.0f);
            fillSignal(s, mono.data(), n, 48000, pos, rng);
            for (unsigned f = 0; f < n; ++f)
                for (int ch = 0; ch < c.channels; ++ch)
                    in[f * c.channels + ch] = s == Signal::Noise ? u(rng) : mono[f];
            // Changing: none, stereo, mono, 6 channels, switched off, in turns of 10 blocks.
            int scChannels = 0;
            if (c.sidechain == Sidechain::Present) scChannels = 2;
            if (c.sidechain == Sidechain::Changing) {
                // Block 23 gives 23 / 10 = 2, so phase 2 and a mono sidechain. Phase 4 still
                // passes a stereo buffer, but with the switch off, which differs from phase 0
                // where no buffer is passed at all.
                const int phase = (b / 10) % 5;
                scChannels = phase == 1 || phase == 4 ? 2 : phase == 2 ? 1 : phase == 3 ? 6 : 0;
                fmodSetSidechainSwitch(phase != 4);
            }
            // Sized for at least one channel so the vector is never empty; with no sidechain the
            // call below passes null instead of this buffer.
            std::vector<float> sc(n * std::max(scChannels, 1));
            for (float& x : sc) x = 0.5f * u(rng);
            dsp.process(in.data(), out.data(), n, c.channels, scChannels ? sc.data() : nullptr,
                        scChannels);
            scanInto(scan, out.data(), out.size());
        }
        // The switch is shared by the whole library and must be back on before the next signal or
        // test. In the long run the last block, 1999, falls in phase 4 and leaves it off.
        fmodSetSidechainSwitch(true);
        EXPECT_TRUE(scan.clean()) << describe(scan);
        EXPECT_LE(scan.peak, kClipCeiling);
    }
}

TEST_P(FmodChannels, BypassIsBitExactInPlaceAndNot) {
    const FmodCase c = GetParam();
    auto rng = rngFor(currentTestName());
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    FmodDsp dsp(44100);
    ASSERT_NE(dsp.instance(), nullptr);
    // Set once for both passes, so the in-place pass runs on a DSP that has already processed a
    // block.
    fmodDescription()->setparameterbool(dsp.state(), Bypass, 1);
    for (bool inPlace : {false, true}) {
        std::vector<float> in(333 * c.channels), out(in.size()), sc(333 * 2);
        for (float& x : in) x = u(rng);
        for (float& x : sc) x = u(rng);
        // Processing in place overwrites the input, so the reference has to be copied first.
        const std::vector<float> copy = in;
        float* o = inPlace ? in.data() : out.data();
        // Only Absent is told apart here; Present and Changing both supply a stereo sidechain,
        // which bypass must keep out of the output.
        dsp.process(in.data(), o, 333, c.channels,
                    c.sidechain == Sidechain::Absent ? nullptr : sc.data(), 2);
        // Comparing bytes is stricter than comparing floats: even a zero that changed sign would
        // fail.
        EXPECT_EQ(std::memcmp(copy.data(), o, copy.size() * sizeof(float)), 0)
            << (inPlace ? "in place" : "separate buffers");
    }
}

std::vector<FmodCase> allCases() {
    std::vector<FmodCase> v;
    for (int ch : kChannelCounts)
        for (Sidechain s : {Sidechain::Absent, Sidechain::Present, Sidechain::Changing})
            v.push_back({ch, s});
    return v;
}

INSTANTIATE_TEST_SUITE_P(ChannelsAndSidechain, FmodChannels, ::testing::ValuesIn(allCases()),
                         [](const auto& info) {
                             // Yields names such as 6ch_sidechain_changing, which must be unique
                             // within the suite.
                             return std::to_string(info.param.channels) + "ch_sidechain_" +
                                    sidechainName(info.param.sidechain);
                         });

// The sidechain really reaches the engine: the same input with and without it differs once
// the fused frames come out.
TEST(FmodSidechain, FusesWhenPresent) {
    auto rng = rngFor(currentTestName());
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    const unsigned n = 512;
    // Both DSPs receive identical input in identical blocks, so the sidechain is the one thing
    // that can set their outputs apart.
    FmodDsp with(48000), without(48000);
    double diff = 0;
    for (int b = 0; b < 24; ++b) {
        std::vector<float> in(n * 2), sc(n * 2), outA(n * 2), outB(n * 2);
        for (float& x : in) x = u(rng);
        for (float& x : sc) x = u(rng);
        with.process(in.data(), outA.data(), n, 2, sc.data(), 2);
        without.process(in.data(), outB.data(), n, 2);
        // The first 8 blocks, 4096 frames, are left out as start-up. The other 16 blocks hold
        // 16384 samples, so the threshold of 1.0 asks for an average difference of about 0.00006
        // per sample.
        if (b >= 8)
            for (size_t i = 0; i < outA.size(); ++i) diff += std::fabs(outA[i] - outB[i]);
    }
    EXPECT_GT(diff, 1.0);
}

// FMOD releases DSPs from its control thread while the mixer runs others.
TEST(FmodLifetime, ReleaseOneWhileAnotherKeepsProcessing) {
    auto rng = rngFor(currentTestName());
    FmodDsp keeper(48000);
    ASSERT_NE(keeper.instance(), nullptr);
    std::atomic<bool> stop{false};
    OutputScan scan;
    int blocks = 0;
    // Drawn before the thread starts, so the mixer gets its own generator and rng stays with the
    // main thread.
    const uint64_t mixerSeed = rng();
    std::thread mixer([&] {
        std::mt19937_64 r(mixerSeed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> in(512 * 6), out(512 * 6), sc(512 * 2);
        // Runs until told to stop, but for at least 200 blocks, so the scan has material even when
        // the release rounds finish quickly. Only this thread touches blocks and scan while it
        // runs.
        while (!stop.load() || blocks < 200) {
            for (float& x : in) x = u(r);
            for (float& x : sc) x = 0.5f * u(r);
            // Every third block, starting with the first, goes without a sidechain, so the keeper
            // also switches back and forth during the releases.
            keeper.process(in.data(), out.data(), 512, 6, blocks % 3 ? sc.data() : nullptr, 2);
            scanInto(scan, out.data(), out.size());
            ++blocks;
        }
    });
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int rounds = scaleIsLong() ? 200 : 12;
    for (int i = 0; i < rounds; ++i) {
        // Even rounds run at 96000 Hz and odd ones at 44100, so instances whose rate differs from
        // the keeper's come and go beside it.
        auto other = std::make_unique<FmodDsp>(i % 2 ? 44100 : 96000);
        ASSERT_NE(other->instance(), nullptr);
        std::vector<float> in(256 * 2), out(256 * 2);
        // Four to eight blocks, so the DSP is released after a varying amount of audio.
        for (int b = 0; b < 4 + i % 5; ++b) {
            for (float& x : in) x = u(rng);
            other->process(in.data(), out.data(), 256, 2);
        }
        // Every third round resets the DSP just before its release; the others release it straight
        // after processing.
        if (i % 3 == 0) fmodDescription()->reset(other->state());
        other.reset(); // release while the mixer thread keeps going
    }
    stop = true;
    // The join has to come before scan is read, since scan is a plain object written by the mixer
    // thread.
    mixer.join();
    EXPECT_TRUE(scan.clean()) << describe(scan);
    EXPECT_LE(scan.peak, kClipCeiling);
}

// Parameter callbacks with hostile values: stored values stay in range, texts stay sane.
TEST(FmodParameters, HostileValues) {
    FmodDsp dsp(48000);
    FMOD_DSP_DESCRIPTION* d = fmodDescription();
    const float inf = std::numeric_limits<float>::infinity();
    // Covers huge, infinite, NaN and subnormal inputs; 1e-38 also lies just below the smallest
    // normal float, about 1.18e-38.
    const float values[] = {1e30f,
                            -1e30f,
                            inf,
                            -inf,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::denorm_min(),
                            -1e-40f,
                            1e-38f};
    for (float v : values) {
        for (int i = 0; i < kParamCount; ++i) {
            d->setparameterfloat(dsp.state(), i, v);
            // NaN compares false with 0, so it takes the large negative integer.
            d->setparameterint(dsp.state(), i, v > 0 ? 1 << 30 : -(1 << 30));
            // Read from the instance directly, after both setters, so the check applies to what is
            // stored and not to what a getter reports.
            const float p = dsp.instance()->params[i];
            EXPECT_TRUE(std::isfinite(p) && p >= 0.0f && p <= 1.0f) << i << " after " << v;
            char text[64];
            // Without a zero byte beforehand, a terminator found in the first 32 bytes must have
            // been written by the callback.
            std::memset(text, 'x', sizeof text);
            float f = 0;
            d->getparameterfloat(dsp.state(), i, &f, text);
            EXPECT_TRUE(std::isfinite(f)) << i;
            EXPECT_NE(std::memchr(text, 0, 32), nullptr) << i;
            int n = 0;
            d->getparameterint(dsp.state(), i, &n, text);
            EXPECT_NE(std::memchr(text, 0, 32), nullptr) << i;
        }
        // The loop above writes to parameters by index, so bypass is switched off again; otherwise
        // the block below could skip the processing that has to cope with the other stored values.
        d->setparameterbool(dsp.state(), Bypass, 0);
        std::vector<float> in(512 * 2, 0.3f), out(512 * 2);
        dsp.process(in.data(), out.data(), 512, 2);
        OutputScan scan;
        scanInto(scan, out.data(), out.size());
        EXPECT_TRUE(scan.clean()) << v << ": " << describe(scan);
    }
}

} // namespace

namespace {

// Every host entry point leaves the host's floating-point mode as it found it: a guard that
// sets flush-to-zero must restore it, whichever mode the host runs in.
TEST(EntryPoints, LeaveTheHostFloatingPointModeAlone) {
    ASSERT_NE(pluginLibrary(), nullptr);
    using loom::vst2::AEffect;
    // Each row is a lambda without captures, which converts to a plain function pointer, and takes
    // both plug-in forms even if it uses one. Rows run in order on the same two objects, so the
    // effect is opened and configured before it processes.
    const struct {
        const char* name;
        void (*call)(VstEffect&, FmodDsp&);
    } calls[] = {
        {"effOpen", [](VstEffect& v, FmodDsp&) { v.dispatch(vst2::effOpen); }},
        {"effSetSampleRate",
         [](VstEffect& v, FmodDsp&) {
             v.dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 96000.0f);
         }},
        {"effSetBlockSize",
         [](VstEffect& v, FmodDsp&) { v.dispatch(vst2::effSetBlockSize, 0, 64); }},
        {"effMainsChanged",
         [](VstEffect& v, FmodDsp&) { v.dispatch(vst2::effMainsChanged, 0, 1); }},
        {"effGetParamDisplay",
         [](VstEffect& v, FmodDsp&) {
             char buf[64];
             v.dispatch(vst2::effGetParamDisplay, 3, 0, buf);
         }},
        {"setParameter", [](VstEffect& v, FmodDsp&) { v->setParameter(v.get(), 0, 1e-40f); }},
        {"getParameter", [](VstEffect& v, FmodDsp&) { (void)v->getParameter(v.get(), 0); }},
        {"processReplacing",
         [](VstEffect& v, FmodDsp&) {
             // 1e-39 is subnormal, the kind of input for which flush-to-zero matters. The buffers
             // serve as input and output at once.
             std::vector<float> a(256, 1e-39f), b(256, 0.5f);
             v.process(a.data(), b.data(), a.data(), b.data(), 256);
         }},
        {"FMOD process",
         [](VstEffect&, FmodDsp& f) {
             std::vector<float> a(256 * 2, 1e-39f);
             f.process(a.data(), a.data(), 256, 2);
         }},
        {"FMOD setparameterfloat",
         [](VstEffect&, FmodDsp& f) {
             fmodDescription()->setparameterfloat(f.state(), 0, 1e-40f);
         }},
        {"FMOD reset", [](VstEffect&, FmodDsp& f) { fmodDescription()->reset(f.state()); }},
        {"FMOD create and release", [](VstEffect&, FmodDsp&) { FmodDsp other(96000); }},
    };
    // Dropping the low six bits ignores the exception flags that ordinary arithmetic raises:
    // 0x1FA0 after a call still counts as 0x1F80.
    constexpr unsigned kControlBits = 0xFFC0; // rounding, masks, FTZ, DAZ; not the sticky flags
    const unsigned saved = _mm_getcsr();
    // The default mode catches a guard that leaves flushing on, the second mode one that clears
    // flushing the host had enabled, and the third one that resets the rounding direction.
    for (unsigned hostMode : {0x1F80u, 0x1F80u | 0x8040u, 0x1F80u | 0x6000u /* round to zero */}) {
        VstEffect v;
        ASSERT_TRUE(v);
        FmodDsp f(48000);
        for (const auto& c : calls) {
            // Set anew for each call, so one entry point that alters the mode cannot affect the
            // result of the next.
            _mm_setcsr(hostMode);
            c.call(v, f);
            const unsigned after = _mm_getcsr();
            // Restored before the check, so GoogleTest's own code does not run in the host mode
            // under test.
            _mm_setcsr(saved);
            EXPECT_EQ(after & kControlBits, hostMode & kControlBits)
                << c.name << " changed the host's MXCSR from " << std::hex << hostMode;
        }
    }
    _mm_setcsr(saved);
}

} // namespace
