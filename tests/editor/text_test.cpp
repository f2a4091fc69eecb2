// UTF-8 repair, UTF-16 conversion, the track-row path cut and the read-outs.
#include <gtest/gtest.h>

#include "editor/interaction.h"
#include "editor/text_utf8.h"

using namespace loom;

namespace {

// The three bytes that encode U+FFFD in UTF-8, the replacement character expected wherever a
// conversion meets input it cannot represent.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(EditorText, SanitizeReplacesOnlyInvalidSequences) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xF0\x9F\x8E\xB5"}, // é and an emoji stay
        {"cut \xC3", "cut " + kFffd},                                     // truncated at the end
        {"cut \xE2\x82", "cut " + kFffd},
        {"\xFF\xFE", kFffd + kFffd},
        {"\x80x", kFffd + "x"},      // stray continuation byte
        {"\xC0\xAF", kFffd + kFffd}, // overlong "/"
        {"\xED\xA0\x80", kFffd},     // a surrogate
        {"\xF4\x90\x80\x80", kFffd}, // above U+10FFFF
        {"\xE2\x82x", kFffd + "x"},  // broken in the middle: resync at 'x'
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizeUtf8(c.in), c.out) << c.in;
}

TEST(EditorText, Utf16RoundTripAndLoneSurrogates) {
    EXPECT_EQ(utf16ToUtf8Lossy(u"a\u00e9\U0001F3B5"), "a\xC3\xA9\xF0\x9F\x8E\xB5");
    EXPECT_EQ(utf8ToUtf16Lossy("a\xC3\xA9\xF0\x9F\x8E\xB5"), u"a\u00e9\U0001F3B5");
    // The lone high surrogate is built from a count and a code unit, because C++ does not accept a
    // surrogate as a universal character name in a literal.
    EXPECT_EQ(utf16ToUtf8Lossy(std::u16string(1, char16_t(0xD800)) + u"x"), kFffd + "x");
    EXPECT_EQ(utf8ToUtf16Lossy("\xFFz"), u"\uFFFDz");
}

TEST(EditorText, TrackRowPathCut) {
    const std::u16string p90(90, u'a');
    EXPECT_EQ(trackRowDisplayPath(p90), p90);
    std::u16string p120;
    // The letters repeat with a period of 26, so a tail cut one place too early or too late would
    // show shifted letters. With 120 units the cut drops the first 33 and keeps 87, which together
    // with the three dots makes 90.
    for (int i = 0; i < 120; ++i) p120 += static_cast<char16_t>(u'A' + i % 26);
    const std::u16string shown = trackRowDisplayPath(p120);
    EXPECT_EQ(shown.size(), 90u);
    EXPECT_EQ(shown.substr(0, 3), u"...");
    EXPECT_EQ(shown.substr(3), p120.substr(33));
    // One unit over the limit costs four: 91 units keep their last 87, since the dots need room
    // too.
    EXPECT_EQ(trackRowDisplayPath(std::u16string(91, u'b')).substr(3), std::u16string(87, u'b'));
}

TEST(EditorText, Readouts) {
    const struct {
        float v;
        const char* gain;
        const char* blend;
    } cases[] = {{0.5f, "+0.0 dB", "50%"},
                 {0.0f, "-12.0 dB", "0%"},
                 {1.0f, "+12.0 dB", "100%"},
                 {0.7708333f, "+6.5 dB", "77%"}};
    // Both read-outs take the same 0..1 value. For 0.7708333 the gain is -12 + 24 * 0.7708333 =
    // +6.5 dB, while the blend rounds 77.08 to 77%.
    for (const auto& c : cases) {
        EXPECT_EQ(gainReadout(c.v), c.gain);
        EXPECT_EQ(blendReadout(c.v), c.blend);
    }
}

} // namespace
