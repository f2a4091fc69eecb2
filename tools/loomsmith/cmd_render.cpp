// loomsmith render: the plug-in's offline render from a terminal, on the same engine.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "audio_io/audio_decode.h"
#include "cli_audio.h"
#include "cli_files.h"
#include "cli_interrupt.h"
#include "cli_loudness.h"
#include "cli_presets.h"
#include "commands.h"
#include "platform/files.h"
#include "platform/system_info.h"
#include "plugin/plugin_instance.h"
#include "render/render_job.h"

namespace {

// This string is a printf format whose one %s takes the loudness help, so a literal percent sign
// added here must be doubled. It ends on the presets heading because printUsage prints the preset
// list straight after it.
const char* const kUsage =
    "usage: loomsmith render --track-a A --track-b B [--track-c C] [--out FILE]\n"
    "         [--preset ID|INDEX] [--epochs N] [--window S] [--blend X]\n"
    "         [--gain-a-db X] [--gain-b-db X] [--gain-c-db X] [--auto-rms 0|1]\n"
    "         [--calm-intro 0|1] [--zero-pitch 0|1] [--strip-vocals 0|1] [--relay 0|1]\n"
    "         [--rate R] [--loudness LUFS [--true-peak DBTP]]\n"
    "         [--analysis classic|profile]\n"
    "\n"
    "Fuses two or three songs into a mastered 24-bit WAV, exactly as the plug-in's render\n"
    "button does. Defaults are the plug-in's: preset torvik_allmara, 400 epochs, the full\n"
    "song (--window 0), blend 0.5 (the weight of Track A, 0.2..0.8), gains 0 dB (-12..12),\n"
    "auto RMS, calm intro, zero pitch and the 10 s relay on, vocal stripping off, 44100 Hz.\n"
    "The master goes into Track A's folder as VELMOR_TRIVANE_LOOMSMITH_VST_MASTER_<id>.wav\n"
    "unless --out names a file; it never replaces one of the tracks. The tracks and the\n"
    "output folder are checked before the render starts. Status lines are printed as they\n"
    "come, with a progress line on a terminal. --analysis profile measures tempo and key\n"
    "as `loomsmith analyze --method profile` does and takes each song's tempo octave\n"
    "(x1/2, x1, x2) that needs the smallest stretch; the default, classic, is the plug-in's.\n"
    "\n"
    "Loudness (off by default: the preset's master as it is):\n"
    "%s"
    "\n"
    "Presets (--preset takes the id or the index):\n";

// Printed with fputs and not as a format, so a percent sign here stands for itself.
const char* const kUsageTail =
    "\n"
    "Exit codes:\n"
    "  0    the master was written\n"
    "  1    the render failed, or the master could not be written\n"
    "  2    a bad option, a track that cannot be used or an output that cannot be\n"
    "       written (found before rendering; nothing was written)\n"
    "  130  interrupted by Ctrl-C; nothing was written. A second Ctrl-C ends the tool\n"
    "       at once, still leaving nothing behind.\n"
    "\n"
    "Examples:\n"
    "  loomsmith render --track-a song1.flac --track-b song2.mp3\n"
    "  loomsmith render --track-a a.wav --track-b b.m4a --track-c stem.wav \\\n"
    "                   --preset ulvaren --window 60 --epochs 200 --out ~/mixes/fused.wav\n";

// Anchored at the working folder, without resolving links: the master then lands in the
// folder the user named, and a companion working elsewhere reads the same files.
std::string absolute(const std::string& p) {
    // An empty path stays empty, which is how a render without Track C hands an empty trackPathC
    // to the instance.
    if (p.empty() || loom::isAbsolutePath(p)) return p;
    // Without a known working folder the path is returned as given, still relative. Otherwise the
    // two are only joined, so "../a.wav" keeps its dots.
    const std::string cwd = loom::currentFolder();
    return cwd.empty() ? p : cwd + loom::kPathSeparator + p;
}

// An absent option counts as success and leaves out at the caller's default; false means the
// message has already been printed. The same holds for parseRanged and parseWhole.
bool parseSwitch(int argc, char** argv, const char* name, bool& out) {
    std::string v;
    if (!loomcli::optionValue(argc, argv, name, v)) return true;
    if (v == "1")
        out = true;
    else if (v == "0")
        out = false;
    else {
        loomcli::fail(std::string(name) + " takes 0 or 1, not '" + v + "'");
        return false;
    }
    return true;
}

bool parseRanged(int argc, char** argv, const char* name, double lo, double hi, double& out) {
    std::string v;
    if (!loomcli::optionValue(argc, argv, name, v)) return true;
    double x = 0;
    // The range test is written as a negated "inside" because strtod accepts "nan": every
    // comparison with NaN is false, so testing x < lo || x > hi would let it through.
    if (!loomcli::parseDouble(v, x) || !(x >= lo && x <= hi)) {
        // snprintf cuts the message to the buffer, so a very long value shortens the text and
        // cannot overrun it.
        char msg[160];
        std::snprintf(msg, sizeof msg, "%s takes a number from %g to %g, not '%s'", name, lo, hi,
                      v.c_str());
        loomcli::fail(msg);
        return false;
    }
    out = x;
    return true;
}

// The limits passed in also protect the later casts: runRender narrows epochs and window to
// int32_t, and their upper limits of 1000000 and 100000000 both fit.
bool parseWhole(int argc, char** argv, const char* name, long long lo, long long hi,
                long long& out) {
    std::string v;
    if (!loomcli::optionValue(argc, argv, name, v)) return true;
    long long x = 0;
    if (!loomcli::parseInt(v, x) || x < lo || x > hi) {
        loomcli::fail(std::string(name) + " takes a whole number from " + std::to_string(lo) +
                      " to " + std::to_string(hi) + ", not '" + v + "'");
        return false;
    }
    out = x;
    return true;
}

// Status lines and the progress display share stdout; one lock keeps them whole.
class Printer {
  public:
    explicit Printer(bool tty) : tty_(tty) {}

