#include "render/companion_bridge.h"

#include <exception>

#include "audio_io/audio_decode.h"
#include "dsp/publish.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "plugin/number_text.h"
#include "plugin/plugin_instance.h"
#include "render/render_job.h"

#ifndef LOOMSMITH_COMPANION_SCRIPT_DEFAULT
#define LOOMSMITH_COMPANION_SCRIPT_DEFAULT ""
#endif

namespace loom {

namespace {

const char* const kStartLine = "🚀 [TORVIKALLMARA™ & ULVAREN™ 12-CORE HARDWARE ENGINE] "
                               "Initializing Neural Spectral Synthesis & Harmonic Orbit "
                               "Alignment...";
const char* const kReadyLine = "🔊 [12-CORE TRIVANE MASTER READY] Loaded 24-bit Neural Master "
                               "WAV into DAW / FMOD Mixer -> Playing now!";

bool pathExists(const std::string& p) { return pathInfo(p).exists; }

bool isRegularFile(const std::string& p) {
    const PathInfo info = pathInfo(p);
    return info.exists && !info.isFolder;
}

// Up to, not including, the last separator; empty when there is none.
std::string folderOf(const std::string& p) {
    const auto sep = lastPathSeparator(p);
    return sep == std::string::npos ? std::string() : p.substr(0, sep);
}

std::string fixed3(float v) { return fixedText(v, 3); }

std::string intC(long long v) { return std::to_string(v); } // to_string ignores the locale

const char* flag(bool on) { return on ? "1" : "0"; }

// The child runs in the script's folder, so a relative track path would name another file
// there: hand it paths anchored at our own working folder.
std::string absolutePath(const std::string& p) {
    if (p.empty() || isAbsolutePath(p)) return p;
    const std::string cwd = currentFolder();
    return cwd.empty() ? p : cwd + kPathSeparator + p;
}

// Same file, or the same spelling when one of them does not exist.
bool sameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    return a == b || isSameFile(a, b);
}

} // namespace

std::vector<std::string> companionScriptCandidates() {
    std::vector<std::string> out;
    if (const std::string env = environmentValue("LOOMSMITH_COMPANION_SCRIPT"); !env.empty())
        out.push_back(env);
    const std::string configured = LOOMSMITH_COMPANION_SCRIPT_DEFAULT;
    if (!configured.empty()) out.push_back(configured);
    const std::string module = ownModulePath();
    if (lastPathSeparator(module) != std::string::npos) {
        const std::string folder = folderOf(module);
        out.push_back(folder + kPathSeparator + kCompanionScriptName);
        if (lastPathSeparator(folder) != std::string::npos)
            out.push_back(folderOf(folder) + kPathSeparator + kCompanionScriptName);
    }
    return out;
}

std::string companionInterpreter() {
    if (const std::string env = environmentValue("LOOMSMITH_PYTHON"); !env.empty()) return env;
    return defaultPythonInterpreter();
}

