// Prints the listening measurements of WAV files, one line each:
//   quality_report FILE...
#include <cstdio>
#include <string>

#include "audio_io/wav_io.h"
#include "quality_metrics.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: quality_report FILE.wav...\n");
        return 2;
    }
    int status = 0;
    std::printf("%-32s %7s %7s %6s %6s %5s %6s %6s %6s %6s\n", "file", "LUFS", "dBTP", "click",
                "at s", "holes", "bursts", "burst", "at s", "nonfin");
    for (int i = 1; i < argc; ++i) {
        loom::AudioTrack t;
        std::FILE* f = std::fopen(argv[i], "rb");
        const bool ok = f && loom::readWavStream(f, t, 0);
        if (f) std::fclose(f);
        if (!ok) {
            std::fprintf(stderr, "%s: not a readable WAV file\n", argv[i]);
            status = 1;
            continue;
        }
        const loom::quality::Report r = loom::quality::measure(t.left, t.right, t.sampleRate);
        const std::string path = argv[i];
        const std::string name = path.substr(path.find_last_of('/') + 1);
        std::printf("%-32s %7.2f %7.2f %6.2f %6.2f %5d %6d %6.1f %6.2f %6zu", name.c_str(),
                    r.integratedLufs, r.truePeakDb, r.clickDb, r.clickAtSeconds, r.holes, r.bursts,
                    r.burstDb, r.burstAtSeconds, r.nonFinite);
        for (double h : r.holeSeconds) std::printf(" hole@%.1f", h);
        std::printf("\n");
    }
    return status;
}
