// loomsmith demo [--dir DIR]: writes the two demo songs and fuses them with the real-time
// engine, as `loomsmith process A OUT --track-b B` does, leaving a WAV to listen to.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_audio.h"
#include "commands.h"
#include "process_fmod.h"
#include "render/demo_tracks.h"

namespace loomcli {

namespace {

int runDemo(int argc, char** argv) {
    if (wantsHelp(argc, argv)) {
        std::printf("usage: loomsmith demo [--dir DIR]\n\n"
                    "Writes two synthetic demo songs into DIR (default ./loomsmith-demo), fuses\n"
                    "the first with the second through the real-time engine (VST2 path, the\n"
                    "second song published as Track B) and writes demo_fused.wav next to them.\n");
        return 0;
    }
    const std::vector<std::string> pos = positionals(argc, argv, {"--dir"});
    if (!pos.empty()) return fail("unexpected argument '" + pos[0] + "' (see loomsmith demo --help)");
    std::string dir = "loomsmith-demo";
    optionValue(argc, argv, "--dir", dir);
    if (dir.empty()) return fail("--dir needs a folder");

    std::vector<std::string> songs;
    std::string error;
    if (!loom::writeDemoSongs(dir, kDefaultRate, songs, error)) return fail(error);
    for (int i = 0; i < loom::kDemoSongCount; ++i) {
        const loom::DemoSongInfo& s = loom::demoSongInfo(i);
        std::printf("wrote %s (%.0f BPM, %s)\n", songs[size_t(i)].c_str(), s.tempoBpm, s.keyName);
    }
    ProcessArgs args;
    args.inputPath = songs[0];
    args.trackBPath = songs[1];
    args.outputPath = (std::filesystem::path(dir) / "demo_fused.wav").string();
    args.sampleRate = kDefaultRate;
    const int rc = runProcessVst(args);
    if (rc != 0) return rc;
    std::printf("listen to %s\n", args.outputPath.c_str());
    return 0;
}

} // namespace
} // namespace loomcli

LOOMSMITH_COMMAND("demo", "write two demo songs and fuse them (the README's demo)",
                  loomcli::runDemo);
