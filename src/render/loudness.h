#pragma once
// Loudness to a target, after the preset mastering: the integrated loudness of a whole master
// (ITU-R BS.1770-4: K-weighting, 400 ms blocks every 100 ms, an absolute gate at -70 LUFS and a
// relative one 10 LU below the mean), its true peak (8x oversampled), and a look-ahead limiter
// that keeps the true peak under a ceiling while a gain brings the loudness to the target.
//
// Only when asked for: without a LoudnessTarget the master is the preset's, bit for bit.
// Not real-time: allocates whole-track buffers. Render thread or the tool; no shared state.
#include <string>
#include <vector>

#include "audio_io/audio_track.h"

namespace loom {

struct LoudnessTarget {
    bool enabled = false;
    double lufs = -14.0;        // integrated loudness to reach
    double truePeakDbtp = -1.0; // ceiling for the oversampled peak
};

// Integrated loudness of the stereo track in LUFS (left and right weighted 1), or -infinity
// when no 400 ms block passes the -70 LUFS gate (silence, or a track shorter than a block).
double integratedLoudness(const AudioTrack& track);

// Largest magnitude of both channels and of seven points between every two samples, found by
// an 8x polyphase interpolator (Kaiser-windowed sinc, 48 taps a phase); linear, not dB.
double truePeak(const AudioTrack& track);

struct LoudnessReport {
    bool measurable = false; // the master had a finite loudness to start from
    bool reached = false; // ended within +-0.5 LU of the target, true peak at the ceiling or below
    double lufsBefore = 0.0, truePeakDbBefore = 0.0;
    double lufsAfter = 0.0, truePeakDbAfter = 0.0;
    double gainDb = 0.0;    // gain before the limiter
    double limitedDb = 0.0; // deepest gain reduction of the limiter (0 or negative)
    int passes = 0;         // gain + limit rounds it took
};

// Gain, then the true-peak limiter (5 ms look-ahead, 80 ms release), measured and repeated
// until the loudness is within 0.05 LU of the target or the rounds run out; keeps the closest
// result. A master with no measurable loudness is left as it is.
LoudnessReport applyLoudnessTarget(AudioTrack& master, const LoudnessTarget& target);

// The status lines of a run: the loudness before, then after (or why it was not reached).
std::vector<std::string> loudnessStatusLines(const LoudnessReport& report,
                                             const LoudnessTarget& target);

} // namespace loom
