// The engine instance: parameters and their texts, the status log, sample rate and filters,
// the shared drawing-layer count, and destruction while a render thread runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/drawing_layer.h"
#include "plugin/plugin_instance.h"
#include "instance.h"

using namespace loom;

namespace {

// The tests compare this text byte for byte. At 111 bytes it stays under the 115-byte cut of the
// status line; a longer text would be shortened there.
const char* const kStartupLine1 =
    "[OK] VELMOR 2026 Trivane Track Loomsmith Studio v2.0.27 initialized "
    "(Multi-Channel 1..16ch + Sidechain Active).";
const char* const kStartupLine2 =
    "[*] Select Track A & Track B (or route Track B via FMOD Sidechain) and "
    "click LAUNCH TRIVANE TRACK LOOMERY!";

using testsupport::InstancePtr;
using testsupport::makeInstance;

// Goes through formatVstParamDisplay with a 32-byte buffer and returns what stands before the
// first terminator.
std::string display(const PluginInstance& inst, int index) {
    char buf[32];
    // Filling the buffer first makes a missing terminator or an untouched buffer show up as stray
    // 'x' characters instead of passing as an empty text.
    std::memset(buf, 'x', sizeof buf);
    formatVstParamDisplay(inst, index, buf);
    return buf;
}

// |H(e^jw)| of a biquad at frequency f.
double magnitudeAt(const Biquad& bq, double f, double fs) {
    // z1 is a delay of one sample at frequency f, and its square a delay of two. The denominator
    // starts at 1, so the coefficients are taken as already divided by a0, with a1 and a2 on the
    // denominator side.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / fs);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((bq.b0 + bq.b1 * z1 + bq.b2 * z2) / (1.0 + bq.a1 * z1 + bq.a2 * z2));
}

// Gain measured by running a sine through the filter (the real processing path).
double measuredGain(Biquad bq, double f, double fs) {
    // The filter came in by value, so clearing its state here leaves the caller's copy alone.
    bq.z1 = bq.z2 = 0;
    const int n = int(fs); // one second; the first half settles
    double in = 0, out = 0;
    for (int i = 0; i < n; ++i) {
        const double x = std::sin(2.0 * M_PI * f * i / fs);
        const double y = biquadProcess(bq, x);
        // Only the second half counts, so the start-up transient does not colour the result. At
        // 44100 Hz the sums cover samples 22050 to 44099.
        if (i >= n / 2) {
            in += x * x;
            out += y * y;
        }
    }
    // Both sums cover the same samples, so their ratio is a power ratio and its root the amplitude
    // gain; no division by the count is needed.
    return std::sqrt(out / in);
}

} // namespace

