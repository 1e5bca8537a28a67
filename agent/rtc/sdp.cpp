/*
 * Reads and screens SDP text without GStreamer. check_offer_text screens the raw offer before
 * anything parses it, and parse turns text into a Description with one Media per m= line, holding
 * the attributes that follow that line. choose_h264 searches a parsed offer for the registered
 * H.264 format, and answered_h264 reads back what a parsed answer will send; both compare format
 * parameters through parse_fmtp and h264_fmtp_matches. check_candidate_text screens a single
 * remote ICE candidate line. The helpers trim, words and parse_number are shared among these
 * readers.
 */
#include "agent/rtc/sdp.h"

#include <algorithm>
#include <charconv>

#include "common/text.h"

namespace nimbrolan::rtc::sdp {
namespace {

// The size limit of check_offer_text is 262144 bytes, which its error text names as 256 KiB.
constexpr std::size_t kMaxOfferBytes = 256 * 1024;

// Spaces and tabs are trimmed at both ends and a carriage return at the end, so a CRLF line reads
// the same as an LF line.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

template <class T>
std::optional<T> parse_number(std::string_view s) {
    T value{};
    // from_chars must consume the whole text. "96" gives 96, but "96a", " 96" and an empty text
    // give nothing, as does a value outside T's range or a minus sign for an unsigned T.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

// Splits "a b c" on single spaces, skipping empty pieces.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    // Runs of spaces yield no empty words, so "a  b" gives "a" and "b". Tabs are not separators.
    while (!s.empty()) {
        const auto space = s.find(' ');
        const auto word = s.substr(0, space);
        if (!word.empty()) out.push_back(word);
        if (space == std::string_view::npos) break;
        s.remove_prefix(space + 1);
    }
    return out;
}

// "<pt> <rest>" after an attribute name.
std::optional<std::pair<int, std::string_view>> payload_and_rest(std::string_view value) {
    // "96 H264/90000" gives 96 and "H264/90000". Text without a space, a non-number, or a type
    // outside 0 to 127 gives nothing.
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto pt = parse_number<int>(value.substr(0, space));
    if (!pt || *pt < 0 || *pt > 127) return std::nullopt;
    return std::pair{*pt, trim(value.substr(space + 1))};
}

bool is_direction(std::string_view a) {
    return a == "sendrecv" || a == "sendonly" || a == "recvonly" || a == "inactive";
}

}  // namespace

Description parse(std::string_view text) {
    Description out;
    // Direction attributes before the first m= line set this default. Each later section starts
    // from it and may override it with its own.
    std::string session_direction = "sendrecv";
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = trim(text.substr(0, nl));
        // The last line may lack a newline and is still read.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // A line without a one-letter type followed by '=' is skipped, and so is every type but m
        // and a.
        if (line.size() < 2 || line[1] != '=') continue;
        const char kind = line[0];
        const std::string_view value = line.substr(2);
        if (kind == 'm') {
            const auto w = words(value);
            Media media;
            if (!w.empty()) media.kind = std::string(w[0]);
            if (w.size() > 1) {
                // The port may carry a count, as in "9/2", of which only 9 is kept. A port that
                // does not parse becomes 0, which choose_h264 skips like a rejected section.
                const auto slash = w[1].find('/');
                media.port = parse_number<std::uint32_t>(w[1].substr(0, slash)).value_or(0);
            }
            // Word 2 is the transport profile and is not kept; formats start at word 3.
            for (std::size_t i = 3; i < w.size(); ++i) media.formats.emplace_back(w[i]);
            media.direction = session_direction;
            out.media.push_back(std::move(media));
            continue;
        }
        if (kind != 'a') continue;
        const auto colon = value.find(':');
        const std::string_view name = value.substr(0, colon);
        const std::string_view attr =
            colon == std::string_view::npos ? std::string_view() : trim(value.substr(colon + 1));
        // Before any m= line only direction attributes count; other session-level attributes are
        // dropped.
        if (out.media.empty()) {
            if (is_direction(name)) session_direction = std::string(name);
            continue;
        }
        Media& media = out.media.back();
        if (is_direction(name)) {
            media.direction = std::string(name);
        } else if (name == "mid") {
            media.mid = std::string(attr);
        } else if (name == "rtpmap") {
            // emplace keeps the first rtpmap or fmtp line for a payload type, so later duplicates
            // are ignored.
            if (auto p = payload_and_rest(attr)) media.rtpmap.emplace(p->first, std::string(p->second));
        } else if (name == "fmtp") {
            if (auto p = payload_and_rest(attr)) media.fmtp.emplace(p->first, std::string(p->second));
        } else if (name == "extmap") {
            const auto w = words(attr);
            if (w.size() >= 2) {
                // "3/sendonly <uri>" gives id 3. An id that is not a number drops the line.
                const auto id_text = w[0].substr(0, w[0].find('/'));
                if (const auto id = parse_number<int>(id_text))
                    media.extmap.emplace_back(*id, std::string(w[1]));
            }
        }
    }
    return out;
}

