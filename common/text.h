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

// ASCII character classes and case mapping, the same under every locale. The C library's <cctype>
// follows the locale the desktop application sets from the user's environment: under tr_TR.UTF-8
// tolower('I') is 'I' and toupper('i') is 'i'. Protocol names, hex digits, log targets and the like are
// ASCII and must not change with it. Bytes outside ASCII belong to no class and keep their case.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
constexpr bool is_ascii_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Blank, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string to_ascii_lower(std::string_view s);
std::string to_ascii_upper(std::string_view s);
bool equals_ascii_nocase(std::string_view a, std::string_view b);
bool ends_with_ascii_nocase(std::string_view s, std::string_view suffix);

// Numbers as text, the same under every locale (printf's %f, strtod and std::to_string(double) write and
// read the locale's decimal comma).
// `value` in fixed-point notation with `decimals` digits after a point, rounded as printf rounds.
// Not-a-number and the infinities come out as "nan", "inf" and "-inf".
std::string fixed(double value, int decimals);
// The shortest text that reads back as `value` ("0.46", "1e+300").
std::string shortest(double value);
// A decimal number with an optional sign, fraction and exponent, the whole text and nothing else; none
// for anything else (blanks, a comma, "inf", hexadecimal). Out of range: none.
std::optional<double> parse_double(std::string_view s);

}  // namespace nimbrolan::text
