// The tool's stage subcommands and `analyze`, run as a user runs them: the built binary, real
// files, exit codes and the lines it prints.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_io/audio_track.h"
#include "audio_io/wav_io.h"
#include "test_support.h"

using namespace loom;

namespace {

// The built tool with these arguments, its stdout and stderr as lines.
testsupport::ChildRun runTool(std::vector<std::string> args) {
    // The list comes in by value, so putting the binary's path in front leaves the caller's own
    // list unchanged. The help and bad-input test relies on that when it prints the arguments
    // after the run.
    args.insert(args.begin(), LOOMSMITH_CLI_PATH);
    return testsupport::runChild(args);
}

using Dir = testsupport::TempFolder;

// Both channels are equal. The delay moves only the thumps: the tone still starts at sample 0, so
// two tracks made with different delays differ in their beat grid and not in their key.
AudioTrack sine(double hz, double seconds, int rate, size_t delay = 0) {
    AudioTrack t;
    t.sampleRate = rate;
    const size_t n = size_t(seconds * rate);
    for (size_t i = 0; i < n; ++i) {
        // Low thumps every half second plus a tone, so that both analysis and lock have work.
        const size_t j = i >= delay ? i - delay : 0;
        // Seconds since the last thump. The period is rate / 2 samples, 22050 at 44.1 kHz, which
        // gives a thump each 0.5 s, or 120 BPM. The thump decays as exp(-40 * beat), so after 0.1
        // s about 2 % of it is left.
        const double beat = double(j % size_t(rate / 2)) / rate;
        // The amplitudes 0.3 and 0.5 add up to at most 0.8, so the sum stays inside full scale.
        const float v = float(
            0.3 * std::sin(2.0 * M_PI * hz * double(i) / rate) +
            (i >= delay ? 0.5 * std::exp(-beat * 40.0) * std::sin(2.0 * M_PI * 55.0 * beat) : 0.0));
        t.left.push_back(v);
        t.right.push_back(v);
    }
    return t;
}

// Returns false when the file cannot be opened. A mono file fills both channels with the same
// samples, and of a file with more than two channels the first two are kept.
bool readFile(const std::string& path, AudioTrack& t, int* format = nullptr) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return false;
    // Samples are interleaved: channel c of frame i sits at i * channels + c, hence the size of
    // frames times channels.
    std::vector<float> data(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, data.data(), info.frames);
    sf_close(f);
    t.sampleRate = info.samplerate;
    t.left.clear();
    t.right.clear();
    for (sf_count_t i = 0; i < info.frames; ++i) {
        t.left.push_back(data[size_t(i) * info.channels]);
        t.right.push_back(data[size_t(i) * info.channels + (info.channels > 1 ? 1 : 0)]);
    }
    // The mask drops the container type and leaves the sample encoding, so the result can be
    // compared directly with constants such as SF_FORMAT_FLOAT.
    if (format) *format = info.format & SF_FORMAT_SUBMASK;
    return true;
}

} // namespace

