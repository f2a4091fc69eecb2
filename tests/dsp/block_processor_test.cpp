// The real-time block routines: their paths (bypass, audition, tone stage only, fused), the
// ring bookkeeping, the 2048-sample latency every VST2 path shares (and FMOD's fused path),
// and the FMOD channel rules. Track B is published through the engine's own publishing call,
// as a render does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "dsp/biquad.h"
#include "dsp/block_processor.h"
#include "dsp/publish.h"
#include "plugin/plugin_instance.h"
#include "signals.h"
#include "instance.h"

using namespace loom;

namespace {

using testsupport::InstancePtr;
using testsupport::makeInstance;

using testsupport::noise;

// Runs a whole signal through processVst in blocks.
void runVst(PluginInstance& inst, const std::vector<float>& l, const std::vector<float>& r,
            std::vector<float>& ol, std::vector<float>& orr, size_t block) {
    // Both outputs are resized and zeroed here. The loop counts samples of l alone, so r must be
    // at least as long, and block must not be 0 or it would never end. The last call takes what is
    // left: 5000 samples in blocks of 512 make nine full calls and one of 392. The instance keeps
    // its state between calls, so a second runVst on it continues the same stream.
    ol.assign(l.size(), 0.0f);
    orr.assign(r.size(), 0.0f);
    for (size_t i = 0; i < l.size(); i += block) {
        const size_t n = std::min(block, l.size() - i);
        processVst(inst, l.data() + i, r.data() + i, ol.data() + i, orr.data() + i, int32_t(n));
    }
}

// The tone stage (three bands, width) and the soft clipper, written out independently of the
// engine for comparison.
struct ToneModel {
    // Index 0 is left, 1 is right. The filters carry state from sample to sample, so one model
    // serves one signal, fed in order and without gaps.
    Biquad lp[2], hp[2];
    float bass = 1.05f, mid = 1.03f, high = 1.08f, width = 1.18f;
    explicit ToneModel(double fs = 44100.0) {
        for (int c = 0; c < 2; ++c) {
            designLowpass(lp[c], 140.0, fs, 0.70710678);
            designHighpass(hp[c], 4200.0, fs, 0.70710678);
        }
    }
    // Up to 0.78 a sample passes unchanged; above that the excess is squeezed through tanh and the
    // sign put back. For y = 1.0 and w = 0.14000005 that is 0.78 + 0.14 * tanh(1.571), about
    // 0.908.
    static float clip(float y, float w) {
        if (std::fabs(y) > 0.78f) {
            const float c = 0.78f + 0.14000005f * std::tanh((std::fabs(y) - 0.78f) / w);
            y = y < 0 ? -c : c;
        }
        // 0.78 + 0.14000005 lies a hair above 0.92, so a very loud sample still needs this clamp.
        // With y as the first argument of std::max, and its result first in std::min, a NaN fails
        // both comparisons and is returned as it is.
        return std::min(std::max(y, -0.92f), 0.92f);
    }
    // One call advances all four filters by one sample, so it must run exactly once per sample,
    // even where the result is not compared. Filter outputs are narrowed to float before they are
    // mixed, and the terms are added in a fixed order: callers compare with exact equality, and
    // regrouping float sums could change the last bit.
    void stereo(float x0, float x1, float& y0, float& y1, float w = 0.14000005f) {
        const float l0 = float(biquadProcess(lp[0], x0)), h0 = float(biquadProcess(hp[0], x0));
        const float l1 = float(biquadProcess(lp[1], x1)), h1 = float(biquadProcess(hp[1], x1));
        // The low band is averaged to mono before its gain and added equally to both sides, so
        // width acts on the mid and high bands only.
        const float b = (l0 + l1) * 0.5f * bass;
        const float L = (x0 - l0 - h0) * mid + h0 * high;
        const float R = (x1 - l1 - h1) * mid + h1 * high;
        const float m = (L + R) * 0.5f, s = (L - R) * 0.5f * width;
        y0 = clip(s + m + b, w);
        y1 = clip(m - s + b, w);
    }
};

// Lag (0..maxLag) at which y correlates most strongly with x.
int bestLag(const std::vector<float>& x, const std::vector<float>& y, size_t from, int maxLag) {
    // Correlation is taken by magnitude, so an inverted copy counts as a match. Starting bestValue
    // at -1 lets lag 0 win even with a sum of 0, and a tie keeps the smaller lag. Sums are not
    // normalised: with 16000 samples and from = 4096, lag 0 adds 11904 products and lag 3000 only
    // 8904. x needs at least as many samples as y.
    int best = 0;
    double bestValue = -1;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double acc = 0;
        for (size_t i = from; i + lag < y.size(); ++i) acc += double(x[i]) * y[i + lag];
        if (std::fabs(acc) > bestValue) {
            bestValue = std::fabs(acc);
            best = lag;
        }
    }
    return best;
}

constexpr size_t kLatency = 2048;

// v as it comes out kLatency samples late: zeros first, same length.
std::vector<float> late(const std::vector<float>& v) {
    // out[2048] is v[0], and the last 2048 samples of v never appear. Input of 2048 samples or
    // fewer gives only zeros.
    std::vector<float> out(v.size(), 0.0f);
    for (size_t i = kLatency; i < v.size(); ++i) out[i] = v[i - kLatency];
    return out;
}