    // The job writes into a private folder; its lines name the file the user asked for.
    void showPathAs(const std::string& written, const std::string& shown) {
        std::lock_guard<std::mutex> lock(mutex_);
        written_ = written;
        shown_as_ = shown;
    }

    void line(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        // An empty search string matches at every position, so without this test the loop would
        // insert text for ever. Each search resumes behind the inserted path, so a shown path that
        // contains the written one is not replaced again.
        if (!written_.empty())
            for (size_t at = text.find(written_); at != std::string::npos;
                 at = text.find(written_, at + shown_as_.size()))
                text.replace(at, written_.size(), shown_as_);
        // The carriage return and the erase sequence wipe the progress bar, the status text takes
        // its row, and draw() puts the bar back on the row below.
        if (tty_ && shown_) std::fputs("\r\033[K", stdout);
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        // The newline has moved on to a fresh row that holds no bar yet; draw() sets the flag
        // again if it prints one.
        shown_ = false;
        if (tty_) draw();
        std::fflush(stdout);
    }

    void progress(const loom::RenderProgress& p) {
        std::lock_guard<std::mutex> lock(mutex_);
        // This must compare with last_ before it is overwritten. The started_ test makes the very
        // first report count as a new stage even when its stage equals the one last_ was created
        // with.
        const bool newStage = p.stage != last_.stage || !started_;
        started_ = true;
        last_ = p;
        if (tty_) {
            const auto now = std::chrono::steady_clock::now();
            // Redraws within a stage are held to one per 50 ms, about 20 a second, but a new stage
            // and a count that has reached its total are drawn at once. A skipped report is not
            // lost: last_ already holds it, so the next status line redraws the bar with it.
            if (!newStage && now - lastDraw_ < std::chrono::milliseconds(50) && p.done != p.total)
                return;
            lastDraw_ = now;
            std::fputs("\r\033[K", stdout);
            draw();
        } else {
            // Plain output: one line per stage, and quarters of a counted stage.
            int quarter = p.total > 0 ? static_cast<int>(4 * p.done / p.total) : 0;
            // A new stage prints whatever its count. After that a line appears when the quarter
            // changes: with 400 epochs, 0 to 99 give quarter 0, 100 gives 1 and 400 gives 4, so
            // steady progress prints at most five lines. A stage without a total prints just its
            // first line.
            if (newStage)
                lastQuarter_ = p.total > 0 ? quarter : -1;
            else if (p.total <= 0 || quarter == lastQuarter_)
                return;
            lastQuarter_ = quarter;
            if (p.total > 0)
                std::printf("progress: %s %lld/%lld\n", loom::renderStageName(p.stage),
                            static_cast<long long>(p.done), static_cast<long long>(p.total));
            else
                std::printf("progress: %s\n", loom::renderStageName(p.stage));
        }
        std::fflush(stdout);
    }

