// loomsmith demo-tracks DIR [--rate R]: writes the two synthetic demo songs as 24-bit WAVs.
#include <cstdio>
#include <string>

#include "cli_audio.h"
#include "commands.h"
#include "render/demo_tracks.h"

namespace loomcli {

namespace {

int runDemoTracks(int argc, char** argv) {
    if (wantsHelp(argc, argv)) {
        std::printf("usage: loomsmith demo-tracks DIR [--rate R]\n\n"
                    "Writes two short synthetic songs (drums, bass, chords) at different tempo\n"
                    "and key as 24-bit stereo WAVs into DIR (created if missing):\n");
        for (int i = 0; i < loom::kDemoSongCount; ++i) {
            const loom::DemoSongInfo& s = loom::demoSongInfo(i);
            std::printf("  %s  %.0f BPM, %s, %.0f s\n", s.fileName, s.tempoBpm, s.keyName,
                        s.seconds);
        }
        return 0;
    }
    const std::vector<std::string> pos = positionals(argc, argv, {"--rate"});
    if (pos.size() != 1)
        return fail("demo-tracks needs one folder (see loomsmith demo-tracks --help)");
    int32_t rate = kDefaultRate;
    if (!rateOption(argc, argv, rate)) return 2;
    std::vector<std::string> paths;
    std::string error;
    if (!loom::writeDemoSongs(pos[0], rate, paths, error)) return fail(error);
    for (int i = 0; i < loom::kDemoSongCount; ++i) {
        const loom::DemoSongInfo& s = loom::demoSongInfo(i);
        std::printf("wrote %s (%.0f BPM, %s)\n", paths[size_t(i)].c_str(), s.tempoBpm, s.keyName);
    }
    return 0;
}

} // namespace
} // namespace loomcli

LOOMSMITH_COMMAND("demo-tracks", "write two synthetic demo songs (different tempo and key)",
                  loomcli::runDemoTracks);