TEST(PluginInstance, FreshInstanceParametersAndTexts) {
    InstancePtr inst = makeInstance();
    // Values and texts are both in parameter index order, so a new or moved parameter needs its
    // entry at the same place in both tables.
    const float expected[kParamCount] = {0.5f, 0, 0.6666667f, 0.5f, 0.5f, 0.5f, 1,
                                         1,    1, 1,          0,    1,    0};
    const char* const texts[kParamCount] = {"0.50",   "torvik_allmara",
                                            "400 ep", "0.0 dB",
                                            "0.0 dB", "0.0 dB",
                                            "ON",     "ON",
                                            "ON",     "ON",
                                            "OFF",    "ON",
                                            "OFF"};
    for (int i = 0; i < kParamCount; ++i) {
        EXPECT_EQ(float(inst->params[i]), expected[i]) << i;
        EXPECT_EQ(display(*inst, i), texts[i]) << kVstParamNames[i];
    }
    EXPECT_EQ(int(inst->epochs), 400);
    EXPECT_EQ(int(inst->renderWindowSeconds), 0);
    EXPECT_EQ(float(inst->hostSampleRate), 44100.0f);
    EXPECT_EQ(int(inst->hostBlockSize), 512);
    EXPECT_EQ(inst->epochsText, "400");
    EXPECT_EQ(inst->renderWindowText, "0");
    EXPECT_EQ(inst->dragSlider, -1);
    EXPECT_EQ(inst->editorRect.bottom, 740);
    EXPECT_EQ(inst->editorRect.right, 1160);
    // The write position starts 2048 ahead of the read position; resetRealtimeState must bring
    // back the same lead.
    EXPECT_EQ(inst->ringWritePos, 2048);
    EXPECT_EQ(inst->frameCounter, 0u);
    EXPECT_FALSE(inst->renderRunning.load());
    EXPECT_TRUE(inst->trackPathA.empty() && inst->trackPathWideA.empty() &&
                inst->outputPath.empty());
    const StatusSnapshot snap = snapshotStatus(*inst);
    ASSERT_EQ(snap.lines.size(), 2u);
    EXPECT_EQ(snap.lines[0], kStartupLine1);
    EXPECT_EQ(snap.lines[1], kStartupLine2);
    // The status line repeats the newest log line. This one has 106 bytes, so substr(0, 115)
    // returns it whole.
    EXPECT_EQ(snap.statusLine, std::string(kStartupLine2).substr(0, 115));
    // The window and transform tables exist from the start.
    EXPECT_EQ(inst->fft.hann[0], 0.0f);
    // A periodic window over 2048 points: zero at index 0, its peak exactly in the middle.
    EXPECT_EQ(inst->fft.hann[1024], 1.0f);
    // Starts at 1 because index 0 would pair with 2048, one past the last point; 1 pairs with
    // 2047.
    for (int i = 1; i < 2048; ++i) ASSERT_EQ(inst->fft.hann[i], inst->fft.hann[2048 - i]) << i;
    // 2048 points need 11 index bits, so reversing them moves the lowest bit to the top: 1 becomes
    // 2^10 = 1024.
    EXPECT_EQ(inst->fft.bitReverse[1], 1024);
}

TEST(PluginInstance, DisplayTextsFollowTheMappings) {
    struct Case {
        int index;
        float value;
        const char* text;
    };
    // The blend shows 0.2 + 0.6x, so 0.25 gives 0.35. A gain shows 24x - 12 dB, so 0.75 gives 6.0.
    // The core picks the preset nearest to 13x, so 2/13 gives preset 2. A switch is on only above
    // 0.5, which makes 0.5 itself OFF.
    const Case cases[] = {
        {TrivaneBlend, 0.0f, "0.20"},
        {TrivaneBlend, 1.0f, "0.80"},
        {TrivaneBlend, 0.25f, "0.35"},
        {MasterCore, 0.5f, "skarnveld_zav"},
        {MasterCore, 1.0f, "vocal_glintra"},
        {MasterCore, 2.0f / 13.0f, "marethos_kex"},
        {Track1Gain, 0.0f, "-12.0 dB"},
        {Track2Gain, 1.0f, "12.0 dB"},
        {Layer3Gain, 0.75f, "6.0 dB"},
        {AutoRMS, 0.5f, "OFF"},
        {AutoRMS, 0.51f, "ON"},
        {Bypass, 1.0f, "ON"},
        {StripVocal, 0.0f, "OFF"},
        {Unchained, 0.2f, "OFF"},
    };
    InstancePtr inst = makeInstance();
    for (const Case& c : cases) {
        inst->params[c.index] = c.value;
        EXPECT_EQ(display(*inst, c.index), c.text) << kVstParamNames[c.index] << " = " << c.value;
    }
    // The epochs text shows the integer field, not the normalised parameter.
    inst->params[Epochs] = 0.0f;
    // The parameter now stands at 0 while the field holds 600, so a text derived from the
    // parameter would fail here.
    inst->epochs = 600;
    EXPECT_EQ(display(*inst, Epochs), "600 ep");
    // A seven-digit count is shown as it is: the text does not clamp the field.
    inst->epochs = 1234567;
    EXPECT_EQ(display(*inst, Epochs), "1234567 ep");
    // Out-of-range indices give an empty, terminated text.
    EXPECT_EQ(display(*inst, kParamCount), "");
    EXPECT_EQ(display(*inst, -1), "");
}

