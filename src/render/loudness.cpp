#include "render/loudness.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>

#include "plugin/number_text.h"
#include "render/parallel.h"

namespace loom {

namespace {

constexpr double kAbsoluteGateLufs = -70.0;
constexpr double kRelativeGateLu = -10.0;
constexpr double kLoudnessOffset = -0.691; // BS.1770: 997 Hz at 0 dBFS in one channel reads -3.01
constexpr double kLookaheadSeconds = 0.005;
constexpr double kReleaseSeconds = 0.080;
constexpr double kSettleLu = 0.05; // close enough to stop iterating
constexpr double kReachedLu = 0.5;
constexpr int kMaxPasses = 10;
constexpr int kMaxCeilingTries = 6;
// The limiter holds its own reading this far under the ceiling: on clipped masters rich in
// content near Nyquist, meters that interpolate differently (4x filters with another cut-off
// and grid) read up to ~0.1 dB higher.
constexpr double kMeterAllowanceDb = 0.15;

size_t usable(const AudioTrack& t) { return std::min(t.left.size(), t.right.size()); }

double dbOf(double linear) {
    return linear > 0.0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

// One second-order section, direct form I in double precision.
struct Section {
    double b0, b1, b2, a1, a2;
};

// The two K-weighting stages from their analogue prototypes, so that any rate gets the
// filter the standard tabulates at 48 kHz (a 4 dB shelf above ~1.7 kHz, a 38 Hz high-pass).
void kWeighting(double fs, Section& shelf, Section& highPass) {
    {
        const double f0 = 1681.974450955533, gainDb = 3.999843853973347, q = 0.7071752369554196;
        const double k = std::tan(M_PI * f0 / fs);
        const double vh = std::pow(10.0, gainDb / 20.0);
        const double vb = std::pow(vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        shelf = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0,
                 (vh - vb * k / q + k * k) / a0, 2.0 * (k * k - 1.0) / a0,
                 (1.0 - k / q + k * k) / a0};
    }
    {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan(M_PI * f0 / fs);
        const double a0 = 1.0 + k / q + k * k;
        highPass = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
}

// Sum of the squared K-weighted samples of one channel in each whole segment.
void segmentEnergy(const std::vector<float>& x, size_t segLen, size_t segs, double fs,
                   std::vector<double>& energy) {
    Section s1, s2;
    kWeighting(fs, s1, s2);
    energy.assign(segs, 0.0);
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    for (size_t s = 0; s < segs; ++s) {
        double sum = 0.0;
        for (size_t i = s * segLen, end = i + segLen; i < end; ++i) {
            const double in = x[i];
            const double y = s1.b0 * in + s1.b1 * x1 + s1.b2 * x2 - s1.a1 * y1 - s1.a2 * y2;
            x2 = x1;
            x1 = in;
            const double z = s2.b0 * y + s2.b1 * y1 + s2.b2 * y2 - s2.a1 * z1 - s2.a2 * z2;
            y2 = y1;
            y1 = y;
            z2 = z1;
            z1 = z;
            sum += z * z;
        }
        energy[s] = sum;
    }
}

// 8x interpolation taps: phase p (1..7) gives the point p/8 after sample i from
// x[i-23..i+24]. Cut-off at the input's Nyquist frequency, Kaiser window (beta 6): flat to
// about 0.46 fs. Eight points a sample, not four: at 15 kHz a 4x grid can miss a peak by
// 0.3 dB, and a meter with another grid would then read the master above its ceiling.
constexpr int kPhases = 8;
constexpr int kTapsPerPhase = 48;
constexpr int kTapsBefore = kTapsPerPhase / 2 - 1; // 23 samples before i, 24 from i on

struct Interpolator {
    float taps[kPhases - 1][kTapsPerPhase];
};

double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

const Interpolator& interpolator() {
    static const Interpolator table = [] {
        Interpolator t{};
        constexpr double beta = 6.0;
        constexpr double half = kTapsPerPhase / 2.0;
        for (int p = 1; p < kPhases; ++p) {
            const double phase = double(p) / kPhases;
            double sum = 0.0;
            double h[kTapsPerPhase];
            for (int j = 0; j < kTapsPerPhase; ++j) {
                const double at = phase - (j - kTapsBefore); // distance from x[i - 15 + j]
                const double u = at / half;
                const double w =
                    besselI0(beta * std::sqrt(std::max(0.0, 1.0 - u * u))) / besselI0(beta);
                const double sinc = std::sin(M_PI * at) / (M_PI * at);
                h[j] = sinc * w;
                sum += h[j];
            }
            // Unity gain at DC for every phase: a constant never reads as a peak above itself.
            for (int j = 0; j < kTapsPerPhase; ++j) t.taps[p - 1][j] = float(h[j] / sum);
        }
        return t;
    }();
    return table;
}

constexpr size_t kBlock = 256; // outputs computed together

// The largest magnitude at each of the kBlock samples from w[kTapsBefore] on and the seven
// points after each. The tap loop is outside and every loop runs a fixed kBlock times, so the
// compiler vectorises across samples without reordering any sum.
void blockPeaks(const float* w, float* peak) {
    const Interpolator& ip = interpolator();
    float acc[kBlock];
    for (size_t k = 0; k < kBlock; ++k) peak[k] = std::fabs(w[kTapsBefore + k]);
    for (int p = 0; p < kPhases - 1; ++p) {
        for (size_t k = 0; k < kBlock; ++k) acc[k] = 0.0f;
        for (int j = 0; j < kTapsPerPhase; ++j) {
            const float tap = ip.taps[p][j];
            const float* src = w + j;
            for (size_t k = 0; k < kBlock; ++k) acc[k] += tap * src[k];
        }
        for (size_t k = 0; k < kBlock; ++k) peak[k] = std::max(peak[k], std::fabs(acc[k]));
    }
}

// env[i] = the largest magnitude at sample i and the seven points after it, of one channel,
// for the blocks of kBlock samples that `only` selects (all when it is null); the other
// blocks keep what env holds.
void channelPeaks(const std::vector<float>& x, size_t n, std::vector<float>& env,
                  const std::vector<uint8_t>* only = nullptr) {
    const size_t blocks = (n + kBlock - 1) / kBlock;
    // Zeros around the channel: the interpolator reads 23 samples back and 24 on, and the
    // last block runs past the end.
    std::vector<float> padded(blocks * kBlock + kTapsPerPhase, 0.0f);
    std::copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), padded.begin() + kTapsBefore);
    env.resize(n);
    float peak[kBlock];
    for (size_t b = 0; b < blocks; ++b) {
        if (only && !(*only)[b]) continue;
        const size_t start = b * kBlock, len = std::min(kBlock, n - start);
        blockPeaks(padded.data() + start, peak);
        std::copy(peak, peak + len, env.begin() + static_cast<std::ptrdiff_t>(start));
    }
}

// Per sample, the true peak of both channels around it.
std::vector<float> peakEnvelope(const AudioTrack& t, size_t n) {
    std::vector<float> l, r;
    runBoth([&] { channelPeaks(t.left, n, l); }, [&] { channelPeaks(t.right, n, r); });
    for (size_t i = 0; i < n; ++i) l[i] = std::max(l[i], r[i]);
    return l;
}

double truePeakOf(const std::vector<float>& env) {
    float m = 0.0f;
    for (float v : env) m = std::max(m, v);
    return m;
}

// out = in · gain · g[i], with g[i] <= ceiling / (gain · peak) wherever the signal is within
// one sample of i (the points between i-1 and i count for both). g is a sliding minimum over
// the look-ahead, released towards 1, then averaged over the look-ahead: every value in the
// average already respects sample i, so the smooth curve does too. Returns the lowest g;
// touched flags the blocks of kBlock samples whose true peak g can have changed (g < 1
// within the interpolator's reach).
double limitInto(const AudioTrack& in, const std::vector<float>& peak, size_t n, double gain,
                 double ceiling, AudioTrack& out, std::vector<uint8_t>& touched) {
    const double fs = in.sampleRate;
    const size_t look =
        std::max<size_t>(1, static_cast<size_t>(std::lround(fs * kLookaheadSeconds)));
    const double release = std::exp(-1.0 / (fs * kReleaseSeconds));
    auto need = [&](size_t i) {
        const double p = std::max(peak[i], i > 0 ? peak[i - 1] : 0.0f) * gain;
        return p > ceiling ? ceiling / p : 1.0;
    };

    // env over j = -(look-1) .. n-1, stored at j + look - 1; window [j, j+look-1] cut to the track.
    std::vector<double> env(n + look - 1);
    std::deque<size_t> mins; // indices of need() ascending, values ascending
    std::vector<double> needs(n);
    for (size_t i = 0; i < n; ++i) needs[i] = need(i);
    size_t pushed = 0;
    double held = 1.0;
    for (size_t at = 0; at < env.size(); ++at) {
        const size_t lastIn = std::min(at, n - 1); // j + look - 1 = at
        while (pushed <= lastIn) {
            while (!mins.empty() && needs[mins.back()] >= needs[pushed]) mins.pop_back();
            mins.push_back(pushed++);
        }
        const size_t first = at + 1 >= look ? at + 1 - look : 0; // max(j, 0)
        while (mins.front() < first) mins.pop_front();
        held = std::min(needs[mins.front()], 1.0 - (1.0 - held) * release);
        env[at] = held;
    }

    out.sampleRate = in.sampleRate;
    out.left.resize(n);
    out.right.resize(n);
    touched.assign((n + kBlock - 1) / kBlock, 0);
    double sum = 0.0, lowest = 1.0;
    for (size_t k = 0; k + 1 < look; ++k) sum += env[k];
    for (size_t i = 0; i < n; ++i) {
        sum += env[i + look - 1];
        const double g = std::min(sum / static_cast<double>(look), needs[i]);
        sum -= env[i];
        lowest = std::min(lowest, g);
        if (g < 1.0) {
            const size_t from = i > size_t(kTapsPerPhase) ? i - kTapsPerPhase : 0;
            const size_t to = std::min(n - 1, i + kTapsPerPhase);
            for (size_t b = from / kBlock; b <= to / kBlock; ++b) touched[b] = 1;
        }
        const double scale = gain * g;
        out.left[i] = static_cast<float>(in.left[i] * scale);
        out.right[i] = static_cast<float>(in.right[i] * scale);
    }
    return lowest;
}

// The true peak of a limiter's output: where the gain curve stayed at 1 the output is the
// input times gain, whose peaks are known; only the touched blocks are interpolated again.
double limitedTruePeak(const AudioTrack& out, size_t n, const std::vector<float>& inPeak,
                       double gain, const std::vector<uint8_t>& touched) {
    std::vector<float> l, r;
    runBoth([&] { channelPeaks(out.left, n, l, &touched); },
            [&] { channelPeaks(out.right, n, r, &touched); });
    double m = 0.0;
    for (size_t b = 0; b < touched.size(); ++b) {
        const size_t end = std::min(n, (b + 1) * kBlock);
        for (size_t i = b * kBlock; i < end; ++i)
            m = std::max(m, touched[b] ? double(std::max(l[i], r[i])) : gain * inPeak[i]);
    }
    return m;
}

} // namespace

double integratedLoudness(const AudioTrack& track) {
    const double none = -std::numeric_limits<double>::infinity();
    const size_t n = usable(track);
    if (n == 0 || track.sampleRate <= 0) return none;
    const double fs = track.sampleRate;
    const size_t segLen = std::max<size_t>(1, static_cast<size_t>(std::lround(fs * 0.1)));
    const size_t segs = n / segLen;
    if (segs < 4) return none;
    std::vector<double> el, er;
    runBoth([&] { segmentEnergy(track.left, segLen, segs, fs, el); },
            [&] { segmentEnergy(track.right, segLen, segs, fs, er); });

    // Mean square of each 400 ms block (four segments), both channels weighted 1.
    const size_t blocks = segs - 3;
    std::vector<double> z(blocks);
    for (size_t b = 0; b < blocks; ++b) {
        double s = 0.0;
        for (size_t k = b; k < b + 4; ++k) s += el[k] + er[k];
        z[b] = s / (4.0 * static_cast<double>(segLen));
    }
    auto meanAbove = [&z](double threshold) {
        double s = 0.0;
        size_t count = 0;
        for (double v : z)
            if (v > threshold) {
                s += v;
                ++count;
            }
        return count > 0 ? s / static_cast<double>(count) : 0.0;
    };
    const double absGate = std::pow(10.0, (kAbsoluteGateLufs - kLoudnessOffset) / 10.0);
    const double ungated = meanAbove(absGate);
    if (ungated <= 0.0) return none;
    const double relGate = ungated * std::pow(10.0, kRelativeGateLu / 10.0);
    const double gated = meanAbove(std::max(absGate, relGate));
    return kLoudnessOffset + 10.0 * std::log10(gated);
}

double truePeak(const AudioTrack& track) {
    const size_t n = usable(track);
    return n == 0 ? 0.0 : truePeakOf(peakEnvelope(track, n));
}

LoudnessReport applyLoudnessTarget(AudioTrack& master, const LoudnessTarget& target) {
    LoudnessReport rep;
    const size_t n = usable(master);
    rep.lufsBefore = integratedLoudness(master);
    if (n == 0) return rep;
    const std::vector<float> peak = peakEnvelope(master, n);
    rep.truePeakDbBefore = dbOf(truePeakOf(peak));
    rep.lufsAfter = rep.lufsBefore;
    rep.truePeakDbAfter = rep.truePeakDbBefore;
    if (!std::isfinite(rep.lufsBefore)) return rep;
    rep.measurable = true;

    const double ceiling = std::pow(10.0, (target.truePeakDbtp - kMeterAllowanceDb) / 20.0);
    double gainDb = target.lufs - rep.lufsBefore;
    AudioTrack out, best;
    std::vector<uint8_t> touched;
    double bestMiss = std::numeric_limits<double>::infinity();
    // The gain curve acts on the samples, the interpolator then rings a little across a gain
    // change: each result is measured and the limiter's own ceiling tightened by the excess.
    // A pass starts from the last pass's ceiling, which its small gain change hardly moves.
    double aim = ceiling;
    double lastGainDb = 0.0, lastLufs = std::numeric_limits<double>::quiet_NaN();
    for (int pass = 1; pass <= kMaxPasses; ++pass) {
        const double gain = std::pow(10.0, gainDb / 20.0);
        double lowest = 1.0, tp = 0.0;
        for (int t = 0; t < kMaxCeilingTries; ++t) {
            lowest = limitInto(master, peak, n, gain, aim, out, touched);
            tp = limitedTruePeak(out, n, peak, gain, touched);
            if (tp <= ceiling) break;
            aim *= (ceiling / tp) * 0.9999;
        }
        if (tp > ceiling) { // still over after the tries: a plain gain takes the rest
            const float s = static_cast<float>(ceiling / tp * 0.9999);
            for (float& v : out.left) v *= s;
            for (float& v : out.right) v *= s;
            tp = truePeak(out);
        }
        const double lufs = integratedLoudness(out);
        const double miss = std::fabs(target.lufs - lufs);
        if (miss < bestMiss) {
            bestMiss = miss;
            std::swap(best, out);
            rep.lufsAfter = lufs;
            rep.truePeakDbAfter = dbOf(tp);
            rep.gainDb = gainDb;
            rep.limitedDb = dbOf(lowest);
            rep.passes = pass;
        }
        if (!(miss > kSettleLu) || !std::isfinite(lufs)) break;
        // Limiting takes loudness away, more the harder it works: the next gain follows the
        // slope of the last two passes (secant), or the whole shortfall after the first.
        double slope = 1.0;
        if (std::isfinite(lastLufs) && std::fabs(gainDb - lastGainDb) > 1e-9)
            slope = std::clamp((lufs - lastLufs) / (gainDb - lastGainDb), 0.05, 1.0);
        lastGainDb = gainDb;
        lastLufs = lufs;
        gainDb += std::clamp((target.lufs - lufs) / slope, -24.0, 12.0);
    }
    rep.reached = bestMiss <= kReachedLu && rep.truePeakDbAfter <= target.truePeakDbtp;
    master.left = std::move(best.left);
    master.right = std::move(best.right);
    return rep;
}

std::vector<std::string> loudnessStatusLines(const LoudnessReport& r, const LoudnessTarget& t) {
    auto lufs = [](double v) {
        return std::isfinite(v) ? fixedText(v, 1) + " LUFS" : std::string("silence");
    };
    auto dbtp = [](double v) {
        return std::isfinite(v) ? fixedText(v, 1, NumberSign::Plus) + " dBTP"
                                : std::string("-inf dBTP");
    };
    std::vector<std::string> lines;
    lines.push_back("[*] Loudness target " + lufs(t.lufs) + ", true peak at most " +
                    dbtp(t.truePeakDbtp) + " | mastered: " + lufs(r.lufsBefore) + ", true peak " +
                    dbtp(r.truePeakDbBefore));
    if (!r.measurable) {
        lines.push_back("[!] Loudness not changed: the master is below the -70 LUFS gate");
        return lines;
    }
    const std::string after = lufs(r.lufsAfter) + ", true peak " + dbtp(r.truePeakDbAfter) +
                              " (gain " + fixedText(r.gainDb, 1, NumberSign::Plus) +
                              " dB, limiter down to " + fixedText(r.limitedDb, 1) + " dB, " +
                              std::to_string(r.passes) + (r.passes == 1 ? " pass)" : " passes)");
    if (r.reached)
        lines.push_back("[*] Loudness now: " + after);
    else
        lines.push_back("[!] Loudness target not reached: " + after);
    return lines;
}

} // namespace loom
