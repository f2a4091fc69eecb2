#pragma once
// Two short synthetic songs (drums, bass, chords) at different tempo and key, so that the demo
// and the tests run on a machine with no music of its own. Deterministic: the same call gives
// the same samples. Not real-time (allocates the whole song).
#include <cstdint>
#include <string>
#include <vector>

#include "audio_io/audio_track.h"

namespace loom {

struct DemoSongInfo {
    const char* fileName; // e.g. "demo_song_a.wav"
    double tempoBpm;
    int keyRoot; // pitch class, 0 = C
    bool minor;
    const char* keyName; // e.g. "A minor"
    double seconds;
};

constexpr int kDemoSongCount = 2;
const DemoSongInfo& demoSongInfo(int index);

// Renders demo song `index` (0 or 1) as stereo at sampleRate. Peaks at about -2 dBFS.
AudioTrack renderDemoSong(int index, int32_t sampleRate);

// Writes both songs as 24-bit WAVs into dir (created if missing). On success paths holds the
// two files in song order; on failure error says what went wrong.
bool writeDemoSongs(const std::string& dir, int32_t sampleRate, std::vector<std::string>& paths,
                    std::string& error);

} // namespace loom
