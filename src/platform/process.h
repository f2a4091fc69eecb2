#pragma once
// Child programs, always started with an argument vector (never through a shell; on Windows
// one command line quoted so that the child splits it back into the same vector): standard
// input from the null device, no inherited descriptors or handles, always reaped.
// Not real-time.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace loom {

struct ChildOptions {
    bool captureOutput = false;        // stdout+stderr into a pipe read by readLines/waitChild
    bool discardOutput = false;        // stdout+stderr to /dev/null (ignored with captureOutput)
    bool ownProcessGroup = false;      // so that stopping it also stops its grandchildren
    std::string workingDir;            // empty: inherit
    std::vector<std::string> extraEnv; // "NAME=value" entries added to the environment
    int passFd = -1; // given to the child as its descriptor 3 (it inherits no other)
};

struct ChildProcess {
    pid_t pid = -1;
    intptr_t outputFd = -1; // read end when captureOutput (a descriptor; a pipe HANDLE on Windows)
    intptr_t processHandle = -1; // Windows: the process and the job that holds it and its
    intptr_t jobHandle = -1;     // children
    bool reaped = false;
    int exitCode = -1;     // valid once reaped; -1 when killed by a signal
    bool ownGroup = false; // started as leader of its own process group (pgid == pid)
};

// Starts argv[0], searched on PATH. Returns false when it cannot be started.
bool spawnChild(const std::vector<std::string>& argv, const ChildOptions& options,
                ChildProcess& child);

// Reads the child's output line by line until the child has exited
// and the pipe is drained, or until the pipe stays open with the child gone (a grandchild
// holding it) for a short grace period; a child with its own group then has that group
// stopped, so the grandchild does not run on unseen. Calls onLine for every line as it
// arrives: a carriage return or a line feed ends a line, empty lines are skipped, an
// unfinished last line is passed on at the end. A line longer than kMaxChildLineBytes is
// passed on cut to that length (at a UTF-8 character boundary) and the rest of it dropped.
// shouldStop is polled; when it returns true the child (group) is stopped.
// Reaps the child; returns its exit code (-1 when it did not exit normally).
int runChildReadingLines(ChildProcess& child, const std::function<void(const std::string&)>& onLine,
                         const std::function<bool()>& shouldStop);

constexpr size_t kMaxChildLineBytes = size_t(64) << 10;

// Waits up to timeout for the child to exit. Returns true when it exited (and is reaped);
// false on the time-out or as soon as shouldStop (polled) returns true.
bool waitChild(ChildProcess& child, std::chrono::milliseconds timeout,
               const std::function<bool()>& shouldStop = nullptr);

// SIGTERM, a grace of one second, then SIGKILL (to the group when it has one), then reap.
void stopChild(ChildProcess& child);

// A file a child program writes its result into (ffmpeg's WAV), read back once the child has
// exited. Where the OS can, the file has no name at all (the child writes to its inherited
// descriptor 3 through /proc); elsewhere it lives in a private folder made exclusively under
// the temporary folder. Either way nothing stays behind once this is destroyed.
struct ChildOutputFile {
    ChildOutputFile() = default;
    ChildOutputFile(const ChildOutputFile&) = delete;
    ChildOutputFile& operator=(const ChildOutputFile&) = delete;
    ~ChildOutputFile();
    intptr_t file = -1;    // ours, shared with the child (nameless form)
    std::string childPath; // what the child is told to write to
    std::string folder;    // the private folder holding a named file, else empty
};
// fileName is the name the file gets where it needs one. false when none can be made.
bool openChildOutputFile(ChildOutputFile& out, const std::string& fileName);
// Gives the child what it needs to reach the file (options.passFd on Linux).
void passToChild(const ChildOutputFile& out, ChildOptions& options);
// A stream reading the file from its start (the caller closes it), nullptr on failure.
std::FILE* readBackChildOutput(const ChildOutputFile& out);

// A file open for reading and writing that has no name, in $TMPDIR (absolute) or /tmp, for a
// child's output (pass it as ChildOptions::passFd): however this process ends, its contents
// go with the last descriptor instead of staying in the temporary folder. Where the file
// system has no nameless files, a private folder (random name, made exclusively) holds it
// for a moment; both names are removed before this returns. -1 on failure.
int openNamelessTempFile();

// The interpreter a companion script runs with unless configured: "python3" here,
// "python" on Windows.
std::string defaultPythonInterpreter();

// True when an executable of that name is on PATH (or the path itself is executable).
bool findOnPath(const std::string& program, std::string* fullPath = nullptr);

} // namespace loom
