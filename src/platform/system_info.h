#pragma once
// Small questions to the OS: environment, home folder, clock, the file this code is in,
// memory hints. Not real-time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace loom {

// The value of an environment variable; set is false when it is not defined.
std::string environmentValue(const char* name, bool* set = nullptr);

// The user's home folder ($HOME; %USERPROFILE% on Windows), empty when unknown.
std::string homeFolder();

// Milliseconds from a steady clock, wrapping at 2^32 (GetTickCount on Windows).
uint32_t tickCountMs();

// The file that holds this code: the plug-in library, or the program it is linked into.
// Absolute; empty when the OS cannot tell.
std::string ownModulePath();

// The program's arguments as UTF-8: argv itself here; on Windows the wide command line
// (argv there is in the ANSI code page, which cannot spell every file name).
std::vector<std::string> programArguments(int argc, char** argv);

// True when standard output is a terminal (progress then redraws one line).
bool standardOutputIsTerminal();

// Asks for large pages under [data, data + bytes); advice only, nothing changes without it.
void adviseLargePages(void* data, size_t bytes);

} // namespace loom
