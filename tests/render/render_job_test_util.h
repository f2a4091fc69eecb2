#pragma once
// Helpers shared by the render job and companion bridge tests, on Linux and Windows: a private
// folder, small synthetic songs written as real WAV files, an instance that records every
// status line.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "audio_io/audio_decode.h"
#include "audio_io/audio_track.h"
#include "audio_io/wav_io.h"
#include "plugin/plugin_instance.h"
#include "render/render_job.h"
#include "../support/test_support.h"
#include "instance.h"
#include "signals.h"

namespace rendertest {

// A private folder per test, removed with its contents.
class TempDir : public testsupport::TempFolder {
  public:
    TempDir() : testsupport::TempFolder("loom_render_") {}
};

// A beat (decaying kick) under a three-note chord on rootHz, with a little noise: enough
// structure for tempo, key and downbeat analysis.
inline loom::AudioTrack makeSong(double seconds, double bpm, double rootHz, int rate,
                                 unsigned seed = 1) {
    loom::AudioTrack t;
    t.sampleRate = rate;
    const size_t n = static_cast<size_t>(seconds * rate);
    t.left.resize(n);
    t.right.resize(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double twoPi = 6.283185307179586;
    for (size_t i = 0; i < n; ++i) {
        const double s = static_cast<double>(i) / rate;
        const testsupport::SongMoment m = testsupport::songMoment(s, bpm, rootHz, noise(rng));
        const double bass = 0.25 * std::sin(twoPi * rootHz * 0.5 * s);
        t.left[i] = static_cast<float>(0.5 * m.kick + m.pad + bass + m.hat);
        t.right[i] = static_cast<float>(0.5 * m.kick + 0.9 * m.pad + bass + 0.8 * m.hat);
    }
    return t;
}

inline std::string writeSong(const std::string& path, double seconds, double bpm, double rootHz,
                             int rate = 22050, unsigned seed = 1) {
    EXPECT_TRUE(loom::writeWav24(path, makeSong(seconds, bpm, rootHz, rate, seed))) << path;
    return path;
}

using testsupport::exists;
using testsupport::readFile;
using testsupport::writeFile;

// Every status line of an instance, in order, also those the six-line log has dropped.
struct LineRecorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;

    void attach(loom::PluginInstance& inst) {
        inst.statusListener = [this](const std::string& line) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                lines.push_back(line);
            }
            changed.notify_all();
        };
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    bool any(const std::string& part) {
        for (const auto& l : snapshot())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    size_t count(const std::string& part) {
        size_t c = 0;
        for (const auto& l : snapshot())
            if (l.find(part) != std::string::npos) ++c;
        return c;
    }
    // Waits (bounded, so a broken build fails instead of hanging) for a line containing part.
    bool waitFor(const std::string& part, int seconds = 60) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
            for (const auto& l : lines)
                if (l.find(part) != std::string::npos) return true;
            return false;
        });
    }
};

using testsupport::InstancePtr;

// A fresh instance at `rate` with few epochs (fast tests) and the given tracks.
inline InstancePtr makeInstance(int rate, const std::string& a, const std::string& b,
                                const std::string& c = std::string()) {
    InstancePtr inst(loom::createInstance(nullptr));
    loom::setSampleRate(*inst, static_cast<float>(rate));
    inst->epochs = 12;
    inst->trackPathA = a;
    inst->trackPathB = b;
    inst->trackPathC = c;
    inst->trackPathWideA = loom::utf8ToWide(a);
    inst->trackPathWideB = loom::utf8ToWide(b);
    inst->trackPathWideC = loom::utf8ToWide(c);
    return inst;
}

inline bool published(loom::PluginInstance& inst) {
    std::lock_guard<std::mutex> lock(inst.audioMutex);
    return !inst.resultLeft.empty() || !inst.trackBLeft.empty();
}

constexpr const char* kBrowseReminder =
    "[!] Please click 'Browse...' to select both Track 1 and Track 2 (WAV/MP3/M4A/FLAC) from "
    "your PC first!";
constexpr const char* kBuiltInStart =
    "\xE2\x9A\xA1 [TRIVANE TRACK LOOMERY] Standalone C++ Synthesis Started";

// Keeps the companion out of built-in tests (a developer may have one configured).
struct NoCompanion {
    NoCompanion() {
        testsupport::setEnv("LOOMSMITH_COMPANION_SCRIPT", "/nonexistent/companion.py");
    }
    ~NoCompanion() { testsupport::unsetEnv("LOOMSMITH_COMPANION_SCRIPT"); }
};

} // namespace rendertest
