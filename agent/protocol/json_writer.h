// Compact JSON writing for the messages this program sends. Keys are fixed texts of our own and
// values are texts, whole numbers, booleans or null, so writing cannot fail: text that is not valid
// UTF-8 (a host name comes from the OS as bytes) is written with U+FFFD in place of each bad byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrolan::protocol::json {

// Appends `s` as a JSON string: \" and \\; \b \t \n \f \r; other characters below 0x20 as \u00xx in
// lower case; everything else, '/' and 0x7F and non-ASCII included, as it is.
void append_string(std::string& out, std::string_view s);

// Writes one object, "type" first, then the members in the order they are given:
//   ObjectWriter w(out, "offer"); w.string("sdp", sdp); w.string("auth", auth); w.close();
class ObjectWriter {
  public:
    ObjectWriter(std::string& out, std::string_view type);

    void string(std::string_view key, std::string_view value);
    // null when absent
    void optional_string(std::string_view key, const std::optional<std::string>& value);
    void optional_integer(std::string_view key, std::optional<std::uint64_t> value);
    // The key of a member whose value the caller writes next.
    void key(std::string_view key);
    void close();

  private:
    std::string& out_;
};

}  // namespace nimbrolan::protocol::json
