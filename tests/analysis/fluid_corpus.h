#pragma once
// The MIDI corpus as audio: every song of midicorpus::kSongs played by fluidsynth with
// Debian's General MIDI sound font, cached outside the repository (it takes half a minute).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../tools/cli_test_util.h"
#include "midi_corpus.h"

namespace fluidcorpus {

namespace fs = std::filesystem;
using midicorpus::SongSpec;

constexpr const char* kSoundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

inline uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// $LOOMSMITH_ANALYSIS_CORPUS, else the user's cache folder; empty when there is none.
inline std::string cacheFolder() {
    if (const char* dir = std::getenv("LOOMSMITH_ANALYSIS_CORPUS"); dir && *dir) return dir;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
        return std::string(xdg) + "/loomsmith/analysis-corpus";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.cache/loomsmith/analysis-corpus";
    return {};
}

struct Rendered {
    SongSpec song;
    std::string wav;
};

struct Corpus {
    std::vector<Rendered> songs;
    std::string error;
    std::unique_ptr<clitest::TempDir> scratch; // when there is no cache folder
};

// Every song as a WAV file, played now only when the cache lacks it. Each is written under a
// private folder and renamed into place, so runs side by side never see half a file.
inline Corpus& corpus() {
    static Corpus c = [] {
        Corpus out;
        if (!fs::exists(kSoundFont)) {
            out.error = std::string("no sound font at ") + kSoundFont + " (fluid-soundfont-gm)";
            return out;
        }
        std::string folder = cacheFolder();
        std::error_code ec;
        if (folder.empty() || (fs::create_directories(folder, ec), !fs::is_directory(folder))) {
            out.scratch = std::make_unique<clitest::TempDir>();
            folder = out.scratch->path();
        }
        std::string work = folder + "/.work-XXXXXX";
        if (!::mkdtemp(work.data())) {
            out.error = "cannot make a folder in " + folder;
            return out;
        }
        struct Job {
            pid_t pid;
            std::string part, wav;
        };
        std::vector<Job> running;
        auto finish = [&](Job& j) {
            int status = 0;
            const bool ok = ::waitpid(j.pid, &status, 0) == j.pid && WIFEXITED(status) &&
                            WEXITSTATUS(status) == 0 && fs::file_size(j.part, ec) > 44;
            if (ok) fs::rename(j.part, j.wav, ec);
            if (!ok || ec) out.error = "fluidsynth could not play " + j.part;
        };
        for (const SongSpec& song : midicorpus::kSongs) {
            const std::vector<uint8_t> midi = midicorpus::writeSong(song);
            char tag[17];
            std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(fnv1a(midi)));
            const std::string name = midicorpus::songName(song) + "-" + tag;
            const std::string wav = folder + "/" + name + ".wav";
            out.songs.push_back({song, wav});
            if (fs::exists(wav)) continue;
            const std::string mid = work + "/" + name + ".mid", part = work + "/" + name + ".wav";
            std::ofstream(mid, std::ios::binary)
                .write(reinterpret_cast<const char*>(midi.data()), std::streamsize(midi.size()));
            if (running.size() >= 2) {
                finish(running.front());
                running.erase(running.begin());
            }
            const pid_t pid =
                clitest::spawnProgram({"fluidsynth", "-n", "-i", "-q", "-g", "0.5", "-r", "44100",
                                       "-T", "wav", "-F", part, kSoundFont, mid},
                                      "/dev/null", "/dev/null", clitest::plainEnvironment());
            if (pid <= 0) {
                out.error = "fluidsynth does not start (package fluidsynth)";
                break;
            }
            running.push_back({pid, part, wav});
        }
        for (Job& j : running) finish(j);
        fs::remove_all(work, ec);
        return out;
    }();
    return c;
}

// The corpus song rendered from `name` (midicorpus::songName); empty when there is none.
inline std::string songFile(const std::string& name) {
    for (const Rendered& r : corpus().songs)
        if (midicorpus::songName(r.song) == name) return r.wav;
    return {};
}

} // namespace fluidcorpus
