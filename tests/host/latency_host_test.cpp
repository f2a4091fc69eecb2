// The latency a host is told against the latency it gets, through the built library loaded as a
// host loads it (dlopen, then VSTPluginMain or FMODGetDSPDescription). VST2 is told 2048
// samples, so every VST2 path must come out exactly that late: an impulse anywhere, noise with
// exact silent gaps (where the quiet-input gate closes), with and without Track B, bypass bit
// for bit, across block sizes. FMOD is told nothing: its tone-only path is undelayed and its
// fused path is 2048 late, gaps included. Track B is published into the library's instance
// (AEffect::user, the FMOD plug-in data) with the engine's own publishing call, as a render
// does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dsp/publish.h"
#include "plugin/fmod/fmod_abi.h"
#include "plugin/plugin_instance.h"
#include "plugin/vst2/vst2_abi.h"
#include "plugin_host.h"
#include "signals.h"

using namespace loom::fmodabi;
using loom::vst2::AEffect;
using testsupport::noise;
using testsupport::sameBits;

namespace {

constexpr size_t kLatency = 2048;
const size_t kBlocks[] = {1, 7, 64, 512, 4096};

// One VST2 effect as a host holds it, started at 44.1 kHz.
struct Vst : testsupport::VstEffect {
    Vst() {
        if (*this) start(44100.0f, 4096);
    }
    loom::PluginInstance& inst() const { return *instance(); }
    void publishTrackB(size_t frames, unsigned seed) const {
        loom::publishTrackB(inst(), noise(frames, 0.4f, seed), noise(frames, 0.4f, seed + 1),
                            44100);
    }
    // frames [from, to) of l and r through processReplacing in blocks, into ol and orr (the
    // input buffers themselves when inPlace).
    void run(std::vector<float>& l, std::vector<float>& r, std::vector<float>& ol,
             std::vector<float>& orr, size_t block, size_t from, size_t to,
             bool inPlace = false) const {
        for (size_t i = from; i < to; i += block) {
            const int32_t n = int32_t(std::min(block, to - i));
            if (inPlace)
                process(l.data() + i, r.data() + i, l.data() + i, r.data() + i, n);
            else
                process(l.data() + i, r.data() + i, ol.data() + i, orr.data() + i, n);
        }
    }
    using testsupport::VstEffect::run;
};

// One FMOD DSP as the mixer holds it: a query, then a perform, for every block.
struct Fmod : testsupport::FmodDsp {
    Fmod() : testsupport::FmodDsp(44100) {}
};

// Noise phrases with gaps of exact zeros between them, as [start, end) of each gap.
struct Phrases {
    std::vector<float> l, r;
    std::vector<std::pair<size_t, size_t>> gaps;
    size_t loud = 0; // samples that are not silent
};

Phrases phrasesWithGaps(unsigned seed) {
    // Phrase, gap, phrase, ... : gap lengths around and well above the latency.
    const size_t lengths[] = {5000, 9000, 7001, 4500, 3000, 6000, 2600, 5000};
    Phrases p;
    const std::vector<float> nl = noise(60000, 0.5f, seed), nr = noise(60000, 0.5f, seed + 1);
    size_t at = 0;
    for (size_t k = 0; k < sizeof lengths / sizeof lengths[0]; ++k) {
        const bool gap = k % 2 == 1;
        for (size_t i = 0; i < lengths[k]; ++i, ++at) {
            p.l.push_back(gap ? 0.0f : nl[at]);
            p.r.push_back(gap ? 0.0f : nr[at]);
        }
        if (gap)
            p.gaps.push_back({at - lengths[k], at});
        else
            p.loud += lengths[k];
    }
    return p;
}

double rms(const std::vector<float>& v, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to; ++i) e += double(v[i]) * v[i];
    return std::sqrt(e / double(to - from));
}

float peak(const std::vector<float>& v, size_t from, size_t to) {
    float m = 0;
    for (size_t i = from; i < to; ++i) m = std::max(m, std::fabs(v[i]));
    return m;
}