    // Wipes the last bar once the job has returned, so that the closing message starts on an empty
    // row.
    void finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tty_ && shown_) std::fputs("\r\033[K", stdout);
        shown_ = false;
        std::fflush(stdout);
    }

  private:
    // The caller must hold mutex_, as line() and progress() do. Locking it again here would
    // deadlock, since std::mutex is not recursive.
    void draw() {
        // Nothing is drawn before the first report, when last_ holds no real data, or once the job
        // is finished, so late status lines do not bring the bar back.
        if (!started_ || last_.stage == loom::RenderStage::Finished) return;
        const char* unit = last_.stage == loom::RenderStage::Training    ? " epochs"
                           : last_.stage == loom::RenderStage::Synthesis ? " frames"
                                                                         : "";
        if (last_.total > 0) {
            const int width = 24;
            // For example, 100 of 400 epochs give 24 * 100 / 400 = 6, drawn as six '#' and
            // eighteen dots.
            const int filled = static_cast<int>(width * last_.done / last_.total);
            // The clamp matters for a count outside 0..total: a negative number cast to size_t
            // would ask for an enormous string.
            std::string bar(static_cast<size_t>(std::max(0, std::min(width, filled))), '#');
            bar.resize(width, '.');
            std::printf("[%s] %-12s %lld/%lld%s", bar.c_str(), loom::renderStageName(last_.stage),
                        static_cast<long long>(last_.done), static_cast<long long>(last_.total),
                        unit);
        } else {
            std::printf("[........................] %s...", loom::renderStageName(last_.stage));
        }
        shown_ = true;
    }

    std::mutex mutex_;
    // Both are empty until showPathAs is called, and an empty written_ switches the replacement
    // off.
    std::string written_, shown_as_;
    bool tty_;
    // True while a bar stands on the current terminal row and has to be erased before other text
    // goes there.
    bool shown_ = false;
    // Set by the first report; until then last_ must not be shown.
    bool started_ = false;
    // Used for plain output only: the quarter at the last printed line of the current stage.
    int lastQuarter_ = -1;
    loom::RenderProgress last_;
    std::chrono::steady_clock::time_point lastDraw_{};
};

void printUsage() {
    std::printf(kUsage, loomcli::kLoudnessHelp);
    loomcli::printPresets(stdout);
    std::fputs(kUsageTail, stdout);
}

// Indexed like the tracks array in runRender, so the order must stay A, B, C.
const char* const kTrackNames[3] = {"Track A", "Track B", "Track C"};

// Passes on the 2 that fail() returns, so callers can return this result directly as the exit
// code.
int trackFailure(int which, const std::string& path, const std::string& problem) {
    return loomcli::fail(std::string("cannot use ") + kTrackNames[which] + " '" + path +
                         "': " + problem);
}

// After the job's own decode failed: which track, and why, when that can still be told.
int decodeFailure(const std::string (&tracks)[3], int32_t rate) {
    // Both tracks passed this same check before the job started, so it finds something only if the
    // answer has changed since, for instance because a file was moved. Otherwise the general
    // message below has to do.
    for (int i = 0; i < 2; ++i) {
        const std::string problem = loomcli::audioInputProblem(tracks[i], rate);
        if (!problem.empty()) return trackFailure(i, tracks[i], problem);
    }
    return loomcli::fail("could not decode Track A or Track B");
}