TEST(Parameters, PresetIndexRoundsHalfAwayFromZeroAndClamps) {
    struct Case {
        float x;
        int index;
    };
    // The index is 13x, rounded and then clamped to 0..13. 0.5 gives 6.5 and so 7; 0.03 gives 0.39
    // and so 0; 2.0 gives 26, clamped to 13; -0.5 falls below the range and ends at 0. NaN must be
    // caught as well, since the result is used as an array index.
    const Case cases[] = {{0.5f, 7},
                          {0.03f, 0},
                          {1.0f, 13},
                          {0.0f, 0},
                          {0.5f / 13.0f, 1},
                          {1.49f / 13.0f, 1},
                          {1.51f / 13.0f, 2},
                          {12.5f / 13.0f, 13},
                          {-0.5f, 0},
                          {2.0f, 13},
                          {NAN, 0}};
    for (const Case& c : cases) EXPECT_EQ(presetIndexOf(c.x), c.index) << c.x;
    EXPECT_STREQ(kPresetIds[presetIndexOf(0.5f)], "skarnveld_zav");
    EXPECT_STREQ(kPresetDisplayNames[13], "Vocal Glintra");
}

TEST(Parameters, BlendAndTrimGainMappings) {
    struct Case {
        float x, blend, gainDb, factor;
    };
    // The factor column is 10^(dB/20): -12 dB gives about 0.251, 0 dB exactly 1 and 12 dB about
    // 3.98.
    const Case cases[] = {{0.0f, 0.2f, -12.0f, 0.2511886f},
                          {0.5f, 0.5f, 0.0f, 1.0f},
                          {1.0f, 0.8f, 12.0f, 3.9810717f}};
    for (const Case& c : cases) {
        // Blend gets a tolerance because 0.2 and 0.8 have no exact float form; the dB values are
        // whole numbers and are compared exactly.
        EXPECT_NEAR(engineBlend(c.x), c.blend, 1e-7f) << c.x;
        EXPECT_EQ(gainDb(c.x), c.gainDb) << c.x;
        EXPECT_NEAR(std::pow(10.0f, gainDb(c.x) / 20.0f), c.factor, 1e-6f) << c.x;
    }
    // The threshold is strict: exactly one half is off, and a value just above it is on.
    EXPECT_FALSE(switchOn(0.5f));
    EXPECT_TRUE(switchOn(0.5000001f));
}

TEST(StatusLog, KeepsTheSixNewestLinesAndCutsTheStatusLine) {
    InstancePtr inst = makeInstance();
    // Five lines are enough to overflow the log by one, because the instance already brings two of
    // its own.
    for (int i = 0; i < 5; ++i) appendStatus(*inst, "line " + std::to_string(i));
    // Two start-up lines + five = seven: the oldest start-up line is gone.
    StatusSnapshot snap = snapshotStatus(*inst);
    ASSERT_EQ(snap.lines.size(), 6u);
    EXPECT_EQ(snap.lines[0], kStartupLine2);
    EXPECT_EQ(snap.lines[5], "line 4");
    EXPECT_EQ(snap.statusLine, "line 4");

    struct Case {
        std::string line;
        size_t statusBytes;
    };
    std::string longLine(200, 'a');
    for (int i = 0; i < 200; ++i) longLine[i] = char('a' + i % 26);
    // 114 ASCII bytes then a four-byte emoji: the cut at 115 splits it.
    const std::string emoji = std::string(114, 'e') + "\xF0\x9F\x8E\xB5" + " tail";
    // The lengths sit around the cut: 115 bytes stay whole, 116 lose one. An empty line is still
    // an entry in the list and empties the status line. The cut counts bytes, not characters.
    const Case cases[] = {{longLine, 115},
                          {std::string(115, 'x'), 115},
                          {std::string(116, 'y'), 115},
                          {"", 0},
                          {emoji, 115},
                          {"short", 5}};
    for (const Case& c : cases) {
        appendStatus(*inst, c.line);
        snap = snapshotStatus(*inst);
        ASSERT_EQ(snap.lines.size(), 6u);
        EXPECT_EQ(snap.lines.back(), c.line); // the list keeps the whole line
        EXPECT_EQ(snap.statusLine.size(), c.statusBytes);
        EXPECT_EQ(snap.statusLine, c.line.substr(0, 115));
    }
    // Six cases have filled all six places, so the first case is now the oldest line and
    // everything before it has been pushed out.
    EXPECT_EQ(snapshotStatus(*inst).lines.front(), longLine);
    // Nothing in this test clears the flag, so this shows only that a repaint is pending after the
    // appends.
    EXPECT_TRUE(inst->repaintRequested.load());
}

