#pragma once
// The editor's outside programs: the open-file dialog (zenity, else kdialog) and the file
// browser for a folder (xdg-open). Both run as children with an argument vector; both are
// always reaped. Not real-time; called from the editor thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace loom {

// The dialog's command line for a program name ("zenity" or "kdialog"), with the audio
// filter selected first and an all-files filter second.
std::vector<std::string> fileDialogArgv(const std::string& program);
// The first dialog program found on PATH, or "" when there is none.
std::string findFileDialogProgram();

// The chosen file out of a dialog's output lines: the last line that names an existing
// file (diagnostics of the toolkit may share the pipe). "" when there is none.
std::string pickChosenPath(const std::vector<std::string>& lines);

// One dialog running on its own helper thread, so that the editor keeps painting.
struct FileDialogRun {
    std::thread thread;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> finished{false};
    int row = -1;           // whose path the answer is for
    std::string chosenPath; // valid once finished; "" for a cancel
};

enum class DialogStart { Started, NoProgram, Failed };
// Starts the dialog; on Started, run is live until fileDialogFinish.
DialogStart fileDialogStart(std::unique_ptr<FileDialogRun>& run, int row);
// Stops the dialog if it still runs (a bounded wait), joins its thread and frees it.
void fileDialogFinish(std::unique_ptr<FileDialogRun>& run);

// Starts "xdg-open FOLDER". false when it could not be started.
bool openFolderInBrowser(const std::string& folder, ChildProcess& child);

// Folder openers still running when their editor closed; reaped later, never waited on
// for long. Thread-safe.
void adoptBrowserChild(const ChildProcess& child);
void reapBrowserChildren(bool finalPass);

} // namespace loom
