#include "agent/rtc/ice_servers.h"

#include <charconv>

#include "common/text.h"

namespace nimbrolan::rtc {
namespace {

struct ParsedUrl {
    std::string scheme;  // stun, stuns, turn, turns
    std::string host;    // as written, brackets kept for IPv6
    unsigned port = 0;
    std::string transport;  // "", "udp" or "tcp"
};

bool host_char(char c) {
    return text::is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
}

Result<ParsedUrl> parse_url(const std::string& url) {
    const auto fail = [&](const char* why) { return Error("invalid ICE server URL " + url + ": " + why); };
    ParsedUrl out;
    const auto colon = url.find(':');
    if (colon == std::string::npos) return fail("no scheme");
    out.scheme = text::to_ascii_lower(std::string_view(url).substr(0, colon));
    if (out.scheme != "stun" && out.scheme != "stuns" && out.scheme != "turn" && out.scheme != "turns") {
        return fail("unsupported scheme");
    }
    std::string rest = url.substr(colon + 1);
    const auto query = rest.find('?');
    if (query != std::string::npos) {
        const std::string q = rest.substr(query + 1);
        rest.resize(query);
        if (out.scheme.starts_with("stun")) return fail("STUN URLs take no query");
        if (q == "transport=udp")
            out.transport = "udp";
        else if (q == "transport=tcp")
            out.transport = "tcp";
        else
            return fail("unsupported query");
    }
    std::string port_text;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) return fail("unclosed IPv6 address");
        out.host = rest.substr(0, close + 1);
        for (char c : out.host.substr(1, out.host.size() - 2)) {
            if (!text::is_ascii_hex_digit(c) && c != ':' && c != '.')
                return fail("bad IPv6 address");
        }
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("bad port");
            port_text = after.substr(1);
        }
    } else {
        const auto pc = rest.find(':');
        out.host = rest.substr(0, pc);
        if (pc != std::string::npos) port_text = rest.substr(pc + 1);
        for (char c : out.host) {
            if (!host_char(c)) return fail("bad host");
        }
    }
    if (out.host.empty()) return fail("no host");
    if (port_text.empty()) {
        out.port = (out.scheme == "stuns" || out.scheme == "turns") ? 5349 : 3478;
    } else {
        const auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), out.port);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || out.port == 0 ||
            out.port > 65535) {
            return fail("bad port");
        }
    }
    return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

Result<StackIceServers> convert_ice_servers(const std::vector<IceServer>& servers) {
    StackIceServers out;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            auto parsed = parse_url(url);
            if (!parsed) return std::move(parsed).error();
            const std::string host_port = parsed->host + ":" + std::to_string(parsed->port);
            if (parsed->scheme == "stun" || parsed->scheme == "stuns") {
                // webrtcbin takes a single STUN server and speaks no STUN over TLS.
                if (parsed->scheme == "stuns") return Error("unsupported ICE server URL " + url + ": stuns");
                if (!out.stun_server) out.stun_server = "stun://" + host_port;
                continue;
            }
            if (server.username.empty() || server.credential.empty()) {
                return Error("TURN server " + url + " has no username or credential");
            }
            std::string uri = parsed->scheme + "://" + percent_encode(server.username) + ":" +
                              percent_encode(server.credential) + "@" + host_port;
            if (!parsed->transport.empty()) uri += "?transport=" + parsed->transport;
            out.turn_servers.push_back({std::move(uri), url});
        }
    }
    return out;
}

}  // namespace nimbrolan::rtc