TEST(StatusLog, ConcurrentWritersKeepTheLogConsistent) {
    InstancePtr inst = makeInstance();
    constexpr int kThreads = 6, kLines = 400;
    // The writers spin on this until all of them exist, so that their appends overlap instead of
    // running one thread after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            // Zero to 149 trailing dots make the lines fall on both sides of the 115-byte cut
            // while the threads compete.
            for (int i = 0; i < kLines; ++i)
                appendStatus(*inst, "[*] writer " + std::to_string(t) + " line " +
                                        std::to_string(i) + std::string(size_t(i % 150), '.'));
        });
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            const StatusSnapshot snap = snapshotStatus(*inst);
            ASSERT_LE(snap.lines.size(), 6u);
            ASSERT_LE(snap.statusLine.size(), 115u);
            // List and status line must come from the same moment. If a snapshot copied them
            // separately, a writer could get in between and the two would disagree. The start-up
            // lines keep the list from being empty, so back() is valid.
            ASSERT_EQ(snap.statusLine, snap.lines.back().substr(0, 115));
        }
    });
    go = true;
    for (auto& w : writers) w.join();
    // Set only after the writers are joined, so the reader keeps taking snapshots throughout the
    // writing.
    stop = true;
    reader.join();
    const StatusSnapshot snap = snapshotStatus(*inst);
    ASSERT_EQ(snap.lines.size(), 6u);
    // Each thread's lines arrive in its own order; the last line of some writer is newest.
    bool someLast = false;
    for (int t = 0; t < kThreads; ++t) {
        const std::string prefix = "[*] writer " + std::to_string(t) + " line ";
        // Whichever append came last overall was also the last of its own thread, so the newest
        // line must carry number 399. rfind with position 0 is a starts-with test.
        if (snap.lines.back().rfind(prefix + std::to_string(kLines - 1), 0) == 0) someLast = true;
        int prev = -1;
        for (const std::string& l : snap.lines)
            if (l.rfind(prefix, 0) == 0) {
                // stoi stops at the first dot, so the padding does not disturb the number.
                const int n = std::stoi(l.substr(prefix.size()));
                EXPECT_GT(n, prev);
                prev = n;
            }
    }
    EXPECT_TRUE(someLast);
}

