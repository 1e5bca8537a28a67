// The signalling server's side of the message formats, for test doubles: reads what a device or a
// viewer sends and writes what the server sends, with the same strict rules as the program's side.
#pragma once

#include <string>
#include <string_view>

#include "agent/protocol/signalling.h"

namespace nimbrolan::protocol::peer {

// Reads a ClientMessage: "hello" with all four members, or "signal" with a Signal.
Result<ClientMessage> parse_client_message(std::string_view text);

// Writes a ServerMessage as compact JSON, "type" first and the members in declaration order.
std::string serialize_server_message(const ServerMessage& message);

}  // namespace nimbrolan::protocol::peer
