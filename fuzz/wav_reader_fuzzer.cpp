// Fuzz target for the WAV reader. Built with -fsanitize=fuzzer it is a libFuzzer target;
// built without (LOOMSMITH_FUZZ_REPLAY) it replays files and folders given on the command line,
// so ctest replays the seed corpus and every past crash on every build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio_io/wav_io.h"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "wav reader invariant broken: %s\n", what);
    std::abort();
}

void checkTrack(const loom::AudioTrack& t, int32_t rate) {
    if (t.left.empty() || t.left.size() != t.right.size()) broken("channel lengths");
    if (rate != 0 && t.sampleRate != rate) broken("sample rate");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f) return 0;
    loom::AudioTrack track;
    track.left = {0.25f};
    track.right = {0.5f};
    if (loom::readWavStream(f, track, 0)) {
        checkTrack(track, 0);
        // At the file's own rate every sample comes from the file: at most one per byte.
        if (track.left.size() > size) broken("more frames than bytes");
        // Once more with a rate change; only for rates that at most double the length, so
        // that every allocation stays within a small multiple of the input.
        const int rate = track.sampleRate;
        if (rate >= 24000 && rate <= 96000 && std::fseek(f, 0, SEEK_SET) == 0) {
            loom::AudioTrack resampled;
            const bool ok = loom::readWavStream(f, resampled, 48000);
            // Only a track too short to yield one frame at the new rate may fail now.
            const double expected = double(track.left.size()) * 48000.0 / rate;
            if (ok)
                checkTrack(resampled, 48000);
            else if (expected >= 1.0)
                broken("second read failed");
        }
    } else if (track.left.size() != 1 || track.left[0] != 0.25f || track.right[0] != 0.5f) {
        broken("a failed read changed the track");
    }
    std::fclose(f);
    return 0;
}

#ifdef LOOMSMITH_FUZZ_REPLAY
#include "fuzz_replay_main.h"
#endif
