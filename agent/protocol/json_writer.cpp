/*
 * Writes compact JSON objects into a string the caller owns. append_string escapes one text as a
 * JSON string, and ObjectWriter builds on it: the constructor opens the object with its "type"
 * member, each member call appends a comma, a key and a value, and close ends the object. Nothing
 * records whether an object is open, so the calls must come in that order, with exactly one close
 * per constructor.
 */
#include "agent/protocol/json_writer.h"

#include "common/text.h"

namespace nimbrolan::protocol::json {

void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t pos = 0; pos < s.size();) {
        // Bytes that are not valid UTF-8 give U+FFFD rather than an error, so the output is always
        // valid UTF-8 and writing cannot fail.
        const char32_t c = text::decode_utf8(s, pos).value_or(text::kReplacementChar);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\r':
                out += "\\r";
                continue;
            default:
                break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            text::append_utf8(out, c);
        }
    }
    out += '"';
}

ObjectWriter::ObjectWriter(std::string& out, std::string_view type) : out_(out) {
    out_ += "{\"type\":";
    append_string(out_, type);
}

// The constructor has already written "type", so every later member, the first one included,
// starts with a comma.
void ObjectWriter::key(std::string_view key) {
    out_ += ',';
    append_string(out_, key);
    out_ += ':';
}

void ObjectWriter::string(std::string_view key, std::string_view value) {
    this->key(key);
    append_string(out_, value);
}

void ObjectWriter::optional_string(std::string_view key, const std::optional<std::string>& value) {
    this->key(key);
    if (value) {
        append_string(out_, *value);
    } else {
        out_ += "null";
    }
}

void ObjectWriter::optional_integer(std::string_view key, std::optional<std::uint64_t> value) {
    this->key(key);
    out_ += value ? std::to_string(*value) : "null";
}

void ObjectWriter::close() {
    out_ += '}';
}

}  // namespace nimbrolan::protocol::json