std::vector<std::string> companionArguments(const RenderJob& job, const std::string& interpreter,
                                            const std::string& scriptPath,
                                            const std::string& trackA, const std::string& trackB,
                                            const std::string& trackC,
                                            const std::string& outputFile) {
    const int32_t preset = job.presetIndex < 0               ? 0
                           : job.presetIndex >= kPresetCount ? kPresetCount - 1
                                                             : job.presetIndex;
    std::vector<std::string> a = {interpreter, "-X",   "utf8",      scriptPath, "--vst-cli",
                                  "--track-a", trackA, "--track-b", trackB};
    if (!trackC.empty()) {
        a.push_back("--track-c");
        a.push_back(trackC);
    }
    const std::vector<std::string> tail = {"--out-wav",      outputFile,
                                           "--epochs",       intC(job.epochs),
                                           "--duration",     intC(job.windowSeconds),
                                           "--alpha",        fixed3(job.blend),
                                           "--preset",       kPresetIds[preset],
                                           "--auto-rms",     flag(job.autoRms),
                                           "--gain-a-db",    fixed3(job.gainADb),
                                           "--gain-b-db",    fixed3(job.gainBDb),
                                           "--gain-c-db",    fixed3(job.gainCDb),
                                           "--unchained",    "1",
                                           "--calm-intro",   flag(job.calmIntro),
                                           "--zero-pitch",   flag(job.zeroPitch),
                                           "--strip-vocals", flag(job.stripVocals),
                                           "--seq-10s",      flag(job.relay10s),
                                           "--sr",           intC(job.sampleRate)};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

bool planCompanionRender(const RenderJob& job, CompanionPlan& plan) {
    plan = CompanionPlan{};
    const std::string trackA = absolutePath(wideToUtf8(job.trackPathWideA));
    const std::string trackB = absolutePath(wideToUtf8(job.trackPathWideB));
    if (!pathExists(trackA) || !pathExists(trackB)) return false;

    for (const auto& candidate : companionScriptCandidates())
        if (isRegularFile(candidate)) {
            plan.scriptPath = candidate;
            break;
        }
    if (plan.scriptPath.empty()) return false;
    plan.scriptFolder = folderOf(plan.scriptPath);

    const int32_t preset = job.presetIndex < 0               ? 0
                           : job.presetIndex >= kPresetCount ? kPresetCount - 1
                                                             : job.presetIndex;
    const std::string name =
        std::string("VELMOR_TRIVANE_LOOMSMITH_VST_CUDA_MASTER_") + kPresetIds[preset] + ".wav";
    // Track A is absolute here, so its folder is the output folder.
    plan.outputFile = lastPathSeparator(trackA) == std::string::npos
                          ? name
                          : folderOf(trackA) + kPathSeparator + name;

    const std::string trackC = absolutePath(wideToUtf8(job.trackPathWideC));
    const bool withC = !trackC.empty() && pathExists(trackC);
    // The stale-output delete must never hit one of the user's own tracks.
    if (sameFile(plan.outputFile, trackA) || sameFile(plan.outputFile, trackB) ||
        (withC && sameFile(plan.outputFile, trackC)))
        return false;

    plan.argv = companionArguments(job, companionInterpreter(), plan.scriptPath, trackA, trackB,
                                   withC ? trackC : std::string(), plan.outputFile);
    return true;
}

bool runCompanionRender(PluginInstance& inst, const RenderJob& job, std::string* outputFile) {
    CompanionPlan plan;
    if (!planCompanionRender(job, plan)) return false;
    // A stale file of an earlier run must never be taken for this run's result.
    removeFile(plan.outputFile);

    appendStatus(inst, kStartLine);
    ChildOptions options;
    options.captureOutput = true;
    options.ownProcessGroup = true;
    options.workingDir = plan.scriptFolder;
    ChildProcess child;
    if (!spawnChild(plan.argv, options, child)) return false;

    // Nothing may unwind through the reader while the child runs (it would be left
    // unreaped): a failing log call is parked and rethrown once the child is gone.
    std::exception_ptr relayError;
    const int exitCode = runChildReadingLines(
        child,
        [&inst, &relayError](const std::string& line) {
            if (relayError) return;
            try {
                appendStatus(inst, line);
            } catch (...) {
                relayError = std::current_exception();
            }
        },
        [&inst]() { return renderStopRequested(inst); });
    if (relayError) std::rethrow_exception(relayError);
    if (renderStopRequested(inst)) {
        // Whatever a stopped companion left behind is not a master.
        removeFile(plan.outputFile);
        return false;
    }
    if (exitCode != 0 || !isRegularFile(plan.outputFile)) return false;

    AudioTrack master;
    if (!loadAudioFile(utf8ToWide(plan.outputFile), plan.outputFile, master, job.sampleRate,
                       [&inst] { return renderStopRequested(inst); }))
        return false;
    if (master.left.empty() || master.right.empty()) return false;
    if (renderStopRequested(inst)) return false;
    const int32_t rate = master.sampleRate;
    publishResult(inst, std::move(master.left), std::move(master.right), rate, plan.outputFile,
                  true);
    appendStatus(inst, kReadyLine);
    if (outputFile) *outputFile = plan.outputFile;
    return true;
}

} // namespace loom
