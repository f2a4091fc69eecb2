#include "cli_files.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "audio_io/audio_decode.h"
#include "audio_io/audio_track.h"
#include "platform/files.h"
#include "platform/system_decoder.h"
#include "platform/temp_folder.h"

namespace loomcli {

namespace {

std::string errnoText(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return "no such file";
    case EACCES:
    case EPERM:
        return "no permission to read it";
    case ELOOP:
        return "too many levels of symbolic links";
    default:
        return std::strerror(err);
    }
}

// The format a file's first bytes announce, or null. Only well-known signatures: a match
// means "this was meant to be audio", which turns "not audio" into "damaged".
const char* formatByMagic(const unsigned char* b, size_t n) {
    auto at = [&](size_t off, const char* s) {
        const size_t len = std::strlen(s);
        return n >= off + len && std::memcmp(b + off, s, len) == 0;
    };
    if ((at(0, "RIFF") || at(0, "RIFX") || at(0, "RF64")) && at(8, "WAVE")) return "WAV";
    if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) return "AIFF";
    if (at(0, "fLaC")) return "FLAC";
    if (at(0, "OggS")) return "Ogg";
    if (at(0, "ID3")) return "MP3";
    if (at(4, "ftyp")) return "MP4/M4A";
    if (at(0, "caff")) return "CAF";
    if (at(0, ".snd")) return "AU";
    if (at(0, "wvpk")) return "WavPack";
    if (at(0, "MAC ")) return "APE";
    if (at(0, "#!AMR")) return "AMR";
    static const unsigned char asf[] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11};
    if (n >= sizeof asf && std::memcmp(b, asf, sizeof asf) == 0) return "WMA";
    static const unsigned char mkv[] = {0x1A, 0x45, 0xDF, 0xA3};
    if (n >= sizeof mkv && std::memcmp(b, mkv, sizeof mkv) == 0) return "Matroska/WebM";
    if (n >= 2 && b[0] == 0xFF && (b[1] & 0xF0) == 0xF0) return "MPEG audio"; // MP3 or ADTS AAC
    return nullptr;
}

std::string folderOf(const std::string& p) {
    const auto sep = loom::lastPathSeparator(p);
    if (sep == std::string::npos) return ".";
    return sep == 0 ? p.substr(0, 1) : p.substr(0, sep);
}

std::string inQuotes(const std::string& s) { return "'" + s + "'"; }

} // namespace

std::string inputFileProblem(const std::string& path) {
    if (path.empty()) return "no such file";
    const loom::PathInfo st = loom::pathInfo(path);
    if (!st.exists) return errnoText(st.osError);
    if (st.isFolder) return "it is a folder";
    if (const int err = loom::readableProblem(path)) return errnoText(err);
    // Pipes and devices have no size to judge by; the decoders get their chance.
    if (st.isRegular && st.size == 0) return "it is empty (0 bytes)";
    return std::string();
}

std::string undecodableReason(const std::string& path) {
    unsigned char head[16] = {};
    size_t n = 0;
    if (std::FILE* f = loom::openFileStream(path, "rb")) {
        n = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
    }
    if (const char* format = formatByMagic(head, n))
        return std::string("truncated or damaged (a ") + format +
               " header, but no audio can be read after it)";
    return "not an audio file (no decoder here reads it)";
}

std::string audioInputProblem(const std::string& path, int32_t rate,
                              const std::function<bool()>& stop) {
    std::string problem = inputFileProblem(path);
    if (!problem.empty()) return problem;
    // A pipe can be read once only: leave it to the render's own decode.
    const loom::PathInfo st = loom::pathInfo(path);
    if (st.exists && !st.isRegular) return std::string();
    if (loom::systemDecoderReadsSamples(path)) return std::string();
    loom::AudioTrack track;
    if (loom::loadAudioFileUtf8(path, track, rate, stop)) return std::string();
    return undecodableReason(path);
}

bool sameFile(const std::string& a, const std::string& b) { return loom::isSameFile(a, b); }

std::string openOutputStage(const std::string& target, OutputStage& stage) {
    stage = OutputStage();
    const std::string head = "cannot write the master to " + inQuotes(target) + ": ";
    const auto sep = loom::lastPathSeparator(target);
    const std::string name = sep == std::string::npos ? target : target.substr(sep + 1);
    if (name.empty() || name == "." || name == "..")
        return head + "that names a folder, not a file";
    if (loom::isFolder(target)) return head + "it is a folder";

    const std::string folder = folderOf(target);
    const loom::PathInfo st = loom::pathInfo(folder);
    if (!st.exists) {
        const int err = st.osError;
        if (err == ENOENT) return head + "the folder " + inQuotes(folder) + " does not exist";
        if (err == ENOTDIR) return head + inQuotes(folder) + " is not a folder";
        if (err == EACCES) return head + "no permission to reach the folder " + inQuotes(folder);
        return head + inQuotes(folder) + ": " + std::strerror(err);
    }
    if (!st.isFolder) return head + inQuotes(folder) + " is not a folder";

    // Creating the private folder is the real test: permissions, ACLs, read-only mounts,
    // a full disk all answer here rather than after the render.
    int err = 0;
    const std::string tmpl = loom::makePrivateFolder(folder, ".loomsmith-out-", &err);
    if (tmpl.empty()) {
        switch (err) {
        case EACCES:
        case EPERM:
            return head + "no permission to write in the folder " + inQuotes(folder);
        case EROFS:
            return head + "the folder " + inQuotes(folder) + " is on a read-only file system";
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return head + "no space left in the folder " + inQuotes(folder);
        default:
            return head + inQuotes(folder) + ": " + std::strerror(err);
        }
    }
    stage.target = target;
    stage.folder = tmpl;
    stage.staged = tmpl + loom::kPathSeparator + name;
    return std::string();
}

std::string commitOutputStage(OutputStage& stage) {
    std::string problem;
    int err = 0;
    if (!loom::replaceFile(stage.staged, stage.target, &err))
        problem = "could not move the master into place at " + inQuotes(stage.target) + ": " +
                  std::strerror(err);
    discardOutputStage(stage);
    return problem;
}

void discardOutputStage(OutputStage& stage) {
    if (!stage.folder.empty()) removeFolderTree(stage.folder);
    stage = OutputStage();
}

bool removeFolderTree(const std::string& folder) {
    namespace fs = std::filesystem;
    // A writer thread may still add an entry between the listing and the last rmdir; once
    // the folder itself is gone nothing can be created in it any more.
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (!fs::exists(fs::symlink_status(folder, ec))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

} // namespace loomcli