// Bytes are compared because float equality would call two NaNs different and -0 equal to 0. The
// size test comes first so that memcmp never reads past the shorter vector.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The tone-only output for (l, r) trimmed by gA, 2048 samples late: the model's filters see
// the leading zeros too, as the instance's do. Non-finite inputs count as 0.
void toneOnlyLate(ToneModel& model, const std::vector<float>& l, const std::vector<float>& r,
                  float gA, std::vector<float>& yl, std::vector<float>& yr) {
    // The model is taken by reference and left in its final state, so a caller may preset its
    // filters or gains. The finite test comes after the gain, so a product that overflows is
    // replaced by 0 as well.
    yl.assign(l.size(), 0.0f);
    yr.assign(r.size(), 0.0f);
    const std::vector<float> ll = late(l), lr = late(r);
    for (size_t i = 0; i < l.size(); ++i) {
        const float x0 = gA * ll[i], x1 = gA * lr[i];
        model.stereo(std::isfinite(x0) ? x0 : 0.0f, std::isfinite(x1) ? x1 : 0.0f, yl[i], yr[i]);
    }
}

TEST(BlockProcessor, BypassCopiesExactlyInBothRoutines) {
    // 700 frames are processed per channel count. The output starts at 9 so that a sample left
    // unwritten fails the comparison, and the second call passes one buffer as both input and
    // output.
    for (int channels : {1, 2, 6, 17}) {
        auto inst = makeInstance();
        inst->params[Bypass] = 1.0f;
        std::vector<float> in = noise(size_t(700) * channels, 3.0f, 5 + channels);
        in[3] = std::numeric_limits<float>::quiet_NaN();
        std::vector<float> out(in.size(), 9.0f);
        processFmod(*inst, in.data(), out.data(), 700, channels, nullptr, 0);
        EXPECT_EQ(0, std::memcmp(in.data(), out.data(), in.size() * sizeof(float))) << channels;
        std::vector<float> same = in;
        processFmod(*inst, same.data(), same.data(), 700, channels, nullptr, 0);
        EXPECT_EQ(0, std::memcmp(in.data(), same.data(), in.size() * sizeof(float)));
    }
    // VST2 reports 2048 samples of latency, so its bypass is the input bit for bit, that late
    // (FMOD reports none and copies at once, above). NaN, infinities and -0 come out as given.
    std::vector<float> l = noise(5000, 2.0f, 3), r = noise(5000, 2.0f, 4);
    l[7] = std::numeric_limits<float>::quiet_NaN();
    r[2100] = -std::numeric_limits<float>::infinity();
    l[4000] = -0.0f;
    // Block 1 moves the delay one sample at a time. Block 5000 is longer than the latency, so a
    // single call must return samples that it took in itself.
    for (size_t block : {size_t(1), size_t(512), size_t(5000)}) {
        auto inst = makeInstance();
        // 0.75 has to act as a full bypass just as 1.0 does. Track B is published although bypass
        // does not play it, so that an advancing read position would show below.
        inst->params[Bypass] = 0.75f;
        publishTrackB(*inst, noise(5000, 0.5f, 1), noise(5000, 0.5f, 2), 44100);
        std::vector<float> ol, orr;
        runVst(*inst, l, r, ol, orr, block);
        EXPECT_TRUE(sameBits(ol, late(l))) << block;
        EXPECT_TRUE(sameBits(orr, late(r))) << block;
        EXPECT_EQ(inst->trackBReadPos, 0u) << "bypass leaves Track B where it was";
        // In place, as hosts often call it.
        auto again = makeInstance();
        // In place, writing output sample 2048 destroys input sample 2048. The routine has to
        // store each input before it writes over it, or the delayed copy would be built from its
        // own output.
        again->params[Bypass] = 1.0f;
        std::vector<float> il = l, ir = r;
        for (size_t i = 0; i < il.size(); i += block) {
            const size_t n = std::min(block, il.size() - i);
            processVst(*again, il.data() + i, ir.data() + i, il.data() + i, ir.data() + i,
                       int32_t(n));
        }
        EXPECT_TRUE(sameBits(il, late(l))) << block;
        EXPECT_TRUE(sameBits(ir, late(r))) << block;
    }
}

TEST(BlockProcessor, WithoutTrackBOnlyTheToneStageRuns) {
    struct Case {
        float gain1, preset;
        float bass, mid, high, width;
    };
    // Gain runs from -12 to +12 dB with 0.5 as unity: 0.8 is +7.2 dB, a factor of about 2.29, and
    // 0.2 is -7.2 dB, about 0.44. Presets are given in thirteenths, and each row lists the tone
    // constants expected for its preset; 0 and 1 share the same ones.
    const Case cases[] = {{0.5f, 0.0f, 1.05f, 1.03f, 1.08f, 1.18f},
                          {0.8f, 2.0f / 13, 1.08f, 1.02f, 1.05f, 1.16f},
                          {0.2f, 8.0f / 13, 1.07f, 1.04f, 1.08f, 1.18f},
                          {1.0f, 1.0f, 1.05f, 1.03f, 1.08f, 1.18f}};
    const std::vector<float> l = noise(5000, 0.9f, 10), r = noise(5000, 0.9f, 11);
    for (const Case& c : cases) {
        // Filled as left, right for blend 0, then left, right for blend 1, so entries 0 and 2 are
        // the two left channels and 1 and 3 the two right ones.
        std::vector<std::vector<float>> outs;
        for (float blend : {0.0f, 1.0f}) {
            auto inst = makeInstance();
            inst->params[Track1Gain] = c.gain1;
            inst->params[MasterCore] = c.preset;
            inst->params[TrivaneBlend] = blend;
            std::vector<float> ol, orr;
            // 333 divides neither 512 nor 2048, so call boundaries fall at shifting places
            // relative to the hops and the latency.
            runVst(*inst, l, r, ol, orr, 333);
            EXPECT_EQ(inst->frameCounter, 0u) << "nothing to fuse, no frame made";
            // Ring positions wrap, so the write position can be numerically smaller than the read
            // position. Masking the difference still gives the distance between them.
            EXPECT_EQ((inst->ringWritePos - inst->ringReadPos) & kRingMask, 2048);
            outs.push_back(ol);
            outs.push_back(orr);
        }
        EXPECT_EQ(outs[0], outs[2]) << "the blend has no effect without Track B";
        EXPECT_EQ(outs[1], outs[3]);
        ToneModel model;
        model.bass = c.bass, model.mid = c.mid, model.high = c.high, model.width = c.width;
        // The knob position becomes decibels, (gain1 - 0.5) * 24, and then a linear factor: 1.0
        // gives 12 dB, about 3.98.
        const float gA = std::pow(10.0f, (c.gain1 - 0.5f) * 24.0f / 20.0f);
        std::vector<float> yl, yr;
        toneOnlyLate(model, l, r, gA, yl, yr);
        for (size_t i = 0; i < l.size(); ++i) {
            ASSERT_EQ(outs[0][i], yl[i]) << "2048 late, sample " << i;
            ASSERT_EQ(outs[1][i], yr[i]) << i;
        }
    }
}

