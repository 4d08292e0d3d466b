// UTF-16 names to UTF-8 text and back: every plane, and the broken input that storage files and
// file systems can hand us.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/text.h"

namespace {

using platform::ToNarrow;
using platform::ToWide;

struct Pair {
    std::u16string wide;
    std::string narrow;
};

// Each at the edges of the UTF-8 lengths, and pairs of surrogates at both ends of their range.
const Pair kPairs[] = {
    {u"", ""},
    {u"Root Entry", "Root Entry"},
    {u"\x01", "\x01"},
    {u"\x7F", "\x7F"},
    {u"\x80", "\xC2\x80"},
    {u"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9"},
    {u"\u07FF", "\xDF\xBF"},
    {u"\u0800", "\xE0\xA0\x80"},
    {u"\u540D\u524D", "\xE5\x90\x8D\xE5\x89\x8D"},
    {u"\uD7FF", "\xED\x9F\xBF"},
    {u"\uE000", "\xEE\x80\x80"},
    {u"\uFFFF", "\xEF\xBF\xBF"},
    {u"\U00010000", "\xF0\x90\x80\x80"},
    {u"smile \U0001F600!", "smile \xF0\x9F\x98\x80!"},
    {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
};

TEST(Text, PairsConvertBothWays) {
    for (const Pair& p : kPairs) {
        EXPECT_EQ(ToNarrow(p.wide), p.narrow);
        EXPECT_EQ(ToWide(p.narrow), p.wide);
    }
}

// A half of a surrogate pair without its other half stands for no character; it becomes "?" and
// takes nothing next to it along.
TEST(Text, LoneSurrogatesBecomeQuestionMarks) {
    const Pair cases[] = {
        {u"a\xD800" "b", "a?b"},
        {u"\xDC00", "?"},
        {u"x\xD83D", "x?"},                          // high half at the very end
        {u"\xDE00\xD83D", "??"},                     // the halves the wrong way round
        {u"\xD83D\xD83D\xDE00", "?\xF0\x9F\x98\x80"},  // a lone high half, then a whole pair
        {u"\xD83D\xDE00\xDE00", "\xF0\x9F\x98\x80?"},  // a whole pair, then a lone low half
        {u"\xDBFF" "A", "?A"},
    };
    for (const Pair& c : cases) EXPECT_EQ(ToNarrow(c.wide), c.narrow);
}

// The width of each character as ToNarrow writes it: the byte counts add up to its length, a pair
// is one character of two units and four bytes, and a lone half is the one byte of "?".
TEST(Text, Utf8WidthsAddUpToTheNarrowForm) {
    const struct {
        std::u16string wide;
        std::size_t bytes, units;
    } firsts[] = {
        {u"A", 1, 1},         {u"\x7F", 1, 1},        {u"\x80", 2, 1},   {u"\x7FF", 2, 1},
        {u"\x800", 3, 1},     {u"\xFFFF", 3, 1},      {u"\U0001F600", 4, 2}, {u"\xD83D", 1, 1},
        {u"\xDE00\xD83D", 1, 1}, {u"\xD83D" "A", 1, 1}, {u"\xDBFF\xDFFF", 4, 2},
    };
    for (const auto& c : firsts) {
        SCOPED_TRACE(::testing::PrintToString(ToNarrow(c.wide)));
        std::size_t units = 0;
        EXPECT_EQ(platform::Utf8WidthAt(c.wide, 0, &units), c.bytes);
        EXPECT_EQ(units, c.units);
    }
    const std::u16string texts[] = {u"Root Entry", u"r\u00E9sum\u00E9 \U0001F600.doc", u"\xD83D\xD83D\xDE00\xDE00x",
                                    u"\u540D\x7F\x80\xDC00"};
    for (const std::u16string& w : texts) {
        std::size_t bytes = 0, chars = 0;
        for (std::size_t i = 0, units = 0; i < w.size(); i += units, ++chars) bytes += platform::Utf8WidthAt(w, i, &units);
        EXPECT_EQ(bytes, ToNarrow(w).size());
        EXPECT_LE(chars, w.size());
    }
}

TEST(Text, SurrogateHalvesAndPairs) {
    EXPECT_TRUE(platform::IsHighSurrogate(0xD800));
    EXPECT_TRUE(platform::IsHighSurrogate(0xDBFF));
    EXPECT_FALSE(platform::IsHighSurrogate(0xDC00));
    EXPECT_TRUE(platform::IsLowSurrogate(0xDC00));
    EXPECT_TRUE(platform::IsLowSurrogate(0xDFFF));
    EXPECT_FALSE(platform::IsLowSurrogate(0xE000));
    EXPECT_FALSE(platform::IsSurrogate(0xD7FF));
    EXPECT_TRUE(platform::IsSurrogate(0xDABC));
    const std::u16string s = u"\xD83D\xDE00\xDE00\xD83D";
    EXPECT_TRUE(platform::IsPairAt(s, 0));
    EXPECT_FALSE(platform::IsPairAt(s, 1));  // a low half first
    EXPECT_FALSE(platform::IsPairAt(s, 2));
    EXPECT_FALSE(platform::IsPairAt(s, 3));  // a high half at the end
}

bool HasSurrogate(const std::u16string& s) {
    return std::any_of(s.begin(), s.end(), [](char16_t c) { return c >= 0xD800 && c <= 0xDFFF; });
}

// Bytes that are not UTF-8 give U+FFFD, never a surrogate half or a character the bytes only
// pretend to encode, and the valid text after them is kept.
TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
    const char* const cases[] = {
        "\xFF",                  // never a UTF-8 byte
        "\x80",                  // continuation without a lead
        "\xC0\x80",              // NUL spelt in two bytes
        "\xE0\x80\xAF",          // "/" spelt in three bytes
        "\xED\xA0\x80",          // a surrogate half spelt out
        "\xF4\x90\x80\x80",      // past U+10FFFF
        "\xF8\x88\x80\x80\x80",  // five-byte form
        "\xE2\x82",              // cut short
        "\xF0\x9F\x98",          // cut short
    };
    for (const char* bad : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
        const std::u16string w = ToWide(std::string(bad) + "A");
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.front(), u'\xFFFD');
        EXPECT_EQ(w.back(), u'A');
        EXPECT_FALSE(HasSurrogate(w));
        EXPECT_EQ(w.find(u'\0'), std::u16string::npos);
        EXPECT_EQ(w.find(u'/'), std::u16string::npos);
        EXPECT_EQ(std::count(w.begin(), w.end(), u'A'), 1);
    }
    EXPECT_EQ(ToWide("\xFF"), u"\xFFFD");
    EXPECT_EQ(ToWide("a\xFF" "b"), u"a\xFFFD" "b");
}

