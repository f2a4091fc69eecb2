// Child programs on Windows: one command line that the child splits back into our exact
// vector, only the pipe inherited, the null device as input, a job that ends the child's own
// children with it, and the same time-out and stop rules as on Linux.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_io/audio_decode.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/temp_folder.h"
#include "platform/win32/wide.h"
#include "test_support.h"

namespace {

// A private folder with a stand-in program copied in under a chosen name.
struct Sandbox {
    std::string folder;
    Sandbox() { folder = loom::makePrivateFolder(loom::tempRoot(), "loomsmith-proc-test-"); }
    ~Sandbox() {
        std::string cmd; // removed by hand: a handful of files
        for (const char* f : {"args.txt", "pid.txt", "fake ffmpeg.exe", "ffmpeg.exe"})
            loom::removeFile(file(f));
        loom::removeEmptyFolder(folder);
    }
    std::string file(const std::string& name) const { return folder + "\\" + name; }
};

using testsupport::readFile;

bool processAlive(DWORD pid) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return false;
    const bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return alive;
}

TEST(WindowsProcess, ArgumentsArriveIntactAndOutputIsReadLineByLine) {
    Sandbox box;
    ASSERT_FALSE(box.folder.empty());
    const std::vector<std::string> args = {
        "-i",
        "file:-leading dash.mp3",
        "a \"quoted\" name",
        "trailing\\",
        "C:\\dir with space\\",
        "",
        "m\xC3\xBC"
        "sik \xE6\x9B\xB2 \xD0\xBF\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F.flac",
        "100%",
        "&|<>^"};
    std::vector<std::string> argv = {LOOMSMITH_STANDIN};
    argv.insert(argv.end(), args.begin(), args.end());
    loom::ChildOptions options;
    options.captureOutput = true;
    options.extraEnv = {"LOOMSMITH_RECORD_TO=" + box.file("args.txt"), "LOOMSMITH_EXIT_CODE=7"};
    loom::ChildProcess child;
    ASSERT_TRUE(loom::spawnChild(argv, options, child));
    std::vector<std::string> lines;
    const int code = loom::runChildReadingLines(
        child, [&](const std::string& l) { lines.push_back(l); }, nullptr);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(lines, (std::vector<std::string>{"first line", "second line"}));
    std::string expected;
    for (const auto& a : args) expected += a + "\n";
    expected += "stdin-bytes=0\n";
    EXPECT_EQ(readFile(box.file("args.txt")), expected);
}

TEST(WindowsProcess, ProgramsAreFoundOnPathOnlyAndNeverAsBatchFiles) {
    std::string full;
    EXPECT_TRUE(loom::findOnPath("cmd", &full)); // Wine and Windows both have it
    EXPECT_NE(full.find_last_of("\\/"), std::string::npos);
    EXPECT_FALSE(loom::findOnPath("no-such-program-loomsmith"));
    Sandbox box;
    const std::string bat = box.file("fake ffmpeg.exe");
    // A file that is not there, or a batch file, is never started.
    EXPECT_FALSE(loom::findOnPath(bat));
    EXPECT_FALSE(loom::findOnPath("C:\\windows\\system32\\something.bat"));
    loom::ChildProcess child;
    EXPECT_FALSE(loom::spawnChild({"no-such-program-loomsmith", "x"}, {}, child));
}

TEST(WindowsProcess, StoppingTheChildEndsItsOwnChildrenToo) {
    Sandbox box;
    loom::ChildOptions options;
    options.discardOutput = true;
    loom::ChildProcess child;
    ASSERT_TRUE(
        loom::spawnChild({LOOMSMITH_STANDIN, "--hang", box.file("pid.txt")}, options, child));
    DWORD grandchild = 0;
    for (int i = 0; i < 200 && grandchild == 0; ++i) {
        ::Sleep(25);
        grandchild = DWORD(std::strtoul(readFile(box.file("pid.txt")).c_str(), nullptr, 10));
    }
    ASSERT_NE(grandchild, 0u);
    EXPECT_TRUE(processAlive(grandchild));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loom::waitChild(child, std::chrono::milliseconds(300)));
    loom::stopChild(child);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(child.reaped);
    EXPECT_EQ(child.exitCode, -1);
    for (int i = 0; i < 100 && processAlive(grandchild); ++i) ::Sleep(20);
    EXPECT_FALSE(processAlive(grandchild));
}