// A tone-stage filter whose state is not finite restarts from zero, one filter at a time, as
// biquadProcess does: the output follows the scalar model bit for bit from the next sample.
TEST(BlockProcessor, PoisonedToneFiltersRecoverLikeTheScalarFilter) {
    struct Case {
        const char* what;
        int filter; // 0, 1: lowpass L, R; 2, 3: highpass L, R
        double z1, z2;
    };
    // The first three states are not finite and must be cleared; the last is finite, so it has to
    // decay through the filter on both sides alike. While it is huge, the highpass output can
    // leave the float range, and -h0 * mid + h0 * high then becomes infinity minus infinity, a NaN
    // that width spreads to both channels.
    const Case cases[] = {{"NaN in a lowpass", 0, NAN, 0.0},
                          {"inf in a highpass", 3, 0.0, INFINITY},
                          {"-inf in the other lowpass", 1, -INFINITY, 1.0},
                          {"finite but huge", 2, 1e300, -1e300}};
    const std::vector<float> l = noise(3000, 0.9f, 20), r = noise(3000, 0.9f, 21);
    for (const Case& c : cases) {
        auto inst = makeInstance();
        ToneModel model;
        // References, so that the writes below reach the filters in use. Filter 3 is
        // stereoHighpass[1] in the instance and hp[1] in the model. Both get the same state before
        // the first sample.
        Biquad& mine =
            c.filter < 2 ? inst->stereoLowpass[c.filter] : inst->stereoHighpass[c.filter - 2];
        Biquad& theirs = c.filter < 2 ? model.lp[c.filter] : model.hp[c.filter - 2];
        mine.z1 = theirs.z1 = c.z1;
        mine.z2 = theirs.z2 = c.z2;
        std::vector<float> ol, orr, yl, yr;
        runVst(*inst, l, r, ol, orr, 100);
        // A gain of 1 and the model's default constants hold only because a fresh instance starts
        // at unity gain with that same tone setting.
        toneOnlyLate(model, l, r, 1.0f, yl, yr);
        for (size_t i = 0; i < l.size(); ++i) {
            // The model's clipper lets a NaN through where the product's gives 0.
            ASSERT_EQ(ol[i], std::isnan(yl[i]) ? 0.0f : yl[i]) << c.what << " sample " << i;
            ASSERT_EQ(orr[i], std::isnan(yr[i]) ? 0.0f : yr[i]) << c.what << " sample " << i;
        }
        // The output alone would not prove recovery, since the clipper turns a NaN into 0. The
        // stored state of all four filters has to be finite too.
        for (const Biquad* f : {&inst->stereoLowpass[0], &inst->stereoLowpass[1],
                                &inst->stereoHighpass[0], &inst->stereoHighpass[1]})
            EXPECT_TRUE(std::isfinite(f->z1) && std::isfinite(f->z2)) << c.what;
    }
}

TEST(BlockProcessor, WithAndWithoutTrackBTheLatencyIs2048) {
    auto plain = makeInstance();
    auto fused = makeInstance();
    // Blend 1 gives the input its largest share, 0.2 + 0.6 = 0.8. With Track B also much quieter,
    // the input dominates the fused output and its lag can be measured.
    for (auto* inst : {plain.get(), fused.get()}) inst->params[TrivaneBlend] = 1.0f;
    publishTrackB(*fused, noise(30000, 0.05f, 21), noise(30000, 0.05f, 22), 44100);
    const std::vector<float> l = noise(20000, 0.5f, 23), r = noise(20000, 0.5f, 24);
    std::vector<float> pl, pr, fl, fr;
    runVst(*plain, l, r, pl, pr, 256);
    runVst(*fused, l, r, fl, fr, 256);
    EXPECT_EQ(bestLag(l, pl, 0, 3000), 2048);
    // The fused search starts at 4096 to leave out the silent cells and the fade-in. The unfused
    // output needs no such margin.
    EXPECT_EQ(bestLag(l, fl, 4096, 3000), 2048);
    EXPECT_EQ(bestLag(r, fr, 4096, 3000), 2048);
    EXPECT_EQ((fused->ringWritePos - fused->ringReadPos) & kRingMask, 2048);
    // Track B is 30000 samples long, so after 20000 it has not wrapped and its position equals the
    // number of samples processed. One frame per full 512-sample hop makes 39 frames.
    EXPECT_EQ(fused->trackBReadPos, 20000u);
    EXPECT_EQ(fused->frameCounter, 20000u / 512);
}

