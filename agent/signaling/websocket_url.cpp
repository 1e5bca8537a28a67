/*
 * Turns ws or wss address text into a WsUrl. The scheme sets the secure flag and the default port
 * (80 or 443). The authority is split into a host and an optional port; a bracketed host must
 * parse as IPv6. What follows the authority becomes the target. Every refusal is an Error that
 * quotes the whole address and gives the reason.
 */
#include "agent/signaling/websocket.h"

#include "common/text.h"

#include <boost/asio/ip/address_v6.hpp>

#include <charconv>
#include <string>

namespace nimbrolan::signaling {

namespace {

// Characters that never belong in a URL as typed: controls, space and the few delimiters RFC 3986
// leaves out.
bool has_forbidden_char(std::string_view s) {
    // Unsigned, so c <= 0x20 covers every control and the space, while bytes from 0x80 up pass.
    for (unsigned char c : s) {
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}') {
            return true;
        }
    }
    return false;
}

Result<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Checking empty() first keeps front() off an empty view. Leading zeros pass ("08080" gives
    // 8080); "0", "65536" and "80x" fail.
    if (text.empty() || ec != std::errc() || ptr != end || value == 0 || value > 65535 ||
        !text::is_ascii_digit(text.front())) {
        return Error("invalid port " + text::debug_quote(text));
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url) {
    auto fail = [&](std::string why) {
        return Error("invalid WebSocket address " + text::debug_quote(url) + ": " + why);
    };

    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return fail("no scheme");
    WsUrl out;
    const std::string scheme = text::to_ascii_lower(url.substr(0, scheme_end));
    if (scheme == "ws") {
        out.port = 80;
    } else if (scheme == "wss") {
        out.secure = true;
        out.port = 443;
    } else {
        return fail("unsupported scheme " + text::debug_quote(scheme));
    }

    const std::string_view rest = url.substr(scheme_end + 3);
    if (has_forbidden_char(rest)) return fail("forbidden character");
    const auto authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos) return fail("user information is not allowed");
    // '#' always ends the authority, so searching the tail alone finds any fragment.
    if (tail.find('#') != std::string_view::npos) return fail("fragments are not allowed");

    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        // For "[::1]:9000" the host is "::1" and after is ":9000".
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("unterminated IPv6 address");
        out.host = std::string(authority.substr(1, close - 1));
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(out.host, ec);
        if (ec) return fail("invalid IPv6 address");
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("unexpected text after the IPv6 address");
            port_text = after.substr(1);
            has_port = true;
        }
    } else {
        // The first colon splits, so "h:1:2" gives port text "1:2", which parse_port refuses.
        const auto colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            has_port = true;
        }
        if (out.host.find_first_of("[]") != std::string::npos) return fail("invalid host");
    }
    if (out.host.empty()) return fail("no host");
    if (has_port) {
        auto port = parse_port(port_text);
        if (!port) return fail(port.error().message());
        out.port = *port;
    }

    if (tail.empty()) {
        out.target = "/";
    } else if (tail.front() == '?') {
        // A query with no path gets "/" in front, so "?x=1" becomes "/?x=1".
        out.target = "/" + std::string(tail);
    } else {
        out.target = std::string(tail);
    }
    return out;
}

}  // namespace nimbrolan::signaling
