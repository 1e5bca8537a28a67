#include "agent/protocol/json_reader.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "common/text.h"

namespace nimbrolan::protocol::json {
namespace {

// Text for people from raw input: invalid UTF-8 becomes U+FFFD, and long texts are cut.
std::string printable(std::string_view raw, std::size_t limit) {
    std::string out;
    for (std::size_t pos = 0; pos < raw.size();) {
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        text::append_utf8(out, text::decode_utf8(raw, pos).value_or(text::kReplacementChar));
    }
    return out;
}

std::string place(std::string_view text, std::size_t byte) {
    byte = std::min(byte, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < byte; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(byte - line_start);
}

// The number as the input wrote it. The reader hands its lexeme over with the point replaced by the C
// library's decimal point, a comma under tr_TR.UTF-8 or de_DE.UTF-8 (only its first byte where the
// locale's decimal point is wider). A JSON number holds nothing but digits, signs, the exponent letter and
// one point, so any other byte is that point.
std::string number_text(std::string lexeme) {
    for (char& c : lexeme) {
        if (!text::is_ascii_digit(c) && c != '-' && c != '+' && c != 'e' && c != 'E') c = '.';
    }
    return lexeme;
}

// Builds the tree from the reader's events and enforces the nesting limit as they come.
class TreeBuilder {
  public:
    explicit TreeBuilder(std::string_view text) : text_(text) {}

    bool null() { return add(Value{}); }
    bool boolean(bool b) {
        Value v;
        v.kind = Value::Kind::Boolean;
        v.boolean = b;
        return add(std::move(v));
    }
    bool number_unsigned(std::uint64_t n) {
        Value v;
        v.kind = Value::Kind::Unsigned;
        v.unsigned_number = n;
        return add(std::move(v));
    }
    bool number_integer(std::int64_t n) {
        Value v;
        if (n == 0) {
            // Only "-0" reaches here (other non-negative numbers come as unsigned). It is no
            // integer: keep it as the float it stands for.
            v.kind = Value::Kind::Float;
            v.float_number = -0.0;
            v.text = "-0";
        } else {
            v.kind = Value::Kind::Negative;
            v.negative_number = n;
        }
        return add(std::move(v));
    }
    bool number_float(double d, const std::string& lexeme) {
        Value v;
        v.kind = Value::Kind::Float;
        v.text = number_text(lexeme);
        // The reader converts with strtod in the locale's notation; read the text again in JSON's.
        v.float_number = text::parse_double(v.text).value_or(d);
        return add(std::move(v));
    }
    bool string(std::string& s) {
        Value v;
        v.kind = Value::Kind::String;
        v.text = std::move(s);
        return add(std::move(v));
    }
    bool binary(nlohmann::json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Value::Kind::Object); }
    bool key(std::string& k) {
        stack_.back()->keys.push_back(std::move(k));
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::Kind::Array); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        if (complete_) return fail("trailing characters at " + place(text_, position));
        // nlohmann's description without its "[json.exception.parse_error.101] " prefix and without
        // the input it quotes after "last read:" (a fault inside an ICE credential would show it).
        std::string_view what = ex.what();
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
        if (auto quote = what.find("; last read:"); quote != std::string_view::npos)
            what = what.substr(0, quote);
        return fail(printable(what, 200));
    }

    Result<Value> result() && {
        if (error_) return std::move(*error_);
        return std::move(root_);
    }

  private:
    bool fail(std::string message) {
        if (!error_) error_ = Error(std::move(message));
        return false;
    }

    Value* add(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            complete_ = root_.kind != Value::Kind::Array && root_.kind != Value::Kind::Object;
            return &root_;
        }
        Value& parent = *stack_.back();
        parent.items.push_back(std::move(v));
        return &parent.items.back();
    }

