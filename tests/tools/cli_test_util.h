#pragma once
// Runs the built loomsmith as a user would: its own process, stdout and stderr into files of a
// log folder (never the folder under test), the companion switched off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../render/render_job_test_util.h"
#include "child_program.h"

namespace clitest {

using rendertest::exists;
using rendertest::readFile;
using rendertest::TempDir;
using rendertest::writeFile;

struct CliRun {
    int status = -1; // as waitpid gives it
    std::string out, err;
    bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killedBy(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
    int errLines() const { return int(std::count(err.begin(), err.end(), '\n')); }
};

// Starts a program from an argument vector (found on PATH), stdin from /dev/null, stdout and
// stderr into the given files, the given environment only; -1 when it cannot start.
inline pid_t spawnProgram(const std::vector<std::string>& args, const std::string& outFile,
                          const std::string& errFile, const std::vector<std::string>& env) {
    testsupport::SpawnOptions options;
    options.outFile = outFile;
    options.errFile = errFile;
    options.env = &env;
    return testsupport::spawnProgram(args, options);
}

inline std::vector<std::string> plainEnvironment() {
    std::vector<std::string> env = {"LOOMSMITH_COMPANION_SCRIPT=/nonexistent/app.py",
                                    "PATH=/usr/local/bin:/usr/bin:/bin"};
    if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
    return env;
}

// A helper program (chattr, ffmpeg) run quietly to its end; true when it exits with 0.
inline bool runProgram(const std::vector<std::string>& args) {
    return testsupport::exitCodeOf(testsupport::waitStatus(
               spawnProgram(args, "/dev/null", "/dev/null", plainEnvironment()))) == 0;
}

class CliProcess {
  public:
    CliProcess(const TempDir& logs, std::vector<std::string> args) : logs_(logs) {
        static int serial = 0;
        const std::string tag = std::to_string(++serial);
        outFile_ = logs.file("out" + tag + ".txt");
        errFile_ = logs.file("err" + tag + ".txt");
        args.insert(args.begin(), LOOMSMITH_CLI_PATH);
        pid_ = spawnProgram(args, outFile_, errFile_, plainEnvironment());
    }
    ~CliProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    void signal(int sig) const { ::kill(pid_, sig); }
    bool running() const {
        siginfo_t info{};
        return pid_ > 0 && ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    std::string outSoFar() const { return readFile(outFile_); }
    CliRun wait() {
        CliRun r;
        if (pid_ > 0) ::waitpid(pid_, &r.status, 0);
        pid_ = -1;
        r.out = readFile(outFile_);
        r.err = readFile(errFile_);
        return r;
    }

  private:
    const TempDir& logs_;
    pid_t pid_ = -1;
    std::string outFile_, errFile_;
};

inline CliRun runCli(const TempDir& logs, const std::vector<std::string>& args) {
    CliProcess p(logs, args);
    EXPECT_TRUE(p.started());
    return p.wait();
}

// Every name in a folder, hidden ones included, sorted.
inline std::vector<std::string> listFolder(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + " ";
    return s;
}

} // namespace clitest
