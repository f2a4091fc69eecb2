#include "platform/line_splitter.h"
#include "platform/process.h"
#include "platform/temp_folder.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace loom {

namespace {

using Clock = std::chrono::steady_clock;

// How long the output pipe may stay open after the child itself has exited (a grandchild
// that inherited it); long enough for the last lines of a well-behaved tree to arrive.
constexpr std::chrono::milliseconds kOrphanPipeGrace{1000};
// Time a child gets between SIGTERM and SIGKILL: a stop must end within a second or two
// (a host closing the plug-in waits for it).
constexpr std::chrono::milliseconds kTermGrace{1000};

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

template <typename Fd> void closeFd(Fd& fd) {
    if (fd >= 0) {
        ::close(int(fd));
        fd = -1;
    }
}

// Non-blocking reap; true when the child is gone (reaped now or before).
bool tryReap(ChildProcess& child) {
    if (child.reaped) return true;
    if (child.pid <= 0) return true;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid) {
            child.reaped = true;
            child.exitCode = exitCodeOf(status);
            return true;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) { // not our child any more (ECHILD): nothing left to reap
            child.reaped = true;
            return true;
        }
        return false;
    }
}

void blockingReap(ChildProcess& child) {
    if (child.reaped || child.pid <= 0) {
        child.reaped = true;
        return;
    }
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(child.pid, &status, 0);
        if (r == child.pid) {
            child.exitCode = exitCodeOf(status);
            break;
        }
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    child.reaped = true;
}

// True once the child has exited, without reaping it: the zombie keeps its pid (and so its
// process group id) reserved, which makes signalling the group afterwards safe.
bool exitedNoReap(const ChildProcess& child) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    for (;;) {
        const int r =
            ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return true; // ECHILD: gone already
        return info.si_pid == child.pid;
    }
}

template <typename Pred> bool pollUntil(Pred done, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        if (done()) return true;
        const auto now = Clock::now();
        if (now >= end) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(step, end - now));
        if (step < std::chrono::milliseconds(20)) step *= 2;
    }
}

void signalChild(const ChildProcess& child, int sig) {
    if (child.pid <= 0) return;
    if (child.ownGroup)
        ::kill(-child.pid, sig);
    else
        ::kill(child.pid, sig);
}

// The child's environment: ours, with the extra "NAME=value" entries replacing or adding.
std::vector<std::string> buildEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        bool overridden = false;
        for (const auto& x : extra)
            if (x.compare(0, name.size() + 1, name + "=") == 0) overridden = true;
        if (!overridden) env.push_back(entry);
    }
    for (const auto& x : extra)
        if (x.find('=') != std::string::npos && x[0] != '=') env.push_back(x);
    return env;
}

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actionsOk = false;
    bool attrOk = false;
    ~SpawnResources() {
        if (actionsOk) posix_spawn_file_actions_destroy(&actions);
        if (attrOk) posix_spawnattr_destroy(&attr);
    }
};

} // namespace

