#include "platform/temp_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace loom {

std::string makePrivateFolder(const std::string& parent, const std::string& prefix, int* osError) {
    // mkdtemp makes the folder exclusively, mode 0700, retrying names itself.
    std::string tmpl = (parent == "/" ? std::string() : parent) + "/" + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        if (osError) *osError = errno;
        return {};
    }
    return std::string(buf.data());
}

std::string tempRoot() {
    const char* env = std::getenv("TMPDIR");
    // Only an absolute folder: a relative one would depend on the working directory.
    return env && env[0] == '/' ? std::string(env) : std::string("/tmp");
}

bool replaceFile(const std::string& from, const std::string& to, int* osError) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    if (osError) *osError = errno;
    return false;
}

} // namespace loom