TEST(SampleRate, FloorAndInvalidRates) {
    struct Case {
        float rate;
        float stored; // 0: unchanged from the previous value
    };
    // The cases run in order on one instance, so an ignored rate leaves what the case before it
    // stored: after 8000 is raised to 22050, that value must survive NaN, the negative rate, zero
    // and infinity.
    const Case cases[] = {{48000.0f, 48000.0f}, {8000.0f, 22050.0f},  {22050.0f, 22050.0f},
                          {NAN, 0.0f},          {-44100.0f, 0.0f},    {0.0f, 0.0f},
                          {INFINITY, 0.0f},     {96000.0f, 96000.0f}, {-INFINITY, 0.0f}};
    InstancePtr inst = makeInstance();
    for (const Case& c : cases) {
        const float before = inst->hostSampleRate;
        const Biquad lowBefore = inst->stereoLowpass[0];
        setSampleRate(*inst, c.rate);
        const float expect = c.stored == 0.0f ? before : c.stored;
        EXPECT_EQ(float(inst->hostSampleRate), expect) << c.rate;
        // An ignored rate must leave the coefficients alone too, not only the stored number.
        if (c.stored == 0.0f) {
            EXPECT_EQ(inst->stereoLowpass[0].b0, lowBefore.b0) << c.rate;
            EXPECT_EQ(inst->stereoLowpass[0].a1, lowBefore.a1) << c.rate;
        }
        // Every one of the 36 filters is designed for the stored rate.
        Biquad low, high;
        // Reference filters from the same design functions, with the same inputs, so exact
        // comparison is right. Changing a cut-off or Q in the instance means changing it here too.
        designLowpass(low, 140.0, expect, 0.70710678);
        designHighpass(high, 4200.0, expect, 0.70710678);
        // Both ends of each low-pass array are compared, so a design loop that stops one short is
        // noticed.
        for (const Biquad* bq : {&inst->stereoLowpass[0], &inst->stereoLowpass[1],
                                 &inst->channelLowpass[0], &inst->channelLowpass[15]}) {
            EXPECT_EQ(bq->b0, low.b0);
            EXPECT_EQ(bq->a2, low.a2);
        }
        for (const Biquad* bq : {&inst->stereoHighpass[1], &inst->channelHighpass[7]}) {
            EXPECT_EQ(bq->b1, high.b1);
            EXPECT_EQ(bq->a1, high.a1);
        }
    }
}

TEST(SampleRate, DoesNotClearFilterState) {
    InstancePtr inst = makeInstance();
    // Clearing the state belongs to resetRealtimeState; a rate change alone only replaces
    // coefficients.
    inst->stereoLowpass[0].z1 = 0.25;
    inst->channelHighpass[3].z2 = -0.5;
    setSampleRate(*inst, 48000.0f);
    EXPECT_EQ(inst->stereoLowpass[0].z1, 0.25);
    EXPECT_EQ(inst->channelHighpass[3].z2, -0.5);
}

TEST(Biquad, MagnitudeAtStatedFrequencies) {
    struct Case {
        bool lowpass;
        double cutoff, fs, f, gain, tol;
    };
    const double q = 0.70710678, corner = std::sqrt(0.5);
    // A second-order filter falls by the square of the frequency ratio. 1400 Hz is ten times the
    // 140 Hz cut-off, giving 1/10² = 0.01; 42 Hz is a hundredth of 4200 Hz, giving 1/100² =
    // 0.0001. In the clamped cases the corner gain must appear at the limit, 9922.5 Hz for a 22050
    // Hz rate, and not at the requested cut-off.
    const Case cases[] = {
        // Butterworth Q: -3 dB at the cut-off, unity in the pass band, strong stop band.
        {true, 140, 44100, 140, corner, 1e-6},
        {true, 140, 44100, 1, 1.0, 1e-4},
        {true, 140, 44100, 1400, 0.01, 2e-3},
        {true, 140, 96000, 140, corner, 1e-6},
        {false, 4200, 44100, 4200, corner, 1e-6},
        {false, 4200, 44100, 22050, 1.0, 1e-9},
        {false, 4200, 44100, 42, 1e-4, 1e-4},
        {false, 4200, 22050, 4200, corner, 1e-6},
        // Cut-offs are kept within 15 Hz .. 0.45·fs.
        {true, 20000, 22050, 0.45 * 22050, corner, 1e-6},
        {false, 5, 44100, 15, corner, 1e-6},
    };
    for (const Case& c : cases) {
        Biquad bq;
        bq.z1 = 0.125; // design leaves the state alone
        if (c.lowpass)
            designLowpass(bq, c.cutoff, c.fs, q);
        else
            designHighpass(bq, c.cutoff, c.fs, q);
        EXPECT_EQ(bq.z1, 0.125);
        EXPECT_NEAR(magnitudeAt(bq, c.f, c.fs), c.gain, c.tol)
            << (c.lowpass ? "low" : "high") << " " << c.cutoff << " @ " << c.f << " / " << c.fs;
        // Very low tones are left out because the measured half second holds too few cycles: at 1
        // Hz just half of one. The strict upper bound also skips the case lying exactly on
        // 0.45·fs.
        if (c.f > 20 && c.f < 0.45 * c.fs) {
            // The sine run is less exact than the formula, so it gets 0.005 plus one percent of
            // the gain: about 0.012 at the corner.
            EXPECT_NEAR(measuredGain(bq, c.f, c.fs), c.gain, 5e-3 + 0.01 * c.gain);
        }
    }
}

