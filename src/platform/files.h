#pragma once
// Files and folders as the OS sees them: the only place that asks it. Paths are UTF-8 here;
// the Windows form turns them into UTF-16 before every call, so any name the file system
// holds can be reached. Not real-time: every call may block on the disk.
#include <cstdint>
#include <cstdio>
#include <string>

namespace loom {

// What a path names, following links. exists is false when the OS cannot tell (no such
// file, no permission to look); osError then holds its error number (errno values on every
// OS, mapped where they differ).
struct PathInfo {
    bool exists = false;
    bool isFolder = false;
    bool isRegular = false;
    uint64_t size = 0;
    uint64_t volume = 0; // with fileId: the same file under any name or link
    uint64_t fileId = 0;
    int osError = 0;
};
PathInfo pathInfo(const std::string& path);
bool isFolder(const std::string& path);
// Both exist and are one file (the same bytes on disk, whatever the spelling).
bool isSameFile(const std::string& a, const std::string& b);

// '/' everywhere; '\' too on Windows. npos when the path has no separator.
size_t lastPathSeparator(const std::string& path);
bool isPathSeparator(char c);
extern const char kPathSeparator; // the one new paths are joined with
bool isAbsolutePath(const std::string& path);
std::string currentFolder(); // empty when unknown

// stdio streams that no child program inherits. mode as for fopen ("rb", "wb").
std::FILE* openFileStream(const std::string& path, const char* mode);
// 0 when the file can be opened for reading now (without waiting on a pipe's writer), else
// the error number.
int readableProblem(const std::string& path);
bool removeFile(const std::string& path);
bool removeEmptyFolder(const std::string& path);

// Positional reads and writes on one open file, from any thread at once.
using FileHandle = intptr_t;
constexpr FileHandle kNoFile = -1;
FileHandle openFileForReading(const std::string& path);
FileHandle createFileForWriting(const std::string& path);                   // created or truncated
bool readFileAt(FileHandle file, void* dst, size_t bytes, uint64_t offset); // all or false
bool writeFileAt(FileHandle file, const void* src, size_t bytes, uint64_t offset);
PathInfo fileHandleInfo(FileHandle file);
bool closeFile(FileHandle file); // false when buffered data could not be written

} // namespace loom