// Table of command lines with the exit code and a piece of the output expected for each: 0 for
// help, 2 for a bad option, a missing argument or a file that cannot be opened or written.
TEST(StageTool, EveryStageAnswersHelpAndRejectsBadInput) {
    Dir d;
    // A readable input has to exist, or the option cases would fail on opening the file before
    // reaching the value they are about.
    ASSERT_TRUE(writeWavFloat32(d / "a.wav", sine(440.0, 3.0, 44100)));
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says; // expected in the output ("" = anything)
    };
    // Each bad case spoils one thing and expects the message to name it. Key 12 is one past the
    // pitch classes 0 to 11. The "nan" tempo is there because NaN compares false with any limit,
    // so a simple "tempo <= 0" check would let it through.
    const std::vector<Case> cases = {
        {{"analyze", "--help"}, 0, "usage: loomsmith analyze"},
        {{"stage", "split-bands", "--help"}, 0, "usage"},
        {{"stage", "trim", "--help"}, 0, "usage"},
        {{"stage", "match-bands", "--help"}, 0, "usage"},
        {{"stage", "master", "--help"}, 0, "torvik_allmara"},
        {{"stage", "strip-vocals", "--help"}, 0, "usage"},
        {{"stage", "window", "--help"}, 0, "usage"},
        {{"stage", "downbeat", "--help"}, 0, "usage"},
        {{"stage", "conform", "--help"}, 0, "usage"},
        {{"analyze"}, 2, "at least one FILE"},
        {{"analyze", d / "missing.wav"}, 2, "cannot open"},
        {{"analyze", d / "a.wav", "--rate", "12"}, 2, "bad --rate"},
        {{"stage", "trim", d / "a.wav", d / "o.wav", "--auto-rms", "2", "--db", "0"},
         2,
         "--auto-rms"},
        {{"stage", "trim", d / "a.wav", d / "o.wav", "--auto-rms", "1", "--db", "loud"}, 2, "--db"},
        {{"stage", "master", d / "a.wav", d / "o.wav"}, 2, "--preset"},
        {{"stage", "window", d / "a.wav", d / "o.wav", "--seconds", "-3"}, 2, "--seconds"},
        {{"stage", "downbeat", d / "a.wav", d / "a.wav", d / "o.wav", "--center-bpm", "0"},
         2,
         "--center-bpm"},
        {{"stage", "conform", d / "a.wav", d / "o.wav", "--tempo", "100", "--key", "12", "--center",
          "120", "--target-key", "0", "--length", "10"},
         2,
         "--key"},
        {{"stage", "conform", d / "a.wav", d / "o.wav", "--tempo", "100", "--key", "1", "--center",
          "120", "--target-key", "0", "--length", "-1"},
         2,
         "--length"},
        {{"stage", "conform", d / "a.wav", d / "o.wav", "--tempo", "nan", "--key", "1", "--center",
          "120", "--target-key", "0", "--length", "5"},
         2,
         "--tempo"},
        {{"stage", "split-bands", d / "a.wav", d / "l.wav"}, 2, "LOW MID HIGH"},
        {{"stage", "master", d / "a.wav", d / "no/such/dir/m.wav", "--preset", "1"},
         2,
         "cannot write"},
    };
    for (const Case& c : cases) {
        const testsupport::ChildRun r = runTool(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.exitCode, c.code) << shown << "\n" << r.output();
        EXPECT_NE(r.output().find(c.says), std::string::npos) << shown << "\n" << r.output();
        // Help may run over several lines, but a failure has to be one line, counted over stdout
        // and stderr together.
        if (c.code != 0) {
            EXPECT_EQ(r.lines.size(), 1u) << shown << "\n" << r.output();
        }
    }
}

TEST(StageTool, AnalyzePrintsTempoAndKeyAsTextAndJson) {
    Dir d;
    // The space and the quotes in the name check that the path survives as a single argument and
    // gets escaped in the JSON.
    ASSERT_TRUE(writeWavFloat32(d / "a \"quoted\".wav", sine(440.0, 20.0, 44100)));
    // 261.63 Hz is middle C and 440 Hz is A, so the tone alone decides which key is expected.
    ASSERT_TRUE(writeWavFloat32(d / "c.wav", sine(261.63, 20.0, 44100)));
    const testsupport::ChildRun text = runTool({"analyze", d / "a \"quoted\".wav", d / "c.wav"});
    ASSERT_EQ(text.exitCode, 0) << text.output();
    ASSERT_EQ(text.lines.size(), 2u);
    // The thumps are exactly 120 BPM. 120.2 is the estimator's own result, rounded here and
    // printed as 120.18532 in the JSON, so a change in the analysis shows up in both checks.
    EXPECT_NE(text.lines[0].find("120.2 BPM, key A"), std::string::npos) << text.lines[0];
    EXPECT_NE(text.lines[1].find("key C"), std::string::npos) << text.lines[1];

    const testsupport::ChildRun json = runTool({"analyze", "--json", d / "a \"quoted\".wav"});
    ASSERT_EQ(json.exitCode, 0) << json.output();
    ASSERT_EQ(json.lines.size(), 1u);
    // Comparing the whole line fixes field order, spacing and number of digits. The folder path
    // goes in unescaped, so it must hold no character that JSON would escape.
    EXPECT_EQ(json.lines[0], "{\"file\": \"" + d.path() +
                                 "/a \\\"quoted\\\".wav\", \"tempo\": "
                                 "120.18532, \"key\": 9, \"keyName\": \"A\"}");
}