TEST(BlockProcessor, FusedOutputCarriesTrackB) {
    // Track B dominant (blend 0.2): the output follows Track B, 2048 samples late.
    auto inst = makeInstance();
    inst->params[TrivaneBlend] = 0.0f;
    const std::vector<float> bl = noise(40000, 0.5f, 31), br = noise(40000, 0.5f, 32);
    // Copies are handed over because bl is needed again below, as the signal the output is matched
    // against.
    publishTrackB(*inst, std::vector<float>(bl), std::vector<float>(br), 44100);
    const std::vector<float> l = noise(16000, 0.01f, 33), r = noise(16000, 0.01f, 34);
    std::vector<float> ol, orr;
    runVst(*inst, l, r, ol, orr, 512);
    std::vector<float> bHead(bl.begin(), bl.begin() + 16000);
    EXPECT_EQ(bestLag(bHead, ol, 4096, 3000), 2048);
    // A different Track B gives a different output from the first fused sample on, 2048
    // samples in; before that only the fresh (silent) cells come out.
    auto other = makeInstance();
    other->params[TrivaneBlend] = 0.0f;
    publishTrackB(*other, noise(40000, 0.5f, 35), noise(40000, 0.5f, 36), 44100);
    std::vector<float> ol2, or2;
    runVst(*other, l, r, ol2, or2, 512);
    for (size_t i = 0; i < kLatency; ++i) ASSERT_EQ(ol[i], 0.0f) << i;
    EXPECT_TRUE(std::equal(ol.begin(), ol.begin() + kLatency, ol2.begin()));
    // Sample 2048 is the first that can depend on Track B. Differing there and not later pins the
    // start of fusion to the exact sample.
    EXPECT_NE(ol[kLatency], ol2[kLatency]);
    EXPECT_FALSE(std::equal(ol.begin() + kLatency, ol.end(), ol2.begin() + kLatency));
}

// The sum is kept in double. The range must not be empty, since its length is the divisor.
double rms(const std::vector<float>& v, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to; ++i) e += double(v[i]) * v[i];
    return std::sqrt(e / double(to - from));
}

TEST(BlockProcessor, QuietInputGateKeepsEverySampleInPlace) {
    auto inst = makeInstance();
    publishTrackB(*inst, noise(9000, 0.5f, 41), noise(9000, 0.5f, 42), 44100);
    // Loud first, so that the rings hold fused cells.
    std::vector<float> l = noise(4000, 0.5f, 43), r = noise(4000, 0.5f, 44), ol, orr;
    // These 4000 samples leave 2048 cells still to be played and 416 samples counted towards the
    // next hop, after 7 frames.
    runVst(*inst, l, r, ol, orr, 500);
    ASSERT_EQ(inst->trackBReadPos, 4000u);
    const double body = rms(ol, kLatency, ol.size());
    const uint64_t frames = inst->frameCounter;
    // Quiet: |xL| + |xR| < 1e-4; a NaN and an infinity (taken as 0) count as quiet too.
    const size_t quiet = 6000;
    // The two magnitudes add up to 8e-5, just under the 1e-4 gate. The NaN lies in the first 2048
    // quiet samples and the infinity in the rest, so each of the two runs below takes in one of
    // them.
    std::vector<float> ql(quiet, 4e-5f), qr(quiet, -4e-5f);
    ql[100] = std::numeric_limits<float>::quiet_NaN();
    ql[3000] = std::numeric_limits<float>::infinity();
    // The first 2048 samples out are the phrase's last cells, fused, on time (not cut off).
    std::vector<float> hl(ql.begin(), ql.begin() + kLatency), hr(qr.begin(), qr.begin() + kLatency);
    runVst(*inst, hl, hr, ol, orr, 512);
    EXPECT_GT(rms(ol, kLatency - 256, kLatency), 0.5 * body) << "the phrase's end is heard";
    EXPECT_EQ(inst->trackBReadPos, 4000u) << "Track B waits under a quiet input";
    // Hops go on being counted from the loud part: by sample 4000 + 2048 = 6048 they have passed
    // 4096, 4608, 5120 and 5632, but not yet 6144. Those are the four extra frames.
    EXPECT_EQ(inst->frameCounter, frames + 4) << "the frames that finish the phrase, no more";
    // Then the quiet cells: the tone stage on the quiet input alone, 2048 samples late.
    ToneModel model; // continues from the instance's filter state
    // The copy has to be taken at this point, when the last fused cell has come out and the next
    // output is quiet sample 0. Copied earlier or later, the filter memory would not match and the
    // exact comparison would fail.
    for (int c = 0; c < 2; ++c) {
        model.lp[c] = inst->stereoLowpass[c];
        model.hp[c] = inst->stereoHighpass[c];
    }
    auto quietL = [&](size_t k) { return std::isfinite(ql[k]) ? ql[k] : 0.0f; };
    std::vector<float> rl(ql.begin() + kLatency, ql.end()), rr(qr.begin() + kLatency, qr.end());
    runVst(*inst, rl, rr, ol, orr, 700);
    // Output i of this run is quiet sample i, because the 2048 samples already fed are the delay.
    // The 3952 outputs cover both the NaN at 100 and the infinity at 3000.
    for (size_t i = 0; i < rl.size(); ++i) {
        float y0, y1;
        model.stereo(quietL(i), qr[i], y0, y1);
        ASSERT_EQ(ol[i], y0) << "tone stage only, 2048 late: " << i;
        ASSERT_EQ(orr[i], y1) << i;
    }
    EXPECT_EQ(inst->trackBReadPos, 4000u);
    EXPECT_EQ(inst->frameCounter, frames + 4);
    // Loud again: the last quiet cells come out first, then the new phrase, fused; Track B
    // moves on from where it stopped and wraps at 9000.
    std::vector<float> l2 = noise(8000, 0.5f, 45), r2 = noise(8000, 0.5f, 46);
    runVst(*inst, l2, r2, ol, orr, 1000);
    // Quiet samples 3952 to 5999 are still waiting when the loud input returns. The model
    // continues from the loop above, which stopped at 3951, so no sample is skipped or filtered
    // twice.
    for (size_t i = 0; i < kLatency; ++i) {
        float y0, y1;
        model.stereo(quietL(quiet - kLatency + i), qr[quiet - kLatency + i], y0, y1);
        ASSERT_EQ(ol[i], y0) << "no old phrase at the start of the next: " << i;
        ASSERT_EQ(orr[i], y1) << i;
    }
    // The new phrase has to be at strength within its first 256 samples, not only after several
    // frames.
    EXPECT_GT(rms(ol, kLatency, kLatency + 256), 0.5 * body);
    // Only loud samples move Track B: 4000 from the first phrase and 8000 from this one make
    // 12000, which wraps at 9000 to 3000.
    EXPECT_EQ(inst->trackBReadPos, 4000u + 8000u - 9000u);
    EXPECT_EQ((inst->ringWritePos - inst->ringReadPos) & kRingMask, 2048);
}

