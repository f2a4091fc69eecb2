#pragma once
// Level and tone stages around the offline synthesis: the zero-phase three-band split, the
// trim and loudness-match gains, and the final mastering with its preset profiles.
// Not real-time: allocates whole-track buffers. Render thread (or the tool); no shared state.
#include <cstdint>
#include <functional>
#include <string>

#include "audio_io/audio_track.h"

namespace loom {

struct MasteringProfile {
    float lowBandGain; // low band, made mono
    float midBandGain;
    float highBandGain;
    float sideWidth; // factor on the side signal of mid + high
    float targetRms; // loudness the final gain aims at
};

// Indexed like the mastering-core presets; rows 9 and 10 are equal.
extern const MasteringProfile kMasteringProfiles[14];
// Row 9 for any index outside 0..13.
const MasteringProfile& masteringProfileFor(int32_t presetIndex);

// Split at 140 Hz and 4200 Hz (fourth-order Butterworth run forward and backward), so each
// band has zero phase and low + mid + high == input up to float rounding. Every output is
// replaced and gets n = min(left, right) samples per channel and the input's rate.
void splitThreeBands(const AudioTrack& in, AudioTrack& low, AudioTrack& mid, AudioTrack& high);

// The same low and high bands without the mid one (it is x − low − high in float, so a caller
// that keeps x can make it when needed): two track-sized arrays instead of three.
void splitLowAndHigh(const AudioTrack& in, AudioTrack& low, AudioTrack& high);
// splitThreeBands with the mid band written over the input (cut to n samples per channel).
void splitThreeBandsInPlace(AudioTrack& inToMid, AudioTrack& low, AudioTrack& high);

// splitThreeBandsInPlace(aToMid, aLow, aHigh) and splitLowAndHigh(b, bLow, bHigh), the same
// bits, the two tracks side by side on the two cores where the CPU allows (AVX2).
void splitBandMixInputs(AudioTrack& aToMid, AudioTrack& aLow, AudioTrack& aHigh,
                        const AudioTrack& b, AudioTrack& bLow, AudioTrack& bHigh);

// With autoRms, bring the gated RMS of the mono sum to 0.16; then apply trimDb always.
void applyTrimGain(bool autoRms, AudioTrack& track, float trimDb);

// Moves the RMS of two corresponding bands halfway towards each other (gains 0.55..1.65).
void matchBandRms(AudioTrack& bandA, AudioTrack& bandB);

// Two band arrays a caller may lend to the in-place split and the mastering, so that memory
// already in use is reused instead of fresh pages being faulted in.
struct BandScratch {
    AudioTrack low, high;
};

// Cleans, shapes, sets the loudness of and soft-limits the master in place (never beyond
// ±0.92), then writes it with writeWav24 when outputPath is not empty. Returns true only when
// the file was written; it logs nothing, so the caller decides what to say about the file.
// An empty master is left alone and nothing is written. scratch, when given, lends the band
// arrays and is emptied before the file is written. finish, when given, works on the limited
// master just before it is written (a loudness target).
bool masterAndWrite(AudioTrack& master, const std::string& outputPath, int32_t presetIndex,
                    BandScratch* scratch = nullptr,
                    const std::function<void(AudioTrack&)>& finish = {});

} // namespace loom