// Text from the wide side always survives the trip out and back, except where it holds lone
// surrogate halves, and then only those change.
TEST(Text, NarrowThenWideIsTheIdentityOnWholeCharacters) {
    std::u16string all;
    for (char32_t cp = 1; cp < 0x110000; cp += (cp < 0x3000 ? 1 : 97)) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (cp >= 0x10000) {
            all += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            all += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            all += static_cast<char16_t>(cp);
        }
    }
    EXPECT_EQ(ToWide(ToNarrow(all)), all);
    EXPECT_EQ(ToWide(ToNarrow(u"ab\xD800" "cd")), u"ab?cd");
}

// A fixed buffer takes whole characters only, always with room for its terminator, and agrees
// with ToNarrow on everything that fits.
TEST(Text, FittedConversionKeepsWholeCharacters) {
    struct Case {
        std::u16string wide;
        std::size_t capacity;
        std::string narrow;
    };
    const Case cases[] = {
        {u"abc", 4, "abc"},
        {u"abcd", 4, "abc"},
        {u"a\u00E9", 3, "a"},                      // the two-byte character would leave no terminator
        {u"a\u00E9", 4, "a\xC3\xA9"},
        {u"\u540D\u540D", 6, "\xE5\x90\x8D"},      // never the first bytes of the second one
        {u"x\U0001F600", 5, "x"},
        {u"x\U0001F600", 6, "x\xF0\x9F\x98\x80"},
        {u"a\xD800" "b", 8, "a?b"},                // a lone half is "?" here too
        {u"", 1, ""},
        {u"abc", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.narrow) + " in " + std::to_string(c.capacity));
        std::string buf(c.capacity + 4, '\x7F');  // bytes past the capacity must stay as they are
        const std::size_t n = platform::ToNarrowFitted(c.wide, buf.data(), c.capacity);
        EXPECT_EQ(n, c.narrow.size());
        EXPECT_EQ(std::string(buf.data(), n), c.narrow);
        EXPECT_EQ(buf[n], '\0');
        EXPECT_EQ(buf.substr(c.capacity), std::string(4, '\x7F'));
    }
}

TEST(Text, WideLengthStopsAtTheTerminator) {
    EXPECT_EQ(platform::WideLength(u""), 0u);
    EXPECT_EQ(platform::WideLength(u"\U0001F600x"), 3u);
}

}  // namespace