// Bypass and audition switched on and off (tone stage only, so that every sample has an exact
// expected value): each sample comes out 2048 late on the path it went in on, bypass bit for
// bit; audition plays the result over whatever is due; nothing is dropped, repeated or left
// over when a path ends, and the tone filters run on through every path.
TEST(BlockProcessor, SwitchingBypassAndAuditionMovesNoSample) {
    enum Mode { Normal, Bypassed, Audition };
    const struct {
        const char* what;
        std::vector<Mode> segments; // one per 3584 samples (7·512)
    } cases[] = {
        {"bypass on and off", {Normal, Bypassed, Normal, Bypassed, Bypassed, Normal}},
        {"audition on and off", {Normal, Audition, Normal, Normal, Audition}},
        {"bypass from the start, then audition", {Bypassed, Audition, Bypassed, Normal}},
    };
    // Each block size below divides 3584, so a mode change always falls on a call boundary. A
    // segment is also longer than the latency, so what one path leaves waiting is played out
    // within the next segment.
    const size_t segment = 3584;
    std::vector<float> resL(1000), resR(1000);
    // The ramp reaches 0.999, above the 0.92 ceiling, so any clipping of the result would show.
    // Opposite signs tell left from right.
    for (int i = 0; i < 1000; ++i) resL[i] = 0.001f * float(i), resR[i] = -0.001f * float(i);
    for (const auto& c : cases) {
        const size_t total = segment * c.segments.size();
        std::vector<float> l = noise(total, 0.9f, 47), r = noise(total, 0.9f, 48);
        // Sample 3589. In the first case it goes in under bypass and must come out as the same NaN
        // 2048 samples later; the tone filters take it as 0.
        l[segment + 5] = std::numeric_limits<float>::quiet_NaN();
        ToneModel model;
        std::vector<float> yl, yr;
        // The model runs over the whole signal, bypassed and auditioned parts included, because
        // the instance's filters are expected to do the same.
        toneOnlyLate(model, l, r, 1.0f, yl, yr);
        for (size_t block : {size_t(1), size_t(7), size_t(64), size_t(512), size_t(3584)}) {
            SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(block));
            auto inst = makeInstance();
            publishResult(*inst, std::vector<float>(resL), std::vector<float>(resR), 44100, "r.wav",
                          false);
            std::vector<float> ol(total), orr(total);
            for (size_t i = 0; i < total; i += block) {
                const Mode m = c.segments[i / segment];
                inst->params[Bypass] = m == Bypassed ? 1.0f : 0.0f;
                inst->auditionResult = m == Audition;
                const size_t n = std::min(block, total - i);
                processVst(*inst, l.data() + i, r.data() + i, ol.data() + i, orr.data() + i,
                           int32_t(n));
            }
            uint64_t p = 0; // the result's play position
            // Audition is decided by the segment in which a sample comes out, bypass by the one in
            // which it went in, and audition wins. In the first case bypass is on for inputs 3584
            // to 7167, so raw samples are expected at outputs 5632 to 9215. Before output 2048
            // nothing has arrived and the tone stage yields silence.
            for (size_t i = 0; i < total; ++i) {
                float el, er;
                const bool lateBypass =
                    i >= kLatency && c.segments[(i - kLatency) / segment] == Bypassed;
                if (c.segments[i / segment] == Audition) {
                    // The position is kept between audition segments: the first plays 3584 samples
                    // and leaves it at 584, where the next one picks up.
                    if (p >= resL.size()) p = 0;
                    el = resL[p], er = resR[p];
                    ++p;
                } else if (lateBypass) {
                    el = l[i - kLatency], er = r[i - kLatency];
                } else {
                    el = yl[i], er = yr[i];
                }
                // Bytes again, so that the bypassed NaN can match itself.
                ASSERT_EQ(std::memcmp(&ol[i], &el, sizeof el), 0)
                    << i << ": " << ol[i] << " " << el;
                ASSERT_EQ(std::memcmp(&orr[i], &er, sizeof er), 0) << i;
            }
        }
    }
}