bool spawnChild(const std::vector<std::string>& argv, const ChildOptions& options,
                ChildProcess& child) {
    child = ChildProcess{};
    if (argv.empty() || argv[0].empty()) return false;

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const bool customEnv = !options.extraEnv.empty();
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    if (customEnv) {
        envStore = buildEnvironment(options.extraEnv);
        for (auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    int pipeFds[2] = {-1, -1};
    if (options.captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    // dup2 onto the same number would leave close-on-exec set: move it out of the way first.
    int passFd = options.passFd;
    int movedFd = -1;
    if (passFd == 3) {
        movedFd = ::fcntl(passFd, F_DUPFD_CLOEXEC, 4);
        if (movedFd < 0) {
            closeFd(pipeFds[0]);
            closeFd(pipeFds[1]);
            return false;
        }
        passFd = movedFd;
    }

    SpawnResources res;
    bool ok = posix_spawn_file_actions_init(&res.actions) == 0;
    res.actionsOk = ok;
    ok = ok && posix_spawnattr_init(&res.attr) == 0;
    res.attrOk = ok;
    // ffmpeg and friends read the terminal when stdin is one; give them nothing to read.
    ok = ok && posix_spawn_file_actions_addopen(&res.actions, 0, "/dev/null", O_RDONLY, 0) == 0;
    if (ok && options.captureOutput) {
        ok = posix_spawn_file_actions_adddup2(&res.actions, pipeFds[1], 1) == 0 &&
             posix_spawn_file_actions_adddup2(&res.actions, pipeFds[1], 2) == 0;
    } else if (ok && options.discardOutput) {
        ok = posix_spawn_file_actions_addopen(&res.actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
             posix_spawn_file_actions_adddup2(&res.actions, 1, 2) == 0;
    }
    if (ok && passFd >= 0) ok = posix_spawn_file_actions_adddup2(&res.actions, passFd, 3) == 0;
    // A host process may hold descriptors without O_CLOEXEC; the child inherits none of them.
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&res.actions, passFd >= 0 ? 4 : 3) == 0;
    if (ok && !options.workingDir.empty())
        ok = posix_spawn_file_actions_addchdir_np(&res.actions, options.workingDir.c_str()) == 0;

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.ownProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    // Signals a host may ignore or block must not stay ignored in the child.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    ok = ok && posix_spawnattr_setsigmask(&res.attr, &empty) == 0;
    ok = ok && posix_spawnattr_setsigdefault(&res.attr, &defaults) == 0;
    if (ok && options.ownProcessGroup) ok = posix_spawnattr_setpgroup(&res.attr, 0) == 0;
    ok = ok && posix_spawnattr_setflags(&res.attr, flags) == 0;

    pid_t pid = -1;
    if (ok) {
        const int rc = ::posix_spawnp(&pid, args[0], &res.actions, &res.attr, args.data(),
                                      customEnv ? envp.data() : environ);
        ok = rc == 0;
    }
    if (options.captureOutput) closeFd(pipeFds[1]);
    closeFd(movedFd);
    if (!ok) {
        closeFd(pipeFds[0]);
        return false;
    }
    child.pid = pid;
    child.outputFd = pipeFds[0];
    child.ownGroup = options.ownProcessGroup;
    return true;
}

int runChildReadingLines(ChildProcess& child, const std::function<void(const std::string&)>& onLine,
                         const std::function<bool()>& shouldStop) {
    detail::LineSplitter lines;
    char buf[4096];
    bool stopped = false;
    bool childGone = false;
    bool pipeHeld = false; // still open a grace period after the child exited
    Clock::time_point goneAt{};

    while (child.outputFd >= 0) {
        if (shouldStop && shouldStop()) {
            stopChild(child);
            stopped = true;
            break;
        }
        pollfd p{int(child.outputFd), POLLIN, 0};
        const int pr = ::poll(&p, 1, 50);
        if (pr < 0 && errno != EINTR) break;
        if (pr > 0) {
            const ssize_t n = ::read(int(child.outputFd), buf, sizeof buf);
            if (n > 0) {
                lines.feed(buf, static_cast<size_t>(n), onLine);
            } else if (n == 0) {
                break; // every writer closed the pipe
            } else if (errno != EINTR && errno != EAGAIN) {
                break;
            }
        }
        // Not reaped yet: the zombie keeps the group id reserved for stopping the group below.
        if (!childGone && exitedNoReap(child)) {
            childGone = true;
            goneAt = Clock::now();
        }
        if (childGone && Clock::now() - goneAt > kOrphanPipeGrace) {
            pipeHeld = true;
            break;
        }
    }
    closeFd(child.outputFd);
    lines.flush(onLine);

    if (pipeHeld && child.ownGroup) {
        // Whatever still holds the pipe was started by the child and outlived it.
        stopChild(child);
        stopped = true;
    }
    if (!stopped) {
        // Output closed but the child may still be running: wait, still honouring shouldStop.
        while (!tryReap(child)) {
            if (shouldStop && shouldStop()) {
                stopChild(child);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    blockingReap(child);
    return child.exitCode;
}

bool waitChild(ChildProcess& child, std::chrono::milliseconds timeout,
               const std::function<bool()>& shouldStop) {
    bool stop = false;
    pollUntil([&] { return tryReap(child) || (stop = shouldStop && shouldStop()); }, timeout);
    return child.reaped && !stop;
}

void stopChild(ChildProcess& child) {
    closeFd(child.outputFd);
    if (child.reaped || child.pid <= 0) return;
    signalChild(child, SIGTERM);
    const bool exited = pollUntil([&] { return exitedNoReap(child); }, kTermGrace);
    // The zombie still reserves the group id, so the group can be finished off safely;
    // without a group only the child itself is killed when it ignored SIGTERM.
    if (!exited || child.ownGroup) signalChild(child, SIGKILL);
    blockingReap(child);
}

int openNamelessTempFile() {
    const std::string root = tempRoot();
    int fd = ::open(root.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    const std::string dir = makePrivateFolder(root, "velmor_decode_");
    if (dir.empty()) return -1;
    const std::string file = dir + "/velmor_vst_decode.wav";
    fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
    return fd;
}

ChildOutputFile::~ChildOutputFile() {
    if (file >= 0) ::close(int(file));
}

bool openChildOutputFile(ChildOutputFile& out, const std::string& fileName) {
    (void)fileName; // the file has no name here
    out.file = openNamelessTempFile();
    // The child opens its descriptor 3 again by its /proc name: a seekable file, so a WAV
    // writer can go back and fill in its header's sizes.
    out.childPath = "/proc/self/fd/3";
    return out.file >= 0;
}

void passToChild(const ChildOutputFile& out, ChildOptions& options) {
    options.passFd = int(out.file);
}

std::FILE* readBackChildOutput(const ChildOutputFile& out) {
    if (out.file < 0) return nullptr;
    const int readFd = ::fcntl(int(out.file), F_DUPFD_CLOEXEC, 0);
    std::FILE* f = readFd >= 0 ? ::fdopen(readFd, "rb") : nullptr;
    if (!f) {
        if (readFd >= 0) ::close(readFd);
        return nullptr;
    }
    if (std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

std::string defaultPythonInterpreter() { return "python3"; }

bool findOnPath(const std::string& program, std::string* fullPath) {
    if (program.empty()) return false;
    auto isExecutableFile = [](const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string::npos) {
        if (!isExecutableFile(program)) return false;
        if (fullPath) *fullPath = program;
        return true;
    }
    const char* pathEnv = std::getenv("PATH");
    const std::string path = pathEnv ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        const size_t colon = path.find(':', start);
        std::string dir =
            path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        if (isExecutableFile(candidate)) {
            if (fullPath) *fullPath = candidate;
            return true;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return false;
}

} // namespace loom
