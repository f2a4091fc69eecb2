// loomsmith demo [--dir DIR]: writes the two demo songs, renders them into a master with the
// offline render (as the plug-in's render button would), and also leaves the real-time
// engine's fusion of the two next to them.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_audio.h"
#include "commands.h"
#include "process_fmod.h"
#include "render/demo_tracks.h"
#include "render/render_job.h"

namespace loomcli {

namespace {

int runDemo(int argc, char** argv) {
    if (wantsHelp(argc, argv)) {
        std::printf("usage: loomsmith demo [--dir DIR]\n\n"
                    "Writes two synthetic demo songs into DIR (default ./loomsmith-demo), fuses\n"
                    "them into a mastered 24-bit WAV with the offline render (plug-in defaults,\n"
                    "the master lands next to the songs), and writes demo_fused.wav: the first\n"
                    "song run through the real-time engine with the second as Track B.\n");
        return 0;
    }
    const std::vector<std::string> pos = positionals(argc, argv, {"--dir"});
    if (!pos.empty())
        return fail("unexpected argument '" + pos[0] + "' (see loomsmith demo --help)");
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
    std::fflush(stdout);

    // The offline render, through the render command itself (same output, same checks).
    const std::string master =
        std::filesystem::absolute(std::filesystem::path(dir) /
                                  "VELMOR_TRIVANE_LOOMSMITH_VST_MASTER_torvik_allmara.wav")
            .lexically_normal()
            .string();
    CommandFn render = nullptr;
    for (const auto& c : allCommands())
        if (std::strcmp(c.name, "render") == 0) render = c.run;
    if (!render) return fail("the render command is missing from this build");
    std::vector<std::string> renderArgs = {"render", "--track-a", songs[0], "--track-b",
                                           songs[1], "--out",     master};
    std::vector<char*> rargv;
    for (auto& a : renderArgs) rargv.push_back(a.data());
    rargv.push_back(nullptr);
    const int rc = render(static_cast<int>(renderArgs.size()), rargv.data());
    if (rc != 0) return rc;

    ProcessArgs args;
    args.inputPath = songs[0];
    args.trackBPath = songs[1];
    args.outputPath = (std::filesystem::path(dir) / "demo_fused.wav").string();
    args.sampleRate = kDefaultRate;
    const int rcLive = runProcessVst(args);
    if (rcLive != 0) return rcLive;
    std::printf("real-time fusion: %s\n", args.outputPath.c_str());
    std::printf("listen to the master: %s\n", master.c_str());
    return 0;
}

} // namespace
} // namespace loomcli

LOOMSMITH_COMMAND("demo", "write two demo songs and render them into a master (the README's demo)",
                  loomcli::runDemo);
