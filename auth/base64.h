// Base64 with the standard alphabet and "=" padding, read strictly.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "auth/crypto.h"
#include "common/error.h"

namespace nimbrolan::auth {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Accepts only canonical text: padding present and exact, no non-zero trailing bits, no white space, no
// URL-safe characters, nothing after the padding. Decodes to any length; the caller checks the size.
Result<Bytes> base64_decode(std::string_view text);

}  // namespace nimbrolan::auth