TEST(Biquad, NonFiniteInputDoesNotPoisonTheState) {
    Biquad bq;
    designLowpass(bq, 140, 44100, 0.70710678);
    // The filter feeds its state back into later samples, so a NaN stored there would spoil each
    // output that follows. The output of this call itself is not checked.
    biquadProcess(bq, NAN);
    EXPECT_TRUE(std::isfinite(bq.z1) && std::isfinite(bq.z2));
    EXPECT_TRUE(std::isfinite(biquadProcess(bq, 1.0)));
}

TEST(PluginInstance, ResetClearsRealtimeStateButKeepsTheRest) {
    InstancePtr inst = makeInstance();
    inst->ringInAL[5] = 1;
    inst->ringOutR[8191] = 2;
    inst->ringWindowSum[0] = 3;
    inst->ringWritePos = 77;
    inst->ringReadPos = 9;
    inst->hopCounter = 100;
    inst->frameCounter = 42;
    inst->prevMagnitude[1024] = 0.5f;
    inst->stereoHighpass[1].z1 = 1;
    inst->channelLowpass[15].z2 = 1;
    inst->params[TrivaneBlend] = 0.9f;
    // Reset must clear z1 and z2 but keep the coefficients, or the filters would need a new design
    // before the next block.
    const double b0 = inst->channelLowpass[15].b0;
    resetRealtimeState(*inst);
    EXPECT_EQ(inst->ringInAL[5], 0.0f);
    EXPECT_EQ(inst->ringOutR[8191], 0.0f);
    EXPECT_EQ(inst->ringWindowSum[0], 0.0f);
    EXPECT_EQ(inst->ringWritePos, 2048);
    EXPECT_EQ(inst->ringReadPos, 0);
    EXPECT_EQ(inst->hopCounter, 0);
    EXPECT_EQ(inst->prevMagnitude[1024], 0.0f);
    EXPECT_EQ(inst->stereoHighpass[1].z1, 0.0);
    EXPECT_EQ(inst->channelLowpass[15].z2, 0.0);
    // The frame counter is not part of the cleared state and runs on across a reset.
    EXPECT_EQ(inst->frameCounter, 42u);
    EXPECT_EQ(float(inst->params[TrivaneBlend]), 0.9f);
    EXPECT_EQ(inst->channelLowpass[15].b0, b0);
}

// ---- drawing layer --------------------------------------------------------------------------

namespace {
std::atomic<int> gStartups{0}, gShutdowns{0};
std::atomic<uintptr_t> gLastShutdownToken{0};
std::atomic<bool> gStartupFails{false};
// Stands in for the real start-up. Each attempt is counted, failed ones included, and the token
// carries the count: 1001 for the first, 1002 for the second. Zero means failure.
uintptr_t fakeStartup() {
    ++gStartups;
    return gStartupFails ? 0 : uintptr_t(1000 + gStartups.load());
}
void fakeShutdown(uintptr_t token) {
    ++gShutdowns;
    gLastShutdownToken = token;
}

// Installs the counting hooks for one test and puts the real ones back on leaving, even when an
// ASSERT returns early. Create it while no instance lives; otherwise a layer started by one pair
// of hooks would be shut down by the other.
struct DrawingHooksScope {
    DrawingHooksScope() {
        gStartups = gShutdowns = 0;
        gStartupFails = false;
        setDrawingLayerHooks({fakeStartup, fakeShutdown});
    }
    ~DrawingHooksScope() { setDrawingLayerHooks({drawingLayerStartup, drawingLayerShutdown}); }
};
} // namespace

