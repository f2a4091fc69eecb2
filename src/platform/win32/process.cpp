#include "platform/process.h"

#include <algorithm>
#include <cctype>
#include <cwchar>
#include <cwctype>
#include <thread>

#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/line_splitter.h"
#include "platform/system_info.h"
#include "platform/temp_folder.h"
#include "platform/win32/wide.h"

namespace loom {

using win32::narrow;
using win32::widen;

namespace {

using Clock = std::chrono::steady_clock;

// Same grace periods as on Linux: a stop must end within a second or two.
constexpr std::chrono::milliseconds kOrphanPipeGrace{1000};
constexpr std::chrono::milliseconds kTermGrace{1000};
// The exit code a stopped child is given (and reported as -1, like a killed one elsewhere).
constexpr UINT kStoppedExitCode = 0xC000013A; // the code Ctrl-C ends a console program with

void closeHandle(intptr_t& h) {
    if (h != 0 && h != -1) ::CloseHandle(HANDLE(h));
    h = -1;
}

// Closes what is left of a child that has exited: its handle and its job (the job's
// kill-on-close then ends whatever it started and left running).
void finishReap(ChildProcess& child, bool stopped) {
    DWORD code = DWORD(-1);
    if (child.processHandle != -1 && ::GetExitCodeProcess(HANDLE(child.processHandle), &code))
        child.exitCode = stopped || code == kStoppedExitCode ? -1 : int(code);
    else
        child.exitCode = -1;
    closeHandle(child.processHandle);
    closeHandle(child.jobHandle);
    child.reaped = true;
}

bool hasExited(const ChildProcess& child) {
    return child.processHandle == -1 ||
           ::WaitForSingleObject(HANDLE(child.processHandle), 0) == WAIT_OBJECT_0;
}

bool tryReap(ChildProcess& child) {
    if (child.reaped) return true;
    if (!hasExited(child)) return false;
    finishReap(child, false);
    return true;
}

bool endsWithNoCase(const std::string& s, const char* tail) {
    const size_t n = std::char_traits<char>::length(tail);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
    return true;
}

bool isProgramFile(const std::string& p) {
    // Batch files run through cmd.exe, which would read the arguments as a command: never.
    if (endsWithNoCase(p, ".bat") || endsWithNoCase(p, ".cmd")) return false;
    const PathInfo info = pathInfo(p);
    return info.exists && info.isRegular;
}

// The caller's environment with "NAME=value" entries replacing (names ignore case, as
// Windows does) or adding, as one UTF-16 block.
std::wstring buildEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* e = block; *e; e += wcslen(e) + 1) entries.emplace_back(e);
        ::FreeEnvironmentStringsW(block);
    }
    auto nameOf = [](const std::wstring& entry) {
        // Entries like "=C:=C:\x" start with '=': their name runs to the second one.
        const size_t eq = entry.find(L'=', 1);
        std::wstring name = entry.substr(0, eq);
        for (auto& c : name) c = wchar_t(std::towupper(c));
        return name;
    };
    for (const auto& x : extra) {
        if (x.empty() || x[0] == '=' || x.find('=') == std::string::npos) continue;
        const std::wstring wx = widen(x);
        const std::wstring name = nameOf(wx);
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const std::wstring& e) { return nameOf(e) == name; }),
                      entries.end());
        entries.push_back(wx);
    }
    std::sort(entries.begin(), entries.end(),
              [&](const std::wstring& a, const std::wstring& b) { return nameOf(a) < nameOf(b); });
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

HANDLE openNullDevice(bool forWriting) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return ::CreateFileW(L"NUL", forWriting ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// Handles the child gets; each closed here once the child has its copies.
struct InheritedHandles {
    HANDLE input = INVALID_HANDLE_VALUE;
    HANDLE output = INVALID_HANDLE_VALUE;
    HANDLE error = INVALID_HANDLE_VALUE; // same as output when both go one way
    ~InheritedHandles() {
        if (error != output && error != INVALID_HANDLE_VALUE) ::CloseHandle(error);
        if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
        if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
    }
};

// An inheritable copy of one of our own standard handles, or the null device.
HANDLE inheritableStd(DWORD which) {
    HANDLE own = ::GetStdHandle(which);
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (own && own != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS))
        return copy;
    return openNullDevice(true);
}

} // namespace

