/*
 * Reads the DTLS fingerprint out of an SDP and binds it to the key exchange with a tag. The four
 * public sign and verify calls pick the offer or answer key from PurposeKeys and go through
 * sdp_fingerprint, which takes the first trimmed line that starts with the attribute, then
 * fingerprint_of_line, which fixes the case. The tag covers that single normalized string, so case
 * and surrounding white space in the SDP do not change it. unambiguous_fingerprint is a separate,
 * stricter check that rejects any SDP whose line ends or fingerprint lines two readers could read
 * differently.
 */
#include "auth/sdp.h"

#include <algorithm>
#include <array>

#include "common/text.h"

namespace nimbrolan::auth {
namespace {

// The caller must already have checked that the line starts with the attribute. Worked example:
// "a=fingerprint: SHA-256 ab:cd " trims to "SHA-256 ab:cd", splits at the first space, and yields
// "sha-256 AB:CD". Missing parts give none rather than an empty algorithm or value.
std::optional<std::string> fingerprint_of_line(std::string_view line) {
    const std::string_view rest = text::trim_unicode_white_space(line.substr(FINGERPRINT_ATTRIBUTE.size()));
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view algorithm = rest.substr(0, space);
    const std::string_view value = text::trim_unicode_white_space(rest.substr(space + 1));
    if (algorithm.empty() || value.empty()) return std::nullopt;

    std::string out;
    out.reserve(algorithm.size() + 1 + value.size());
    out += text::to_ascii_lower(algorithm);
    out += ' ';
    out += text::to_ascii_upper(value);
    return out;
}

// The tag is computed over one part, the normalized fingerprint text, not over the whole SDP.
Result<std::string> sign_fingerprint(const Key32& key, std::string_view sdp) {
    const std::optional<std::string> fingerprint = sdp_fingerprint(sdp);
    if (!fingerprint) return Error("SDP has no DTLS fingerprint");
    const std::array<std::span<const std::uint8_t>, 1> parts{as_bytes(*fingerprint)};
    return sign_parts(key, parts);
}

// On success, returns the exact text the tag covered, moved out rather than read again from the
// SDP.
Result<std::string> verify_fingerprint(const Key32& key, std::string_view sdp, std::string_view tag) {
    std::optional<std::string> fingerprint = sdp_fingerprint(sdp);
    if (!fingerprint) return Error("SDP has no DTLS fingerprint");
    const std::array<std::span<const std::uint8_t>, 1> parts{as_bytes(*fingerprint)};
    if (!verify_tag(key, parts, tag)) return Error("DTLS fingerprint is not authenticated");
    return std::move(*fingerprint);
}

// Lower-cases each character of the line before comparing it with the lower-case name, so
// "a=FingerPrint:" or "x-fingerprint" anywhere in a line also counts as naming one.
bool names_a_fingerprint(std::string_view line) {
    constexpr std::string_view kName = "fingerprint";
    const auto found = std::search(line.begin(), line.end(), kName.begin(), kName.end(),
                                   [](char a, char b) { return text::ascii_lower(a) == b; });
    return found != line.end();
}

}  // namespace

// The algorithm is lower-cased before the lookup, so "SHA-256" is accepted and stored as
// "sha-256".
std::optional<Fingerprint> parse_fingerprint(std::string_view value) {
    // Exactly one space and nothing around: no reader can split or trim it otherwise.
    const auto space = value.find(' ');
    if (space == std::string_view::npos || value.find(' ', space + 1) != std::string_view::npos)
        return std::nullopt;
    Fingerprint out;
    out.algorithm = text::to_ascii_lower(value.substr(0, space));
    out.value = text::to_ascii_upper(value.substr(space + 1));
    static constexpr std::string_view kAlgorithms[] = {"sha-1", "sha-224", "sha-256", "sha-384", "sha-512"};
    if (std::find(std::begin(kAlgorithms), std::end(kAlgorithms), out.algorithm) == std::end(kAlgorithms)) {
        return std::nullopt;
    }
    // AA:BB:...: pairs of hex digits separated by colons.
    const std::string& v = out.value;
    // n hex pairs joined by colons take 3n - 1 characters: "AB:CD" is 5, and (5 + 1) % 3 == 0;
    // "AB:C" is 4 and fails.
    if (v.size() < 2 || (v.size() + 1) % 3 != 0) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Every third position (2, 5, 8, …) must be a colon and every other position a hex digit.
        const bool colon = i % 3 == 2;
        if (colon ? v[i] != ':' : !text::is_ascii_hex_digit(v[i])) return std::nullopt;
    }
    return out;
}

Result<Fingerprint> unambiguous_fingerprint(std::string_view sdp) {
    // Some readers end a line at a lone carriage return, ours at the line feed only.
    for (std::size_t cr = sdp.find('\r'); cr != std::string_view::npos; cr = sdp.find('\r', cr + 1)) {
        if (cr + 1 == sdp.size() || sdp[cr + 1] != '\n') return Error("carriage return inside a line");
    }
    // Some readers drop an unfinished last line, ours keep it.
    if (!sdp.empty() && !sdp.ends_with('\n')) return Error("the last line has no line end");
    std::optional<Fingerprint> first;
    // By this point every carriage return is followed by a line feed and the SDP ends with one, so
    // each line here ends at a line feed.
    for (std::string_view rest = sdp; !rest.empty();) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // Only a carriage return directly before the line feed can remain here.
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Whatever a reader trims, splits or folds, it finds a fingerprint only on a line that names one,
        // so every such line is exactly the one form, and all carry the same fingerprint.
        if (!names_a_fingerprint(line)) continue;
        // Case-sensitive, at column 0: " a=fingerprint:" or "A=fingerprint:" is an error, not a
        // skipped line.
        if (!line.starts_with(FINGERPRINT_ATTRIBUTE)) return Error("malformed fingerprint line");
        // parse_fingerprint rejects any space other than the single separator, so "a=fingerprint:
        // sha-256 AB" fails here.
        auto found = parse_fingerprint(line.substr(FINGERPRINT_ATTRIBUTE.size()));
        if (!found) return Error("malformed fingerprint line");
        if (!first) {
            first = std::move(found);
        } else if (found->algorithm != first->algorithm || found->value != first->value) {
            return Error("fingerprint lines differ");
        }
    }
    if (!first) return Error("no usable DTLS fingerprint");
    return std::move(*first);
}

// More lenient than unambiguous_fingerprint: it accepts a last line without a line feed and
// leading or trailing white space, and it returns the result of the first matching line even when
// that result is none.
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
        // Past the last line this makes start exceed the size, which ends the loop.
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

// Checks the tag the same way as verify_offer but discards the fingerprint text.
Status verify_answer(const PurposeKeys& keys, std::string_view answer_sdp, std::string_view tag) {
    auto verified = verify_fingerprint(keys.answer, answer_sdp, tag);
    if (!verified) return std::move(verified).error();
    return {};
}

}  // namespace nimbrolan::auth