TEST(StageTool, StagesWriteWhatTheirFunctionsCompute) {
    Dir d;
    const AudioTrack a = sine(440.0, 4.0, 44100);
    ASSERT_TRUE(writeWavFloat32(d / "a.wav", a));
    // The thumps come 2000 samples late, which is 45.35 ms at 44.1 kHz; the downbeat stage below
    // has to find that shift.
    ASSERT_TRUE(writeWavFloat32(d / "late.wav", sine(440.0, 4.0, 44100, 2000)));

    // Bands add back to the input.
    ASSERT_EQ(runTool({"stage", "split-bands", d / "a.wav", d / "l.wav", d / "m.wav", d / "h.wav"})
                  .exitCode,
              0);
    AudioTrack l, m, h;
    ASSERT_TRUE(readFile(d / "l.wav", l) && readFile(d / "m.wav", m) && readFile(d / "h.wav", h));
    ASSERT_EQ(l.left.size(), a.left.size());
    // A step of 101 samples checks 1747 of the 176400 positions. The tolerance covers the float
    // rounding of adding three bands.
    for (size_t i = 0; i < a.left.size(); i += 101)
        ASSERT_NEAR(l.left[i] + m.left[i] + h.left[i], a.left[i], 1e-6);

    // Conform: exactly N samples, float output.
    const testsupport::ChildRun c =
        runTool({"stage", "conform", d / "a.wav", d / "c.wav", "--tempo", "100", "--key", "2",
                 "--center", "118", "--target-key", "0", "--length", "123457"});
    ASSERT_EQ(c.exitCode, 0) << c.output();
    AudioTrack conformed;
    int format = 0;
    ASSERT_TRUE(readFile(d / "c.wav", conformed, &format));
    // The length is in samples, not seconds. At 118/100 the 176400 input samples shrink to about
    // 149500, so 123457 of them are a cut and not a loop.
    EXPECT_EQ(conformed.left.size(), 123457u);
    EXPECT_EQ(format, SF_FORMAT_FLOAT);

    // Master: 24-bit, within the ceiling.
    ASSERT_EQ(runTool({"stage", "master", d / "a.wav", d / "master.wav", "--preset", "4"}).exitCode,
              0);
    AudioTrack master;
    ASSERT_TRUE(readFile(d / "master.wav", master, &format));
    EXPECT_EQ(format, SF_FORMAT_PCM_24);
    for (float v : master.left) ASSERT_LE(std::fabs(v), 0.92f);

    // Downbeat: its status line goes to stderr.
    const testsupport::ChildRun db = runTool(
        {"stage", "downbeat", d / "a.wav", d / "late.wav", d / "moved.wav", "--center-bpm", "120"});
    ASSERT_EQ(db.exitCode, 0) << db.output();
    // The reported shift is an estimate, within half a millisecond of the true 45.35 ms. Its minus
    // sign means that the second track moves earlier.
    EXPECT_NE(db.output().find("Track 2 aligned by -44.9 ms to primary grid."), std::string::npos)
        << db.output();

    // Window of 2 s at 8 kHz: resampled on the way in, 16000 samples out.
    ASSERT_EQ(
        runTool({"stage", "window", d / "a.wav", d / "w.wav", "--seconds", "2", "--rate", "8000"})
            .exitCode,
        0);
    AudioTrack w;
    ASSERT_TRUE(readFile(d / "w.wav", w));
    EXPECT_EQ(w.sampleRate, 8000);
    // 2 s * 8000 Hz = 16000, half of the 4 s input after resampling.
    EXPECT_EQ(w.left.size(), 16000u);
}
