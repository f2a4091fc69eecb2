// Ctrl-C in loomsmith.exe render: the console's event, sent to the tool running on a console
// of its own, stops the render with exit code 130 and leaves nothing behind; a second one ends
// the tool at once, its private folder removed first.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../render/render_job_test_util.h"
#include "platform/command_line.h"
#include "platform/win32/wide.h"

namespace {

using namespace rendertest;

BOOL WINAPI ignoreInThisProcess(DWORD) { return TRUE; }

// A console shared with the children this test starts. Wine and Windows deliver Ctrl-C only
// within a console; the one the test inherited may not be ours to signal, so a new one is
// made, and this process itself ignores the events it sends.
struct OwnConsole {
    bool ok = false;
    OwnConsole() {
        ::FreeConsole();
        ok = ::AllocConsole() && ::SetConsoleCtrlHandler(ignoreInThisProcess, TRUE);
    }
    ~OwnConsole() {
        ::SetConsoleCtrlHandler(ignoreInThisProcess, FALSE);
        ::FreeConsole();
    }
};

// loomsmith.exe on the shared console (so no CREATE_NO_WINDOW, no new process group: both
// would keep Ctrl-C from it), stdout and stderr into one pipe read line by line.
struct Tool {
    PROCESS_INFORMATION pi{};
    HANDLE readEnd = nullptr;
    std::vector<std::string> lines;
    std::string partial;

    bool start(const std::vector<std::string>& argv) {
        std::string line;
        if (!loom::windowsCommandLine(argv, line)) return false;
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE writeEnd = nullptr;
        if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) return false;
        ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nullptr;
        si.hStdOutput = writeEnd;
        si.hStdError = writeEnd;
        std::wstring wline = loom::win32::widen(line);
        const BOOL ok = ::CreateProcessW(loom::win32::widen(argv[0]).c_str(), wline.data(), nullptr,
                                         nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        ::CloseHandle(writeEnd);
        return ok != FALSE;
    }
    // Reads until a whole line has come (true) or the tool has closed its output (false).
    bool nextLine() {
        const size_t had = lines.size();
        char buf[512];
        DWORD got = 0;
        while (lines.size() == had && ::ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got) {
            for (DWORD i = 0; i < got; ++i) {
                if (buf[i] == '\n' || buf[i] == '\r') {
                    if (!partial.empty()) lines.push_back(partial);
                    partial.clear();
                } else {
                    partial += buf[i];
                }
            }
        }
        return lines.size() > had;
    }
    int finish() {
        while (nextLine()) {
        }
        if (!partial.empty()) lines.push_back(partial);
        ::WaitForSingleObject(pi.hProcess, 120000);
        DWORD code = 0;
        ::GetExitCodeProcess(pi.hProcess, &code);
        return int(code);
    }
    std::string all() const {
        std::string s;
        for (const auto& l : lines) s += l + "\n";
        return s;
    }
    ~Tool() {
        if (pi.hProcess) {
            if (::WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT)
                ::TerminateProcess(pi.hProcess, 1);
            ::CloseHandle(pi.hProcess);
            ::CloseHandle(pi.hThread);
        }
        if (readEnd) ::CloseHandle(readEnd);
    }
};

std::vector<std::string> hiddenEntries(const std::string& folder) {
    std::vector<std::string> hidden;
    for (const auto& name : testsupport::folderEntries(folder))
        if (!name.empty() && name[0] == '.') hidden.push_back(name);
    return hidden;
}

TEST(WindowsCtrlC, RenderStopsWithNothingWrittenAndTheOldMasterKept) {
    OwnConsole console;
    ASSERT_TRUE(console.ok) << "no console of our own: " << ::GetLastError();
    testsupport::ScopedEnv noCompanion("LOOMSMITH_COMPANION_SCRIPT", "Z:\\nonexistent\\app.py");
    TempDir dir;
    const std::string a = writeSong(dir.file("a.wav"), 20.0, 120, 220, 22050, 1);
    const std::string b = writeSong(dir.file("b.wav"), 20.0, 100, 247, 22050, 2);
    const std::string master = dir.file("master.wav");
    const struct {
        const char* name;
        int ctrlCs;
    } cases[] = {{"one Ctrl-C", 1}, {"two Ctrl-Cs", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(master, "the previous master"));
        Tool tool;
        ASSERT_TRUE(tool.start({LOOMSMITH_CLI_PATH, "render", "--track-a", a, "--track-b", b,
                                "--epochs", "400", "--out", master}));
        // The first status line: the watch is in place and the render under way.
        ASSERT_TRUE(tool.nextLine()) << tool.all();
        for (int i = 0; i < c.ctrlCs; ++i) {
            ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const int code = tool.finish();
        EXPECT_EQ(code, 130) << tool.all();
        EXPECT_EQ(readFile(master), "the previous master") << tool.all();
        EXPECT_TRUE(hiddenEntries(dir.path()).empty()) << hiddenEntries(dir.path())[0];
        if (c.ctrlCs == 1) {
            EXPECT_NE(tool.all().find("render interrupted; nothing was written"), std::string::npos)
                << tool.all();
            EXPECT_EQ(tool.all().find("master: "), std::string::npos) << tool.all();
        }
    }
}

} // namespace
