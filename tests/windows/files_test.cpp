// Files on Windows through the UTF-16 calls: names outside any code page, both separators,
// the private folder and the one-step replace a finished master is published with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include "audio_io/audio_decode.h"
#include "audio_io/wav_io.h"
#include "platform/files.h"
#include "platform/temp_folder.h"

namespace {

struct Folder {
    std::string path = loom::makePrivateFolder(loom::tempRoot(), "loomsmith-files-test-");
    ~Folder() { loom::removeEmptyFolder(path); }
};

bool writeText(const std::string& path, const char* text) {
    std::FILE* f = loom::openFileStream(path, "wb");
    if (!f) return false;
    const bool ok = std::fputs(text, f) >= 0;
    return std::fclose(f) == 0 && ok;
}

std::string readText(const std::string& path) {
    std::FILE* f = loom::openFileStream(path, "rb");
    if (!f) return "<missing>";
    char buf[256] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return std::string(buf, n);
}

TEST(WindowsFiles, PrivateFoldersAreNewEachTime) {
    Folder a, b;
    ASSERT_FALSE(a.path.empty());
    ASSERT_FALSE(b.path.empty());
    EXPECT_NE(a.path, b.path);
    EXPECT_EQ(a.path.rfind(loom::tempRoot() + "\\loomsmith-files-test-", 0), 0u) << a.path;
    EXPECT_TRUE(loom::isFolder(a.path));
    int error = 0;
    EXPECT_TRUE(loom::makePrivateFolder(a.path + "\\no\\such", "x", &error).empty());
    EXPECT_EQ(error, ENOENT);
}

TEST(WindowsFiles, NonAsciiNamesBothSeparatorsAndTheReplace) {
    Folder dir;
    ASSERT_FALSE(dir.path.empty());
    // Latin, CJK, Cyrillic and a character outside the BMP: no ANSI code page holds them all.
    const std::string name = "-m\xC3\xBC"
                             "sik \xE6\x9B\xB2 \xD0\xBF\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F "
                             "\xF0\x9F\x8E\xB5.txt";
    const std::string target = dir.path + "\\" + name;
    const std::string staged = dir.path + "/staged.tmp";
    ASSERT_TRUE(writeText(target, "old master"));
    ASSERT_TRUE(writeText(staged, "new master"));
    EXPECT_TRUE(loom::isSameFile(target, dir.path + "/" + name)); // the other separator
    EXPECT_FALSE(loom::isSameFile(target, staged));
    EXPECT_EQ(loom::lastPathSeparator(staged), dir.path.size());
    EXPECT_TRUE(loom::replaceFile(staged, target));
    EXPECT_EQ(readText(target), "new master");
    EXPECT_FALSE(loom::pathInfo(staged).exists);
    const loom::PathInfo info = loom::pathInfo(target);
    EXPECT_TRUE(info.isRegular);
    EXPECT_EQ(info.size, 10u);
    EXPECT_TRUE(loom::removeFile(target));
    EXPECT_EQ(loom::pathInfo(target).osError, ENOENT);
}

TEST(WindowsFiles, WavWrittenAndDecodedUnderAWideName) {
    Folder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path =
        dir.path + "\\\xE6\x9B\xB2 \xD0\xBF\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F.wav";
    loom::AudioTrack track;
    track.sampleRate = 44100;
    for (int i = 0; i < 44100; ++i) {
        track.left.push_back(float((i % 200) - 100) / 256.0f);
        track.right.push_back(float((i % 300) - 150) / 512.0f);
    }
    ASSERT_TRUE(loom::writeWav24(path, track));
    loom::AudioTrack back;
    ASSERT_TRUE(loom::loadAudioFileUtf8(path, back, 44100));
    ASSERT_EQ(back.left.size(), track.left.size());
    ASSERT_EQ(back.right.size(), track.right.size());
    // Media Foundation decodes it (it comes first); its 24-bit to float conversion may round
    // differently from ours, by at most one step of the 24-bit scale.
    float worst = 0.0f;
    for (size_t i = 0; i < track.left.size(); ++i)
        worst = std::max({worst, std::fabs(back.left[i] - track.left[i]),
                          std::fabs(back.right[i] - track.right[i])});
    EXPECT_LE(worst, 1.0f / 8388608.0f);
    EXPECT_TRUE(loom::removeFile(path));
}

} // namespace
