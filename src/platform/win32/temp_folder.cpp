#include "platform/temp_folder.h"

#include <cerrno>
#include <cstdio>
#include <random>

#include "platform/files.h"
#include "platform/win32/wide.h"

namespace loom {

std::string makePrivateFolder(const std::string& parent, const std::string& prefix, int* osError) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device entropy; // the OS's random source: names nobody can guess ahead
    const std::string base =
        parent.empty() || isPathSeparator(parent.back()) ? parent : parent + kPathSeparator;
    DWORD error = ERROR_ALREADY_EXISTS;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 12; ++i) name.push_back(kLetters[entropy() % 36]);
        // Fails on any existing entry, so the folder is ours alone; a clash takes a new name.
        if (::CreateDirectoryW(win32::widen(base + name).c_str(), nullptr)) return base + name;
        error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
    }
    if (osError) *osError = win32::errnoFromWindows(error);
    return {};
}

std::string tempRoot() {
    wchar_t buf[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH + 1) return ".";
    std::string root = win32::narrow(std::wstring(buf, n));
    // "C:\Temp\" -> "C:\Temp"; a drive root keeps its separator.
    if (root.size() > 3 && isPathSeparator(root.back())) root.pop_back();
    return root;
}

bool replaceFile(const std::string& from, const std::string& to, int* osError) {
    // Replaces the target in one step; write-through: done means on disk.
    if (::MoveFileExW(win32::widen(from).c_str(), win32::widen(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (osError) *osError = win32::errnoFromWindows(::GetLastError());
    return false;
}

} // namespace loom
