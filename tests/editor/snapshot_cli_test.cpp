// The editor-snapshot command of the tool, run as a real program.
#include <gtest/gtest.h>

#include <cairo.h>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"

using namespace loom;

namespace {

// Runs the command-line tool as a child process and checks it from outside, by exit code, printed
// lines and the PNG it leaves behind. Both tests start the tool through runCli; the success test
// then loads an idle and a busy frame with cairo and compares single pixels, while the failure
// test looks only at the code and the output.
int runCli(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> argv = {LOOMSMITH_CLI_PATH, "editor-snapshot"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.captureOutput = true;
    ChildProcess child;
    // On this early return *output is left untouched, so a bad-input case would still fail, on a
    // newline count of 0.
    if (!spawnChild(argv, options, child)) return -100;
    std::string all;
    // Each line gets its newline put back, which lets callers count lines by counting '\n'.
    const int code = runChildReadingLines(
        child, [&](const std::string& l) { all += l + "\n"; }, [] { return false; });
    if (output) *output = all;
    return code;
}

std::string tempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/loom_snap_XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so tmpl holds the real folder name once it succeeds;
    // an empty string means failure.
    return ::mkdtemp(tmpl.data()) ? tmpl : "";
}

uint32_t pixel(cairo_surface_t* s, int x, int y) {
    const unsigned char* d = cairo_image_surface_get_data(s);
    // Rows are stride bytes apart and pixels 4 bytes; the native-endian word holds red in bits 16
    // to 23.
    return *reinterpret_cast<const uint32_t*>(d + y * cairo_image_surface_get_stride(s) + 4 * x);
}

TEST(EditorSnapshotCli, WritesTheFrameWithTheGivenState) {
    const std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    const std::string idle = dir + "/idle.png", busy = dir + "/busy.png";
    ASSERT_EQ(runCli({idle}), 0);
    ASSERT_EQ(runCli({busy, "--rendering", "--set", "TrivaneBlend=1", "--set", "AutoRMS=0",
                      "--track-a", "/music/a.wav", "--epochs", "12", "--render-window", "30",
                      "--log", "[OK] line one", "--log", "[*] line two \xF0\x9F\x8E\xB5"}),
              0);
    cairo_surface_t* a = cairo_image_surface_create_from_png(idle.c_str());
    cairo_surface_t* b = cairo_image_surface_create_from_png(busy.c_str());
    // cairo reports a failed load through the surface's status, not a null pointer, so this must
    // pass before pixel() dereferences the data.
    ASSERT_EQ(cairo_surface_status(a), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_surface_status(b), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(a), 1160);
    EXPECT_EQ(cairo_image_surface_get_height(a), 740);
    // Render button: rose (red high) idle, teal (red low) while rendering.
    EXPECT_GT((pixel(a, 100, 518) >> 16) & 0xFF, 150u);
    EXPECT_LT((pixel(b, 100, 518) >> 16) & 0xFF, 60u);
    // Blend knob moved to the right end: its centre (889, 88) is white.
    EXPECT_EQ(pixel(b, 889, 88) & 0xFFFFFF, 0xFFFFFFu);
    // At blend 1 the knob's left edge is 82 + 800 = 882, and 7 more gives 889; the idle frame
    // shows that spot isn't white anyway.
    EXPECT_NE(pixel(a, 889, 88) & 0xFFFFFF, 0xFFFFFFu);
    cairo_surface_destroy(a);
    cairo_surface_destroy(b);
    ::unlink(idle.c_str());
    ::unlink(busy.c_str());
    ::rmdir(dir.c_str());
}

TEST(EditorSnapshotCli, BadInputGivesOneLineAndNonZeroExit) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"/tmp/x.png", "--set", "Nope=1"},
        {"/tmp/x.png", "--set", "TrivaneBlend=2"},
        {"/tmp/x.png", "--set", "TrivaneBlend"},
        {"/tmp/x.png", "--epochs", "0"},
        {"/tmp/x.png", "--render-window", "abc"},
        {"/tmp/x.png", "--log"},
        {"/tmp/x.png", "--bogus"},
        {"/no/such/folder/x.png"},
    };
    for (const auto& c : cases) {
        std::string out;
        const int code = runCli(c, &out);
        EXPECT_NE(code, 0);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    std::string help;
    EXPECT_EQ(runCli({"--help"}, &help), 0);
    EXPECT_NE(help.find("editor-snapshot OUT.png"), std::string::npos);
}

} // namespace