TEST(BlockProcessor, NonFiniteTrackBSamplesAreZeroed) {
    auto inst = makeInstance();
    std::vector<float> bl = noise(6000, 0.5f, 51), br = noise(6000, 0.5f, 52);
    // The two strides put the bad samples at mostly different places in the two channels. Track B
    // is 6000 samples long and the input 12000, so all of them are played twice.
    for (size_t i = 0; i < bl.size(); i += 97) bl[i] = std::numeric_limits<float>::quiet_NaN();
    for (size_t i = 0; i < br.size(); i += 89) br[i] = -std::numeric_limits<float>::infinity();
    publishTrackB(*inst, std::move(bl), std::move(br), 44100);
    std::vector<float> l = noise(12000, 0.5f, 53), r = noise(12000, 0.5f, 54), ol, orr;
    runVst(*inst, l, r, ol, orr, 512);
    for (size_t i = 0; i < ol.size(); ++i) {
        ASSERT_TRUE(std::isfinite(ol[i]) && std::isfinite(orr[i])) << i;
        ASSERT_LE(std::fabs(ol[i]), 0.92f);
    }
    // Zeroing must affect single samples, not mute the output: at least one channel still sounds
    // at the very end.
    EXPECT_GT(std::fabs(ol.back()) + std::fabs(orr.back()), 0.0f);
    // The ring is checked directly because the clipper turns a NaN into 0 and would hide it from
    // the output test above.
    for (int i = 0; i < kRingSize; ++i) ASSERT_TRUE(std::isfinite(inst->ringOutL[i]));
}

TEST(BlockProcessor, AuditionWrapsInsideABlock) {
    auto inst = makeInstance();
    std::vector<float> resL(1000), resR(1000);
    for (int i = 0; i < 1000; ++i) {
        resL[i] = float(i) / 1000.0f;
        resR[i] = -float(i) / 1000.0f;
    }
    // Without the last argument, publishing also switches audition on, as the next line asserts;
    // the switching test passes false to keep it off.
    publishResult(*inst, std::vector<float>(resL), std::vector<float>(resR), 44100, "x.wav");
    ASSERT_TRUE(inst->auditionResult.load());
    publishTrackB(*inst, noise(3000, 0.5f, 61), noise(3000, 0.5f, 62), 44100);
    const std::vector<float> l = noise(1500, 0.5f, 63), r = noise(1500, 0.5f, 64);
    std::vector<float> ol(1500), orr(1500);
    // The position wraps when the next sample is read, not when the end is reached. From 500, 1500
    // samples end exactly at 1000 and it stays there; the third call wraps at once, plays all 1000
    // and then 500 more.
    const struct { uint64_t startPos, endPos; } blocks[] = {{0, 500}, {500, 1000}, {1000, 500}};
    for (const auto& b : blocks) {
        ASSERT_EQ(inst->resultPlayPos.load(), b.startPos);
        processVst(*inst, l.data(), r.data(), ol.data(), orr.data(), 1500);
        EXPECT_EQ(inst->resultPlayPos.load(), b.endPos);
        uint64_t p = b.startPos;
        for (int i = 0; i < 1500; ++i, ++p) {
            if (p >= 1000) p = 0;
            ASSERT_EQ(ol[i], resL[p]) << i;
            ASSERT_EQ(orr[i], resR[p]) << i;
        }
    }
    EXPECT_EQ(inst->trackBReadPos, 0u) << "Track B does not move during audition";
    EXPECT_EQ(inst->frameCounter, 0u);
    EXPECT_EQ(inst->ringReadPos, 4500) << "the input still goes down the timeline";

    // FMOD: one channel mixes down, further channels get 0.707 of left (even) or right (odd).
    for (int channels : {1, 2, 5}) {
        // Ten frames before the end, so 20 frames wrap in the middle of the call and leave the
        // position at 10.
        inst->resultPlayPos = 990;
        std::vector<float> in(size_t(20) * channels, 0.3f), out(in.size(), 7.0f);
        processFmod(*inst, in.data(), out.data(), 20, channels, nullptr, 0);
        EXPECT_EQ(inst->resultPlayPos.load(), 10u);
        for (int f = 0; f < 20; ++f) {
            const int p = (990 + f) % 1000;
            const float* o = &out[size_t(f) * channels];
            // The two result channels are exact opposites, so the mono mix is 0, clearly different
            // from the 7 the output was filled with.
            if (channels == 1) {
                ASSERT_EQ(o[0], 0.5f * (resL[p] + resR[p]));
                continue;
            }
            ASSERT_EQ(o[0], resL[p]);
            ASSERT_EQ(o[1], resR[p]);
            for (int c = 2; c < channels; ++c)
                ASSERT_EQ(o[c], c % 2 == 0 ? 0.707f * resL[p] : 0.707f * resR[p]);
        }
    }
}

TEST(BlockProcessor, EmptyResultFallsThroughToProcessing) {
    auto inst = makeInstance();
    auto plain = makeInstance();
    // Audition is requested with no result published. The output has to equal that of an instance
    // that never asked for it.
    inst->auditionResult = true;
    const std::vector<float> l = noise(2000, 0.5f, 71), r = noise(2000, 0.5f, 72);
    std::vector<float> ol, orr, pl, pr;
    runVst(*inst, l, r, ol, orr, 500);
    runVst(*plain, l, r, pl, pr, 500);
    EXPECT_EQ(ol, pl);
    EXPECT_EQ(orr, pr);
}

TEST(BlockProcessor, FmodMonoHasNoWidthStage) {
    auto inst = makeInstance();
    const std::vector<float> in = noise(3000, 1.5f, 81);
    std::vector<float> out(in.size());
    processFmod(*inst, in.data(), out.data(), 3000, 1, nullptr, 0);
    Biquad lp, hp;
    designLowpass(lp, 140.0, 44100.0, 0.70710678);
    designHighpass(hp, 4200.0, 44100.0, 0.70710678);
    // Output i is compared with input i: with neither Track B nor a sidechain, the FMOD path adds
    // no delay. With one channel the low band is scaled directly, as there is no pair to average.
    for (size_t i = 0; i < in.size(); ++i) {
        const float x = in[i];
        const float low = float(biquadProcess(lp, x)), high = float(biquadProcess(hp, x));
        const float y = low * 1.05f + (x - low - high) * 1.03f + high * 1.08f;
        ASSERT_EQ(out[i], ToneModel::clip(y, 0.14000005f)) << i;
    }
}

