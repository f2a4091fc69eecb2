// loomsmith process IN OUT [--track-b FILE] [--host vst2|fmod] [--channels N] [--block N]
//                          [--set NAME=VALUE]... [--rate R]
// Runs IN through the real-time engine block by block, exactly as a host would.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio_io/audio_track.h"
#include "cli_audio.h"
#include "commands.h"
#include "dsp/block_processor.h"
#include "dsp/denormal_guard.h"
#include "dsp/publish.h"
#include "plugin/plugin_instance.h"
#include "process_fmod.h"

namespace loomcli {

namespace {

// Parameter names as FMOD knows them, in ParamId order.
const char* const kParamNames[loom::kParamCount] = {
    "TrivaneBlend", "MasterCore", "Epochs",    "Track1Gain", "Track2Gain", "Layer3Gain", "AutoRMS",
    "Unchained",    "CalmIntro",  "ZeroPitch", "StripVocal", "Relay10s",   "Bypass"};

void printHelp() {
    std::printf(
        "usage: loomsmith process IN OUT [--track-b FILE] [--host vst2|fmod] [--channels N]\n"
        "                         [--block N] [--set NAME=VALUE]... [--rate R]\n\n"
        "Runs IN through the real-time engine block by block, as a host would, and writes OUT\n"
        "as a 32-bit float WAV. Inputs are decoded at --rate R (default 44100).\n\n"
        "  --track-b FILE   vst2: published as the instance's Track B (looped, as a render\n"
        "                   publishes it); fmod: the sidechain input\n"
        "  --host H         vst2 (default) or fmod\n"
        "  --channels N     fmod only: interleaved channel count, 1..32 (default 2)\n"
        "  --block N        frames per callback, 1..65536 (default 512)\n"
        "  --set NAME=V     parameter NAME (TrivaneBlend, MasterCore, Epochs, Track1Gain,\n"
        "                   Track2Gain, Layer3Gain, AutoRMS, Unchained, CalmIntro, ZeroPitch,\n"
        "                   StripVocal, Relay10s, Bypass) to the normalised value V in 0..1;\n"
        "                   may be repeated\n"
        "OUT has the length of IN. vst2: every path is 2048 samples late (the latency a host\n"
        "is told); fmod: only the fused path is.\n");
}

bool parseSet(const std::string& text, std::pair<int, float>& out) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
        fail("bad --set '" + text + "' (expected NAME=VALUE)");
        return false;
    }
    const std::string name = text.substr(0, eq), value = text.substr(eq + 1);
    int id = -1;
    for (int i = 0; i < loom::kParamCount; ++i)
        if (name == kParamNames[i]) id = i;
    if (id < 0) {
        fail("unknown parameter '" + name + "' in --set (see loomsmith process --help)");
        return false;
    }
    double v = 0;
    if (!parseDouble(value, v) || !std::isfinite(v) || v < 0.0 || v > 1.0) {
        fail("bad value '" + value + "' for " + name + " (a normalised number from 0 to 1)");
        return false;
    }
    out = {id, float(v)};
    return true;
}

bool parseBounded(const std::string& option, const std::string& text, long long lo, long long hi,
                  int& out) {
    long long v = 0;
    if (!parseInt(text, v) || v < lo || v > hi) {
        fail("bad " + option + " '" + text + "' (a whole number from " + std::to_string(lo) +
             " to " + std::to_string(hi) + ")");
        return false;
    }
    out = int(v);
    return true;
}

int runProcess(int argc, char** argv) {
    if (wantsHelp(argc, argv)) {
        printHelp();
        return 0;
    }
    const std::vector<std::string> valueOptions = {"--track-b", "--host", "--channels",
                                                   "--block",   "--set",  "--rate"};
    // Every option must be known: a typo must not be taken silently as a file name.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        if (a.size() < 2 || a.compare(0, 2, "--") != 0) continue;
        const std::string name = a.substr(0, a.find('='));
        if (std::find(valueOptions.begin(), valueOptions.end(), name) == valueOptions.end())
            return fail("unknown option '" + name + "' (see loomsmith process --help)");
        if (a.find('=') == std::string::npos) {
            if (i + 1 >= argc) return fail("option " + a + " needs a value");
            ++i;
        }
    }
    const std::vector<std::string> pos = positionals(argc, argv, valueOptions);
    if (pos.size() != 2) return fail("process needs IN and OUT (see loomsmith process --help)");

    ProcessArgs args;
    args.inputPath = pos[0];
    args.outputPath = pos[1];
    if (!rateOption(argc, argv, args.sampleRate)) return 2;
    optionValue(argc, argv, "--track-b", args.trackBPath);
    std::string text;
    std::string host = "vst2";
    optionValue(argc, argv, "--host", host);
    if (host != "vst2" && host != "fmod") return fail("bad --host '" + host + "' (vst2 or fmod)");
    if (optionValue(argc, argv, "--block", text) &&
        !parseBounded("--block", text, 1, 65536, args.blockSize))
        return 2;
    if (optionValue(argc, argv, "--channels", text)) {
        if (!parseBounded("--channels", text, 1, 32, args.channels)) return 2;
        if (host == "vst2" && args.channels != 2)
            return fail("the vst2 host has exactly 2 channels (--channels is for --host fmod)");
    }
    for (int i = 1; i < argc; ++i) {
        std::string value;
        if (std::strcmp(argv[i], "--set") == 0 && i + 1 < argc)
            value = argv[++i];
        else if (std::strncmp(argv[i], "--set=", 6) == 0)
            value = argv[i] + 6;
        else
            continue;
        std::pair<int, float> p;
        if (!parseSet(value, p)) return 2;
        args.params.push_back(p);
    }
    return host == "fmod" ? runProcessFmod(args) : runProcessVst(args);
}

} // namespace

int runProcessVst(const ProcessArgs& args) {
    loom::AudioTrack a, b;
    if (!decodeInput(args.inputPath, args.sampleRate, a)) return 2;
    if (!args.trackBPath.empty() && !decodeInput(args.trackBPath, args.sampleRate, b)) return 2;

    loom::PluginInstance* inst = loom::createInstance(nullptr);
    loom::setSampleRate(*inst, float(args.sampleRate));
    for (const auto& p : args.params) inst->params[p.first] = p.second;
    if (!b.left.empty())
        loom::publishTrackB(*inst, std::move(b.left), std::move(b.right), b.sampleRate);

    const size_t n = std::min(a.left.size(), a.right.size());
    loom::AudioTrack out;
    out.sampleRate = args.sampleRate;
    out.left.assign(n, 0.0f);
    out.right.assign(n, 0.0f);
    const size_t block = size_t(std::max(args.blockSize, 1));
    for (size_t i = 0; i < n; i += block) {
        const size_t frames = std::min(block, n - i);
        // The same call the VST2 audio callback makes, with its denormal scope.
        loom::DenormalGuard denormals;
        loom::processVst(*inst, a.left.data() + i, a.right.data() + i, out.left.data() + i,
                         out.right.data() + i, int32_t(frames));
    }
    loom::destroyInstance(inst);
    if (!writeFloatWav(args.outputPath, out)) return 2;
    std::printf("wrote %s (%zu frames at %d Hz, vst2 host, %s)\n", args.outputPath.c_str(), n,
                int(args.sampleRate),
                args.trackBPath.empty() ? "no Track B" : "fused with Track B");
    return 0;
}

} // namespace loomcli

LOOMSMITH_COMMAND("process", "run a file through the real-time engine as a host would",
                  loomcli::runProcess);
