/*
 * Tests for finding an SDP's DTLS fingerprint and for the tags that authenticate offers and
 * answers. sdp_fingerprint picks the first "a=fingerprint:" line and reduces it to "algorithm
 * VALUE", with the algorithm in lower case and the value in upper case. sign_offer and sign_answer
 * tag that reduced text with the offer or answer key of PurposeKeys. verify_offer returns the
 * reduced text on success. Any tag failure is reported as one fixed error, and a missing
 * fingerprint is reported before any tag is checked.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth/sdp.h"

namespace nimbrolan::auth {
namespace {

TEST(SdpTest, FingerprintLines) {
    struct Case {
        const char* name;
        std::string sdp;
        std::optional<std::string> fingerprint;
    };
    // The prefix must start a line, after optional white space, and match case exactly. Lines end
    // at LF with a trailing CR dropped, so a bare CR does not end a line. Only a space separates
    // the algorithm from the value. The first prefixed line decides even when it has no value, and
    // Unicode white space around the line is trimmed.
    const Case cases[] = {
        {"plain line", "a=fingerprint:sha-256 ab:cd:ef", "sha-256 AB:CD:EF"},
        {"capital algorithm, extra spaces", "a=fingerprint:SHA-256   ab:cd  ", "sha-256 AB:CD"},
        {"leading spaces", "   a=fingerprint:sha-256 ab:cd:ef", "sha-256 AB:CD:EF"},
        {"CRLF endings in a full SDP",
         "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=fingerprint:sha-256 ab:cd:ef\r\nm=video\r\n",
         "sha-256 AB:CD:EF"},
        {"LF endings", "v=0\na=fingerprint:sha-256 ab:cd:ef\nm=video\n", "sha-256 AB:CD:EF"},
        {"last line without a line feed", "v=0\na=fingerprint:sha-1 0a:1b", "sha-1 0A:1B"},
        {"white space after the prefix", "a=fingerprint: \tsha-256 ab", "sha-256 AB"},
        {"spaces inside the value stay", "a=fingerprint:sha-256 ab cd", "sha-256 AB CD"},
        {"non-ASCII letters keep their case", "a=fingerprint:SHA-\u00C4 \u00E4b", "sha-\u00C4 \u00E4B"},
        {"unicode white space around the line", "\u3000a=fingerprint:sha-256 ab\u00A0", "sha-256 AB"},
        {"prefix in capitals does not match", "A=FINGERPRINT:sha-256 ab:cd", std::nullopt},
        {"prefix in capitals, then a real line", "A=FINGERPRINT:sha-256 11\na=fingerprint:sha-256 ab",
         "sha-256 AB"},
        {"algorithm without a value", "a=fingerprint:sha-256", std::nullopt},
        {"algorithm and spaces only", "a=fingerprint:sha-256   ", std::nullopt},
        {"tab does not split", "a=fingerprint:sha-256\tab:cd", std::nullopt},
        {"a later valid line is ignored after an unusable one",
         "a=fingerprint:sha-256\na=fingerprint:sha-256 ab:cd", std::nullopt},
        {"first of two lines wins", "a=fingerprint:sha-256 11:11\r\na=fingerprint:sha-256 22:22\r\n",
         "sha-256 11:11"},
        {"empty prefix rest", "a=fingerprint:", std::nullopt},
        {"no fingerprint line", "v=0\r\ns=-\r\n", std::nullopt},
        {"empty SDP", "", std::nullopt},
        {"a bare carriage return stays inside a line", "x\ra=fingerprint:sha-256 ab", std::nullopt},
        {"carriage return before the value's end", "a=fingerprint:sha-256 ab\r\r\n", "sha-256 AB"},
        {"prefix mid-line does not count", "x a=fingerprint:sha-256 ab", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(sdp_fingerprint(c.sdp), c.fingerprint) << c.name;
}

// Each key gets a different fill byte, so using one purpose's key where another's belongs changes
// the tag.
PurposeKeys keys_for_test() {
    PurposeKeys keys;
    keys.device_proof.fill(1);
    keys.viewer_proof.fill(2);
    keys.offer.fill(3);
    keys.answer.fill(4);
    return keys;
}

TEST(SdpTest, OfferAndAnswerTagsVerifyOnlyWithTheirOwnKey) {
    const PurposeKeys keys = keys_for_test();
    const std::string sdp = "v=0\r\na=fingerprint:sha-256 ab:cd:ef\r\n";
    const Result<std::string> offer_tag = sign_offer(keys, sdp);
    const Result<std::string> answer_tag = sign_answer(keys, sdp);
    ASSERT_TRUE(offer_tag.ok() && answer_tag.ok());
    // The tag is 44 base64 characters, ending in one padding character that the padding-removed
    // case below strips.
    EXPECT_EQ(offer_tag->size(), 44u);
    const auto verified = verify_offer(keys, sdp, *offer_tag);
    ASSERT_TRUE(verified.ok());
    EXPECT_EQ(*verified, "sha-256 AB:CD:EF");  // the text the tag covers, for the certificate check
    EXPECT_TRUE(verify_answer(keys, sdp, *answer_tag).ok());

    // The offer key (all 3s) and answer key (all 4s) differ, so a tag made for one purpose fails
    // verification for the other.
    const auto swapped_offer = verify_offer(keys, sdp, *answer_tag);
    const Status swapped_answer = verify_answer(keys, sdp, *offer_tag);
    ASSERT_FALSE(swapped_offer.ok());
    ASSERT_FALSE(swapped_answer.ok());
    EXPECT_EQ(swapped_offer.error().chain(), "DTLS fingerprint is not authenticated");
    EXPECT_EQ(swapped_answer.error().chain(), "DTLS fingerprint is not authenticated");

    PurposeKeys other = keys;
    // Flipping a single bit of the offer key is enough to reject the tag.
    other.offer[0] ^= 1;
    EXPECT_FALSE(verify_offer(other, sdp, *offer_tag).ok());
}

TEST(SdpTest, TagSurvivesCaseAndLineEndingChangesOfTheFingerprint) {
    const PurposeKeys keys = keys_for_test();
    const std::string tag = *sign_offer(keys, "v=0\r\na=fingerprint:sha-256 ab:cd:ef\r\n");
    // The tag covers the reduced fingerprint text, not the raw SDP, so line endings, surrounding
    // spaces and the case of the algorithm and value do not affect it.
    for (const char* received :
         {"v=0\na=fingerprint:SHA-256 AB:CD:EF\n", "  a=fingerprint:sha-256 Ab:cD:eF  ",
          "v=0\r\na=fingerprint:sha-256 ab:cd:ef"}) {
        EXPECT_TRUE(verify_offer(keys, received, tag).ok()) << received;
    }
}

TEST(SdpTest, VerifyFailuresBecomeOneError) {
    const PurposeKeys keys = keys_for_test();
    const std::string sdp = "a=fingerprint:sha-256 11:11\r\na=fingerprint:sha-256 22:22\r\n";
    // This SDP has only the second line, so its tag covers "sha-256 22:22"; the full SDP reduces
    // to its first line, "sha-256 11:11", and the tag does not match.
    const std::string tag_over_second = *sign_answer(keys, "a=fingerprint:sha-256 22:22\r\n");
    const std::string good = *sign_answer(keys, sdp);
    struct Case {
        const char* name;
        std::string tag;
    };
    const Case cases[] = {
        {"tag over the second fingerprint line", tag_over_second},
        {"not base64", "%%%%"},
        {"padding removed", good.substr(0, 43)},
        {"wrong length", good.substr(0, 40)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        const Status s = verify_answer(keys, sdp, c.tag);
        ASSERT_FALSE(s.ok()) << c.name;
        // Every kind of failure gives the same single-layer error, so the caller cannot tell a
        // malformed tag from one that does not match.
        EXPECT_EQ(s.error().layers(), std::vector<std::string>{"DTLS fingerprint is not authenticated"})
            << c.name;
    }
}

TEST(SdpTest, EverythingFailsWithoutAFingerprint) {
    const PurposeKeys keys = keys_for_test();
    const std::string good_tag = *sign_offer(keys, "a=fingerprint:sha-256 ab");
    // The empty SDP and a fingerprint line with no value fail the same way, before any tag is made
    // or checked, so even a good tag gives the no-fingerprint error.
    for (const std::string& sdp : {std::string(), std::string("v=0\r\na=fingerprint:sha-256\r\n")}) {
        const std::vector<std::string> expected{"SDP has no DTLS fingerprint"};
        EXPECT_EQ(sign_offer(keys, sdp).error().layers(), expected);
        EXPECT_EQ(sign_answer(keys, sdp).error().layers(), expected);
        EXPECT_EQ(verify_offer(keys, sdp, good_tag).error().layers(), expected);
        EXPECT_EQ(verify_answer(keys, sdp, good_tag).error().layers(), expected);
    }
}

}  // namespace
}  // namespace nimbrolan::auth