Status check_offer_text(std::string_view text, const Fingerprint& fingerprint) {
    // The cheap checks on the whole text run first, before the per-line section count and the
    // fingerprint reading.
    if (text.empty()) return Error("invalid SDP offer: empty text");
    if (text.size() > kMaxOfferBytes) return Error("invalid SDP offer: longer than 256 KiB");
    if (!text::is_valid_utf8(text)) return Error("invalid SDP offer: not UTF-8 text");
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Below 0x20 only tab, CR and LF are allowed. Bytes from 0x7f up pass this loop and are
        // left to the UTF-8 check.
        if (u < 0x20 && c != '\r' && c != '\n' && c != '\t')
            return Error("invalid SDP offer: control character");
    }
    if (!text.starts_with("v=0\r\n") && !text.starts_with("v=0\n")) {
        return Error("invalid SDP offer: does not start with v=0");
    }
    // Counted before anything is parsed: the stack's work and memory grow with every section.
    std::size_t sections = 0;
    for (std::string_view rest = text; !rest.empty();) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // Counting stops at the first section over the limit: with MAX_OFFER_MEDIA_SECTIONS at 2,
        // the third m= line ends the check.
        if (trim(line).starts_with("m=") && ++sections > MAX_OFFER_MEDIA_SECTIONS) {
            return Error("invalid SDP offer: more than " + std::to_string(MAX_OFFER_MEDIA_SECTIONS) +
                         " media sections");
        }
    }
    // Every reader must find the same fingerprint wherever it looks, and it must be the authenticated one.
    const auto found = auth::unambiguous_fingerprint(text);
    if (!found) return Error("invalid SDP offer: " + found.error().message());
    if (found->algorithm != fingerprint.algorithm || found->value != fingerprint.value) {
        return Error("invalid SDP offer: a fingerprint line differs from the authenticated fingerprint");
    }
    // This is checked after the fingerprint, so an offer with neither a section nor a valid
    // fingerprint reports the fingerprint error.
    if (sections == 0) return Error("invalid SDP offer: no media section");
    return {};
}

// Items are split on ';' and trimmed, and one without '=' is dropped. Keys are lowered, values are
// kept as written, and the first of duplicate keys wins.
std::map<std::string, std::string> parse_fmtp(std::string_view fmtp) {
    std::map<std::string, std::string> out;
    while (!fmtp.empty()) {
        const auto semi = fmtp.find(';');
        const auto item = trim(fmtp.substr(0, semi));
        const auto eq = item.find('=');
        if (eq != std::string_view::npos) {
            out.emplace(text::to_ascii_lower(trim(item.substr(0, eq))), std::string(trim(item.substr(eq + 1))));
        }
        if (semi == std::string_view::npos) break;
        fmtp.remove_prefix(semi + 1);
    }
    out.emplace("packetization-mode", "0");  // kept when present
    return out;
}

bool h264_fmtp_matches(std::string_view offered, std::string_view registered) {
    const auto a = parse_fmtp(offered);
    const auto b = parse_fmtp(registered);
    // at() cannot throw here, since parse_fmtp always adds packetization-mode.
    if (a.at("packetization-mode") != b.at("packetization-mode")) return false;
    const auto pa = a.find("profile-level-id");
    const auto pb = b.find("profile-level-id");
    // Without a profile-level-id both sides mean the default 42001f.
    const std::string ida = pa == a.end() ? "42001f" : text::to_ascii_lower(pa->second);
    const std::string idb = pb == b.end() ? "42001f" : text::to_ascii_lower(pb->second);
    // An id that is not six characters long never matches.
    if (ida.size() != 6 || idb.size() != 6) return false;
    // The first four hex digits are profile_idc and the constraint byte, and the last two (the
    // level) are ignored. So "42e01f" matches "42e034" but not "640c1f".
    return ida.substr(0, 4) == idb.substr(0, 4);
}