// Works in stages: check the arguments, check files and output, fill an instance, run the job,
// then move the master into place. Until that last move the job's output exists only in a private
// folder.
int runRender(int argc, char** argv) {
    if (loomcli::wantsHelp(argc, argv)) {
        printUsage();
        return 0;
    }
    // Each option listed here takes a value, and the loop below relies on that when it skips the
    // next argument. A new option must be added here as well as read further down.
    const std::vector<std::string> valueOptions = {
        "--track-a",   "--track-b",  "--track-c",    "--out",        "--preset",
        "--epochs",    "--window",   "--blend",      "--gain-a-db",  "--gain-b-db",
        "--gain-c-db", "--auto-rms", "--calm-intro", "--zero-pitch", "--strip-vocals",
        "--relay",     "--rate",     "--loudness",   "--true-peak",  "--analysis"};
    // optionValue simply ignores what it does not look for, so without this pass a mistyped option
    // would be dropped silently and the render would run with the default.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const auto eq = a.find('=');
        if (a.rfind("--", 0) == 0) {
            // Without '=' eq is npos and substr takes the whole argument; "--blend=0.4" gives
            // "--blend".
            const std::string name = a.substr(0, eq);
            bool known = false;
            for (const auto& v : valueOptions) known = known || v == name;
            if (!known) return loomcli::fail("render: unknown option '" + name + "'");
            if (eq == std::string::npos) {
                if (i + 1 >= argc) return loomcli::fail("render: " + name + " needs a value");
                // Steps over the value, so that the -3 in "--gain-a-db -3" is not rejected as an
                // unexpected argument.
                ++i;
            }
        } else {
            return loomcli::fail("render: unexpected argument '" + a + "' (see --help)");
        }
    }

    std::string tracks[3], out;
    if (!loomcli::optionValue(argc, argv, "--track-a", tracks[0]) ||
        !loomcli::optionValue(argc, argv, "--track-b", tracks[1]))
        return loomcli::fail("render needs --track-a and --track-b (see --help)");
    // haveC follows the presence of the option, not its text, so an empty Track C value still goes
    // through the track checks.
    const bool haveC = loomcli::optionValue(argc, argv, "--track-c", tracks[2]);
    const bool haveOut = loomcli::optionValue(argc, argv, "--out", out);
    if (haveOut && out.empty()) return loomcli::fail("--out needs a file name");

    int32_t rate = loomcli::kDefaultRate;
    if (!loomcli::rateOption(argc, argv, rate)) return 2;
    int32_t preset = 0;
    bool havePreset = false;
    if (!loomcli::presetOption(argc, argv, preset, havePreset)) return 2;
    long long epochs = 400, window = 0;
    double blend = 0.5, gainA = 0, gainB = 0, gainC = 0;
    bool autoRms = true, calmIntro = true, zeroPitch = true, stripVocals = false, relay = true;
    // The chain stops at the first bad option, so just one message is printed. The limits for
    // blend and the gains also keep the normalised values computed further down within 0..1.
    if (!parseWhole(argc, argv, "--epochs", 1, 1000000, epochs) ||
        !parseWhole(argc, argv, "--window", 0, 100000000, window) ||
        !parseRanged(argc, argv, "--blend", 0.2, 0.8, blend) ||
        !parseRanged(argc, argv, "--gain-a-db", -12, 12, gainA) ||
        !parseRanged(argc, argv, "--gain-b-db", -12, 12, gainB) ||
        !parseRanged(argc, argv, "--gain-c-db", -12, 12, gainC) ||
        !parseSwitch(argc, argv, "--auto-rms", autoRms) ||
        !parseSwitch(argc, argv, "--calm-intro", calmIntro) ||
        !parseSwitch(argc, argv, "--zero-pitch", zeroPitch) ||
        !parseSwitch(argc, argv, "--strip-vocals", stripVocals) ||
        !parseSwitch(argc, argv, "--relay", relay))
        return 2;
    loom::LoudnessTarget loudness;
    if (!loomcli::loudnessOptions(argc, argv, loudness)) return 2;
    std::string analysis = "classic";
    // The result can be ignored: an absent option leaves "classic" in place.
    loomcli::optionValue(argc, argv, "--analysis", analysis);
    if (analysis != "classic" && analysis != "profile")
        return loomcli::fail("--analysis takes classic or profile, not '" + analysis + "'");

    // Everything a render could only find out at its end is checked here, cheapest first:
    // the tracks on the file system, then the output place, then the tracks' contents.
    const int trackCount = haveC ? 3 : 2;
    for (int i = 0; i < trackCount; ++i) {
        const std::string problem = loomcli::inputFileProblem(tracks[i]);
        if (!problem.empty()) return trackFailure(i, tracks[i], problem);
    }
    const std::string absA = absolute(tracks[0]);
    const std::string target =
        haveOut ? absolute(out) : loom::renderOutputPath(absA, preset, loom::homeFolder().c_str());
    // This has to come before the output is opened, and it covers the default name as well as
    // --out, since either could name an input track.
    for (int i = 0; i < trackCount; ++i)
        if (loomcli::sameFile(target, tracks[i]))
            return loomcli::fail((haveOut ? "--out '" + out : "the master's file '" + target) +
                                 "' is " + kTrackNames[i] + " itself; the master would replace " +
                                 "it (choose another file" + (haveOut ? "" : " with --out") + ")");

    loomcli::InterruptWatch watch;
    loomcli::OutputStage stage;
    std::string outProblem;
    {
        // The lock is held while the folder is created and until the watch knows its name. Code
        // that takes the same lock therefore cannot meet a folder that exists but is not yet
        // guarded.
        auto lock = watch.lockFolder();
        outProblem = loomcli::openOutputStage(target, stage);
        watch.guardFolder(lock, stage.folder);
    }
    if (!outProblem.empty()) return loomcli::fail(outProblem);
    // Each return between here and commitOutputStage must call this first, or the private folder
    // would be left to others to remove. The empty name tells the watch, under the same lock, that
    // there is nothing left to guard.
    auto discard = [&] {
        auto lock = watch.lockFolder();
        loomcli::discardOutputStage(stage);
        watch.guardFolder(lock, std::string());
    };
    for (int i = 0; i < trackCount && !watch.interrupted(); ++i) {
        // The callback lets a long check of one file be cut short by Ctrl-C.
        const std::string problem =
            loomcli::audioInputProblem(tracks[i], rate, [&watch] { return watch.interrupted(); });
        // A check that was cut short may report a problem that is not the track's fault, so after
        // an interrupt the track is not blamed and the code below answers instead.
        if (!problem.empty() && !watch.interrupted()) {
            discard();
            return trackFailure(i, tracks[i], problem);
        }
    }
    if (watch.interrupted()) {
        discard();
        loomcli::fail("render interrupted; nothing was written");
        // 130 is the shell convention for a Ctrl-C, 128 plus signal number 2; the 2 returned by
        // fail() is dropped.
        return 130;
    }

    // The deleter frees the instance on every way out of this function, early returns included.
    std::unique_ptr<loom::PluginInstance, void (*)(loom::PluginInstance*)> inst(
        loom::createInstance(nullptr), loom::destroyInstance);
    loom::PluginInstance& in = *inst;
    loom::setSampleRate(in, static_cast<float>(rate));

    // The job reads the instance as the plug-in's render button would.
    in.params[loom::TrivaneBlend] = static_cast<float>((blend - 0.2) / 0.6);
    // Index 13 maps to 1.0. The FMOD host code reverses this by rounding 13 * x.
    in.params[loom::MasterCore] = static_cast<float>(preset) / 13.0f;
    // Maps -12..12 dB onto 0..1: 0 dB gives 0.5 and 6 dB gives 0.75. The inverse is x * 24 - 12.
    in.params[loom::Track1Gain] = static_cast<float>(gainA / 24.0 + 0.5);
    in.params[loom::Track2Gain] = static_cast<float>(gainB / 24.0 + 0.5);
    in.params[loom::Layer3Gain] = static_cast<float>(gainC / 24.0 + 0.5);
    in.params[loom::AutoRMS] = autoRms ? 1.0f : 0.0f;
    in.params[loom::CalmIntro] = calmIntro ? 1.0f : 0.0f;
    in.params[loom::ZeroPitch] = zeroPitch ? 1.0f : 0.0f;
    in.params[loom::StripVocal] = stripVocals ? 1.0f : 0.0f;
    in.params[loom::Relay10s] = relay ? 1.0f : 0.0f;
    in.epochs = static_cast<int32_t>(epochs);
    in.renderWindowSeconds = static_cast<int32_t>(window);
    in.trackPathA = absA;
    in.trackPathB = absolute(tracks[1]);
    in.trackPathC = absolute(tracks[2]);
    // The wide paths are made from the finished absolute ones, so both forms name the same file; a
    // change to one must be repeated in the other.
    in.trackPathWideA = loom::utf8ToWide(in.trackPathA);
    in.trackPathWideB = loom::utf8ToWide(in.trackPathB);
    in.trackPathWideC = loom::utf8ToWide(in.trackPathC);

    loom::RenderJob job = loom::snapshotRenderJob(in);
    // The snapshot maps the normalised values back; take the exact numbers given here.
    job.sampleRate = rate;
    job.blend = static_cast<float>(blend);
    job.presetIndex = preset;
    job.gainADb = static_cast<float>(gainA);
    job.gainBDb = static_cast<float>(gainB);
    job.gainCDb = static_cast<float>(gainC);
    // None of the parameters set above carries this choice, so it goes on the job alone.
    job.profileAnalysis = analysis == "profile";

    Printer printer(loom::standardOutputIsTerminal());
    // Set before the job can send its first line, so the private path does not show up in the
    // status output.
    printer.showPathAs(stage.staged, stage.target);
    in.statusListener = [&printer](const std::string& line) { printer.line(line); };
    loom::RenderOptions options;
    // The job writes to the staged path; the target itself is left alone until commitOutputStage.
    options.outputPath = stage.staged;
    options.progress = [&printer](const loom::RenderProgress& p) { printer.progress(p); };
    options.loudness = loudness;

    // A Ctrl-C during the checks above lands here and stops the job at its first look.
    watch.attach(&in);
    in.renderRunning.store(true);
    const loom::RenderResult result = loom::runRenderJob(in, job, options);
    // Detach before returning: inst was declared after watch and is destroyed first, which would
    // leave the watch pointing at a dead instance.
    watch.attach(nullptr);
    printer.finish();
    // The listener refers to printer, which is destroyed before inst, so the instance must not
    // keep it.
    in.statusListener = nullptr;

    switch (result.end) {
    case loom::RenderEnd::MissingPath:
        discard();
        return loomcli::fail("render needs --track-a and --track-b");
    case loom::RenderEnd::DecodeFailed:
        discard();
        return decodeFailure(tracks, rate);
    case loom::RenderEnd::Stopped:
        // Whatever the job had written is still in the private folder: it goes with it.
        discard();
        loomcli::fail("render interrupted; nothing was written");
        return 130;
    case loom::RenderEnd::Failed:
        discard();
        loomcli::fail("render failed; nothing was written");
        return 1;
    // The companion's master lies at result.outputPath and not in the private folder, so the
    // folder can go in both cases and the path printed is the companion's, not target.
    case loom::RenderEnd::Companion:
        discard();
        if (!result.masterWritten) {
            loomcli::fail("the companion wrote no master");
            return 1;
        }
        if (loudness.enabled) // its master is its own: say so rather than claim the target
            std::fprintf(stderr, "loomsmith: the companion rendered this master; --loudness "
                                 "was not applied\n");
        std::printf("master: %s\n", result.outputPath.c_str());
        return 0;
    case loom::RenderEnd::Finished:
        break;
    }
    // Reaching the end of the job does not prove that there is a file, so this is checked before
    // anything is moved.
    if (!result.masterWritten) {
        discard();
        loomcli::fail("the master could not be written to " + target);
        return 1;
    }
    std::string moveProblem;
    {
        // Moving the master and clearing the guard happen under one lock, so an interrupt handler
        // that takes it sees either a guarded folder or a completed move attempt.
        auto lock = watch.lockFolder();
        moveProblem = loomcli::commitOutputStage(stage);
        watch.guardFolder(lock, std::string());
    }
    if (!moveProblem.empty()) {
        loomcli::fail(moveProblem);
        return 1;
    }
    std::printf("master: %s\n", target.c_str());
    return 0;
}

} // namespace

// Creates a static object that registers the command before main searches the list. runRender can
// stay in the unnamed namespace because only its pointer is handed over.
LOOMSMITH_COMMAND("render", "fuse two or three songs into a mastered WAV (the offline render)",
                  runRender);
