#include "agent/rtc/sdp.h"

#include <gtest/gtest.h>

#include <cstring>

#include "agent/rtc/fingerprint.h"
#include "agent/rtc/ice_servers.h"
#include "auth/sdp.h"

namespace nimbrolan::rtc {
namespace {

// Shaped like a browser's receive-only offer: H.264 42e01f with packetization mode 1 sits at 108,
// after baseline and mode-0 variants, each with its RTX type.
constexpr const char* kBrowserOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=fingerprint:sha-256 "
    "d8:29:C6:F9:E9:83:FB:F6:AD:F6:04:98:A2:5E:C5:AE:9B:FD:55:C1:F2:67:FD:77:98:0C:07:54:42:3D:B3:5F\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 108 109\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:103 rtx/90000\r\n"
    "a=fmtp:103 apt=102\r\n"
    "a=rtpmap:104 H264/90000\r\n"
    "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:105 rtx/90000\r\n"
    "a=fmtp:105 apt=104\r\n"
    "a=rtpmap:108 H264/90000\r\n"
    "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:109 rtx/90000\r\n"
    "a=fmtp:109 apt=108\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:1\r\n";

constexpr const char* kBrowserFingerprint =
    "sha-256 d8:29:C6:F9:E9:83:FB:F6:AD:F6:04:98:A2:5E:C5:AE:9B:FD:55:C1:F2:67:FD:77:98:0C:07:54:42:3D:B3:5F";

// The fingerprint a viewer's offer tag covers, as the host hands it on.
sdp::Fingerprint authenticated(const std::string& offer) {
    const auto text = auth::sdp_fingerprint(offer);
    EXPECT_TRUE(text);
    const auto fingerprint = sdp::parse_fingerprint(text.value_or(""));
    EXPECT_TRUE(fingerprint);
    return fingerprint.value_or(sdp::Fingerprint{});
}

RtpCodecParameters registered_h264() {
    RtpCodecParameters codec;
    codec.capability = {
        "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
    codec.payload_type = 102;
    return codec;
}

TEST(Sdp, BrowserOfferChoosesConstrainedBaselineModeOneWithItsRtxAndRegisteredExtensions) {
    const auto offer = sdp::parse(kBrowserOffer);
    ASSERT_EQ(offer.media.size(), 2u);
    EXPECT_EQ(offer.media[0].direction, "recvonly");
    const auto choice = sdp::choose_h264(
        offer, registered_h264(), {std::string(kTransportCcUri), "urn:ietf:params:rtp-hdrext:sdes:mid"});
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->mline, 0);
    EXPECT_EQ(choice->mid, "0");
    EXPECT_EQ(choice->payload_type, 108);
    EXPECT_EQ(choice->rtx_payload_type, 109);
    const std::vector<std::pair<int, std::string>> extensions = {{3, std::string(kTransportCcUri)},
                                                                 {4, "urn:ietf:params:rtp-hdrext:sdes:mid"}};
    EXPECT_EQ(choice->extensions, extensions);
}

TEST(Sdp, NoChoiceWithoutUsableH264) {
    const struct {
        const char* name;
        const char* media;
    } cases[] = {
        {"VP8 only", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n"},
        {"mode 0 only",
         "m=video 9 UDP/TLS/RTP/SAVPF 104\r\na=rtpmap:104 H264/90000\r\n"
         "a=fmtp:104 packetization-mode=0;profile-level-id=42e01f\r\n"},
        {"high profile only",
         "m=video 9 UDP/TLS/RTP/SAVPF 100\r\na=rtpmap:100 H264/90000\r\n"
         "a=fmtp:100 packetization-mode=1;profile-level-id=640c1f\r\n"},
        {"rejected section",
         "m=video 0 UDP/TLS/RTP/SAVPF 108\r\na=rtpmap:108 H264/90000\r\n"
         "a=fmtp:108 packetization-mode=1;profile-level-id=42e01f\r\n"},
        {"wrong clock rate",
         "m=video 9 UDP/TLS/RTP/SAVPF 108\r\na=rtpmap:108 H264/45000\r\n"
         "a=fmtp:108 packetization-mode=1;profile-level-id=42e01f\r\n"},
        {"audio only", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("v=0\r\na=fingerprint:sha-256 AA:BB\r\n") + c.media;
        EXPECT_FALSE(sdp::choose_h264(sdp::parse(text), registered_h264(), {})) << c.name;
    }
}

TEST(Sdp, H264FormatsMatchOnModeAndProfileNotLevel) {
    const std::string reg = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
    EXPECT_TRUE(sdp::h264_fmtp_matches("packetization-mode=1;profile-level-id=42E034", reg));
    EXPECT_TRUE(sdp::h264_fmtp_matches("profile-level-id=42e01f; packetization-mode=1", reg));
    EXPECT_FALSE(sdp::h264_fmtp_matches("profile-level-id=42e01f", reg));  // mode defaults to 0
    EXPECT_FALSE(sdp::h264_fmtp_matches("packetization-mode=1", reg));     // profile defaults to baseline
    EXPECT_FALSE(sdp::h264_fmtp_matches("packetization-mode=1;profile-level-id=42e0", reg));
}

TEST(Sdp, OfferTextChecks) {
    const std::string good = kBrowserOffer;
    const sdp::Fingerprint fingerprint = authenticated(good);
    EXPECT_TRUE(sdp::check_offer_text(good, fingerprint).ok());
    EXPECT_TRUE(sdp::check_offer_text("v=0\na=fingerprint:sha-1 AB:CD\nm=video 9 X 96\n", {"sha-1", "AB:CD"}).ok());
    const std::string three_sections = good + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\n";
    const struct {
        const char* name;
        std::string text;
    } refused[] = {
        {"empty", ""},
        {"not SDP", "hello world"},
        {"no v line first", "o=- 1 2 IN IP4 0.0.0.0\r\n" + good},
        {"no media", "v=0\r\na=fingerprint:sha-256 AA:BB\r\n"},
        {"no fingerprint", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"},
        {"unknown hash", "v=0\r\na=fingerprint:md5 AA:BB\r\nm=video 9 X 96\r\n"},
        {"malformed fingerprint", "v=0\r\na=fingerprint:sha-256 AAB:B\r\nm=video 9 X 96\r\n"},
        {"another fingerprint than the authenticated one", "v=0\r\na=fingerprint:sha-256 AA:BB\r\nm=video 9 X 96\r\n"},
        {"NUL byte", std::string("v=0\r\n\0m=video 9 X 96\r\n", 21)},
        {"invalid UTF-8", "v=0\r\ns=\xff\r\n" + good.substr(5)},
        {"oversized", good + std::string(300 * 1024, 'a')},
        {"a third media section", three_sections},
        {"a carriage return ending the text", good + "a=x\r"},
        {"a last line without its line end", good + "m="},
        {"a carriage return inside a line", "v=0\r\ns=-\rx\r\n" + good.substr(5)},
    };
    for (const auto& c : refused) {
        const auto status = sdp::check_offer_text(c.text, fingerprint);
        ASSERT_FALSE(status.ok()) << c.name;
        EXPECT_TRUE(status.error().message().starts_with("invalid SDP offer: ")) << c.name;
    }
    EXPECT_EQ(sdp::check_offer_text(three_sections, fingerprint).error().message(),
              "invalid SDP offer: more than 2 media sections");
}

// A browser writes one fingerprint line per media section, all the same; webrtcbin likewise.
TEST(Sdp, OffersWithOneFingerprintPerSectionAndEitherLineEndingPass) {
    std::string per_section = kBrowserOffer;
    const std::string line = std::string("a=fingerprint:") + kBrowserFingerprint + "\r\n";
    per_section.erase(per_section.find(line), line.size());
    for (const char* mid : {"a=mid:0\r\n", "a=mid:1\r\n"}) {
        per_section.insert(per_section.find(mid) + std::strlen(mid), line);
    }
    std::string lf_only;
    for (char c : per_section) {
        if (c != '\r') lf_only += c;
    }
    // Lines that differ only in the case of their hex digits carry the same fingerprint.
    std::string mixed_case = per_section;
    mixed_case.replace(mixed_case.rfind("d8:29"), 5, "D8:29");
    for (const std::string& offer : {per_section, lf_only, mixed_case}) {
        const auto status = sdp::check_offer_text(offer, authenticated(kBrowserOffer));
        EXPECT_TRUE(status.ok()) << status.error().chain() << "\n" << offer;
    }
}

// A genuine tagged offer rewritten on the signalling path: the reader the tag is checked with still
// finds the genuine fingerprint, while another reader (the stack's, a browser's, a trimming or a
// case-blind one) could find the attacker's. Every such offer is refused before the stack sees it.
TEST(Sdp, OffersWhoseFingerprintLinesReadersCouldSeeDifferentlyAreRefused) {
    const std::string genuine = kBrowserOffer;
    const std::string genuine_line = std::string("a=fingerprint:") + kBrowserFingerprint;
    const std::string attacker_line =
        "a=fingerprint:sha-256 "
        "11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF";
    // Replaces the genuine line with `lines`.
    const auto rewrite = [&](const std::string& lines) {
        std::string offer = genuine;
        offer.replace(offer.find(genuine_line), genuine_line.size(), lines);
        return offer;
    };
    std::vector<std::pair<std::string, std::string>> attacks;
    const std::pair<const char*, const char*> disguises[] = {
        {"CR", "\r"},          {"U+00A0", "\u00A0"}, {"U+3000", "\u3000"}, {"U+2028", "\u2028"},
        {"U+0085", "\u0085"},  {"U+2003", "\u2003"}, {"U+1680", "\u1680"}, {"U+200A", "\u200A"},
        {"U+205F", "\u205F"},  {"space", " "},        {"tab", "\t"},        {"vertical tab", "\v"},
        {"form feed", "\f"},
    };
    for (const auto& [name, disguise] : disguises) {
        attacks.emplace_back(std::string(name) + " before the genuine line, the attacker's next",
                             rewrite(disguise + genuine_line + "\r\n" + attacker_line));
        attacks.emplace_back(std::string(name) + " after the genuine line", rewrite(genuine_line + disguise));
    }
    attacks.emplace_back("a second line with another fingerprint", rewrite(genuine_line + "\r\n" + attacker_line));
    attacks.emplace_back("the attacker's attribute name in capitals",
                         rewrite(genuine_line + "\r\n" + "a=Fingerprint:" + attacker_line.substr(14)));
    attacks.emplace_back("a space before the attacker's attribute name",
                         rewrite(genuine_line + "\r\n" + "a= fingerprint:" + attacker_line.substr(14)));
    attacks.emplace_back("two spaces inside the genuine line", rewrite("a=fingerprint:sha-256  " + genuine_line.substr(22)));
    attacks.emplace_back("white space after the prefix", rewrite("a=fingerprint: " + genuine_line.substr(14)));

    const sdp::Fingerprint fingerprint = authenticated(genuine);
    for (const auto& [name, offer] : attacks) {
        // The tag made over the genuine offer still verifies for the rewritten one...
        EXPECT_EQ(auth::sdp_fingerprint(offer), auth::sdp_fingerprint(genuine)) << name;
        // ...but the offer never reaches the stack.
        const auto status = sdp::check_offer_text(offer, fingerprint);
        ASSERT_FALSE(status.ok()) << name << "\n" << offer;
        EXPECT_TRUE(status.error().message().starts_with("invalid SDP offer: ")) << name;
    }
}

TEST(Sdp, AnsweredCodecComesFromTheFirstVideoFormatWhenItSends) {
    const std::string head = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    const std::string h264 =
        "a=rtpmap:108 H264/90000\r\na=fmtp:108 packetization-mode=1;profile-level-id=42e01f\r\n";
    const struct {
        const char* name;
        std::string media;
        std::optional<int> payload_type;
    } cases[] = {
        {"sendonly H.264", "m=video 9 X 108 109\r\na=sendonly\r\n" + h264, 108},
        {"sendrecv H.264", "m=video 9 X 108\r\na=sendrecv\r\n" + h264, 108},
        {"no direction means sendrecv", "m=video 9 X 108\r\n" + h264, 108},
        {"inactive", "m=video 9 X 108\r\na=inactive\r\n" + h264, std::nullopt},
        {"recvonly", "m=video 9 X 108\r\na=recvonly\r\n" + h264, std::nullopt},
        {"port zero", "m=video 0 X 108\r\na=sendonly\r\n" + h264, std::nullopt},
        {"VP8 first", "m=video 9 X 96 108\r\na=sendonly\r\na=rtpmap:96 VP8/90000\r\n" + h264, std::nullopt},
        {"mode 0", "m=video 9 X 104\r\na=sendonly\r\na=rtpmap:104 H264/90000\r\n", std::nullopt},
        {"no video", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto codec = sdp::answered_h264(sdp::parse(head + c.media));
        ASSERT_EQ(codec.has_value(), c.payload_type.has_value()) << c.name;
        if (codec) {
            EXPECT_EQ(codec->payload_type, *c.payload_type) << c.name;
            EXPECT_EQ(codec->capability.clock_rate, 90000u) << c.name;
        }
    }
}

TEST(Sdp, CandidateTextChecks) {
    EXPECT_TRUE(sdp::check_candidate_text("candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host").ok());
    EXPECT_TRUE(sdp::check_candidate_text("a=candidate:1 1 udp 1 10.0.0.1 9 typ host generation 0").ok());
    for (const char* bad :
         {"", "1 1 UDP 1 127.0.0.1 5 typ host", "candidate:", "candidate:1 1 UDP 1 127.0.0.1 70000 typ host",
          "candidate:1 x UDP 1 127.0.0.1 5 typ host", "candidate:1 1 UDP 1 127.0.0.1 5 host",
          "candidate:1 1 UDP 1 127.0.0.1 5 typ host\r\na=evil"}) {
        EXPECT_FALSE(sdp::check_candidate_text(bad).ok()) << bad;
    }
}

TEST(IceServers, ConvertedToStackForm) {
    const std::vector<IceServer> servers = {
        {{"stun:stun.example.org"}, "", ""},
        {{"stun:second.example.org:19302", "turn:turn.example.org:3478?transport=udp", "turns:[::1]"},
         "us er@x",
         "p:a/ss%"},
    };
    auto converted = convert_ice_servers(servers);
    ASSERT_TRUE(converted.ok()) << converted.error().chain();
    EXPECT_EQ(converted->stun_server, "stun://stun.example.org:3478");  // the first one only
    ASSERT_EQ(converted->turn_servers.size(), 2u);
    EXPECT_EQ(converted->turn_servers[0].uri,
              "turn://us%20er%40x:p%3Aa%2Fss%25@turn.example.org:3478?transport=udp");
    EXPECT_EQ(converted->turn_servers[0].display_url, "turn:turn.example.org:3478?transport=udp");
    EXPECT_EQ(converted->turn_servers[1].uri, "turns://us%20er%40x:p%3Aa%2Fss%25@[::1]:5349");
    EXPECT_TRUE(convert_ice_servers({})->turn_servers.empty());
}

TEST(IceServers, RefusedEntriesAreStartErrorsWithoutTheCredential) {
    const struct {
        const char* url;
        std::string username, credential;
    } cases[] = {
        {"turn:turn.example.org", "", "secret-1"},
        {"turn:turn.example.org", "user", ""},
        {"http://example.org", "user", "secret-1"},
        {"turn:evil@host", "user", "secret-1"},
        {"turn:host:0", "user", "secret-1"},
        {"turn:host:99999", "user", "secret-1"},
        {"turn:host?transport=sctp", "user", "secret-1"},
        {"stun:host?transport=udp", "", ""},
        {"stuns:host", "", ""},
        {"turn:[::1", "user", "secret-1"},
        {"turn:", "user", "secret-1"},
    };
    for (const auto& c : cases) {
        auto converted = convert_ice_servers({{{c.url}, c.username, c.credential}});
        ASSERT_FALSE(converted.ok()) << c.url;
        EXPECT_EQ(converted.error().chain().find("secret"), std::string::npos) << converted.error().chain();
    }
}

constexpr const char* kCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhzCCAS2gAwIBAgIUOvdICA7VJDr4B8M/ILYTlWDbHNQwCgYIKoZIzj0EAwIw\n"
    "GTEXMBUGA1UEAwwObmltYnJvbGFuLXRlc3QwHhcNMjYxMjE0MTUyNTQ3WhcNMzYx\n"
    "MjExMTUyNTQ3WjAZMRcwFQYDVQQDDA5uaW1icm9sYW4tdGVzdDBZMBMGByqGSM49\n"
    "AgEGCCqGSM49AwEHA0IABAu6YCSU/jeLCseUjM0AxhsMTk7zm94vPyKMmLH9yFCn\n"
    "S1/ONw8TRo1few6lXvE3R946xAuMzEZauDExhAGq3gCjUzBRMB0GA1UdDgQWBBRG\n"
    "O2nMgcuOUeoHZfO+nt09hm5WZjAfBgNVHSMEGDAWgBRGO2nMgcuOUeoHZfO+nt09\n"
    "hm5WZjAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIF2c4Yx9gr3X\n"
    "YRpqFUqSnLItP+X9w2Ypep+aDAWKEiraAiEAm0VCFxXurbfCoQan4uRLvrRTLuIV\n"
    "R9O9ou7V8MtwFls=\n"
    "-----END CERTIFICATE-----\n";

TEST(Fingerprint, CertificateChecksAgainstTheOfferedFingerprint) {
    // Values from `openssl x509 -noout -fingerprint`.
    const auto fp = sdp::parse_fingerprint(kBrowserFingerprint);
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->algorithm, "sha-256");
    EXPECT_TRUE(verify_certificate(kCertificate, *fp).ok());  // lower-case digits in the offer still match
    EXPECT_TRUE(verify_certificate(kCertificate,
                                   {"sha-1", "2F:BB:80:2F:C6:D4:85:5A:D3:C9:9A:F1:11:C8:55:B8:47:24:E6:38"})
                    .ok());

    auto tampered = *fp;
    tampered.value[0] = 'E';
    EXPECT_FALSE(verify_certificate(kCertificate, tampered).ok());
    EXPECT_FALSE(verify_certificate(kCertificate, {"sha-512", fp->value}).ok());
    EXPECT_FALSE(verify_certificate("not a certificate", *fp).ok());
    EXPECT_FALSE(verify_certificate(kCertificate, {"md5", "AA"}).ok());
}

}  // namespace
}  // namespace nimbrolan::rtc
