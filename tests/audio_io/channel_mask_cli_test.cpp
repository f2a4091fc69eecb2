// Multichannel float WAV from `loomsmith process --host fmod --channels N`: the extensible
// header names the standard speaker layout, as ffprobe reads it, and the file still reads.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "audio_io/wav_io.h"
#include "audio_test_util.h"
#include "sndfile_reference.h"

namespace {

using namespace audiotest;

struct LayoutCase {
    int channels;
    uint32_t mask;
    const char* ffprobeLayout;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.channels << " channels"; }

class ChannelMaskCli : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ChannelMaskCli, FfprobeSeesTheStandardLayout) {
    const auto& c = GetParam();
    EXPECT_EQ(loom::wavChannelMask(uint32_t(c.channels)), c.mask);
    TempDir dir;
    const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
    make({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=441:r=44100:d=0.2", "-ac",
          "2", in});
    const auto r = runTool({LOOMSMITH_CLI_PATH, "process", in, out, "--host", "fmod", "--channels",
                            std::to_string(c.channels)});
    ASSERT_EQ(r.exitCode, 0);

    const Bytes b = readBytes(out);
    ASSERT_GE(b.size(), 60u);
    EXPECT_EQ(b[20] | b[21] << 8, 0xFFFE); // extensible
    const uint32_t mask =
        uint32_t(b[40]) | uint32_t(b[41]) << 8 | uint32_t(b[42]) << 16 | uint32_t(b[43]) << 24;
    EXPECT_EQ(mask, c.mask);

    const auto probe = runTool({"ffprobe", "-v", "error", "-show_entries",
                                "stream=channels,channel_layout", "-of", "csv=p=0", out});
    ASSERT_EQ(probe.exitCode, 0);
    ASSERT_EQ(probe.lines.size(), 1u);
    EXPECT_EQ(probe.lines[0], std::to_string(c.channels) + "," + c.ffprobeLayout);

    const Reference ref = sndfileRead(out);
    ASSERT_TRUE(ref.ok);
    EXPECT_EQ(ref.channels, c.channels);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ChannelMaskCli,
                         ::testing::Values(LayoutCase{3, 0x7, "3.0"}, LayoutCase{4, 0x33, "quad"},
                                           LayoutCase{5, 0x37, "5.0"}, LayoutCase{6, 0x3F, "5.1"},
                                           LayoutCase{7, 0x13F, "6.1(back)"},
                                           LayoutCase{8, 0x63F, "7.1"},
                                           // No standard layout above eight: no speaker assignment.
                                           LayoutCase{10, 0, "unknown"}),
                         [](const auto& info) {
                             return std::to_string(info.param.channels) + "Channels";
                         });

// One and two channels keep the plain float header, which means mono and stereo by itself;
// their masks are there for any extensible writer.
TEST(ChannelMask, PlainCountsAndLimits) {
    EXPECT_EQ(loom::wavChannelMask(1), 0x4u);
    EXPECT_EQ(loom::wavChannelMask(2), 0x3u);
    EXPECT_EQ(loom::wavChannelMask(0), 0u);
    EXPECT_EQ(loom::wavChannelMask(9), 0u);
    EXPECT_EQ(loom::wavChannelMask(0xFFFFFFFFu), 0u);
    // Every standard mask names exactly as many speakers as there are channels.
    for (uint32_t n = 1; n <= 8; ++n)
        EXPECT_EQ(uint32_t(__builtin_popcount(loom::wavChannelMask(n))), n) << n;
}

} // namespace
