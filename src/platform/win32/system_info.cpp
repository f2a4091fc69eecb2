/*
 * Answers separate questions about the process and its surroundings, with no state shared between
 * them. Text is fetched through the wide Windows calls and returned as UTF-8; a failed string
 * lookup gives an empty string.
 */
#include "platform/system_info.h"

#include "platform/win32/wide.h"

#include <shellapi.h>

namespace loom {

std::string environmentValue(const char* name, bool* set) {
    if (set) *set = false;
    if (!name) return {};
    const std::wstring wname = win32::widen(name);
    // The size query counts the terminating null, the second call does not: "abc" gives n = 4, got
    // = 3. An empty variable still gives n = 1, so set tells it from a missing one.
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring w(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), w.data(), n);
    // The value grew between the two calls.
    if (got >= n) return {};
    w.resize(got);
    if (set) *set = true;
    return win32::narrow(w);
}

std::string homeFolder() { return environmentValue("USERPROFILE"); }

// Wraps to 0 after about 49.7 days; compare times by unsigned subtraction.
uint32_t tickCountMs() { return ::GetTickCount(); }

std::string ownModulePath() {
    HMODULE module = nullptr;
    // Its address lies in this module, so a DLL finds itself, not the host program.
    static const int anchor = 0;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&anchor), &module))
        return {};
    // Long paths do not fit MAX_PATH: grow until the name is whole.
    for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
        std::wstring w(size, L'\0');
        const DWORD n = ::GetModuleFileNameW(module, w.data(), size);
        if (n == 0) return {};
        // A truncated name returns n == size.
        if (n < size) {
            w.resize(n);
            return win32::narrow(w);
        }
    }
    return {};
}

std::vector<std::string> programArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // Falls back to argv only when the wide command line cannot be split.
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(win32::narrow(wide[i]));
    ::LocalFree(wide);
    return out;
}

bool standardOutputIsTerminal() {
    // The mode query fails for files and pipes.
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// Large pages need a privilege ordinary users lack; small pages are the normal case here.
void adviseLargePages(void*, size_t) {}

} // namespace loom