    bool open(Value::Kind kind) {
        if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) return fail("recursion limit exceeded");
        Value v;
        v.kind = kind;
        // The parent's items do not move while this child is open: nothing is added to the parent
        // until the child is closed.
        stack_.push_back(add(std::move(v)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        if (stack_.empty()) complete_ = true;
        return true;
    }

    std::string_view text_;
    Value root_;
    std::vector<Value*> stack_;
    bool complete_ = false;
    std::optional<Error> error_;
};

std::string quoted_list(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// A text from the input shown inside backticks: escaped like the text form, without the quotes.
std::string shown(std::string_view s) {
    std::string quoted = text::debug_quote(s.substr(0, 100));
    std::string out = quoted.substr(1, quoted.size() - 2);
    if (s.size() > 100) out += "...";
    return out;
}

Error invalid_type(const Value& value, std::string_view expected) {
    return Error("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

template <class T>
Result<T> read_integer(const Value& value) {
    constexpr auto min = std::numeric_limits<T>::min();
    constexpr auto max = std::numeric_limits<T>::max();
    const auto expected = [] {
        return "an integer from " + std::to_string(min) + " to " + std::to_string(max);
    };
    switch (value.kind) {
        case Value::Kind::Unsigned:
            if (value.unsigned_number <= static_cast<std::uint64_t>(max)) {
                return static_cast<T>(value.unsigned_number);
            }
            break;
        case Value::Kind::Negative:
            if constexpr (std::numeric_limits<T>::is_signed) {
                if (value.negative_number >= static_cast<std::int64_t>(min)) {
                    return static_cast<T>(value.negative_number);
                }
            }
            break;
        default:
            // Floats too: 1.0, 1e2 and -0 are not written as integers.
            return invalid_type(value, expected());
    }
    return Error("invalid value: " + describe(value) + ", expected " + expected());
}

}  // namespace

Result<Value> parse_strict(std::string_view text) {
    TreeBuilder builder(text);
    // nlohmann skips a leading byte order mark; JSON text here is the value and white space only.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        return Error("syntax error at line 1, column 1: a byte order mark is not JSON");
    }
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    auto value = std::move(builder).result();
    // nlohmann takes a NUL byte for the end of the input. Outside a string (inside one it is refused
    // as a control character) it can only follow a complete value here.
    if (value.ok()) {
        if (auto nul = text.find('\0'); nul != std::string_view::npos) {
            return Error("trailing characters at " + place(text, nul));
        }
    }
    return value;
}

std::string describe(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Boolean:
            return value.boolean ? "boolean `true`" : "boolean `false`";
        case Value::Kind::Unsigned:
            return "integer `" + std::to_string(value.unsigned_number) + "`";
        case Value::Kind::Negative:
            return "integer `" + std::to_string(value.negative_number) + "`";
        case Value::Kind::Float:
            return "floating point `" + shown(value.text) + "`";
        case Value::Kind::String:
            return "string";
        case Value::Kind::Array:
            return "array";
        case Value::Kind::Object:
            return "object";
    }
    return "value";
}

Result<const Value*> find_field(const Value& object, std::string_view key) {
    const Value* found = nullptr;
    for (std::size_t i = 0; i < object.keys.size(); ++i) {
        if (object.keys[i] != key) continue;
        if (found != nullptr) return Error("duplicate field `" + shown(key) + "`");
        found = &object.items[i];
    }
    return found;
}

Result<std::size_t> read_tag(const Value& value, std::span<const std::string_view> tags,
                             std::string_view what) {
    if (!value.is_object()) return invalid_type(value, what);
    auto tag = Fields(value).required("type", read_string);
    if (!tag.ok()) return std::move(tag).error();
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == *tag) return i;
    }
    return Error("unknown variant `" + shown(*tag) + "`, expected one of " + quoted_list(tags));
}

Result<std::size_t> read_enum(const Value& value, std::span<const std::string_view> names) {
    if (value.kind != Value::Kind::String) return invalid_type(value, "one of " + quoted_list(names));
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == value.text) return i;
    }
    return Error("unknown variant `" + shown(value.text) + "`, expected one of " + quoted_list(names));
}

Result<std::string> read_string(const Value& value) {
    if (value.kind != Value::Kind::String) return invalid_type(value, "a string");
    return value.text;
}

Result<bool> read_bool(const Value& value) {
    if (value.kind != Value::Kind::Boolean) return invalid_type(value, "a boolean");
    return value.boolean;
}

Result<double> read_f64(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Unsigned:
            return static_cast<double>(value.unsigned_number);
        case Value::Kind::Negative:
            return static_cast<double>(value.negative_number);
        case Value::Kind::Float:
            return value.float_number;
        default:
            return invalid_type(value, "a number");
    }
}

Result<std::uint16_t> read_u16(const Value& value) {
    return read_integer<std::uint16_t>(value);
}
Result<std::uint32_t> read_u32(const Value& value) {
    return read_integer<std::uint32_t>(value);
}
Result<std::int32_t> read_i32(const Value& value) {
    return read_integer<std::int32_t>(value);
}

}  // namespace nimbrolan::protocol::json
