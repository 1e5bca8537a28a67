/*
 * Tests the text helpers: quoting for debug output, strict UTF-8 validation, and trimming of
 * Unicode white space. Each test feeds literal byte strings and compares against exact expected
 * results, so a changed escape format or white-space table shows up as a mismatch here.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace nimbrolan::text {
namespace {

TEST(TextTest, DebugQuoteEscapes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\n\r", "\"\\t\\n\\r\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"\x01\x1f", "\"\\u{1}\\u{1f}\""},
        {"\x7f", "\"\\u{7f}\""},
        {"\xc2\x85\xc2\x9f", "\"\\u{85}\\u{9f}\""},  // C1 controls
        {"\xc2\xa0 \xc3\xa4 /", "\"\xc2\xa0 \xc3\xa4 /\""},  // printable non-ASCII stays
        {"\xff", "\"\xef\xbf\xbd\""},                  // invalid UTF-8 shows U+FFFD
    };
    // The input is streamed on failure so the failing case can be told apart in the test output.
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(TextTest, Utf8DecodingRefusesMalformedSequences) {
    const char* invalid[] = {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"};
    // Each sequence is checked on its own, so one refusal cannot hide another that is accepted.
    for (const char* s : invalid) EXPECT_FALSE(is_valid_utf8(s)) << s;
    // A valid string with multi-byte sequences must pass, so validation cannot simply refuse
    // everything that is not ASCII.
    EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80 \xe2\x82\xac"));
}

TEST(TextTest, TrimUnicodeWhiteSpace) {
    // Non-ASCII white space is stripped at both ends while the inner space between the letters
    // stays.
    EXPECT_EQ(trim_unicode_white_space("\xe3\x80\x80 a b\t\xc2\xa0"), "a b");
    EXPECT_EQ(trim_unicode_white_space("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");  // U+200B is not white space
    // Input made only of white space trims to an empty string.
    EXPECT_EQ(trim_unicode_white_space(" \n "), "");
}

}  // namespace
}  // namespace nimbrolan::text
