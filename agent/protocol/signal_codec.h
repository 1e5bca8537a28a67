// The JSON building blocks of the signalling messages, for code that reads or writes the other
// side of the protocol (the signalling server double of the tests) with the same rules.
#pragma once

#include <string>

#include "agent/protocol/json_reader.h"
#include "agent/protocol/signalling.h"

namespace nimbrolan::protocol {

// Reads a Signal object (its own "type" tag and members) from a parsed value.
Result<Signal> read_signal(const json::Value& value);
// Reads an IceServer record from a parsed value.
Result<IceServer> read_ice_server(const json::Value& value);
// Reads a server error code by its wire form.
Result<ErrorCode> read_error_code(const json::Value& value);

// Appends the compact JSON of a Signal object.
void write_signal(std::string& out, const Signal& signal);

}  // namespace nimbrolan::protocol
