#pragma once
// What the tests need from the OS, in one form for Linux and Windows: a private temporary
// folder, environment variables, whole-file reads and writes, child programs from an argument
// vector. Built on src/platform/ wherever it has the call; paths are UTF-8 throughout.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio_io/audio_decode.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/temp_folder.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace testsupport {

// std::filesystem takes a narrow string in the ANSI code page on Windows; ours are UTF-8.
inline std::filesystem::path fsPath(const std::string& utf8) {
    return std::filesystem::u8path(utf8);
}

// A folder of our own under the temporary folder (random name, made exclusively, this user
// only), removed with everything in it at the end of the scope.
class TempFolder {
  public:
    explicit TempFolder(const std::string& prefix = "loom_test_")
        : path_(loom::makePrivateFolder(loom::tempRoot(), prefix)) {}
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(fsPath(path_), ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    // Joined as the product joins paths ('\\' on Windows), so paths it reports compare equal.
    std::string file(const std::string& name) const { return path_ + loom::kPathSeparator + name; }
    std::string operator/(const std::string& name) const { return file(name); }

  private:
    std::string path_;
};

inline std::string getEnv(const char* name, bool* set = nullptr) {
    return loom::environmentValue(name, set);
}

#ifdef _WIN32
inline std::wstring wideName(const std::string& utf8) {
    const std::u16string u = loom::utf8ToWide(utf8);
    return std::wstring(u.begin(), u.end());
}
#endif

// Changes this process's environment (and what its children inherit).
inline void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
    // _wputenv_s updates the C runtime's copy and the process block together.
    _wputenv_s(wideName(name).c_str(), wideName(value).c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

inline void unsetEnv(const char* name) {
#ifdef _WIN32
    _wputenv_s(wideName(name).c_str(), L"");
#else
    ::unsetenv(name);
#endif
}

// Sets a variable for one scope and puts back what was there before.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        old_ = getEnv(name, &wasSet_);
        setEnv(name, value);
    }
    ~ScopedEnv() {
        if (wasSet_)
            setEnv(name_.c_str(), old_);
        else
            unsetEnv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_, old_;
    bool wasSet_ = false;
};

inline std::string readFile(const std::string& path) {
    std::ifstream f(fsPath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(fsPath(path), std::ios::binary);
    f << bytes;
    return static_cast<bool>(f);
}

// The path itself, not what a link there points at.
inline bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(fsPath(path), ec));
}

inline bool removeFile(const std::string& path) { return loom::removeFile(path); }

inline std::vector<std::string> folderEntries(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fsPath(path), ec))
        names.push_back(e.path().filename().u8string());
    return names;
}

// A seekable stream reading the given bytes (the caller closes it); nullptr on failure.
inline std::FILE* memoryStream(const void* bytes, size_t size) {
#ifdef _WIN32
    // No memory streams in the Windows C runtime: an anonymous temporary file instead.
    std::FILE* f = std::tmpfile();
    if (!f) return nullptr;
    if (std::fwrite(bytes, 1, size, f) != size) {
        std::fclose(f);
        return nullptr;
    }
    std::rewind(f);
    return f;
#else
    return ::fmemopen(const_cast<void*>(bytes), size, "rb");
#endif
}

// A stream that cannot seek: the read end of a pipe already holding the bytes, its write end
// closed. size must fit the pipe's buffer (64 KiB on Linux). nullptr on failure.
inline std::FILE* pipeStream(const void* bytes, size_t size) {
    int fds[2];
#ifdef _WIN32
    if (::_pipe(fds, static_cast<unsigned>(size + 4096), _O_BINARY) != 0) return nullptr;
    const bool written = ::_write(fds[1], bytes, static_cast<unsigned>(size)) == int(size);
    ::_close(fds[1]);
    std::FILE* f = written ? ::_fdopen(fds[0], "rb") : nullptr;
    if (!f) ::_close(fds[0]);
#else
    if (::pipe(fds) != 0) return nullptr;
    const bool written = ::write(fds[1], bytes, size) == ssize_t(size);
    ::close(fds[1]);
    std::FILE* f = written ? ::fdopen(fds[0], "rb") : nullptr;
    if (!f) ::close(fds[0]);
#endif
    return f;
}

// A child program's exit code and everything it printed (stdout and stderr, line by line).
struct ChildRun {
    bool started = false;
    int exitCode = -1;
    std::vector<std::string> lines;
    std::string output() const {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }
};

// Runs argv (argv[0] searched on PATH), never through a shell, extra "NAME=value" entries
// added to its environment.
inline ChildRun runChild(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv = {}) {
    ChildRun run;
    loom::ChildOptions options;
    options.captureOutput = true;
    options.extraEnv = extraEnv;
    loom::ChildProcess child;
    run.started = loom::spawnChild(argv, options, child);
    if (!run.started) return run;
    run.exitCode = loom::runChildReadingLines(
        child, [&](const std::string& line) { run.lines.push_back(line); }, [] { return false; });
    return run;
}

} // namespace testsupport