TEST(DrawingLayer, SharedStartupFollowsTheInstanceCount) {
    ASSERT_EQ(drawingLayerInstanceCount(), 0) << "an instance leaked from another test";
    DrawingHooksScope hooks;
    // Raw pointers instead of InstancePtr, because the test has to choose the moment at which each
    // instance dies.
    PluginInstance* a = createInstance(nullptr);
    EXPECT_EQ(gStartups, 1);
    EXPECT_EQ(drawingLayerInstanceCount(), 1);
    EXPECT_EQ(drawingLayerToken(), 1001u);
    PluginInstance* b = createInstance(nullptr);
    EXPECT_EQ(gStartups, 1); // shared
    EXPECT_EQ(drawingLayerInstanceCount(), 2);
    destroyInstance(a);
    EXPECT_EQ(gShutdowns, 0); // one instance still lives
    EXPECT_EQ(drawingLayerInstanceCount(), 1);
    destroyInstance(b);
    EXPECT_EQ(gShutdowns, 1);
    EXPECT_EQ(gLastShutdownToken, 1001u);
    EXPECT_EQ(drawingLayerToken(), 0u);
    EXPECT_EQ(drawingLayerInstanceCount(), 0);
    // A new instance starts the layer again.
    PluginInstance* c = createInstance(nullptr);
    EXPECT_EQ(gStartups, 2);
    EXPECT_EQ(drawingLayerToken(), 1002u);
    destroyInstance(c);
    EXPECT_EQ(gShutdowns, 2);
}

TEST(DrawingLayer, FailedStartupStillCountsAndNeverShutsDown) {
    ASSERT_EQ(drawingLayerInstanceCount(), 0);
    DrawingHooksScope hooks;
    gStartupFails = true;
    PluginInstance* a = createInstance(nullptr);
    EXPECT_EQ(drawingLayerInstanceCount(), 1);
    EXPECT_EQ(drawingLayerToken(), 0u);
    // The next instance does not retry: the count is not zero.
    PluginInstance* b = createInstance(nullptr);
    EXPECT_EQ(gStartups, 1);
    destroyInstance(a);
    destroyInstance(b);
    // The count fell to zero, but no token was held, so there was nothing to hand to the shutdown
    // hook.
    EXPECT_EQ(gShutdowns, 0);
    EXPECT_EQ(drawingLayerInstanceCount(), 0);
}

TEST(DrawingLayer, UnloadShutsDownAHeldToken) {
    ASSERT_EQ(drawingLayerInstanceCount(), 0);
    DrawingHooksScope hooks;
    PluginInstance* a = createInstance(nullptr);
    // Unloading with an instance still alive shuts the layer down and zeroes the token, while the
    // instance stays counted until it is destroyed. The zero token is what prevents a second
    // shutdown.
    drawingLayerUnload();
    EXPECT_EQ(gShutdowns, 1);
    EXPECT_EQ(drawingLayerToken(), 0u);
    destroyInstance(a); // nothing left to shut down
    EXPECT_EQ(gShutdowns, 1);
    EXPECT_EQ(drawingLayerInstanceCount(), 0);
}

// ---- render thread ------------------------------------------------------------------------

