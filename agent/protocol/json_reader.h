// The strict JSON reading shared by the signalling and the control message readers.
//
// `parse_strict` reads exactly one JSON value (RFC 8259, no comments, no byte order mark) with
// optional white space around it into a small tree that keeps what a generic JSON value loses:
// every member of an object in order, duplicates included, and the kind of each number as written
// (`-0` stays a float, as it is no integer). Nesting deeper than `kMaxDepth` arrays and objects,
// the outermost counted as level 1, is refused while parsing, also inside values nobody reads.
//
// The field helpers below turn that tree into typed values with messages that name the fault:
// missing field `x`, duplicate field `x`, unknown variant `y`, expected one of ..., invalid type or
// value with what was expected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// Binds `var` to the value of `expr`, a Result, or returns its error from the enclosing function.
#ifndef NIMBROLAN_TRY_ASSIGN
#define NIMBROLAN_TRY_ASSIGN(var, expr)                               \
    auto var##_result_ = (expr);                                      \
    if (!var##_result_.ok()) return std::move(var##_result_).error(); \
    auto var = std::move(var##_result_).value()
#endif

namespace nimbrolan::protocol::json {

inline constexpr int kMaxDepth = 127;

class Value {
  public:
    enum class Kind { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_number = 0;  // Unsigned
    std::int64_t negative_number = 0;   // Negative (always below zero)
    double float_number = 0;            // Float, also `-0` and whole numbers too large for 64 bits
    std::string text;                   // String: the decoded text; Float: the number as written
    std::vector<Value> items;           // Array items, or the values of an Object's members
    std::vector<std::string> keys;      // Object member keys, parallel to `items`

    bool is_object() const { return kind == Kind::Object; }
};

// Reads one JSON text. The error names the fault: malformed JSON with its place, "trailing
// characters", or "recursion limit exceeded".
Result<Value> parse_strict(std::string_view text);

// How a value is named in an "invalid type" message: null, boolean `true`, integer `5`, ...
std::string describe(const Value& value);

// The one member of `object` named `key`: nullptr when there is none; an error when there are two.
Result<const Value*> find_field(const Value& object, std::string_view key);

// The variant tag of an internally tagged object: the index in `tags` of the string under "type".
// `what` names the union for the message about a value that is not an object.
Result<std::size_t> read_tag(const Value& value, std::span<const std::string_view> tags,
                             std::string_view what);

// The index of `value`, a string, in `names` (a unit enumeration by wire form).
Result<std::size_t> read_enum(const Value& value, std::span<const std::string_view> names);

Result<std::string> read_string(const Value& value);
Result<bool> read_bool(const Value& value);
Result<double> read_f64(const Value& value);
// Whole numbers written without fraction or exponent in the range of the type.
Result<std::uint16_t> read_u16(const Value& value);
Result<std::uint32_t> read_u32(const Value& value);
Result<std::int32_t> read_i32(const Value& value);

// Reads required, optional and defaulted members of one object with one of the readers above.
class Fields {
  public:
    template <class T>
    using Reader = Result<T> (*)(const Value&);

    explicit Fields(const Value& object) : object_(object) {}

    // A member that must be present; null goes to `read` like any other value.
    template <class T>
    Result<T> required(std::string_view key, Reader<T> read) const {
        auto found = find_field(object_, key);
        if (!found.ok()) return std::move(found).error();
        if (*found == nullptr) return Error("missing field `" + std::string(key) + "`");
        return read(**found);
    }

    // A member that may be missing or null; both give nullopt.
    template <class T>
    Result<std::optional<T>> optional(std::string_view key, Reader<T> read) const {
        auto found = find_field(object_, key);
        if (!found.ok()) return std::move(found).error();
        if (*found == nullptr || (*found)->kind == Value::Kind::Null) return std::optional<T>();
        auto value = read(**found);
        if (!value.ok()) return std::move(value).error();
        return std::optional<T>(std::move(value).value());
    }

    // A member that takes `fallback` when missing; null goes to `read` like any other value.
    template <class T>
    Result<T> or_default(std::string_view key, Reader<T> read, T fallback) const {
        auto found = find_field(object_, key);
        if (!found.ok()) return std::move(found).error();
        if (*found == nullptr) return fallback;
        return read(**found);
    }

  private:
    const Value& object_;
};

}  // namespace nimbrolan::protocol::json
