// Differential: one SDP, every reader of its DTLS fingerprint. Tags are checked over what the
// authentication reader finds; the host's connection trusts the fingerprint it is handed, the viewer
// page's engine reads the answer once more, and GStreamer's own SDP parser reads the text again.
// Whenever the fingerprint gate lets a text through (the viewer's answer check, and within the host's
// offer check), all of them must see one and the same fingerprint wherever they look; when the host's
// check lets an offer through, also the same media sections.
#include <gst/sdp/sdp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/rtc/sdp.h"
#include "auth/sdp.h"

using namespace nimbrolan;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// A fingerprint attribute as GStreamer hands it on must be exactly the authenticated one.
void check_same(const gchar* value, const rtc::sdp::Fingerprint& expected) {
    check(value != nullptr);
    const auto seen = rtc::sdp::parse_fingerprint(value);
    check(seen.has_value());
    check(seen->algorithm == expected.algorithm && seen->value == expected.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The text the tags are checked over, and the gate both ends apply.
    const auto authenticated = auth::sdp_fingerprint(text);
    const auto gated = auth::unambiguous_fingerprint(text);
    if (!gated) {
        // The host's check holds the gate: it refuses the offer whatever it was authenticated with.
        if (authenticated) {
            if (const auto fingerprint = rtc::sdp::parse_fingerprint(*authenticated)) {
                check(!rtc::sdp::check_offer_text(text, *fingerprint).ok());
            }
        }
        return 0;
    }
    // What the gate lets through, the authentication reader reads alike.
    check(authenticated.has_value());
    check(gated->algorithm + " " + gated->value == *authenticated);
    // The connection: the fingerprint it is handed, and its check before the stack sees the text.
    const auto expected = rtc::sdp::parse_fingerprint(*authenticated);
    check(expected.has_value());
    const bool host_accepts = rtc::sdp::check_offer_text(text, *expected).ok();

    // GStreamer: every fingerprint attribute, at session level and in each media section.
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    // As the adapter hands it over: GStreamer's parser reads up to a terminating zero byte.
    const bool parsed = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.c_str()),
                                                     static_cast<guint>(size), message) == GST_SDP_OK;
    check(parsed || !host_accepts);
    if (!parsed) {
        gst_sdp_message_free(message);
        return 0;
    }
    int found = 0;
    for (guint n = 0; const gchar* value = gst_sdp_message_get_attribute_val_n(message, "fingerprint", n); ++n) {
        check_same(value, *expected);
        ++found;
    }
    const auto ours = rtc::sdp::parse(text);
    if (host_accepts) check(gst_sdp_message_medias_len(message) == ours.media.size());
    for (guint m = 0; m < gst_sdp_message_medias_len(message); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(message, m);
        for (guint n = 0; const gchar* value = gst_sdp_media_get_attribute_val_n(media, "fingerprint", n); ++n) {
            check_same(value, *expected);
            ++found;
        }
        // Attribute names as GStreamer keys them: none may name a fingerprint in another way.
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
            if (std::string_view(attribute->key) != "fingerprint") {
                check(std::string_view(attribute->key).find("fingerprint") == std::string_view::npos);
            }
        }
    }
    for (guint a = 0; a < gst_sdp_message_attributes_len(message); ++a) {
        const GstSDPAttribute* attribute = gst_sdp_message_get_attribute(message, a);
        if (std::string_view(attribute->key) != "fingerprint") {
            check(std::string_view(attribute->key).find("fingerprint") == std::string_view::npos);
        }
    }
    if (host_accepts) check(found > 0);
    gst_sdp_message_free(message);
    return 0;
}