TEST(RenderThread, DestroyStopsAndJoinsARunningRender) {
    // The two ways a render learns that it must stop: by polling renderStopRequested, or through
    // the hook when it is waiting on something else.
    struct Case {
        const char* name;
        bool withHook;
        bool logs;
    };
    const Case cases[] = {{"polling render", false, true},
                          {"render parked in a child", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PluginInstance* inst = createInstance(nullptr);
        // These live outside the instance so that they can still be read once it is gone. The
        // thread refers to them, so it must have ended before they leave scope.
        std::atomic<bool> started{false}, finished{false}, hookRan{false}, childStop{false};
        if (c.withHook) {
            std::lock_guard<std::mutex> lock(inst->renderStopHookMutex);
            inst->renderStopHook = [&] {
                hookRan = true;
                childStop = true;
            };
        }
        // Set before the thread starts, because the render clears it at its end; setting it
        // afterwards could overwrite that.
        inst->renderRunning = true;
        ASSERT_TRUE(startRenderThread(*inst, [&, inst] {
            started = true;
            // Plays the render's part: works on the record until asked to stop.
            int stage = 0;
            // With a hook the loop ignores the ordinary stop request, so destroyInstance would
            // wait forever if it did not run the hook before joining.
            while (c.withHook ? !childStop.load() : !renderStopRequested(*inst)) {
                if (c.logs) appendStatus(*inst, "[*] stage " + std::to_string(stage++ % 10));
                inst->aligner.hidden[0] += 1.0f;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            // The thread still uses the record after it has seen the stop, so asking it to stop is
            // not enough; the join must come before the record is freed.
            appendStatus(*inst, "[STOP] render stopped");
            inst->renderRunning = false;
            finished = true;
        }));
        while (!started) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        destroyInstance(inst); // must not free the record under the thread
        // The render sets this as its last step, so finding it true right after the destroy shows
        // that the thread was waited for.
        EXPECT_TRUE(finished.load());
        EXPECT_EQ(hookRan.load(), c.withHook);
    }
}

TEST(RenderThread, SuccessiveRendersAndRepeatedStops) {
    InstancePtr inst = makeInstance();
    std::atomic<int> runs{0};
    for (int i = 0; i < 3; ++i) {
        // No stop is called between rounds, so startRenderThread itself has to deal with the
        // previous thread, which may have finished but has not been joined here.
        ASSERT_TRUE(startRenderThread(*inst, [&] { ++runs; }));
        EXPECT_FALSE(renderStopRequested(*inst)); // a new render starts unstopped
    }
    stopAndJoinRenderThread(*inst);
    stopAndJoinRenderThread(*inst); // a second stop is harmless
    // Safe to expect only after the join above; all three bodies must have run, none replaced by
    // the next start.
    EXPECT_EQ(runs, 3);
    // The request stays set after a stop; only a new start clears it, as the check in the loop
    // shows.
    EXPECT_TRUE(renderStopRequested(*inst));
}

TEST(RenderThread, DestroyWithoutRenderAndNull) {
    destroyInstance(nullptr);
    PluginInstance* inst = createInstance(nullptr);
    destroyInstance(inst);
    EXPECT_EQ(drawingLayerInstanceCount(), 0);
}

TEST(Parameters, ConcurrentParameterTraffic) {
    // Hosts, editor and the audio thread share params without a lock.
    InstancePtr inst = makeInstance();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            // The values run from 0/99 to 99/99, so both ends of the allowed range occur.
            inst->params[i % kParamCount] = float(i % 100) / 99.0f;
            inst->epochs = 10 + i % 590;
            inst->renderWindowSeconds = i % 30;
        }
        stop = true;
    });
    char buf[32];
    while (!stop.load())
        for (int p = 0; p < kParamCount; ++p) {
            formatVstParamDisplay(*inst, p, buf);
            // Text and terminator must fit the 32-byte buffer even while the epochs field changes
            // during formatting.
            ASSERT_LT(std::strlen(buf), 32u);
            // Read once into a local so that both comparisons judge the same value; two reads
            // could see two different writes.
            const float v = inst->params[p];
            ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
        }
    writer.join();
}
