// `loomsmith stage conform IN OUT --tempo T --key K --center C --target-key K2 --length N
// [--zero-pitch]`: tempo and key conforming with the tempo and key given, not detected.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "audio_io/wav_io.h"
#include "cli_audio.h"
#include "render/conform.h"
#include "stage_registry.h"

namespace loomcli {

namespace {

bool positiveNumber(int argc, char** argv, const char* name, double& out) {
    std::string text;
    if (!optionValue(argc, argv, name, text) || !parseDouble(text, out) || !std::isfinite(out) ||
        out <= 0.0) {
        fail(std::string("stage conform needs ") + name + " X, a tempo in BPM above 0");
        return false;
    }
    return true;
}

bool pitchClass(int argc, char** argv, const char* name, int32_t& out) {
    std::string text;
    long long v = 0;
    if (!optionValue(argc, argv, name, text) || !parseInt(text, v) || v < 0 || v > 11) {
        fail(std::string("stage conform needs ") + name + " K, a pitch class 0..11 (0 = C)");
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

// Conforms `frames` samples per channel, read through `read`, into a float WAV written as both
// channels pass (the output is never held whole). Returns the exit code.
int conformToFile(uint64_t frames, int32_t rate, const loom::ConformReader& read,
                  const std::atomic<bool>& readFailed, const std::string& inPath,
                  const std::string& outPath, float tempo, int32_t key, float center,
                  int32_t targetKey, uint64_t length, bool allowPitchShift) {
    loom::StereoFloatWavWriter writer;
    if (!writer.open(outPath, length, rate)) return fail("cannot write '" + outPath + "'");
    const loom::ConformWriter write = [&](int ch, const float* src, size_t count) {
        return writer.put(ch, src, count);
    };
    // The instance's tables without an instance (which takes milliseconds to make).
    const bool done =
        loom::conformStream(loom::conformStandaloneTables(), frames, rate, read, tempo, key, center,
                            targetKey, length, allowPitchShift, write);
    if (!done && readFailed) return fail("cannot read '" + inPath + "'");
    if (!done || !writer.close()) return fail("cannot write '" + outPath + "'");
    return 0;
}

// Plain WAV input at the working rate is read piece by piece where the vocoder needs it, so
// that the decoded track is never held whole either. Returns -1 when the file is not such a
// WAV (or OUT is IN itself), for the decoding path to take it.
int conformStreaming(const std::string& inPath, const std::string& outPath, int32_t rate,
                     float tempo, int32_t key, float center, int32_t targetKey, uint64_t length,
                     bool allowPitchShift) {
    loom::WavPieceReader reader;
    if (!reader.open(inPath) || reader.sampleRate() != rate) return -1;
    const loom::PathInfo in = loom::fileHandleInfo(reader.descriptor());
    const loom::PathInfo out = loom::pathInfo(outPath);
    if (in.exists && out.exists && in.volume == out.volume && in.fileId == out.fileId)
        return -1;                       // writing would truncate what is still to be read
    std::atomic<bool> readFailed{false}; // set by either channel's thread
    const loom::ConformReader read = [&](int ch, uint64_t from, float* dst, size_t count) {
        if (reader.read(ch, from, dst, count)) return true;
        readFailed = true;
        return false;
    };
    return conformToFile(reader.frames(), rate, read, readFailed, inPath, outPath, tempo, key,
                         center, targetKey, length, allowPitchShift);
}

} // namespace

static int stageConform(int argc, char** argv) {
    if (wantsHelp(argc, argv)) {
        std::printf(
            "usage: loomsmith stage conform IN OUT --tempo T --key K --center C --target-key K2\n"
            "                               --length N [--zero-pitch] [--rate R]\n"
            "Brings IN (at tempo T BPM, key K) to the centre tempo C (a change of -16 %% to\n"
            "+18 %%; half or double C counts as in tempo) and up to two semitones toward key\n"
            "K2 (not with --zero-pitch), then loops it with a short crossfade, or cuts it, to\n"
            "exactly N samples. Keys are pitch classes 0..11, 0 = C. Writes a float WAV.\n");
        return 0;
    }
    const auto args = positionals(
        argc, argv, {"--rate", "--tempo", "--key", "--center", "--target-key", "--length"});
    if (args.size() != 2)
        return fail("stage conform needs IN and OUT (see loomsmith stage conform --help)");
    double tempo = 0.0, center = 0.0;
    int32_t key = 0, targetKey = 0;
    if (!positiveNumber(argc, argv, "--tempo", tempo) ||
        !positiveNumber(argc, argv, "--center", center) || !pitchClass(argc, argv, "--key", key) ||
        !pitchClass(argc, argv, "--target-key", targetKey))
        return 2;
    std::string text;
    long long length = 0;
    if (!optionValue(argc, argv, "--length", text) || !parseInt(text, length) || length < 0)
        return fail("stage conform needs --length N, a number of samples (0 or more)");
    bool zeroPitch = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--zero-pitch") zeroPitch = true;
    int32_t rate = 0;
    if (!rateOption(argc, argv, rate)) return 2;
    try {
        const int streamed = conformStreaming(args[0], args[1], rate, static_cast<float>(tempo),
                                              key, static_cast<float>(center), targetKey,
                                              static_cast<uint64_t>(length), !zeroPitch);
        if (streamed >= 0) return streamed;
        // Anything else is decoded whole first (OUT may then be IN itself).
        loom::AudioTrack in;
        if (!decodeInput(args[0], rate, in)) return 2;
        const uint64_t frames = std::min(in.left.size(), in.right.size());
        const std::atomic<bool> never{false};
        const loom::ConformReader read = [&](int ch, uint64_t from, float* dst, size_t count) {
            std::copy_n((ch == 0 ? in.left : in.right).data() + from, count, dst);
            return true;
        };
        return conformToFile(frames, in.sampleRate, read, never, args[0], args[1],
                             static_cast<float>(tempo), key, static_cast<float>(center), targetKey,
                             static_cast<uint64_t>(length), !zeroPitch);
    } catch (const std::exception& e) {
        return fail(std::string("conform failed: ") + e.what());
    }
    return 0;
}

} // namespace loomcli

LOOMSMITH_STAGE("conform",
                "IN OUT --tempo T --key K --center C --target-key K2 --length N [--zero-pitch]",
                loomcli::stageConform);
