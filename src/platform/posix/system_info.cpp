#include "platform/system_info.h"

#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/files.h"

namespace loom {

std::string environmentValue(const char* name, bool* set) {
    const char* v = name ? std::getenv(name) : nullptr;
    if (set) *set = v != nullptr;
    return v ? std::string(v) : std::string();
}

std::string homeFolder() { return environmentValue("HOME"); }

uint32_t tickCountMs() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string ownModulePath() {
    Dl_info info{};
    static const int anchor = 0;
    if (::dladdr(static_cast<const void*>(&anchor), &info) == 0 || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    // For a program (the tool, a test) this is its argv[0]: maybe relative, maybe a bare
    // name found on PATH. Anchor the first at our folder; ask the kernel for the second.
    if (path.find('/') == std::string::npos) {
        char buf[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return {};
        return std::string(buf, static_cast<size_t>(n));
    }
    if (path[0] != '/') {
        const std::string cwd = currentFolder();
        if (cwd.empty()) return {};
        path = cwd + "/" + path;
    }
    // "./x" would make "." the folder and the folder itself the parent.
    return std::filesystem::path(path).lexically_normal().string();
}

std::vector<std::string> programArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

bool standardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

void adviseLargePages(void* data, size_t bytes) {
    if (data && bytes) ::madvise(data, bytes, MADV_HUGEPAGE);
}

} // namespace loom
