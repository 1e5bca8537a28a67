// Small text helpers shared by the log formatter, the wire formats and the password rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrolan::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one UTF-8 scalar value at `pos` and advances `pos`. Invalid or truncated sequences,
// overlong forms, surrogates and values past U+10FFFF yield nullopt and advance by one byte.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos);

// Whether `s` is entirely valid UTF-8.
bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Quotes a text the way the log and the text form of messages show it: double quotes; \" \\ \t \n
// \r \0 escaped; other control characters (below 0x20 and 0x7F to 0x9F) as \u{hex}; everything
// else as it is. Invalid UTF-8 shows as U+FFFD.
std::string debug_quote(std::string_view s);

// The same escapes for a text shown bare, without quotes: control characters (line breaks included)
// escaped, quotes and backslashes as they are, invalid UTF-8 as U+FFFD. No such text can end a log line.
std::string escape_controls(std::string_view s);

// Trims Unicode white space at both ends (invalid bytes are not white space).
std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace nimbrolan::text
