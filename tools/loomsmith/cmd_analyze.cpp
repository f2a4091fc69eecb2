// `loomsmith analyze FILE... [--json] [--rate R] [--method classic|profile]`: tempo and key of
// the render measures them (decoded at R, then the analysis on the whole decoded track).
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "cli_audio.h"
#include "commands.h"
#include "plugin/plugin_instance.h"
#include "render/render_job.h"
#include "render/key_profile.h"
#include "render/tempo_key.h"

namespace loomcli {

namespace {

// A JSON string literal: quotes, backslashes and control bytes escaped; other UTF-8 bytes
// pass as they are.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

void printProfile(const std::string& file, const loom::AudioTrack& track, bool json) {
    loom::ProfileAnalysis p;
    loom::analyzeProfile(track, p);
    const std::string name = loom::keyDisplayName(p.key);
    if (json)
        std::printf("{\"file\": %s, \"tempo\": %.5f, \"key\": %d, \"keyName\": \"%s\", "
                    "\"mode\": \"%s\", \"confidence\": %.3f, \"secondKey\": %d, "
                    "\"secondKeyName\": \"%s\"}\n",
                    jsonString(file).c_str(), static_cast<double>(p.tempo), p.key.tonic,
                    name.c_str(), p.key.minor ? "minor" : "major",
                    static_cast<double>(p.confidence), p.second.tonic,
                    loom::keyDisplayName(p.second).c_str());
    else
        std::printf("%s: %.1f BPM, key %s (confidence %.2f, next %s)\n", file.c_str(),
                    static_cast<double>(p.tempo), name.c_str(), static_cast<double>(p.confidence),
                    loom::keyDisplayName(p.second).c_str());
    std::fflush(stdout);
}

} // namespace

static int cmdAnalyze(int argc, char** argv) {
    if (wantsHelp(argc, argv)) {
        std::printf(
            "usage: loomsmith analyze FILE... [--json] [--rate R] [--method classic|profile]\n"
            "Prints the tempo (BPM, one decimal) and key of each file as the render\n"
            "measures them: the file decoded at R Hz (default 44100), then the analysis\n"
            "of up to 45 s from a third of the way in. --json prints one object per line:\n"
            "{\"file\": \"a.wav\", \"tempo\": 120.18532, \"key\": 9, \"keyName\": \"A\"}\n"
            "--method profile: key and mode from the pitch-class profile of the whole\n"
            "track, tempo octave by pulse strength; keyName then names the mode and the\n"
            "JSON adds mode, confidence (0..1), secondKey and secondKeyName.\n");
        return 0;
    }
    const auto files = positionals(argc, argv, {"--rate", "--method"});
    if (files.empty())
        return fail("analyze needs at least one FILE (see loomsmith analyze --help)");
    bool json = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--json") json = true;
    int32_t rate = 0;
    if (!rateOption(argc, argv, rate)) return 2;
    bool profile = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--method") continue;
        const std::string m = i + 1 < argc ? argv[i + 1] : "";
        if (m != "classic" && m != "profile")
            return fail("--method takes classic or profile, not '" + m + "'");
        profile = m == "profile";
    }

    int status = 0;
    try {
        std::unique_ptr<loom::PluginInstance, void (*)(loom::PluginInstance*)> inst(
            loom::createInstance(nullptr), loom::destroyInstance);
        for (const std::string& file : files) {
            loom::AudioTrack track;
            if (!decodeInput(file, rate, track)) { // prints its own line
                status = 2;
                continue;
            }
            if (profile) {
                printProfile(file, track, json);
                continue;
            }
            float tempo = 120.0f;
            int32_t key = 9;
            loom::analyzeTempoAndKey(inst->fft, track, tempo, key);
            if (json)
                std::printf("{\"file\": %s, \"tempo\": %.5f, \"key\": %d, \"keyName\": \"%s\"}\n",
                            jsonString(file).c_str(), static_cast<double>(tempo), key,
                            loom::kNoteNames[key]);
            else
                std::printf("%s: %.1f BPM, key %s\n", file.c_str(), static_cast<double>(tempo),
                            loom::kNoteNames[key]);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        return fail(std::string("analyze failed: ") + e.what());
    }
    return status;
}

} // namespace loomcli

LOOMSMITH_COMMAND("analyze", "tempo and key of audio files, as the render measures them",
                  loomcli::cmdAnalyze);
