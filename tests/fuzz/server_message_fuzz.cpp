// Reads arbitrary text as a server message. Besides "never crashes", checks what must hold for
// every message that reads: its text form never depends on (so never shows) an ICE credential and
// is valid UTF-8; the message written again (by the server's side of the tests, and a relayed
// signal by this side) reads back unchanged; and a refusal explains itself in valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/protocol/signalling.h"
#include "common/text.h"
#include "tests/support/wire_peer.h"

namespace {

using namespace nimbrolan::protocol;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_server_message(text);
    if (!parsed.ok()) {
        check(!parsed.error().message().empty());
        check(nimbrolan::text::is_valid_utf8(parsed.error().message()));
        return 0;
    }
    const std::string shown = debug_server_message(*parsed);
    check(nimbrolan::text::is_valid_utf8(shown));

    auto written = parse_server_message(peer::serialize_server_message(*parsed));
    check(written.ok() && *written == *parsed);

    if (auto* servers = std::get_if<server::IceServers>(&*parsed)) {
        server::IceServers other = *servers;
        for (auto& s : other.servers) s.credential = s.credential.empty() ? "x" : "";
        check(debug_server_message(other) == shown);
    }
    if (auto* relayed = std::get_if<server::Signal>(&*parsed)) {
        auto again = parse_server_message(serialize_client_message(client::Signal{relayed->signal}));
        check(again.ok() && *again == *parsed);
    }
    return 0;
}