// The lag (0..maxLag) at which out follows in most closely.
size_t bestLag(const std::vector<float>& in, const std::vector<float>& out, size_t maxLag) {
    size_t best = 0;
    double bestValue = -1;
    for (size_t lag = 0; lag <= maxLag; lag += 1) {
        double acc = 0;
        for (size_t i = 0; i + lag < out.size(); ++i) acc += double(in[i]) * out[i + lag];
        if (std::fabs(acc) > bestValue) bestValue = std::fabs(acc), best = lag;
    }
    return best;
}

// What a gap must sound like with the given latency: the phrase before it heard to its last
// sample, then (once the tone filters have rung out) silence until the next phrase, which
// starts on time with nothing of the old one in front of it.
void expectGapsInPlace(const Phrases& p, const std::vector<float>& out, size_t latency) {
    const double body = rms(out, latency, p.gaps[0].first + latency);
    ASSERT_GT(body, 0.05);
    for (const auto& g : p.gaps) {
        SCOPED_TRACE("gap " + std::to_string(g.first) + ".." + std::to_string(g.second));
        const size_t end = g.first + latency, next = g.second + latency;
        EXPECT_GT(rms(out, end - 256, end), 0.5 * body) << "the phrase's last samples";
        EXPECT_LT(rms(out, end, end + 256), 0.5 * body) << "a phrase that goes on too long";
        const size_t quietTo = std::min(next, out.size());
        if (quietTo > end + 1024) {
            EXPECT_LT(peak(out, end + 1024, quietTo), 1e-5f) << "the gap";
        }
        if (next + 256 <= out.size()) {
            EXPECT_GT(rms(out, next, next + 256), 0.5 * body) << "the next phrase, on time";
        }
    }
}

std::vector<float> channel(const std::vector<float>& interleaved, int channels, int c) {
    std::vector<float> v(interleaved.size() / size_t(channels));
    for (size_t f = 0; f < v.size(); ++f) v[f] = interleaved[f * size_t(channels) + size_t(c)];
    return v;
}

class Latency : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::plugin().loaded()) << testsupport::plugin().error();
        ASSERT_NE(testsupport::plugin().vstEntry(), nullptr);
        ASSERT_NE(testsupport::plugin().fmodDescription(), nullptr);
        Vst v;
        ASSERT_EQ(v->initialDelay, int32_t(kLatency)) << "what a VST2 host is told";
    }
};

TEST_F(Latency, Vst2AnImpulseAnywhereComesOutExactly2048Late) {
    const size_t total = 16384 + 4096;
    const size_t positions[] = {0, 1, 511, 512, 2047, 2048, 5001, 12287, 16383};
    for (bool withTrackB : {false, true}) {
        std::vector<float> atZero; // the response to an impulse at 0 (tone stage only)
        for (size_t p : positions) {
            std::vector<float> first;
            for (size_t block : kBlocks) {
                SCOPED_TRACE(std::string(withTrackB ? "Track B, " : "no Track B, ") +
                             "impulse at " + std::to_string(p) + ", block " +
                             std::to_string(block));
                Vst v;
                if (withTrackB) v.publishTrackB(40000, 3);
                std::vector<float> l(total, 0.0f), r(total, 0.0f), ol, orr;
                l[p] = 0.5f;
                r[p] = -0.25f;
                v.run(l, r, ol, orr, block);
                ASSERT_EQ(peak(ol, 0, p + kLatency), 0.0f) << "nothing before its time";
                ASSERT_EQ(peak(orr, 0, p + kLatency), 0.0f);
                ASSERT_NE(ol[p + kLatency], 0.0f) << "the impulse itself, on time";
                ASSERT_NE(orr[p + kLatency], 0.0f);
                // The block size changes nothing, bit for bit.
                if (first.empty())
                    first = ol;
                else
                    ASSERT_TRUE(sameBits(ol, first));
                if (withTrackB) {
                    EXPECT_EQ(v.inst().trackBReadPos, 1u) << "one loud sample, one of Track B";
                } else if (p == 0) {
                    atZero = ol;
                } else {
                    for (size_t i = p; i < total; ++i)
                        ASSERT_EQ(ol[i], atZero[i - p]) << "the same response, moved: " << i;
                }
            }
        }
    }
}