std::optional<VideoChoice> choose_h264(const Description& offer, const RtpCodecParameters& codec,
                                       const std::vector<std::string>& registered_extensions) {
    // For mime type "video/H264" at 90000 this gives "H264/90000". A mime type without '/' is used
    // whole, since npos plus one is 0.
    const std::string wanted_name =
        text::to_ascii_upper(codec.capability.mime_type.substr(codec.capability.mime_type.find('/') + 1)) + "/" +
        std::to_string(codec.capability.clock_rate);
    for (std::size_t index = 0; index < offer.media.size(); ++index) {
        const Media& media = offer.media[index];
        // Port 0 marks a rejected section, which is skipped like any non-video one.
        if (media.kind != "video" || media.port == 0) continue;
        // Formats are tried in the order offered, so the offerer's first matching type wins.
        for (const auto& format : media.formats) {
            const auto pt = parse_number<int>(format);
            if (!pt) continue;
            const auto map = media.rtpmap.find(*pt);
            // Encoding names compare case-insensitively because the rtpmap text is upper-cased.
            if (map == media.rtpmap.end() || text::to_ascii_upper(map->second) != wanted_name) continue;
            const auto fmtp = media.fmtp.find(*pt);
            // A payload type without fmtp is compared as an empty parameter list, which means mode
            // 0 and the default profile.
            if (!h264_fmtp_matches(fmtp == media.fmtp.end() ? "" : fmtp->second,
                                   codec.capability.sdp_fmtp_line)) {
                continue;
            }
            VideoChoice choice;
            // mline is the section's index among all m= lines of the offer, rejected and non-video
            // ones included.
            choice.mline = static_cast<std::uint16_t>(index);
            choice.mid = media.mid;
            choice.payload_type = static_cast<std::uint8_t>(*pt);
            // The fmtp map is ordered by payload type, so the lowest RTX type whose apt names the
            // chosen type is taken. Without one, rtx_payload_type stays empty.
            for (const auto& [rtx_pt, rtx_fmtp] : media.fmtp) {
                const auto rtx_map = media.rtpmap.find(rtx_pt);
                if (rtx_map == media.rtpmap.end() || !text::to_ascii_upper(rtx_map->second).starts_with("RTX/")) continue;
                const auto params = parse_fmtp(rtx_fmtp);
                const auto apt = params.find("apt");
                if (apt != params.end() && parse_number<int>(apt->second) == pt) {
                    choice.rtx_payload_type = static_cast<std::uint8_t>(rtx_pt);
                    break;
                }
            }
            // Extensions keep the offer's order and ids; only URIs found in registered_extensions
            // are kept.
            for (const auto& [id, uri] : media.extmap) {
                if (std::find(registered_extensions.begin(), registered_extensions.end(), uri) !=
                    registered_extensions.end()) {
                    choice.extensions.emplace_back(id, uri);
                }
            }
            return choice;
        }
    }
    return std::nullopt;
}

std::optional<RtpCodecParameters> answered_h264(const Description& answer) {
    for (const Media& media : answer.media) {
        if (media.kind != "video") continue;
        // Only the first video section is read. If it fails any test, the result is nullopt even
        // when a later video section would pass.
        if (media.port == 0 || media.formats.empty()) return std::nullopt;
        if (media.direction != "sendonly" && media.direction != "sendrecv") return std::nullopt;
        const auto pt = parse_number<int>(media.formats.front());
        if (!pt) return std::nullopt;
        const auto map = media.rtpmap.find(*pt);
        if (map == media.rtpmap.end()) return std::nullopt;
        // "H264/90000" splits into the name before the slash and the clock rate after it. A
        // missing or unreadable rate gives 0.
        const auto slash = map->second.find('/');
        if (text::to_ascii_upper(map->second.substr(0, slash)) != "H264") return std::nullopt;
        const auto fmtp_it = media.fmtp.find(*pt);
        const std::string fmtp = fmtp_it == media.fmtp.end() ? "" : fmtp_it->second;
        // Only packetization mode 1 is accepted. A missing fmtp or parameter counts as mode 0 and
        // is refused.
        if (parse_fmtp(fmtp).at("packetization-mode") != "1") return std::nullopt;
        RtpCodecParameters out;
        out.capability.mime_type = "video/H264";
        out.capability.clock_rate =
            slash == std::string::npos
                ? 0
                : parse_number<std::uint32_t>(map->second.substr(slash + 1)).value_or(0);
        out.capability.sdp_fmtp_line = fmtp;
        out.payload_type = static_cast<std::uint8_t>(*pt);
        return out;
    }
    return std::nullopt;
}

Status check_candidate_text(std::string_view candidate) {
    // The "a=" prefix is optional, and the length and character checks apply to the text after it.
    if (candidate.starts_with("a=")) candidate.remove_prefix(2);
    if (!candidate.starts_with("candidate:"))
        return Error("invalid ICE candidate: does not start with candidate:");
    if (candidate.size() > 1024) return Error("invalid ICE candidate: too long");
    for (const char c : candidate) {
        const auto u = static_cast<unsigned char>(c);
        // Only printable ASCII passes, so any CR or LF left on the line is refused.
        if (u < 0x20 || u > 0x7e) return Error("invalid ICE candidate: not printable ASCII");
    }
    // foundation component transport priority address port "typ" type
    const auto w = words(candidate.substr(10));
    if (w.size() < 8 || w[6] != "typ") return Error("invalid ICE candidate: malformed");
    const auto port = parse_number<std::uint32_t>(w[5]);
    // Only the component and the port are checked as numbers, with the port no higher than 65535.
    // The transport, priority, address and type words are not inspected.
    if (!parse_number<std::uint32_t>(w[1]) || !port || *port > 65535)
        return Error("invalid ICE candidate: malformed");
    return {};
}

}  // namespace nimbrolan::rtc::sdp
