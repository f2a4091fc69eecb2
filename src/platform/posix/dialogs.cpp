#include "platform/dialogs.h"

#include <sys/stat.h>

namespace loom {

namespace {

const char* const kAudioFilterName = "Audio Files (*.wav;*.mp3;*.m4a;*.flac;*.ogg;*.aac;*.wma)";
const char* const kAudioPatterns[] = {"*.wav", "*.mp3", "*.m4a", "*.flac",
                                      "*.ogg", "*.aac", "*.wma"};

std::string joinedPatterns() {
    std::string s;
    for (const char* p : kAudioPatterns) {
        if (!s.empty()) s += ' ';
        s += p;
    }
    return s;
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Plain storage without a destructor: the library's unload routine may run after static
// destruction has begun.
constexpr int kMaxBrowserChildren = 32;
std::mutex gBrowserMutex;
ChildProcess gBrowserChildren[kMaxBrowserChildren];
int gBrowserChildCount = 0;

} // namespace

std::vector<std::string> fileDialogArgv(const std::string& program) {
    if (program == "kdialog") {
        // kdialog takes "patterns|description" lines.
        return {"kdialog", "--getopenfilename", ".",
                joinedPatterns() + "|" + kAudioFilterName + "\n*|All Files (*.*)"};
    }
    return {"zenity", "--file-selection",
            std::string("--file-filter=") + kAudioFilterName + " | " + joinedPatterns(),
            "--file-filter=All Files (*.*) | *"};
}

std::string findFileDialogProgram() {
    for (const char* p : {"zenity", "kdialog"})
        if (findOnPath(p)) return p;
    return "";
}

std::string pickChosenPath(const std::vector<std::string>& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!it->empty() && isRegularFile(*it)) return *it;
    return "";
}

DialogStart fileDialogStart(std::unique_ptr<FileDialogRun>& run, int row) {
    const std::string program = findFileDialogProgram();
    if (program.empty()) return DialogStart::NoProgram;
    auto child = std::make_shared<ChildProcess>();
    ChildOptions options;
    options.captureOutput = true;
    if (!spawnChild(fileDialogArgv(program), options, *child)) return DialogStart::Failed;
    auto r = std::make_unique<FileDialogRun>();
    r->row = row;
    FileDialogRun* raw = r.get();
    try {
        r->thread = std::thread([raw, child] {
            std::vector<std::string> lines;
            const int code = runChildReadingLines(
                *child, [&](const std::string& line) { lines.push_back(line); },
                [raw] { return raw->stopRequested.load(); });
            // A cancel (exit 1) or a stopped dialog chooses nothing.
            raw->chosenPath =
                (code == 0 && !raw->stopRequested.load()) ? pickChosenPath(lines) : "";
            raw->finished.store(true, std::memory_order_release);
        });
    } catch (...) {
        stopChild(*child);
        return DialogStart::Failed;
    }
    run = std::move(r);
    return DialogStart::Started;
}

void fileDialogFinish(std::unique_ptr<FileDialogRun>& run) {
    if (!run) return;
    if (!run->finished.load(std::memory_order_acquire)) run->stopRequested.store(true);
    if (run->thread.joinable()) run->thread.join();
    run.reset();
}

bool openFolderInBrowser(const std::string& folder, ChildProcess& child) {
    ChildOptions options;
    return spawnChild({"xdg-open", folder}, options, child);
}

void adoptBrowserChild(const ChildProcess& child) {
    std::lock_guard<std::mutex> lock(gBrowserMutex);
    if (gBrowserChildCount == kMaxBrowserChildren) {
        // Full of lingering browsers: the oldest one has had its chance.
        stopChild(gBrowserChildren[0]);
        for (int i = 1; i < gBrowserChildCount; ++i) gBrowserChildren[i - 1] = gBrowserChildren[i];
        --gBrowserChildCount;
    }
    gBrowserChildren[gBrowserChildCount++] = child;
}

void reapBrowserChildren(bool finalPass) {
    std::lock_guard<std::mutex> lock(gBrowserMutex);
    int kept = 0;
    for (int i = 0; i < gBrowserChildCount; ++i) {
        ChildProcess& c = gBrowserChildren[i];
        bool gone = waitChild(c, std::chrono::milliseconds(finalPass ? 500 : 0));
        if (!gone && finalPass) {
            stopChild(c);
            gone = true;
        }
        if (!gone) gBrowserChildren[kept++] = c;
    }
    gBrowserChildCount = kept;
}

} // namespace loom