TEST(BlockProcessor, FmodSixChannelsFollowTheChannelRules) {
    auto inst = makeInstance();
    inst->params[TrivaneBlend] = 0.25f; // blend 0.35
    // 2500 frames go 452 past the latency, so both the silent start and the fused part of the
    // front pair are seen; four full hops fit in.
    const uint32_t frames = 2500;
    const int channels = 6, scChannels = 3;
    const std::vector<float> in = noise(size_t(frames) * channels, 0.8f, 91);
    const std::vector<float> sc = noise(size_t(frames) * scChannels, 0.8f, 92);
    std::vector<float> out(in.size());
    processFmod(*inst, in.data(), out.data(), frames, channels, sc.data(), scChannels);
    const float blend = 0.2f + 0.6f * 0.25f;
    Biquad lp[6], hp[6];
    for (int c = 0; c < 6; ++c) {
        designLowpass(lp[c], 140.0, 44100.0, 0.70710678);
        designHighpass(hp[c], 4200.0, 44100.0, 0.70710678);
    }
    for (uint32_t f = 0; f < frames; ++f) {
        for (int c = 2; c < channels; ++c) {
            float x = in[f * channels + c];
            // Only channel 2 gets the mix here, as the sidechain has channels 0 to 2. With blend
            // 0.35 it is 0.65 of the sidechain plus 0.35 of the input. Channels 3 to 5 are
            // filtered as they come.
            if (c < scChannels) x = sc[f * scChannels + c] * (1.0f - blend) + x * blend;
            const float low = float(biquadProcess(lp[c], x)), high = float(biquadProcess(hp[c], x));
            // Channel 3 has a rule of its own: its high band is dropped and its mid band lowered
            // to 0.75. These channels have no latency, so the comparison is frame for frame.
            const float y = c == 3 ? 0.75f * (x - low - high) + 1.05f * low
                                   : 1.03f * (x - low - high) + 1.05f * low + 1.08f * high;
            ASSERT_EQ(out[f * channels + c], ToneModel::clip(y, 0.14000005f + 1e-9f))
                << f << " ch " << c;
        }
    }
    // Channels 0 and 1: the rings ran (sidechain present) and the fused pair comes out 2048
    // samples late, the first 2048 from the fresh, silent cells.
    EXPECT_EQ(inst->frameCounter, frames / 512);
    EXPECT_EQ(inst->trackBReadPos, 0u) << "the sidechain takes precedence over Track B";
    // The test works both ways: silent cells must be exactly 0, and no later sample may be 0 in
    // either channel.
    for (uint32_t f = 0; f < frames; ++f) {
        const bool fresh = f < kLatency;
        ASSERT_EQ(out[f * channels] == 0.0f, fresh) << f;
        ASSERT_EQ(out[f * channels + 1] == 0.0f, fresh) << f;
    }
}

TEST(BlockProcessor, FmodChannelChangeResetsTheRings) {
    auto inst = makeInstance();
    const std::vector<float> in2 = noise(3000 * 2, 0.5f, 101), sc = noise(3000 * 2, 0.5f, 102);
    std::vector<float> out2(in2.size());
    processFmod(*inst, in2.data(), out2.data(), 3000, 2, sc.data(), 2);
    ASSERT_EQ(inst->lastChannelCount, 2);
    const uint64_t frames = inst->frameCounter;
    ASSERT_GT(frames, 0u);
    const std::vector<float> in6 = noise(100 * 6, 0.5f, 103);
    std::vector<float> out6(in6.size());
    processFmod(*inst, in6.data(), out6.data(), 100, 6, sc.data(), 2);
    EXPECT_EQ(inst->lastChannelCount, 6);
    // A reset puts the write position at 2048 and the read position at 0, and the 100 new frames
    // move both on. 100 is less than a hop, so no frame is made and the frame counter can be
    // compared with its earlier value.
    EXPECT_EQ(inst->ringWritePos, 2048 + 100);
    EXPECT_EQ(inst->ringReadPos, 100);
    EXPECT_EQ(inst->hopCounter, 100);
    EXPECT_EQ(inst->frameCounter, frames) << "a reset keeps the frame counter";
    // The window sums of all cells not yet read must be 0. A leftover from the two-channel run
    // would scale new frames wrongly.
    for (int i = 100; i < kRingSize; ++i) ASSERT_EQ(inst->ringWindowSum[i], 0.0f);
}

// A reset (here from a change of channel count) forgets which path each cell took: the fused
// pair starts again from silent cells, with nothing of what came before.
TEST(BlockProcessor, FmodResetForgetsTheTimeline) {
    auto inst = makeInstance();
    const uint32_t warm = 10000; // the rings wrap: every cell was fused
    const std::vector<float> in2 = noise(warm * 2, 0.5f, 105), sc = noise(warm * 2, 0.5f, 106);
    std::vector<float> out2(in2.size());
    processFmod(*inst, in2.data(), out2.data(), warm, 2, sc.data(), 2);
    const uint32_t frames = 3000;
    const std::vector<float> in6 = noise(frames * 6, 0.5f, 107);
    std::vector<float> out6(in6.size());
    processFmod(*inst, in6.data(), out6.data(), frames, 6, sc.data(), 2);
    // After the silent start the two channels must not both be 0. During it both must be, and a
    // cell left from the warm-up would break that.
    for (uint32_t f = 0; f < frames; ++f) {
        const bool fresh = f < kLatency;
        ASSERT_EQ(out6[f * 6] == 0.0f && out6[f * 6 + 1] == 0.0f, fresh) << f;
    }
}