TEST_F(Latency, Vst2SilentGapsStayWhereTheyAre) {
    Phrases p = phrasesWithGaps(11);
    for (bool withTrackB : {false, true}) {
        std::vector<float> first;
        for (size_t block : kBlocks) {
            SCOPED_TRACE(std::string(withTrackB ? "Track B" : "no Track B") + ", block " +
                         std::to_string(block));
            Vst v;
            if (withTrackB) v.publishTrackB(p.l.size() + 1000, 5);
            std::vector<float> ol, orr;
            v.run(p.l, p.r, ol, orr, block);
            expectGapsInPlace(p, ol, kLatency);
            expectGapsInPlace(p, orr, kLatency);
            ASSERT_EQ(peak(ol, 0, kLatency), 0.0f);
            // Track B moves with the loud samples only: none is skipped, none played twice.
            EXPECT_EQ(v.inst().trackBReadPos, withTrackB ? p.loud : 0u);
            if (first.empty())
                first = ol;
            else
                EXPECT_TRUE(sameBits(ol, first)) << "the block size changes nothing";
        }
        EXPECT_EQ(bestLag(p.l, first, 3 * kLatency), kLatency);
    }
}

TEST_F(Latency, Vst2BypassIsTheInputBitForBit2048Late) {
    const size_t total = 24576;
    std::vector<float> l = noise(total, 3.0f, 21), r = noise(total, 3.0f, 22);
    l[10] = std::numeric_limits<float>::quiet_NaN();
    r[4000] = -std::numeric_limits<float>::infinity();
    l[9000] = -0.0f;
    r[9001] = std::numeric_limits<float>::denorm_min();
    // Bypass switched at these block starts (on, off, on, ...); the host applies it per block.
    const size_t switches[] = {0, 4096, 8192, 12288, 20480};
    auto bypassedAt = [&](size_t i) {
        size_t n = 0;
        for (size_t s : switches) n += i >= s;
        return n % 2 == 1;
    };
    for (bool withTrackB : {false, true}) {
        for (bool inPlace : {false, true}) {
            for (size_t block : {size_t(1), size_t(64), size_t(512), size_t(4096)}) {
                SCOPED_TRACE(std::string(withTrackB ? "Track B" : "no Track B") +
                             (inPlace ? ", in place" : "") + ", block " + std::to_string(block));
                Vst v, never;
                if (withTrackB) v.publishTrackB(30000, 7);
                std::vector<float> ol(total), orr(total), nl(total), nr(total);
                std::vector<float> il = l, ir = r;
                for (size_t i = 0; i < total; i += block) {
                    v->setParameter(v.get(), loom::Bypass, bypassedAt(i) ? 1.0f : 0.0f);
                    v.run(il, ir, ol, orr, block, i, std::min(total, i + block), inPlace);
                }
                if (inPlace) ol = il, orr = ir;
                never.run(l, r, nl, nr, 512, 0, total);
                for (size_t i = 0; i < total; ++i) {
                    if (i >= kLatency && bypassedAt(i - kLatency)) {
                        ASSERT_EQ(std::memcmp(&ol[i], &l[i - kLatency], 4), 0) << i;
                        ASSERT_EQ(std::memcmp(&orr[i], &r[i - kLatency], 4), 0) << i;
                    } else if (!withTrackB) {
                        // Processed samples are those of an instance never bypassed.
                        ASSERT_EQ(ol[i], nl[i]) << i;
                        ASSERT_EQ(orr[i], nr[i]) << i;
                    } else {
                        ASSERT_LE(std::fabs(ol[i]), 0.92f) << i;
                    }
                }
            }
        }
    }
}

