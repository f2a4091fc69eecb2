#include "cli_audio.h"

#include "audio_io/audio_decode.h"
#include "audio_io/wav_io.h"
#include "cli_files.h"
#include "commands.h"

namespace loomcli {

bool rateOption(int argc, char** argv, int32_t& rate) {
    rate = kDefaultRate;
    std::string text;
    if (!optionValue(argc, argv, "--rate", text)) return true;
    long long v = 0;
    if (!parseInt(text, v) || v < 1000 || v > 768000) {
        fail("bad --rate '" + text + "' (a whole number of Hz from 1000 to 768000)");
        return false;
    }
    rate = int32_t(v);
    return true;
}

bool decodeInput(const std::string& path, int32_t rate, loom::AudioTrack& track) {
    const std::string problem = inputFileProblem(path);
    if (!problem.empty()) {
        fail("cannot open '" + path + "': " + problem);
        return false;
    }
    if (!loom::loadAudioFileUtf8(path, track, rate)) {
        fail("cannot decode '" + path + "': " + undecodableReason(path));
        return false;
    }
    return true;
}

bool writeReplacing(const std::string& path,
                    const std::function<bool(const std::string& file)>& write) {
    // Written beside the target and renamed over it: a write that fails half-way (a full
    // disk) leaves what was there, which may be the very input the stage read.
    OutputStage stage;
    const std::string problem = openOutputStage(path, stage);
    if (!problem.empty()) {
        fail(problem);
        return false;
    }
    if (!write(stage.staged)) {
        discardOutputStage(stage);
        fail("cannot write '" + path + "'");
        return false;
    }
    const std::string moved = commitOutputStage(stage);
    if (!moved.empty()) {
        discardOutputStage(stage);
        fail(moved);
        return false;
    }
    return true;
}

bool writeFloatWav(const std::string& path, const loom::AudioTrack& track) {
    return writeReplacing(
        path, [&](const std::string& file) { return loom::writeWavFloat32(file, track); });
}

bool write24Wav(const std::string& path, const loom::AudioTrack& track) {
    return writeReplacing(path,
                          [&](const std::string& file) { return loom::writeWav24(file, track); });
}

} // namespace loomcli
