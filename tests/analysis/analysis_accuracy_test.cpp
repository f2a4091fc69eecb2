// Key and tempo accuracy of both analyses on songs with a known key and tempo: MIDI files
// written here, played by fluidsynth with Debian's General MIDI sound font, decoded as the
// render decodes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio_io/audio_decode.h"
#include "fluid_corpus.h"
#include "plugin/plugin_instance.h"
#include "render/key_profile.h"
#include "render/tempo_key.h"

namespace {

using fluidcorpus::Corpus;
using fluidcorpus::corpus;
using fluidcorpus::Rendered;
using midicorpus::AlsoMusical;
using midicorpus::SongSpec;

// The values index Tally::key and row() prints them by position, so a new or moved verdict must be
// matched in both.
enum class KeyVerdict { Exact, Relative, Fifth, Parallel, Other };
// The values index Tally::tempo in the same way. MusicalOctave is a half or double tempo that the
// song itself lists as equally valid.
enum class TempoVerdict { Within, MusicalOctave, OctaveError, Other };

// Key as a classic pitch class (no mode) or as tonic + mode.
KeyVerdict judgeKey(const SongSpec& song, int tonic, int mode /* -1 none, 0 major, 1 minor */) {
    // A minor (9) gives C (0), and C major (0) gives A (9).
    const int relative = song.minor ? (song.tonic + 3) % 12 : (song.tonic + 9) % 12;
    // A mode of -1 agrees with either mode, so an answer without a mode is judged by its tonic
    // alone.
    const bool sameMode = mode < 0 || (mode == 1) == song.minor;
    if (tonic == song.tonic && sameMode) return KeyVerdict::Exact;
    // The relative key must have the opposite mode: for a song in C major, A minor counts here but
    // A major ends as Other.
    if (tonic == relative && (mode < 0 || (mode == 1) != song.minor)) return KeyVerdict::Relative;
    // Seven semitones up is the fifth above and five up is the fifth below, so C major accepts G
    // major and F major.
    if ((tonic == (song.tonic + 7) % 12 || tonic == (song.tonic + 5) % 12) && sameMode)
        return KeyVerdict::Fifth;
    // Only a wrong mode gets this far with the right tonic, so an answer without a mode is never
    // Parallel.
    if (tonic == song.tonic) return KeyVerdict::Parallel;
    return KeyVerdict::Other;
}

TempoVerdict judgeTempo(const SongSpec& song, double bpm) {
    // The tolerance is relative to the target: for 126 BPM it spans about 121 to 131.
    auto near = [&](double target) { return std::fabs(bpm / target - 1.0) <= 0.04; };
    if (near(song.bpm)) return TempoVerdict::Within;
    if (near(song.bpm * 0.5))
        return song.also == AlsoMusical::Half ? TempoVerdict::MusicalOctave
                                              : TempoVerdict::OctaveError;
    if (near(song.bpm * 2.0))
        return song.also == AlsoMusical::Double ? TempoVerdict::MusicalOctave
                                                : TempoVerdict::OctaveError;
    // Errors by other ratios end here, such as 90 BPM reported for a song at 60.
    return TempoVerdict::Other;
}

struct Tally {
    int key[5] = {};
    int tempo[4] = {};
};

// Divides by songs, which must not be 0; the test makes sure of that before it calls this.
std::string row(const char* method, const Tally& t, int songs) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "| %s | %d/%d (%.0f %%) | %d | %d | %d | %d | %d/%d | %d | %d | %d |", method,
                  t.key[0], songs, 100.0 * t.key[0] / songs, t.key[1], t.key[2], t.key[3], t.key[4],
                  t.tempo[0], songs, t.tempo[1], t.tempo[2], t.tempo[3]);
    return buf;
}

class AnalysisAccuracy : public ::testing::Test {
  protected:
    // Plays the corpus before the first test. Later calls to corpus() return the same object.
    static void SetUpTestSuite() { corpus(); }
};

// The two analyses side by side on every song, one table; the profile analysis must reach
// 80 % exact keys and name every tempo (or its musical half or double) within 4 %.
TEST_F(AnalysisAccuracy, ProfileReachesTheGoalOnTheMidiCorpus) {
    const Corpus& c = corpus();
    ASSERT_TRUE(c.error.empty()) << c.error;
    ASSERT_GE(c.songs.size(), 24u);
    // The instance is needed only for its transform tables. The deleter also frees it when an
    // ASSERT leaves the test early.
    std::unique_ptr<loom::PluginInstance, void (*)(loom::PluginInstance*)> inst(
        loom::createInstance(nullptr), loom::destroyInstance);
    Tally classic, profile;
    std::vector<std::string> misses;
    std::printf("| song | true | classic | profile | profile tempo |\n|---|---|---|---|---|\n");
    for (const Rendered& r : c.songs) {
        loom::AudioTrack track;
        ASSERT_TRUE(loom::loadAudioFileUtf8(r.wav, track, 44100)) << r.wav;
        float tempo = 120.0f;
        int32_t key = 9;
        loom::analyzeTempoAndKey(inst->fft, track, tempo, key);
        loom::ProfileAnalysis p;
        loom::analyzeProfile(track, p);

        // The classic key has no mode and is judged with -1, so its exact count is more lenient
        // than that of the profile, whose minor flag converts to mode 0 or 1.
        const KeyVerdict kc = judgeKey(r.song, key, -1),
                         kp = judgeKey(r.song, p.key.tonic, p.key.minor);
        const TempoVerdict tc = judgeTempo(r.song, tempo), tp = judgeTempo(r.song, p.tempo);
        ++classic.key[int(kc)];
        ++profile.key[int(kp)];
        ++classic.tempo[int(tc)];
        ++profile.tempo[int(tp)];
        const loom::KeyGuess truth{r.song.tonic, r.song.minor, 0.0f};
        std::printf("| %s | %s %.0f | %s %.1f | %s %.1f | conf %.2f, 2nd %s |\n",
                    midicorpus::songName(r.song).c_str(), loom::keyDisplayName(truth).c_str(),
                    r.song.bpm, loom::kNoteNames[key], double(tempo),
                    loom::keyDisplayName(p.key).c_str(), double(p.tempo), double(p.confidence),
                    loom::keyDisplayName(p.second).c_str());
        // Only tempo misses are collected by song. Wrong keys count solely towards the share
        // checked at the end.
        if (tp == TempoVerdict::OctaveError || tp == TempoVerdict::Other)
            misses.push_back(midicorpus::songName(r.song) + ": tempo " + std::to_string(p.tempo));
    }
    const int n = int(c.songs.size());
    std::printf("\n| method | keys exactly right | relative | fifth | parallel | other | "
                "tempo within 4 %% | musical half/double | octave errors | other tempo |\n"
                "|---|---|---|---|---|---|---|---|---|---|\n%s\n%s\n",
                row("classic (pitch class only)", classic, n).c_str(),
                row("profile", profile, n).c_str());
    // Whole-number arithmetic avoids rounding: 24 songs need 20 exact keys, since 1900 is below
    // 1920 and 2000 is not.
    EXPECT_GE(profile.key[0] * 100, 80 * n) << "exact keys below 80 %";
    std::string all;
    for (const auto& m : misses) all += m + "\n";
    // Checked after the loop so that one failure names every missed song. The classic tally is
    // printed for comparison and never asserted.
    EXPECT_TRUE(misses.empty()) << all;
}

} // namespace