TEST(BlockProcessor, FmodTrackBAdvancesThroughSilence) {
    auto inst = makeInstance();
    const std::vector<float> bl = noise(20000, 0.5f, 111), br = noise(20000, 0.5f, 112);
    publishTrackB(*inst, std::vector<float>(bl), std::vector<float>(br), 44100);
    const uint32_t frames = 12000;
    std::vector<float> in(size_t(frames) * 2, 0.0f), out(in.size());
    // Samples are interleaved, so frame i starts at index 2 * i. Twelve calls of 1000 cover the
    // input exactly.
    for (uint32_t i = 0; i < frames; i += 1000)
        processFmod(*inst, in.data() + 2 * i, out.data() + 2 * i, 1000, 2, nullptr, 0);
    // Unlike the VST2 path with its quiet gate, Track B moves on here although every input sample
    // is 0.
    EXPECT_EQ(inst->trackBReadPos, uint64_t(frames));
    std::vector<float> left(frames);
    for (uint32_t f = 0; f < frames; ++f) left[f] = out[2 * f];
    EXPECT_EQ(bestLag(bl, left, 4096, 3000), 2048);
    double early = 0, body = 0;
    for (uint32_t f = 0; f < kLatency; ++f) early += std::fabs(left[f]);
    for (uint32_t f = kLatency; f < frames; ++f) body += std::fabs(left[f]);
    EXPECT_GT(body, 0.0);
    EXPECT_EQ(early, 0.0) << "the fused path starts 2048 late: nothing is heard twice";
}

TEST(BlockProcessor, FmodZeroesNonFiniteAndIgnoresBadCalls) {
    auto inst = makeInstance();
    std::vector<float> in = noise(4096 * 3, 0.5f, 121), sc = noise(4096 * 2, 0.5f, 122);
    // A stride of 37 is not a multiple of 3, so the NaNs reach all three interleaved channels; 41
    // is odd, so both sidechain channels get infinities.
    for (size_t i = 0; i < in.size(); i += 37) in[i] = std::numeric_limits<float>::quiet_NaN();
    for (size_t i = 0; i < sc.size(); i += 41) sc[i] = std::numeric_limits<float>::infinity();
    std::vector<float> out(in.size());
    processFmod(*inst, in.data(), out.data(), 4096, 3, sc.data(), 2);
    for (float v : out) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 0.92f);

    std::vector<float> sentinel(64, 5.0f);
    const std::vector<float> x(64, 0.5f);
    // One call each with no input, no output, no frames and no channels. The output must keep its
    // 5s, and the remembered channel count stays 3, so a rejected call cannot trigger a ring reset
    // later.
    processFmod(*inst, nullptr, sentinel.data(), 32, 2, nullptr, 0);
    processFmod(*inst, x.data(), nullptr, 32, 2, nullptr, 0);
    processFmod(*inst, x.data(), sentinel.data(), 0, 2, nullptr, 0);
    processFmod(*inst, x.data(), sentinel.data(), 32, 0, nullptr, 0);
    for (float v : sentinel) EXPECT_EQ(v, 5.0f);
    EXPECT_EQ(inst->lastChannelCount, 3) << "a rejected call changes no state";
}

TEST(BlockProcessor, ClippersKeepTheCeiling) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The two clippers agree on finite input and part at infinity: softClip gives the ceiling,
    // safeClip gives 0. Both turn a NaN into 0. At exactly 0.78 the sample is still unchanged.
    const struct {
        float in, soft, safe;
    } cases[] = {
        {0.5f, 0.5f, 0.5f},
        {-0.78f, -0.78f, -0.78f},
        {1.0f, 0.78f + 0.14000005f * std::tanh(0.22f / 0.14000005f),
         0.78f + 0.14000005f * std::tanh(0.22f / (0.14000005f + 1e-9f))},
        {100.0f, 0.92f, 0.92f},
        {-100.0f, -0.92f, -0.92f},
        {inf, 0.92f, 0.0f},
        {-inf, -0.92f, 0.0f},
        {nan, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        // These compare within a few units in the last place, as the expected values come from a
        // tanh written out in the table.
        EXPECT_FLOAT_EQ(softClip(c.in), c.soft) << c.in;
        EXPECT_FLOAT_EQ(safeClip(c.in), c.safe) << c.in;
    }
}

} // namespace

TEST(BlockProcessor, FusionStartsWithoutABurst) {
    // The first frames of a fresh start cover their cells only partly; the output there must
    // fade in, not jump to full scale.
    auto inst = makeInstance();
    publishTrackB(*inst, noise(40000, 0.1f, 71), noise(40000, 0.1f, 72), 44100);
    const std::vector<float> l = noise(30000, 0.1f, 73), r = noise(30000, 0.1f, 74);
    std::vector<float> ol, orr;
    runVst(*inst, l, r, ol, orr, 64);
    auto peak = [](const std::vector<float>& v, size_t from, size_t to) {
        float p = 0.0f;
        for (size_t i = from; i < to; ++i) p = std::max(p, std::fabs(v[i]));
        return p;
    };
    for (const auto* ch : {&ol, &orr}) {
        const float body = peak(*ch, 8192, ch->size());
        // The start is judged twice: against the settled level after sample 8192, with a fifth to
        // spare for noise, and against a fixed 0.6, which still catches a burst if the settled
        // part is too loud as well.
        EXPECT_LE(peak(*ch, 0, 8192), 1.2f * body);
        EXPECT_LT(peak(*ch, 0, 8192), 0.6f);
    }
}
