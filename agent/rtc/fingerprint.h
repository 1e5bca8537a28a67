// The DTLS certificate check: the peer's certificate must hash to the fingerprint its offer carried.
#pragma once

#include <string>
#include <string_view>

#include "agent/rtc/sdp.h"
#include "common/error.h"

namespace nimbrolan::rtc {

// Hashes the DER form of a PEM certificate with `algorithm` ("sha-256", ...); upper-case hex pairs
// joined by ':'.
Result<std::string> certificate_fingerprint(std::string_view pem, std::string_view algorithm);

// Success only when the certificate's fingerprint equals `expected`.
Status verify_certificate(std::string_view pem, const sdp::Fingerprint& expected);

}  // namespace nimbrolan::rtc
