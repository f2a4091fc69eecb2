#pragma once
// Child programs for the tests that need Linux itself (signals, process groups, descriptors):
// started from an argument vector with posix_spawn, never through a shell, standard input from
// /dev/null. The portable tests use runChild in test_support.h instead.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

struct SpawnOptions {
    std::string outFile; // standard output into this file (created or emptied, 0600)...
    int outFd = -1;      // ...or onto this descriptor (a pipe's write end); neither: /dev/null
    std::string errFile; // standard error likewise; neither file nor descriptor: with stdout
    int errFd = -1;
    const std::vector<std::string>* env = nullptr; // the child's whole environment; null: ours
    std::string workingDir;                        // changed in the child only; empty: ours
    bool ownProcessGroup = false; // leader of a new group, so the whole tree can be stopped
};

// The child's pid, or -1 when it cannot be started. argv[0] is searched on PATH.
inline pid_t spawnProgram(const std::vector<std::string>& args, const SpawnOptions& o = {}) {
    if (args.empty()) return -1;
    std::vector<std::string> argStore = args,
                             envStore = o.env ? *o.env : std::vector<std::string>();
    std::vector<char*> argv, envp;
    for (auto& s : argStore) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const int writeFlags = O_WRONLY | O_CREAT | O_TRUNC;
    if (o.outFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, o.outFd, 1);
    else
        posix_spawn_file_actions_addopen(
            &fa, 1, o.outFile.empty() ? "/dev/null" : o.outFile.c_str(), writeFlags, 0600);
    if (o.errFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, o.errFd, 2);
    else if (!o.errFile.empty())
        posix_spawn_file_actions_addopen(&fa, 2, o.errFile.c_str(), writeFlags, 0600);
    else
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (!o.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.workingDir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (o.ownProcessGroup) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), o.env ? envp.data() : environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits for the child; its raw wait status, or -1 when there is nothing to wait for.
inline int waitStatus(pid_t pid) {
    int status = 0;
    if (pid <= 0) return -1;
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return got == pid ? status : -1;
}

// Its exit code, 128 + the signal that ended it, or -1 when it was not waited for.
inline int exitCodeOf(int status) {
    if (status < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Everything that arrives on a descriptor until its end; closes it.
inline std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) s.append(buf, size_t(n));
    ::close(fd);
    return s;
}

} // namespace testsupport