bool spawnChild(const std::vector<std::string>& argv, const ChildOptions& options,
                ChildProcess& child) {
    child = ChildProcess{};
    if (argv.empty() || argv[0].empty()) return false;
    // Our own search of PATH, never the current folder first: a program planted next to the
    // user's files must not run in place of the real one.
    std::string program;
    if (!findOnPath(argv[0], &program)) return false;
    std::vector<std::string> args = argv;
    args[0] = program;
    std::string line;
    if (!windowsCommandLine(args, line)) return false;
    std::wstring commandLine = widen(line); // CreateProcessW may write into it

    InheritedHandles io;
    io.input = openNullDevice(false);
    HANDLE readEnd = INVALID_HANDLE_VALUE;
    if (options.captureOutput) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE writeEnd = INVALID_HANDLE_VALUE;
        if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) return false;
        ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0); // our end stays ours
        io.output = io.error = writeEnd;
    } else if (options.discardOutput) {
        io.output = io.error = openNullDevice(true);
    } else {
        io.output = inheritableStd(STD_OUTPUT_HANDLE);
        io.error = inheritableStd(STD_ERROR_HANDLE);
    }
    if (io.input == INVALID_HANDLE_VALUE || io.output == INVALID_HANDLE_VALUE ||
        io.error == INVALID_HANDLE_VALUE) {
        if (readEnd != INVALID_HANDLE_VALUE) ::CloseHandle(readEnd);
        return false;
    }

    // Exactly these handles are inherited, whatever else this process (or its host) holds.
    HANDLE list[3] = {io.input, io.output, io.error};
    const DWORD listCount = io.error == io.output ? 2 : 3;
    SIZE_T attrSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrStore(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStore.data());
    bool ok = ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) != 0;
    const bool attrsMade = ok;
    ok = ok && ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                           listCount * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = io.input;
    si.StartupInfo.hStdOutput = io.output;
    si.StartupInfo.hStdError = io.error;
    si.lpAttributeList = attrs;

    // In a job, so that stopping the child stops everything it started; suspended until it
    // is in there.
    HANDLE job = ok ? ::CreateJobObjectW(nullptr, nullptr) : nullptr;
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    ok = ok && job;

    const bool customEnv = !options.extraEnv.empty();
    std::wstring env = customEnv ? buildEnvironment(options.extraEnv) : std::wstring();
    const std::wstring workDir = widen(options.workingDir);
    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                        CREATE_UNICODE_ENVIRONMENT;
    ok = ok && ::CreateProcessW(widen(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                flags, customEnv ? env.data() : nullptr,
                                workDir.empty() ? nullptr : workDir.c_str(), &si.StartupInfo, &pi);
    if (attrsMade) ::DeleteProcThreadAttributeList(attrs);
    if (ok && !::AssignProcessToJobObject(job, pi.hProcess)) {
        ::TerminateProcess(pi.hProcess, kStoppedExitCode);
        ::WaitForSingleObject(pi.hProcess, INFINITE);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        ok = false;
    }
    if (!ok) {
        if (job) ::CloseHandle(job);
        if (readEnd != INVALID_HANDLE_VALUE) ::CloseHandle(readEnd);
        return false;
    }
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    child.pid = pid_t(pi.dwProcessId);
    child.processHandle = intptr_t(pi.hProcess);
    child.jobHandle = intptr_t(job);
    child.outputFd = readEnd == INVALID_HANDLE_VALUE ? -1 : intptr_t(readEnd);
    child.ownGroup = true;
    return true; // io's destructor closes our copies of the child's ends
}