TEST(WindowsProcess, AStopRequestEndsTheLineReader) {
    loom::ChildOptions options;
    options.captureOutput = true;
    loom::ChildProcess child;
    ASSERT_TRUE(loom::spawnChild({LOOMSMITH_STANDIN, "--hang"}, options, child));
    int polls = 0;
    std::vector<std::string> lines;
    const int code = loom::runChildReadingLines(
        child, [&](const std::string& l) { lines.push_back(l); },
        [&] { return lines.size() >= 2 && ++polls > 3; });
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(child.reaped);
    EXPECT_EQ(lines.size(), 2u);
}

// Sets an environment variable for this test only (children inherit it).
struct ScopedVariable {
    std::wstring name;
    std::wstring old;
    bool had = false;
    ScopedVariable(const wchar_t* n, const std::wstring& value) : name(n) {
        wchar_t buf[32768];
        const DWORD got = ::GetEnvironmentVariableW(n, buf, 32768);
        had = got > 0 && got < 32768;
        if (had) old.assign(buf, got);
        ::SetEnvironmentVariableW(n, value.c_str());
    }
    ~ScopedVariable() { ::SetEnvironmentVariableW(name.c_str(), had ? old.c_str() : nullptr); }
};

TEST(WindowsProcess, FfmpegGetsTheTrackPathIntactAndLeavesNoTemporaryFile) {
    Sandbox box;
    ASSERT_TRUE(::CopyFileW(loom::win32::widen(LOOMSMITH_STANDIN).c_str(),
                            loom::win32::widen(box.file("ffmpeg.exe")).c_str(), FALSE));
    ScopedVariable path(L"PATH", loom::win32::widen(box.folder) + L";C:\\windows\\system32");
    ScopedVariable record(L"LOOMSMITH_RECORD_TO", loom::win32::widen(box.file("args.txt")));
    const std::string track = "-C:\\odd \"dir\"\\m\xC3\xBCsik \xE6\x9B\xB2\\";
    loom::AudioTrack decoded;
    // The stand-in writes no WAV: the decode fails, after the child got its arguments.
    EXPECT_FALSE(loom::decodeWithFfmpeg(track, decoded, 44100));
    std::istringstream lines(readFile(box.file("args.txt")));
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    ASSERT_EQ(got.size(), 13u) << readFile(box.file("args.txt"));
    EXPECT_EQ(got[0], "-y");
    EXPECT_EQ(got[1], "-i");
    EXPECT_EQ(got[2], "file:" + track);
    EXPECT_EQ(got[3], "-ar");
    EXPECT_EQ(got[4], "44100");
    EXPECT_EQ(got[10], "wav");
    const std::string output = got[11];
    EXPECT_EQ(output.rfind(loom::tempRoot() + "\\velmor_decode_", 0), 0u) << output;
    EXPECT_EQ(got[12], "stdin-bytes=0");
    EXPECT_FALSE(loom::pathInfo(output).exists);
    EXPECT_FALSE(loom::pathInfo(output.substr(0, output.find_last_of('\\'))).exists);
}

TEST(WindowsProcess, ChildOutputFileLeavesNothingBehind) {
    std::string folder, path;
    {
        loom::ChildOutputFile out;
        ASSERT_TRUE(loom::openChildOutputFile(out, "velmor_vst_decode.wav"));
        folder = out.folder;
        path = out.childPath;
        EXPECT_EQ(path.rfind(loom::tempRoot(), 0), 0u) << path;
        EXPECT_TRUE(loom::pathInfo(path).isRegular);
        std::FILE* f = loom::readBackChildOutput(out);
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    EXPECT_FALSE(loom::pathInfo(path).exists);
    EXPECT_FALSE(loom::pathInfo(folder).exists);
}

} // namespace