TEST_F(Latency, Vst2TrackBArrivingOrLeavingMovesNoSample) {
    const size_t total = 32768, arrive = 8192, leave = 20480;
    std::vector<float> l = noise(total, 0.5f, 31), r = noise(total, 0.5f, 32);
    Vst plain, fused;
    std::vector<float> pl(total), pr(total), fl(total), fr(total);
    plain.run(l, r, pl, pr, 256, 0, total);
    fused.run(l, r, fl, fr, 256, 0, arrive);
    fused.publishTrackB(40000, 9);
    fused.run(l, r, fl, fr, 256, arrive, leave);
    EXPECT_EQ(fused.inst().trackBReadPos, leave - arrive);
    loom::publishTrackB(fused.inst(), {}, {}, 44100);
    fused.run(l, r, fl, fr, 256, leave, total);
    // Everything that went in before Track B came comes out as without it, bit for bit...
    for (size_t i = 0; i < arrive + kLatency; ++i) ASSERT_EQ(fl[i], pl[i]) << i;
    // ...then the fused samples, up to the last one that went in with Track B...
    double diff = 0;
    for (size_t i = leave + kLatency - 256; i < leave + kLatency; ++i)
        diff += std::fabs(fl[i] - pl[i]);
    EXPECT_GT(diff, 1.0) << "the last fused samples";
    // ...then the input without it again, once the tone filters have forgotten the fused part.
    float after = 0;
    for (size_t i = leave + 2 * kLatency; i < total; ++i)
        after = std::max(after, std::fabs(fl[i] - pl[i]));
    EXPECT_LT(after, 1e-5f);
}

TEST_F(Latency, FmodToneOnlyPathIsUndelayed) {
    for (int channels : {1, 2, 6}) {
        for (size_t block : kBlocks) {
            SCOPED_TRACE(std::to_string(channels) + " channels, block " + std::to_string(block));
            const size_t frames = 12000, p = 5001;
            std::vector<float> in(frames * size_t(channels), 0.0f);
            for (int c = 0; c < channels; ++c) in[p * size_t(channels) + size_t(c)] = 0.5f;
            Fmod dsp;
            const std::vector<float> out = dsp.run(in, channels, block);
            for (int c = 0; c < channels; ++c) {
                const std::vector<float> y = channel(out, channels, c);
                ASSERT_EQ(peak(y, 0, p), 0.0f) << c;
                ASSERT_NE(y[p], 0.0f) << c;
            }
        }
    }
}

TEST_F(Latency, FmodFusedPathKeepsItsGapsInPlace) {
    // Track A and the sidechain fall silent together, so that the quiet gate closes.
    const Phrases a = phrasesWithGaps(41);
    const Phrases b = phrasesWithGaps(43);
    for (int channels : {1, 2}) {
        std::vector<float> in(a.l.size() * size_t(channels)), sc(a.l.size() * 2);
        for (size_t f = 0; f < a.l.size(); ++f) {
            in[f * size_t(channels)] = a.l[f];
            if (channels == 2) in[f * 2 + 1] = a.r[f];
            const bool silent = a.l[f] == 0.0f;
            sc[f * 2] = silent ? 0.0f : b.l[f];
            sc[f * 2 + 1] = silent ? 0.0f : b.r[f];
        }
        std::vector<float> first;
        for (size_t block : kBlocks) {
            SCOPED_TRACE(std::to_string(channels) + " channels, block " + std::to_string(block));
            Fmod dsp;
            const std::vector<float> out = dsp.run(in, channels, block, &sc, 2);
            const std::vector<float> left = channel(out, channels, 0);
            ASSERT_EQ(peak(left, 0, kLatency), 0.0f) << "the fused path starts 2048 late";
            expectGapsInPlace(a, left, kLatency);
            if (channels == 2) expectGapsInPlace(a, channel(out, channels, 1), kLatency);
            if (first.empty())
                first = out;
            else
                EXPECT_TRUE(sameBits(out, first)) << "the block size changes nothing";
        }
    }
}

} // namespace
