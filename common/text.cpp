/*
 * Implements the UTF-8, ASCII and number helpers declared in common/text.h. decode_utf8 is the
 * core: validation, escaping and trimming all walk a text by calling it again and again. They rely
 * on it advancing at least one byte even on bad input, and append_utf8 writes back what it
 * decoded. debug_quote and escape_controls share one escaping loop that differs only in whether
 * quotes and backslashes are escaped. Numbers go through std::to_chars and std::from_chars, which
 * ignore the locale, and parse_double checks a stricter grammar first.
 */
#include "common/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace nimbrolan::text {

// Precondition: pos < s.size(); every caller here checks this before calling. The lead byte sets
// the length, its payload bits and the smallest value that length may encode. Each failure
// advances pos by exactly one, so a loop resumes at the next byte.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len;
    char32_t c;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return std::nullopt;
    }
    // The whole sequence must fit before any continuation byte is read, so a lone E3 at the end of
    // s never reads past it.
    if (pos + len > s.size()) {
        ++pos;
        return std::nullopt;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return std::nullopt;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // min rejects overlong forms: C0 80 decodes to 0, below the two-byte minimum 0x80, so it
    // fails. 0xD800 to 0xDFFF are surrogates, which UTF-8 must not carry.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return std::nullopt;
    }
    pos += len;
    return c;
}

bool is_valid_utf8(std::string_view s) {
    // Always ends, because decode_utf8 always advances pos; an empty text counts as valid.
    for (std::size_t pos = 0; pos < s.size();) {
        if (!decode_utf8(s, pos)) return false;
    }
    return true;
}

// Encodes by range. For U+00E9, 0xE9 >> 6 = 3 gives the lead byte C3, and 0xE9 & 0x3F = 0x29 gives
// A9. Callers here pass decoded scalars or kReplacementChar.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {

// Escapes control characters as the log shows them; quotes and backslashes too when `quoting`.
void append_escaped(std::string& out, std::string_view s, bool quoting) {
    static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    for (std::size_t pos = 0; pos < s.size();) {
        // Each invalid byte becomes one U+FFFD, since a failed decode advances a single byte.
        const char32_t c = decode_utf8(s, pos).value_or(kReplacementChar);
        switch (c) {
            case '"':
                out += quoting ? "\\\"" : "\"";
                // continue skips the control-range check below; without quoting, quotes and
                // backslashes are copied as they are.
                continue;
            case '\\':
                out += quoting ? "\\\\" : "\\";
                continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            out += "\\u{";
            if (c >= 0x10) out += kHex[c >> 4];
            out += kHex[c & 0xF];
            out += '}';
        } else {
            append_utf8(out, c);
        }
    }
}

}  // namespace

std::string debug_quote(std::string_view s) {
    std::string out;
    // s.size() + 2 covers the quotes around an unescaped text; escapes let the string grow past
    // it.
    out.reserve(s.size() + 2);
    out += '"';
    append_escaped(out, s, true);
    out += '"';
    return out;
}

std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_escaped(out, s, false);
    return out;
}

std::string_view trim_unicode_white_space(std::string_view s) {
    // Leading: decode forwards.
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t next = start;
        auto c = decode_utf8(s, next);
        if (!c || !is_unicode_white_space(*c)) break;
        start = next;
    }
    // Trailing: step back over one scalar at a time (at most 4 bytes) and check it.
    std::size_t end = s.size();
    // Steps begin back over continuation bytes, at most three so a candidate stays within four
    // bytes, and never to before start. The decoded scalar must then end exactly at end. For
    // U+3000 (E3 80 80), begin moves back two bytes to E3 and decodes 0x3000 with p == end, so all
    // three bytes are trimmed. A stray continuation byte fails the p == end test and stops
    // trimming.
    while (end > start) {
        std::size_t begin = end - 1;
        while (begin > start && end - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
            --begin;
        }
        std::size_t p = begin;
        auto c = decode_utf8(s, p);
        if (!c || p != end || !is_unicode_white_space(*c)) break;
        end = begin;
    }
    return s.substr(start, end - start);
}

std::string to_ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string to_ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

// Compares byte by byte after ASCII lowering; bytes outside ASCII must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool ends_with_ascii_nocase(std::string_view s, std::string_view suffix) {
    // The size test comes first, so substr never gets an offset past the end.
    return s.size() >= suffix.size() && equals_ascii_nocase(s.substr(s.size() - suffix.size()), suffix);
}

namespace {

std::string non_finite(double value) {
    // The sign of a NaN is ignored: every NaN gives "nan".
    if (std::isnan(value)) return "nan";
    return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::string fixed(double value, int decimals) {
    if (!std::isfinite(value)) return non_finite(value);
    // The widest finite double has 309 digits before the point.
    char buffer[320 + 64];
    // With decimals clamped to 0..64, the 384-byte buffer holds a sign, 309 integer digits, a
    // point and 64 decimals (375 bytes). A negative count gives no fraction.
    decimals = std::clamp(decimals, 0, 64);
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) return non_finite(value);  // cannot happen: the buffer holds every value
    return std::string(buffer, end);
}

std::string shortest(double value) {
    if (!std::isfinite(value)) return non_finite(value);
    // 32 bytes hold the shortest round-trip form of any finite double, such as
    // -2.2250738585072014e-308 at 24 characters.
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return non_finite(value);
    return std::string(buffer, end);
}

std::optional<double> parse_double(std::string_view s) {
    // from_chars takes no '+' and reads "inf", "nan" and "1." as well: admit only a plain decimal number.
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    std::size_t i = 0;
    const auto run = [&] {
        const std::size_t start = i;
        while (i < digits.size() && is_ascii_digit(digits[i])) ++i;
        return i > start;
    };
    // Grammar: digits, then optionally '.' with at least one digit, then optionally e or E, a sign
    // and at least one digit. So ".5", "1." and "1e" are rejected, and so is "+-1", because its
    // sign was already removed.
    if (!run()) return std::nullopt;
    if (i < digits.size() && digits[i] == '.' && (++i, !run())) return std::nullopt;
    if (i < digits.size() && (digits[i] == 'e' || digits[i] == 'E')) {
        ++i;
        if (i < digits.size() && (digits[i] == '-' || digits[i] == '+')) ++i;
        if (!run()) return std::nullopt;
    }
    if (i != digits.size()) return std::nullopt;
    // s is not empty here, since an empty text fails the first run. A leading '+' is skipped
    // because from_chars rejects it; '-' is left for from_chars to read.
    const char* first = s.data() + (s.front() == '+' ? 1 : 0);
    double value = 0;
    const auto [end, ec] = std::from_chars(first, s.data() + s.size(), value);
    // A value outside double's range makes from_chars report an error, which gives nullopt.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace nimbrolan::text
