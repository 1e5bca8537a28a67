/*
 * Tests the password handshake in its four steps: the viewer's start_handshake, the device's
 * reply_to_handshake, the viewer's finish_handshake and the device's confirm_proof. It also covers
 * the tag helpers sign_parts, mac_parts and verify_tag and the offer and answer signatures.
 * Messages are a side byte, 0x41 from the viewer and 0x42 from the device, followed by a 32-byte
 * element, and they cross between the ends as base64. A golden test fixes both scalars and pins
 * every message, proof and derived key byte for byte. The other tests draw random scalars and
 * check matching, freshness and the exact error chain for malformed messages and tags.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <set>
#include <string>
#include <vector>

#include "auth/base64.h"
#include "auth/constants.h"
#include "auth/pake.h"
#include "auth/sdp.h"
#include "auth/spake2.h"
#include "tests/auth/hex.h"

namespace nimbrolan::auth {
namespace {

using testing::to_hex;

// Fills 64 bytes with first, first+1, and so on, then reduces them with reduce_scalar. 0x00 and
// 0x40 give the ranges 0..63 and 64..127, so the two test scalars differ.
spake2::Scalar scalar_from_counting_bytes(std::uint8_t first) {
    std::array<std::uint8_t, 64> wide{};
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint8_t>(first + i);
    return spake2::reduce_scalar(wide);
}

// Views the string's characters without copying; the span borrows s, so s must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return as_bytes(s);
}

// The known-answer vector both ends were built against; any change here breaks old peers.
TEST(PakeTest, GoldenVectorByteForByte) {
    const spake2::Scalar x = scalar_from_counting_bytes(0x00);
    const spake2::Scalar y = scalar_from_counting_bytes(0x40);
    const std::string device_id = "123456789";
    // The device's identity is the ID under a fixed prefix, and both ends must build it the same
    // way for the handshake to agree.
    const std::string id_b = device_identity(device_id);
    ASSERT_EQ(id_b, "nimbrolan-device:123456789");

    const spake2::Scalar w = spake2::password_scalar(bytes_of("abcdef"));
    EXPECT_EQ(to_hex(w), "184e87018788f1521ae903042166822152de0d140534186d4651383d5a0c560a");

    // Through the operations the two ends call.
    ViewerStart viewer = start_handshake_with_scalar(device_id, "abcdef", x);
    // 66 hex digits: the side byte 0x41, then the 32-byte element. The reply below starts with
    // 0x42.
    EXPECT_EQ(to_hex(viewer.message), "411c9611b64b009f2336d232f9ab8376caa653009cdf995d5afda1a81c1650688f");
    Result<DeviceReply> reply =
        reply_to_handshake_with_scalar(device_id, "abcdef", base64_encode(viewer.message), y);
    ASSERT_TRUE(reply.ok()) << reply.error().chain();
    const auto reply_bytes = base64_decode(reply->message);
    ASSERT_TRUE(reply_bytes.ok());
    EXPECT_EQ(to_hex(*reply_bytes), "4279fb67b6eb32bf95cf42bda721f49042e48424a0c4aee343cc334d4fc43f772c");
    EXPECT_EQ(reply->device_proof, "zmTkdEoDGdLT5QGgWpxJhXKNngN2yIKT2QfEKoQFwTk=");

    // Consumes the viewer state by move. It takes the viewer's own raw message and the device's
    // base64 reply and proof.
    Result<ViewerFinish> finished =
        finish_handshake(std::move(viewer.state), viewer.message, reply->message, reply->device_proof);
    ASSERT_TRUE(finished.ok()) << finished.error().chain();
    EXPECT_EQ(finished->viewer_proof, "8VpeMpTGr0EDbVzmBi36J/8rCOcdeZXn39sXLQjKaT0=");

    const PurposeKeys& keys = finished->keys;
    EXPECT_EQ(to_hex(keys.device_proof), "593e40535ab13d23a28644439d40ef1d77ead1598a5836854224a4c540c60655");
    EXPECT_EQ(to_hex(keys.viewer_proof), "a2f9f1d2c4bd2c405afeb0865743ddb42ad03995d9964c721ff5c31e00a1a003");
    EXPECT_EQ(to_hex(keys.offer), "f6894333deebdfbc5de32294b5636388fd1cce7cd089ee3497b0b41932efe5a9");
    EXPECT_EQ(to_hex(keys.answer), "e760048607086023d95196485a03a645e3d826a5e49f8f86075d79bf9fb3af54");

    // The device's confirmation must yield the very keys the viewer derived.
    Result<PurposeKeys> confirmed = confirm_proof(reply->awaiting, finished->viewer_proof);
    ASSERT_TRUE(confirmed.ok());
    EXPECT_EQ(*confirmed, keys);

    const std::string sdp = "v=0\r\na=fingerprint:sha-256 ab:cd:ef\r\n";
    // Offer and answer tags use separate purpose keys, so the same SDP text gives two different
    // tags.
    EXPECT_EQ(*sign_offer(keys, sdp), "TC33+qN/AZbeLlCzKevbsPpmfRveffdKUHv57ASSlPg=");
    EXPECT_EQ(*sign_answer(keys, sdp), "jF/ue0EuQyAJihoSiugq9ywZN9a2X76pffNXF/lmPw8=");

    // The inner values: K from either side, and the shared key that feeds the key schedule.
    spake2::Point x_element{}, y_element{};
    // Index 0 is the side byte, skipped to leave the 32-byte elements.
    std::copy(viewer.message.begin() + 1, viewer.message.end(), x_element.begin());
    std::copy(reply_bytes->begin() + 1, reply_bytes->end(), y_element.begin());
    // Side A combines x with the device element, and side B combines y with the viewer element;
    // both must reach the same K.
    const auto k_viewer = spake2::shared_element(spake2::Side::A, x, w, y_element);
    const auto k_device = spake2::shared_element(spake2::Side::B, y, w, x_element);
    ASSERT_TRUE(k_viewer && k_device);
    EXPECT_EQ(to_hex(k_viewer->bytes), "18c72607fc15bfd82239cdddf7cd8af648d61b089fd5bbfb0808d1c79ad59420");
    EXPECT_EQ(k_device->bytes, k_viewer->bytes);

    // Running the lower spake2 layer directly must give the same 32-byte secret, and
    // derive_purpose_keys of it must equal the keys the handshake produced.
    spake2::Started a =
        spake2::start(spake2::Side::A, bytes_of("abcdef"), bytes_of(VIEWER_IDENTITY), bytes_of(id_b), x);
    auto shared = spake2::finish(std::move(a.state), *reply_bytes);
    ASSERT_TRUE(std::holds_alternative<Secret32>(shared));
    EXPECT_EQ(to_hex(std::get<Secret32>(shared).bytes),
              "0b0bdbc156097f68e8d640d51795af8d6801ad5c5afd527a0604d0ad2827e346");
    EXPECT_EQ(derive_purpose_keys(std::get<Secret32>(shared).bytes), keys);
}

// Framing by length keeps ("ab", "c") and ("a", "bc") apart although both concatenate to "abc";
// swapping the parts changes the tag too.
TEST(PakeTest, TagFramingSeparatesParts) {
    const Key32 zero{};
    const std::array<std::span<const std::uint8_t>, 2> ab_c{bytes_of("ab"), bytes_of("c")};
    const std::array<std::span<const std::uint8_t>, 2> a_bc{bytes_of("a"), bytes_of("bc")};
    const std::array<std::span<const std::uint8_t>, 2> c_ab{bytes_of("c"), bytes_of("ab")};
    EXPECT_EQ(sign_parts(zero, ab_c), "V8sqk1q8vcaDVBLPvtuhAaTtpK40OcLRkh7Pud2ao30=");
    EXPECT_EQ(sign_parts(zero, a_bc), "Uu2WhmOhWCfj9Je0/9/CtNd9vexQcYFiFT9D084625w=");
    EXPECT_NE(sign_parts(zero, c_ab), sign_parts(zero, ab_c));

    // Two 33-byte parts feed exactly 82 bytes: each length as 8 big-endian bytes, then the bytes.
    std::array<std::uint8_t, 33> m1{}, m2{};
    m1.fill(0x11);
    m2.fill(0x22);
    // The last prefix byte, 0x21, is the part length 33.
    std::vector<std::uint8_t> framed = {0, 0, 0, 0, 0, 0, 0, 0x21};
    framed.insert(framed.end(), m1.begin(), m1.end());
    framed.insert(framed.end(), {0, 0, 0, 0, 0, 0, 0, 0x21});
    framed.insert(framed.end(), m2.begin(), m2.end());
    ASSERT_EQ(framed.size(), 82u);
    const std::array<std::span<const std::uint8_t>, 2> parts{m1, m2};
    Key32 key{};
    key.fill(0x5a);
    // mac_parts must equal plain HMAC over the hand-built framing, which pins the framing byte for
    // byte.
    EXPECT_EQ(mac_parts(key, parts), hmac_sha256(key, framed));
}

// M and N are not arbitrary: they come from hashing their seeds until the hash is a valid element.
TEST(PakeTest, BlindingConstantsRebuildFromTheirSeeds) {
    // libsodium must be initialised before crypto_core_ed25519_is_valid_point is called.
    ASSERT_GE(sodium_init(), 0);
    auto rebuild = [](std::string_view seed) {
        // Hashes the seed once, then rehashes the previous digest until it decodes as a valid
        // point, and returns that digest.
        auto v = sha256(bytes_of(seed));
        while (crypto_core_ed25519_is_valid_point(v.data()) != 1) v = sha256(v);
        return v;
    };
    EXPECT_EQ(rebuild("edwards25519 point generation seed (M)"), spake2::M);
    EXPECT_EQ(rebuild("edwards25519 point generation seed (N)"), spake2::N);
}

// One handshake attempt: the viewer's device ID and password against the device's own password,
// with match telling whether it should succeed.
struct Pair {
    const char* name;
    std::string viewer_device_id;
    std::string viewer_password;
    std::string device_password;
    bool match;
};

// The second case shows the typed password being normalised: capitals, a hyphen and surrounding
// spaces still match "k7m2qz". A different device ID fails like a wrong password, because the ID
// is part of the device's identity.
TEST(PakeTest, HandshakeSucceedsOnlyWithTheSamePasswordAndDevice) {
    const std::string device_id = "987654321";
    const Pair cases[] = {
        {"identical", device_id, "k7m2qz", "k7m2qz", true},
        {"typed in capitals with a hyphen and spaces", device_id, " K7M-2QZ ", "k7m2qz", true},
        {"different password", device_id, "k7m2qy", "k7m2qz", false},
        {"different device ID", "987654322", "k7m2qz", "k7m2qz", false},
    };
    for (const Pair& c : cases) {
        SCOPED_TRACE(c.name);
        ViewerStart viewer = start_handshake(c.viewer_device_id, c.viewer_password);
        Result<DeviceReply> reply =
            reply_to_handshake(device_id, c.device_password, base64_encode(viewer.message));
        ASSERT_TRUE(reply.ok()) << "SPAKE2 itself never notices a wrong password";
        Result<ViewerFinish> finished =
            finish_handshake(std::move(viewer.state), viewer.message, reply->message, reply->device_proof);
        // A mismatch surfaces only when the viewer finishes, as the bare "wrong password".
        if (!c.match) {
            ASSERT_FALSE(finished.ok());
            EXPECT_EQ(finished.error().chain(), "wrong password");
            continue;
        }
        ASSERT_TRUE(finished.ok()) << finished.error().chain();
        Result<PurposeKeys> confirmed = confirm_proof(reply->awaiting, finished->viewer_proof);
        ASSERT_TRUE(confirmed.ok());
        EXPECT_EQ(*confirmed, finished->keys);
        // The proofs differ by direction, and the four purpose keys are all different, so no key
        // serves two purposes.
        EXPECT_NE(reply->device_proof, finished->viewer_proof);
        const std::set<Key32> distinct = {finished->keys.device_proof, finished->keys.viewer_proof,
                                          finished->keys.offer, finished->keys.answer};
        EXPECT_EQ(distinct.size(), 4u);
    }
}

// Two starts with the same inputs must differ, and two replies to one start must differ in message
// and keys, so each call draws its own scalar. Byte 0 is the viewer's side byte 0x41.
TEST(PakeTest, EveryStartDrawsAFreshScalar) {
    ViewerStart first = start_handshake("123456789", "abcdef");
    ViewerStart second = start_handshake("123456789", "abcdef");
    EXPECT_NE(first.message, second.message);
    EXPECT_EQ(first.message[0], 0x41);

    const std::string start = base64_encode(first.message);
    Result<DeviceReply> r1 = reply_to_handshake("123456789", "abcdef", start);
    Result<DeviceReply> r2 = reply_to_handshake("123456789", "abcdef", start);
    ASSERT_TRUE(r1.ok() && r2.ok());
    EXPECT_NE(r1->message, r2->message);
    EXPECT_NE(r1->awaiting.keys, r2->awaiting.keys);
}

// Builds a start or reply with any side byte and element, base64 encoded, to forge messages the
// real calls would not send.
std::string start_message_with(std::uint8_t side, std::span<const std::uint8_t> element) {
    std::vector<std::uint8_t> m{side};
    m.insert(m.end(), element.begin(), element.end());
    return base64_encode(m);
}

// Each case breaks one thing and expects that check's message. The decoded length must be exactly
// 33, and length is checked before the side byte: the 32-byte case drops the side byte yet reports
// the length. The side byte must be exactly 0x41, so lowercase 'a' (0x61) and the device's 0x42
// are both refused.
TEST(PakeTest, DeviceRefusesMalformedStartMessages) {
    ViewerStart viewer = start_handshake("123456789", "abcdef");
    const std::span<const std::uint8_t> good_element(viewer.message.data() + 1, 32);
    std::array<std::uint8_t, 32> identity{};
    identity[0] = 1;  // the neutral element: small order
    std::array<std::uint8_t, 32> order_two{};
    order_two[0] = 0xec;  // y = -1 (p - 1), the point of order 2
    std::fill(order_two.begin() + 1, order_two.end() - 1, 0xff);
    order_two[31] = 0x7f;
    std::array<std::uint8_t, 32> non_canonical{};
    non_canonical.fill(0xff);  // y >= p
    non_canonical[31] = 0x7f;

    struct Case {
        const char* name;
        std::string start;
        std::string error;
    };
    const Case cases[] = {
        {"not base64", "not base64!", "start message is not base64: invalid character at offset 3"},
        {"padding missing", base64_encode(viewer.message).substr(0, 40) + "AAA",
         "start message is not base64: length 43 is not a multiple of 4"},
        {"32 bytes", base64_encode(std::span(viewer.message).subspan(1)),
         "malformed handshake start: wrong message length"},
        {"34 bytes", start_message_with(0x41, std::vector<std::uint8_t>(33, 0x09)),
         "malformed handshake start: wrong message length"},
        {"empty", "", "malformed handshake start: wrong message length"},
        {"side byte B", start_message_with(0x42, good_element), "malformed handshake start: wrong side"},
        {"side byte a", start_message_with(0x61, good_element), "malformed handshake start: wrong side"},
        {"neutral element", start_message_with(0x41, identity),
         "malformed handshake start: not a valid group element"},
        {"element of order two", start_message_with(0x41, order_two),
         "malformed handshake start: not a valid group element"},
        {"non-canonical encoding", start_message_with(0x41, non_canonical),
         "malformed handshake start: not a valid group element"},
    };
    for (const Case& c : cases) {
        Result<DeviceReply> reply = reply_to_handshake("123456789", "abcdef", c.start);
        ASSERT_FALSE(reply.ok()) << c.name;
        EXPECT_EQ(reply.error().chain(), c.error) << c.name;
    }
}

// A viewer element that cancels the device's blinding exactly makes K the identity.
TEST(PakeTest, ElementThatUnblindsToTheIdentityIsRefused) {
    const spake2::Scalar w = spake2::password_scalar(bytes_of("abcdef"));
    spake2::Point w_m{};
    // w·M is computed with the unclamped multiply, so the password scalar is used as is. The
    // device refuses the result with the same message it gives any invalid element.
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(w_m.data(), w.data(), spake2::M.data()), 0);
    Result<DeviceReply> reply = reply_to_handshake("123456789", "abcdef", start_message_with(0x41, w_m));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().chain(), "malformed handshake start: not a valid group element");
}

// The good device proof goes with every case, so each failure comes from the reply itself.
TEST(PakeTest, ViewerRefusesMalformedReplies) {
    ViewerStart probe = start_handshake("123456789", "abcdef");
    Result<DeviceReply> good = reply_to_handshake("123456789", "abcdef", base64_encode(probe.message));
    ASSERT_TRUE(good.ok());
    const auto good_reply = *base64_decode(good->message);
    const std::span<const std::uint8_t> device_element(good_reply.data() + 1, 32);

    struct Case {
        const char* name;
        std::string reply;
        std::string error;
    };
    const Case cases[] = {
        {"not base64", "####", "reply is not base64: invalid character at offset 0"},
        {"32 bytes", base64_encode(device_element), "malformed handshake reply: wrong message length"},
        {"side byte A", start_message_with(0x41, device_element), "malformed handshake reply: wrong side"},
        {"viewer's own message", base64_encode(probe.message), "malformed handshake reply: wrong side"},
        {"neutral element", start_message_with(0x42, std::array<std::uint8_t, 32>{1}),
         "malformed handshake reply: not a valid group element"},
    };
    // Each case needs a fresh start because finish_handshake consumes the state. Echoing the
    // viewer's own start back fails on its side byte 0x41.
    for (const Case& c : cases) {
        ViewerStart viewer = start_handshake("123456789", "abcdef");
        Result<ViewerFinish> finished =
            finish_handshake(std::move(viewer.state), viewer.message, c.reply, good->device_proof);
        ASSERT_FALSE(finished.ok()) << c.name;
        EXPECT_EQ(finished.error().chain(), c.error) << c.name;
    }
}

// Base64 faults report the offset of the first bad character. Text that decodes cleanly but to 31,
// 33 or 0 bytes, or with one bit flipped, is just a "mac mismatch", so a wrong length is not
// reported separately.
TEST(PakeTest, TagDecodingFaults) {
    Key32 key{};
    key.fill(7);
    const std::array<std::span<const std::uint8_t>, 2> parts{bytes_of("start"), bytes_of("reply")};
    const std::string tag = sign_parts(key, parts);
    // 32 bytes encode to 44 characters with one '='; the 43 data characters hold 258 bits for 256
    // bits of data.
    ASSERT_EQ(tag.size(), 44u);
    ASSERT_EQ(tag.back(), '=');
    const auto raw = mac_parts(key, parts);
    std::string last_bits_set = tag;
    // A valid tag leaves those 2 bits zero, so this character's value is a multiple of 4, and the
    // next character in the alphabet sets only the lowest spare bit.
    last_bits_set[42] =
        static_cast<char>(last_bits_set[42] + 1);  // the last character before "=" carries 2 spare bits

    struct Case {
        const char* name;
        std::string tag;
        std::string error;  // empty: verifies
    };
    const Case cases[] = {
        {"the tag", tag, ""},
        {"padding removed", tag.substr(0, 43), "tag is not base64: length 43 is not a multiple of 4"},
        {"space added", tag + " ", "tag is not base64: invalid character at offset 44"},
        {"leading space", " " + tag, "tag is not base64: invalid character at offset 0"},
        {"line feed inside", tag.substr(0, 20) + "\n" + tag.substr(20),
         "tag is not base64: invalid character at offset 20"},
        {"bytes from 0x80 up", tag.substr(0, 25) + "\xff\xff" + tag.substr(27),
         "tag is not base64: invalid character at offset 25"},
        {"non-zero trailing bits", last_bits_set, "tag is not base64: invalid padding or trailing bits"},
        {"junk after padding", tag + "AAAA", "tag is not base64: invalid padding or trailing bits"},
        {"31 bytes", base64_encode(std::span(raw).first(31)), "mac mismatch"},
        {"33 bytes", base64_encode([&] {
             std::vector<std::uint8_t> longer(raw.begin(), raw.end());
             longer.push_back(0);
             return longer;
         }()),
         "mac mismatch"},
        {"empty", "", "mac mismatch"},
        {"one bit flipped", base64_encode([&] {
             auto r = raw;
             r[31] ^= 1;
             return r;
         }()),
         "mac mismatch"},
    };
    for (const Case& c : cases) {
        Status s = verify_tag(key, parts, c.tag);
        if (c.error.empty()) {
            EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().chain();
        } else {
            ASSERT_FALSE(s.ok()) << c.name;
            EXPECT_EQ(s.error().chain(), c.error) << c.name;
        }
    }
}

// Every failure, including malformed base64 and the device's own proof, is reported as the bare
// "wrong password". The copied awaiting state still accepts the true viewer proof after four
// refusals.
TEST(PakeTest, ConfirmProofRefusesAnythingButTheViewerProof) {
    ViewerStart viewer = start_handshake("555000111", "abcdef");
    Result<DeviceReply> reply = reply_to_handshake("555000111", "abcdef", base64_encode(viewer.message));
    ASSERT_TRUE(reply.ok());
    const AwaitingConfirm awaiting = reply->awaiting;
    Result<ViewerFinish> finished =
        finish_handshake(std::move(viewer.state), viewer.message, reply->message, reply->device_proof);
    ASSERT_TRUE(finished.ok());

    const std::string proofs_that_fail[] = {reply->device_proof, finished->viewer_proof.substr(0, 43), "",
                                            "not base64 at all"};
    for (const std::string& proof : proofs_that_fail) {
        Result<PurposeKeys> r = confirm_proof(awaiting, proof);
        ASSERT_FALSE(r.ok()) << proof;
        EXPECT_EQ(r.error().chain(), "wrong password") << "the inner error is dropped: " << proof;
    }
    EXPECT_TRUE(confirm_proof(awaiting, finished->viewer_proof).ok());
}

// The tag covers the right parts under an all-zero key, so only the key differs, and the viewer
// reports that as "wrong password" too.
TEST(PakeTest, ViewerRefusesAWrongDeviceProof) {
    ViewerStart viewer = start_handshake("123456789", "abcdef");
    Result<DeviceReply> reply = reply_to_handshake("123456789", "abcdef", base64_encode(viewer.message));
    ASSERT_TRUE(reply.ok());
    Key32 other{};
    const Bytes reply_bytes = *base64_decode(reply->message);
    const std::array<std::span<const std::uint8_t>, 2> parts{viewer.message, reply_bytes};
    Result<ViewerFinish> finished =
        finish_handshake(std::move(viewer.state), viewer.message, reply->message, sign_parts(other, parts));
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().chain(), "wrong password");
}

}  // namespace
}  // namespace nimbrolan::auth
