// The Windows command line must split back into the very same vector. These cases are the
// parsing rules' corners; the Windows suite checks the same table against the real parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.h"

namespace {

struct QuoteCase {
    const char* argument;
    const char* quoted;
};

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
    const QuoteCase cases[] = {
        {"plain", "plain"},
        {"-y", "-y"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "C:\\dir\\"},             // no quotes needed: backslashes stay literal
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""}, // before the closing quote: doubled
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},     // two backslashes then a quote
        {"file:-x \"y\".mp3", "\"file:-x \\\"y\\\".mp3\""},
        {"Z:\\m\xC3\xBCsik\\\xE6\x9B\xB2 1.wav", "\"Z:\\m\xC3\xBCsik\\\xE6\x9B\xB2 1.wav\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(loom::quoteWindowsArgument(c.argument), c.quoted) << c.argument;
}

TEST(WindowsCommandLine, ProgramNameIsAlwaysQuotedAndMayNotHoldAQuote) {
    std::string line;
    ASSERT_TRUE(loom::windowsCommandLine({"C:\\Program Files\\ffmpeg.exe", "-i", "a b"}, line));
    EXPECT_EQ(line, "\"C:\\Program Files\\ffmpeg.exe\" -i \"a b\"");
    EXPECT_FALSE(loom::windowsCommandLine({"odd\"name.exe"}, line));
    EXPECT_FALSE(loom::windowsCommandLine({}, line));
    EXPECT_FALSE(loom::windowsCommandLine({"p.exe", std::string("a\0b", 3)}, line));
}

} // namespace
