// Fuzz target for the piece reader (WavPieceReader). Built with -fsanitize=fuzzer it is a
// libFuzzer target; built without (LOOMSMITH_FUZZ_REPLAY) it replays files and folders given
// on the command line, so ctest replays the seed corpus and every past crash on every build.
//
// Besides not crashing: whatever the piece reader takes, the whole-file reader takes too and
// gives the same samples (non-finite floats as 0), in any pieces; reads past the end fail.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio_io/wav_io.h"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "wav piece reader invariant broken: %s\n", what);
    std::abort();
}

// The input as a file without a name: the reader sees a real descriptor, as with a song.
int memoryFile(const uint8_t* data, size_t size) {
    const int fd = ::memfd_create("wav_pieces", MFD_CLOEXEC);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += size_t(n);
    }
    return fd;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memoryFile(data, size);
    if (fd < 0) return 0;
    loom::WavPieceReader reader;
    if (!reader.adopt(fd)) {
        if (reader.descriptor() != -1 || reader.frames() != 0) broken("a refused file stays open");
        return 0;
    }
    const uint64_t frames = reader.frames();
    // Every frame is at least two bytes of the input.
    if (frames == 0 || frames > size / 2) broken("frame count");
    if (reader.sampleRate() <= 0) broken("sample rate");

    std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f) return 0;
    loom::AudioTrack whole;
    const bool ok = loom::readWavStream(f, whole, 0);
    std::fclose(f);
    if (!ok) broken("the whole-file reader refuses what the piece reader took");
    if (whole.left.size() != frames || whole.right.size() != frames) broken("lengths differ");
    if (whole.sampleRate != reader.sampleRate()) broken("rates differ");

    std::vector<float> got(static_cast<size_t>(frames));
    for (int ch = 0; ch < 2; ++ch) {
        const std::vector<float>& want = ch == 0 ? whole.left : whole.right;
        for (size_t piece : {size_t(frames), size_t(7)}) {
            for (size_t at = 0; at < got.size(); at += piece) {
                const size_t n = std::min(piece, got.size() - at);
                if (!reader.read(ch, at, got.data() + at, n))
                    broken("a read inside the file failed");
            }
            for (size_t i = 0; i < got.size(); ++i) {
                const float w = std::isfinite(want[i]) ? want[i] : 0.0f;
                if (!sameBits(got[i], w)) broken("samples differ from the whole-file reader");
            }
        }
    }
    float sink[2];
    if (reader.read(0, frames, sink, 1) || reader.read(1, frames - 1, sink, 2) ||
        reader.read(2, 0, sink, 1) || reader.read(-1, 0, sink, 1))
        broken("a read outside the file succeeded");
    return 0;
}

#ifdef LOOMSMITH_FUZZ_REPLAY
#include "fuzz_replay_main.h"
#endif