int runChildReadingLines(ChildProcess& child, const std::function<void(const std::string&)>& onLine,
                         const std::function<bool()>& shouldStop) {
    detail::LineSplitter lines;
    char buf[4096];
    bool stopped = false;
    bool childGone = false;
    bool pipeHeld = false;
    Clock::time_point goneAt{};

    while (child.outputFd != -1) {
        if (shouldStop && shouldStop()) {
            stopChild(child);
            stopped = true;
            break;
        }
        DWORD available = 0;
        // Fails once every writer has closed its end.
        if (!::PeekNamedPipe(HANDLE(child.outputFd), nullptr, 0, nullptr, &available, nullptr))
            break;
        if (available > 0) {
            DWORD got = 0;
            const DWORD want = available < sizeof buf ? available : DWORD(sizeof buf);
            if (!::ReadFile(HANDLE(child.outputFd), buf, want, &got, nullptr) || got == 0) break;
            lines.feed(buf, got, onLine);
            continue;
        }
        if (!childGone && hasExited(child)) {
            childGone = true;
            goneAt = Clock::now();
        }
        if (childGone && Clock::now() - goneAt > kOrphanPipeGrace) {
            pipeHeld = true;
            break;
        }
        ::Sleep(20);
    }
    closeHandle(child.outputFd);
    lines.flush(onLine);

    if (pipeHeld) {
        // Whatever still holds the pipe was started by the child and outlived it.
        stopChild(child);
        stopped = true;
    }
    if (!stopped) {
        while (!tryReap(child)) {
            if (shouldStop && shouldStop()) {
                stopChild(child);
                break;
            }
            ::Sleep(20);
        }
    }
    if (!child.reaped) finishReap(child, true);
    return child.exitCode;
}

bool waitChild(ChildProcess& child, std::chrono::milliseconds timeout,
               const std::function<bool()>& shouldStop) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        if (tryReap(child)) return true;
        if (shouldStop && shouldStop()) return false;
        const auto now = Clock::now();
        if (now >= end) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        ::WaitForSingleObject(HANDLE(child.processHandle),
                              DWORD(std::min<long long>(left.count(), 20)));
    }
}

void stopChild(ChildProcess& child) {
    closeHandle(child.outputFd);
    if (child.reaped) return;
    // A console-less child has no gentler signal to heed: the whole job ends at once.
    if (child.jobHandle != -1)
        ::TerminateJobObject(HANDLE(child.jobHandle), kStoppedExitCode);
    else if (child.processHandle != -1)
        ::TerminateProcess(HANDLE(child.processHandle), kStoppedExitCode);
    if (child.processHandle != -1)
        ::WaitForSingleObject(HANDLE(child.processHandle), DWORD(kTermGrace.count()));
    finishReap(child, true);
}

int openNamelessTempFile() { return -1; } // no nameless files here; see ChildOutputFile

ChildOutputFile::~ChildOutputFile() {
    if (!childPath.empty()) removeFile(childPath);
    if (!folder.empty()) removeEmptyFolder(folder);
}

bool openChildOutputFile(ChildOutputFile& out, const std::string& fileName) {
    out.folder = makePrivateFolder(tempRoot(), "velmor_decode_");
    if (out.folder.empty()) return false;
    out.childPath = out.folder + kPathSeparator + fileName;
    // Made exclusively now, so the name is ours before the child opens it again.
    HANDLE h = ::CreateFileW(widen(out.childPath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        removeEmptyFolder(out.folder);
        out.folder.clear();
        out.childPath.clear();
        return false;
    }
    ::CloseHandle(h);
    return true;
}

void passToChild(const ChildOutputFile&, ChildOptions&) {} // the child opens it by name

std::FILE* readBackChildOutput(const ChildOutputFile& out) {
    return out.childPath.empty() ? nullptr : openFileStream(out.childPath, "rb");
}

std::string defaultPythonInterpreter() { return "python"; }

bool findOnPath(const std::string& program, std::string* fullPath) {
    if (program.empty()) return false;
    auto accept = [&](const std::string& candidate) {
        if (!isProgramFile(candidate)) return false;
        if (fullPath) *fullPath = candidate;
        return true;
    };
    const bool hasExtension = [&] {
        const size_t dot = program.find_last_of('.');
        const size_t sep = lastPathSeparator(program);
        return dot != std::string::npos && (sep == std::string::npos || dot > sep);
    }();
    if (lastPathSeparator(program) != std::string::npos)
        return accept(program) || (!hasExtension && accept(program + ".exe"));
    const std::string path = environmentValue("PATH");
    size_t start = 0;
    for (;;) {
        const size_t semi = path.find(';', start);
        std::string dir =
            path.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        // An empty entry would mean the current folder: skipped, like the folder itself.
        if (!dir.empty()) {
            if (isPathSeparator(dir.back())) dir.pop_back();
            const std::string candidate = dir + kPathSeparator + program;
            if ((hasExtension && accept(candidate)) || accept(candidate + ".exe")) return true;
        }
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    return false;
}

} // namespace loom
