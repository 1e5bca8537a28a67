// Converts ICE server records into webrtcbin's form: one "stun://host:port" and any number of
// "turn(s)://user:credential@host:port?transport=..." with the user and credential percent-encoded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/rtc/types.h"
#include "common/error.h"

namespace nimbrolan::rtc {

struct StackIceServers {
    std::optional<std::string> stun_server;  // the first STUN URL; later ones are dropped
    struct Turn {
        std::string uri;          // carries the credential: never log it
        std::string display_url;  // the URL as given, for errors and logs
    };
    std::vector<Turn> turn_servers;
};

// Errors name the URL as given, never the credential.
Result<StackIceServers> convert_ice_servers(const std::vector<IceServer>& servers);

std::string percent_encode(std::string_view text);

}  // namespace nimbrolan::rtc
