// `loomsmith stage conform` writes exactly what conformTrack computes on the decoded input,
// whether the input is streamed (plain WAV at the working rate) or decoded whole (anything
// else, or an output that is the input itself).
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_io/audio_decode.h"
#include "audio_io/audio_track.h"
#include "audio_io/wav_io.h"
#include "plugin/plugin_instance.h"
#include "render/conform.h"
#include "test_support.h"
#include "signals.h"

using namespace loom;

namespace {

// The built tool with these arguments: its exit code, its stdout and stderr into output.
int runTool(std::vector<std::string> args, std::string& output) {
    args.insert(args.begin(), LOOMSMITH_CLI_PATH);
    const testsupport::ChildRun run = testsupport::runChild(args);
    // Output is appended, so a caller's string should start empty if it wants to count lines.
    output += run.output();
    // -1 marks a tool that did not start, so it cannot pass for the codes 0 and 2 that the tests
    // expect.
    return run.started ? run.exitCode : -1;
}

using Dir = testsupport::TempFolder;

// The file as written, through libsndfile: float data must come back bit for bit.
bool readFloatFile(const std::string& path, AudioTrack& t) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return false;
    std::vector<float> data(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, data.data(), info.frames);
    sf_close(f);
    // Any other layout is refused: integer samples would be scaled on reading, and a bit
    // comparison would then say nothing about what the tool wrote.
    if (info.channels != 2 || (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT) return false;
    t.sampleRate = info.samplerate;
    t.left.clear();
    t.right.clear();
    for (sf_count_t i = 0; i < info.frames; ++i) {
        t.left.push_back(data[size_t(i) * 2]);
        t.right.push_back(data[size_t(i) * 2 + 1]);
    }
    return true;
}

using testsupport::sameBits;

} // namespace

