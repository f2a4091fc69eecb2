// The companion on Windows: started through the configured interpreter with one command line
// that gives the script the track paths unchanged (spaces, a leading dash, shell characters,
// letters outside any code page), its lines relayed into the status log as on Linux.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "audio_io/audio_decode.h"
#include "audio_io/wav_io.h"
#include "platform/files.h"
#include "platform/temp_folder.h"
#include "platform/win32/wide.h"
#include "plugin/plugin_instance.h"
#include "render/companion_bridge.h"
#include "render/render_job.h"
#include "test_support.h"

namespace {

struct ScopedVariable {
    std::wstring name;
    ScopedVariable(const wchar_t* n, const std::string& value) : name(n) {
        ::SetEnvironmentVariableW(n, loom::win32::widen(value).c_str());
    }
    ~ScopedVariable() { ::SetEnvironmentVariableW(name.c_str(), nullptr); }
};

using testsupport::readFile;

TEST(WindowsCompanion, InterpreterGetsTheTrackPathsIntactAndItsLinesAreLogged) {
    const std::string dir = loom::makePrivateFolder(loom::tempRoot(), "loomsmith-companion-");
    ASSERT_FALSE(dir.empty());
    const std::string script = dir + "\\" + loom::kCompanionScriptName;
    // Windows file names cannot hold a double quote; the quoting itself is tested elsewhere.
    const std::string trackA = dir + "\\-a 'single' & m\xC3\xBCsik 100%.wav";
    const std::string trackB = dir + "\\\xE6\x9B\xB2 \xD0\xBF\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F.wav";
    const std::string record = dir + "\\args.txt";
    loom::AudioTrack tone;
    tone.left.assign(4410, 0.25f);
    tone.right.assign(4410, -0.25f);
    ASSERT_TRUE(loom::writeWav24(trackA, tone));
    ASSERT_TRUE(loom::writeWav24(trackB, tone));
    if (std::FILE* f = loom::openFileStream(script, "wb")) {
        std::fputs("# stand-in\n", f);
        std::fclose(f);
    }
    {
        ScopedVariable s(L"LOOMSMITH_COMPANION_SCRIPT", script);
        ScopedVariable p(L"LOOMSMITH_PYTHON", LOOMSMITH_STANDIN);
        ScopedVariable r(L"LOOMSMITH_RECORD_TO", record);
        loom::PluginInstance* inst = loom::createInstance(nullptr);
        ASSERT_NE(inst, nullptr);
        inst->trackPathA = trackA;
        inst->trackPathB = trackB;
        inst->trackPathWideA = loom::utf8ToWide(trackA);
        inst->trackPathWideB = loom::utf8ToWide(trackB);
        const loom::RenderJob job = loom::snapshotRenderJob(*inst);
        std::string output;
        // The stand-in writes no master: the companion declines and the render would go on.
        EXPECT_FALSE(loom::runCompanionRender(*inst, job, &output));
        const auto log = loom::snapshotStatus(*inst).lines;
        EXPECT_NE(std::find(log.begin(), log.end(), "first line"), log.end());
        EXPECT_NE(std::find(log.begin(), log.end(), "second line"), log.end());
        loom::destroyInstance(inst);
    }
    std::istringstream lines(readFile(record));
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    ASSERT_GE(got.size(), 8u) << readFile(record);
    EXPECT_EQ(got[0], "-X");
    EXPECT_EQ(got[1], "utf8");
    EXPECT_EQ(got[2], script);
    EXPECT_EQ(got[3], "--vst-cli");
    EXPECT_EQ(got[4], "--track-a");
    EXPECT_EQ(got[5], trackA);
    EXPECT_EQ(got[6], "--track-b");
    EXPECT_EQ(got[7], trackB);
    EXPECT_EQ(got.back(), "stdin-bytes=0");
    for (const std::string& f : {trackA, trackB, script, record}) loom::removeFile(f);
    EXPECT_TRUE(loom::removeEmptyFolder(dir));
}

} // namespace
