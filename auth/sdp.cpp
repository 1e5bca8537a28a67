#include "auth/sdp.h"

#include <array>

#include "common/text.h"

namespace nimbrolan::auth {
namespace {

std::optional<std::string> fingerprint_of_line(std::string_view line) {
    const std::string_view rest = text::trim_unicode_white_space(line.substr(FINGERPRINT_ATTRIBUTE.size()));
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view algorithm = rest.substr(0, space);
    const std::string_view value = text::trim_unicode_white_space(rest.substr(space + 1));
    if (algorithm.empty() || value.empty()) return std::nullopt;

    std::string out;
    out.reserve(algorithm.size() + 1 + value.size());
    for (char c : algorithm) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    out += ' ';
    for (char c : value) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

Result<std::string> sign_fingerprint(const Key32& key, std::string_view sdp) {
    const std::optional<std::string> fingerprint = sdp_fingerprint(sdp);
    if (!fingerprint) return Error("SDP has no DTLS fingerprint");
    const std::array<std::span<const std::uint8_t>, 1> parts{as_bytes(*fingerprint)};
    return sign_parts(key, parts);
}

Result<std::string> verify_fingerprint(const Key32& key, std::string_view sdp, std::string_view tag) {
    std::optional<std::string> fingerprint = sdp_fingerprint(sdp);
    if (!fingerprint) return Error("SDP has no DTLS fingerprint");
    const std::array<std::span<const std::uint8_t>, 1> parts{as_bytes(*fingerprint)};
    if (!verify_tag(key, parts, tag)) return Error("DTLS fingerprint is not authenticated");
    return std::move(*fingerprint);
}

}  // namespace

std::optional<std::string> sdp_fingerprint(std::string_view sdp) {
    std::size_t start = 0;
    while (start < sdp.size()) {
        std::size_t end = sdp.find('\n', start);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = sdp.substr(start);
            end = sdp.size();
        } else {
            line = sdp.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        start = end + 1;
        line = text::trim_unicode_white_space(line);
        if (line.starts_with(FINGERPRINT_ATTRIBUTE)) return fingerprint_of_line(line);
    }
    return std::nullopt;
}

Result<std::string> sign_offer(const PurposeKeys& keys, std::string_view offer_sdp) {
    return sign_fingerprint(keys.offer, offer_sdp);
}

Result<std::string> sign_answer(const PurposeKeys& keys, std::string_view answer_sdp) {
    return sign_fingerprint(keys.answer, answer_sdp);
}

Result<std::string> verify_offer(const PurposeKeys& keys, std::string_view offer_sdp, std::string_view tag) {
    return verify_fingerprint(keys.offer, offer_sdp, tag);
}

Status verify_answer(const PurposeKeys& keys, std::string_view answer_sdp, std::string_view tag) {
    auto verified = verify_fingerprint(keys.answer, answer_sdp, tag);
    if (!verified) return std::move(verified).error();
    return {};
}

}  // namespace nimbrolan::auth