// For each case sox makes an input file, conformTrack computes the expected samples in this
// process from the decoded file, and the tool then runs on the same file with the same options.
// The two results must agree bit for bit.
TEST(StageConformCli, WritesWhatConformTrackComputesOnTheDecodedInput) {
    Dir d;
    struct Case {
        const char* what;
        std::vector<std::string> make; // sox arguments before the file name
        const char* file;
        std::vector<std::string> options;
        bool outIsIn;
    };
    const std::vector<std::string> stereo16 = {"-b", "16",    "-c", "2",
                                               "-r", "44100", "-t", "wavpcm"};
    // The inputs last 3.3 s, 145530 samples at 44.1 kHz, except for the last one. +18 % tempo
    // leaves about 123331 samples, so a length of 100000 cuts and the FLAC case's 123457 runs just
    // past the end. With the tempo unchanged, 300001 takes a little over two passes.
    const Case cases[] = {
        {"16-bit WAV, +18 % tempo, cut",
         stereo16,
         "a.wav",
         {"--tempo", "100", "--key", "0", "--center", "118", "--target-key", "0", "--length",
          "100000"},
         false},
        {"16-bit WAV, -2 semitones, looped",
         stereo16,
         "b.wav",
         {"--tempo", "120", "--key", "2", "--center", "120", "--target-key", "0", "--length",
          "300001"},
         false},
        {"24-bit mono WAV, in tempo, looped",
         {"-b", "24", "-c", "1", "-r", "44100", "-t", "wavpcm"},
         "c.wav",
         {"--tempo", "120", "--key", "0", "--center", "120", "--target-key", "0", "--length",
          "200000"},
         false},
        {"float WAV, --zero-pitch",
         {"-b", "32", "-e", "floating-point", "-c", "2", "-r", "44100", "-t", "wavpcm"},
         "d.wav",
         {"--tempo", "100", "--key", "2", "--center", "108", "--target-key", "0", "--length",
          "150000", "--zero-pitch"},
         false},
        {"FLAC (decoded whole)",
         {"-b", "16", "-c", "2", "-r", "44100"},
         "e.flac",
         {"--tempo", "100", "--key", "0", "--center", "118", "--target-key", "0", "--length",
          "123457"},
         false},
        {"WAV at another rate (decoded whole)",
         {"-b", "16", "-c", "2", "-r", "22050", "-t", "wavpcm"},
         "f.wav",
         {"--tempo", "100", "--key", "0", "--center", "90", "--target-key", "0", "--length",
          "99999"},
         false},
        {"output is the input",
         stereo16,
         "g.wav",
         {"--tempo", "100", "--key", "0", "--center", "118", "--target-key", "0", "--length",
          "100000"},
         true},
        {"shorter than one frame: silence",
         {"-b", "16", "-c", "2", "-r", "44100", "-t", "wavpcm"},
         "h.wav",
         {"--tempo", "100", "--key", "0", "--center", "118", "--target-key", "0", "--length",
          "3000"},
         false},
    };
    // One instance serves the expected side of all cases in turn; the tool runs as a separate
    // process and does not share it.
    PluginInstance* inst = createInstance(nullptr);
    for (const Case& c : cases) {
        const std::string in = d / c.file;
        // -n means no input file, as the signal is synthesised, and -D turns dither off. The noise
        // need not repeat from run to run, because both sides read the same file.
        std::vector<std::string> sox = {"sox", "-q", "-D", "-n"};
        sox.insert(sox.end(), c.make.begin(), c.make.end());
        sox.push_back(in);
        // 0.02 s is 882 samples, less than the 2048 of one frame, which the silence case needs.
        const std::string duration = std::string(c.file) == "h.wav" ? "0.02" : "3.3";
        for (const char* w : {"synth", duration.c_str(), "sine", "330", "pinknoise", "vol", "0.5"})
            sox.push_back(w);
        ChildProcess child;
        ChildOptions opt;
        opt.captureOutput = true;
        ASSERT_TRUE(spawnChild(sox, opt, child));
        // Waits for sox to finish, dropping its lines and never asking it to stop. Only exit code
        // 0 means that the input file is complete.
        ASSERT_EQ(runChildReadingLines(
                      child, [](const std::string&) {}, [] { return false; }),
                  0)
            << c.what;

        AudioTrack decoded;
        // Must come before the tool runs: in the case where output and input are one file, the
        // tool overwrites what is decoded here. The 22050 Hz file is brought to 44100 on loading,
        // the rate expected of the output.
        ASSERT_TRUE(loadAudioFileUtf8(in, decoded, 44100)) << c.what;
        // Returns the value after the named option, or 0 if the option is absent. Going through
        // double is exact for these lengths, which are far below 2^53.
        const auto option = [&](const char* name) {
            for (size_t i = 0; i + 1 < c.options.size(); ++i)
                if (c.options[i] == name) return std::stod(c.options[i + 1]);
            return 0.0;
        };
        bool zeroPitch = false;
        // The flag carries no value, so the lookup above cannot find it, least of all as the last
        // entry. It is passed on inverted, since conformTrack takes whether pitch changes are
        // allowed.
        for (const auto& o : c.options) zeroPitch = zeroPitch || o == "--zero-pitch";
        AudioTrack want;
        ASSERT_TRUE(conformTrack(*inst, decoded, float(option("--tempo")), int32_t(option("--key")),
                                 float(option("--center")), int32_t(option("--target-key")),
                                 uint64_t(option("--length")), !zeroPitch, want));

        // Separate outputs get a name like "out_e.flac.wav", so the input stays in place and the
        // output is a WAV by name too.
        const std::string out = c.outIsIn ? in : d / (std::string("out_") + c.file + ".wav");
        std::vector<std::string> args = {"stage", "conform", in, out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string printed;
        ASSERT_EQ(runTool(args, printed), 0) << c.what << "\n" << printed;
        AudioTrack got;
        ASSERT_TRUE(readFloatFile(out, got)) << c.what;
        EXPECT_EQ(got.sampleRate, 44100) << c.what;
        // Comparing bits is stricter than ==, which would take 0.0 and -0.0 as equal.
        EXPECT_TRUE(sameBits(got.left, want.left)) << c.what;
        EXPECT_TRUE(sameBits(got.right, want.right)) << c.what;
    }
    destroyInstance(inst);
}

TEST(StageConformCli, UnwritableOutputFailsWithOneLine) {
    Dir d;
    // 20000 samples of a quiet sine, the same in both channels. The content does not matter as
    // long as the input is valid and the output path is the only thing wrong.
    const AudioTrack t = [] {
        AudioTrack a;
        for (int i = 0; i < 20000; ++i) {
            a.left.push_back(0.1f * float(std::sin(i * 0.01)));
            a.right.push_back(a.left.back());
        }
        return a;
    }();
    ASSERT_TRUE(writeWavFloat32(d / "in.wav", t));
    std::string printed;
    // The folder "missing" is not created inside the temporary one, so the output file cannot be
    // opened.
    EXPECT_EQ(runTool({"stage", "conform", d / "in.wav", d / "missing/out.wav", "--tempo", "100",
                       "--key", "0", "--center", "118", "--target-key", "0", "--length", "5000"},
                      printed),
              2);
    EXPECT_NE(printed.find("cannot write"), std::string::npos) << printed;
    // Counting newlines over stdout and stderr together makes sure that the error is reported
    // once, with nothing else around it.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
}
