// The adapter's readers of viewer text: the offer check and parser, the H.264 choice, the answer
// reading, candidate checks and ICE server URLs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/rtc/ice_servers.h"
#include "agent/rtc/sdp.h"

using namespace nimbrolan::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto desc = sdp::parse(text);
    const sdp::Fingerprint fingerprint{"sha-256", "AB:CD"};
    if (sdp::check_offer_text(text, fingerprint).ok()) {
        // What the check lets through is what the connection relies on.
        if (desc.media.empty() || desc.media.size() > sdp::MAX_OFFER_MEDIA_SECTIONS) std::abort();
        if (text.find("a=fingerprint:sha-256 AB:CD") == std::string::npos) std::abort();
    }

    RtpCodecParameters codec;
    codec.capability = {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
    codec.payload_type = 102;
    if (const auto choice = sdp::choose_h264(desc, codec, {std::string(kTransportCcUri)})) {
        if (choice->mline >= desc.media.size() || desc.media[choice->mline].kind != "video") std::abort();
    }
    if (const auto answered = sdp::answered_h264(desc)) {
        if (answered->payload_type > 127) std::abort();
    }
    (void)sdp::check_candidate_text(text);
    auto servers = convert_ice_servers({{{text}, "user", "credential"}});
    if (servers.ok()) {
        for (const auto& turn : servers->turn_servers) {
            // The host part never carries characters that would change how the stack reads the URI.
            if (turn.uri.find('@') != turn.uri.rfind('@')) std::abort();
        }
    }
    return 0;
}
