// The test double must hold to what the host relies on; otherwise the host's tests prove nothing.
#include <gtest/gtest.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "tests/support/signaling_test_server.h"
#include "tests/support/ws_test_client.h"

namespace nimbrolan::testing {
namespace {

using nlohmann::json;

// sodium_base64_ENCODED_LEN counts a terminating NUL, which pop_back removes. For example, 32
// bytes give 44 characters plus the NUL, so 45 shrinks to 44.
std::string b64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

// The buffer is as long as the text, which is always enough because decoding shrinks it. It is
// then cut to the decoded size. Text that is not base64 fails the test through EXPECT_EQ but still
// returns.
std::string unb64(const std::string& text) {
    std::string out(text.size(), '\0');
    std::size_t size = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                                text.size(), nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(size);
    return out;
}

// Each instance makes a fresh Ed25519 key pair, so separate Key objects stand for separate
// devices.
struct Key {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    Key() { crypto_sign_keypair(pk, sk); }
    // Signs the label followed by the raw bytes of the decoded nonce as a detached signature. It
    // sends the base64 public key and signature in a hello. Passing another label or nonce yields
    // a hello that must not verify.
    std::string hello(const std::string& nonce_b64, const std::string& label = kTestDeviceAuthLabel) const {
        const std::string message = label + unb64(nonce_b64);
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), sk);
        return json{{"type", "hello"},
                    {"public_key", b64(std::string(reinterpret_cast<const char*>(pk), sizeof pk))},
                    {"signature", b64(std::string(reinterpret_cast<const char*>(sig), sizeof sig))},
                    {"name", "test"},
                    {"platform", "macos"}}
            .dump();
    }
};

// A missing frame becomes type "(nothing)", so a following EXPECT on "type" fails with a readable
// value. Text that is not JSON makes json::parse throw.
json next_json(WsTestClient& client) {
    auto text = client.next();
    if (!text) return json{{"type", "(nothing)"}};
    return json::parse(*text);
}

// Runs the challenge, hello, welcome exchange and checks that the nonce decodes to 32 bytes. It
// returns the welcome's device_id, or "" when the welcome has none.
std::string register_device(WsTestClient& device, const Key& key) {
    const json challenge = next_json(device);
    EXPECT_EQ(challenge["type"], "challenge");
    EXPECT_EQ(unb64(challenge["nonce"]).size(), 32u);
    device.send(key.hello(challenge["nonce"]));
    const json welcome = next_json(device);
    EXPECT_EQ(welcome["type"], "welcome") << welcome.dump();
    return welcome.value("device_id", "");
}

// The ID must be nine digits with no leading zero. After the first connection closes at the end of
// its scope and the server reports it gone, the same key registers again under the same ID.
TEST(SignalingTestServer, RegistersSignedHelloWithNineDigitIdStableForTheKey) {
    SignalingTestServer server;
    Key key;
    std::string first;
    {
        WsTestClient device(server.port(), "/device");
        first = register_device(device, key);
        ASSERT_EQ(first.size(), 9u);
        EXPECT_NE(first[0], '0');
        EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos);
        EXPECT_EQ(server.wait_for_device(), first);
    }
    ASSERT_TRUE(server.wait_device_gone(first));
    WsTestClient again(server.port(), "/device");
    EXPECT_EQ(register_device(again, key), first);
}

// The ID comes from the key, so a device keeps it when the server restarts. When another device already
// holds that ID, the key gets another one and the holder keeps its own.
TEST(SignalingTestServer, TheSameKeyGetsTheSameIdAfterARestart) {
    // Two keys on one server must get distinct IDs. The restart below checks that each key gets
    // its ID back regardless of arrival order.
    Key key, other;
    std::string id, other_id;
    {
        SignalingTestServer server;
        WsTestClient device(server.port(), "/device");
        id = register_device(device, key);
        WsTestClient second(server.port(), "/device");
        other_id = register_device(second, other);
    }
    EXPECT_NE(id, other_id);
    {
        // Restarted, with the keys arriving in the other order.
        SignalingTestServer server;
        WsTestClient second(server.port(), "/device");
        EXPECT_EQ(register_device(second, other), other_id);
        WsTestClient device(server.port(), "/device");
        EXPECT_EQ(register_device(device, key), id);
    }
    // With device_id set in the script, the next registration gets that ID whatever its key; the
    // assertion on the squatter relies on this. The script is then cleared, so the key's own
    // registration finds its ID taken.
    SignalingTestServer server;
    DeviceScript holder;
    holder.device_id = id;
    server.set_device_script(holder);
    WsTestClient squatter(server.port(), "/device");
    ASSERT_EQ(register_device(squatter, other), id);
    server.set_device_script(DeviceScript{});
    std::string moved;
    {
        WsTestClient device(server.port(), "/device");
        moved = register_device(device, key);
    }
    // The key must get a different ID of the same nine-digit form, while the squatter's connection
    // keeps the original ID.
    EXPECT_NE(moved, id);
    ASSERT_EQ(moved.size(), 9u);
    EXPECT_NE(moved[0], '0');
    EXPECT_EQ(moved.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(server.device_connected(id)) << "the holder keeps its registration";
    // The moved device's connection closed at the end of its scope. Waiting until the server drops
    // it lets the key reconnect and get the moved ID again.
    ASSERT_TRUE(server.wait_device_gone(moved));
    WsTestClient again(server.port(), "/device");
    EXPECT_EQ(register_device(again, key), moved) << "the key keeps its new ID while the server runs";
}

// Each case uses a fresh connection and must get error bad_hello. No case may leave a registration
// behind.
TEST(SignalingTestServer, RefusesHelloThatDoesNotVerify) {
    SignalingTestServer server;
    Key key;
    const struct {
        const char* name;
        std::function<std::string(const std::string& nonce)> hello;
    } cases[] = {
        {"wrong label", [&](const std::string& n) { return key.hello(n, "nimbrolan-device-auth-v2:"); }},
        {"other nonce", [&](const std::string&) { return key.hello(b64(std::string(32, 'x'))); }},
        {"not a hello", [](const std::string&) { return std::string(R"({"type":"signal","signal":{}})"); }},
        {"not json", [](const std::string&) { return std::string("hello"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsTestClient device(server.port(), "/device");
        const json challenge = next_json(device);
        // The "other nonce" case signs 32 bytes of 'x' instead of the challenge's nonce, so the
        // signature covers the wrong message.
        device.send(c.hello(challenge["nonce"]));
        const json reply = next_json(device);
        EXPECT_EQ(reply["type"], "error");
        EXPECT_EQ(reply["code"], "bad_hello");
    }
    EXPECT_TRUE(server.registered_devices().empty());
}

// A viewer for an unregistered ID gets device_offline, and one with no device parameter gets
// bad_hello. Once the device is registered, the first viewer and the device both see peer_joined,
// and a second viewer gets device_busy.
TEST(SignalingTestServer, ViewerEndpointRefusalsAndRelay) {
    SignalingTestServer server;
    {
        WsTestClient viewer(server.port(), "/view?device=123456789");
        EXPECT_EQ(next_json(viewer)["code"], "device_offline");
    }
    {
        WsTestClient viewer(server.port(), "/view");
        EXPECT_EQ(next_json(viewer)["code"], "bad_hello");
    }
    Key key;
    WsTestClient device(server.port(), "/device");
    const std::string id = register_device(device, key);
    {
        WsTestClient viewer(server.port(), "/view?device=" + id);
        EXPECT_EQ(next_json(viewer)["type"], "peer_joined");
        EXPECT_EQ(next_json(device)["type"], "peer_joined");
        {
            WsTestClient second(server.port(), "/view?device=" + id);
            EXPECT_EQ(next_json(second)["code"], "device_busy");
        }
        const std::string signal = R"({"type":"pake_start","message":"QUJD"})";
        viewer.send(R"({"type":"signal","signal":)" + signal + "}");
        EXPECT_EQ(next_json(device), json::parse(R"({"type":"signal","signal":)" + signal + "}"));
        // The device's rejection is relayed back to the viewer unchanged.
        device.send(R"({"type":"signal","signal":{"type":"rejected","reason":"protocol"}})");
        EXPECT_EQ(next_json(viewer)["signal"]["reason"], "protocol");
        // Returns true because a viewer is connected to this device, and the viewer then receives
        // an ice_servers frame.
        EXPECT_TRUE(server.send_ice_servers_to_viewer(id, R"([{"urls":["stun:127.0.0.1:3478"]}])"));
        EXPECT_EQ(next_json(viewer)["type"], "ice_servers");
        viewer.close();
    }
    EXPECT_EQ(next_json(device)["type"], "peer_left");
    // Only from_viewer and to_device are kept. The device's rejection (from_device) and the
    // ice_servers frame (to_viewer) therefore do not appear, and the viewer's close is recorded as
    // "from_viewer close".
    const auto summaries = server.timeline().summaries({"from_viewer", "to_device"});
    const std::vector<std::string> expected = {"to_device challenge",         "to_device welcome",
                                               "to_device peer_joined",       "from_viewer signal/pake_start",
                                               "to_device signal/pake_start", "from_viewer close",
                                               "to_device peer_left"};
    EXPECT_EQ(summaries, expected);
}

TEST(SignalingTestServer, DeviceScriptFaults) {
    SignalingTestServer server;
    Key key;
    DeviceScript script;
    // The ping and binary frame go before the challenge, the nonce is empty, and the raw text is
    // sent in place of the welcome. next_json must skip past the non-text frames to reach the
    // challenge.
    script.before_challenge = {ServerAction::ping(), ServerAction::binary("x")};
    script.nonce = "";
    script.reply = DeviceScript::Reply::Raw;
    script.raw_reply = R"({"type":"peer_left"})";
    server.set_device_script(script);
    {
        WsTestClient device(server.port(), "/device");
        const json challenge = next_json(device);  // the ping and the binary frame are not text
        EXPECT_EQ(challenge["nonce"], "");
        // Signs an empty nonce, matching the empty challenge.
        device.send(key.hello(""));
        EXPECT_EQ(next_json(device)["type"], "peer_left");
    }
    script = {};
    // Closing before any challenge means no text arrives within 5 s and the client sees the
    // connection end.
    script.before_challenge = {ServerAction::close()};
    server.set_device_script(script);
    {
        WsTestClient device(server.port(), "/device");
        EXPECT_FALSE(device.next(std::chrono::seconds(5)));
        EXPECT_TRUE(device.ended());
    }
}

// A viewer stays when its device goes and meets the device again when it registers again, also when
// the new registration replaces a connection that is still open.
TEST(SignalingTestServer, ViewerMeetsItsDeviceAgainWhenItRegistersAgain) {
    using namespace std::chrono_literals;
    SignalingTestServer server;
    Key key;
    auto first = std::make_unique<WsTestClient>(server.port(), "/device");
    const std::string id = register_device(*first, key);
    WsTestClient viewer(server.port(), "/view?device=" + id);
    ASSERT_EQ(next_json(viewer)["type"], "peer_joined");
    ASSERT_EQ(next_json(*first)["type"], "peer_joined");

    // The same device registers on a second connection while the first is still open: the first is
    // closed without a word more, the viewer sees its device leave and come back, the new one sees it.
    auto second = std::make_unique<WsTestClient>(server.port(), "/device");
    // Registering the same key on a second connection gives the same ID while the first is still
    // open.
    EXPECT_EQ(register_device(*second, key), id);
    EXPECT_EQ(next_json(*second)["type"], "peer_joined");
    EXPECT_EQ(next_json(viewer)["type"], "peer_left");
    EXPECT_EQ(next_json(viewer)["type"], "peer_joined");
    // The replaced connection gets no further text within 2 s and has ended.
    EXPECT_FALSE(first->next(2s));
    EXPECT_TRUE(first->ended());
    const std::string relayed = R"({"type":"signal","signal":{"type":"pake_start","message":"QUJD"}})";
    viewer.send(relayed);
    // The viewer's frame now reaches the new connection, byte for byte.
    EXPECT_EQ(second->next(), relayed);

    // The device goes; the viewer waits for it and meets it when it registers again.
    second->close();
    EXPECT_EQ(next_json(viewer)["type"], "peer_left");
    // Waits until the server has dropped the closed connection before the third registration, so
    // that registration is a fresh one and not a replacement.
    ASSERT_TRUE(server.wait_device_gone(id));
    WsTestClient third(server.port(), "/device");
    EXPECT_EQ(register_device(third, key), id);
    EXPECT_EQ(next_json(third)["type"], "peer_joined");
    EXPECT_EQ(next_json(viewer)["type"], "peer_joined");
    viewer.send(relayed);
    EXPECT_EQ(third.next(), relayed);
    // A waiting viewer is the device's viewer all along: another one is refused.
    WsTestClient other(server.port(), "/view?device=" + id);
    EXPECT_EQ(next_json(other)["code"], "device_busy");
}

// A signal passes on exactly as it came, both ways: the receiver reads the sender's own bytes, with its
// numbers, duplicate keys, escapes and spacing, so what the receiver refuses is not hidden from it.
TEST(SignalingTestServer, RelaysSignalsByteForByte) {
    SignalingTestServer server;
    Key key;
    WsTestClient device(server.port(), "/device");
    const std::string id = register_device(device, key);
    WsTestClient viewer(server.port(), "/view?device=" + id);
    ASSERT_EQ(next_json(viewer)["type"], "peer_joined");
    ASSERT_EQ(next_json(device)["type"], "peer_joined");
    // The signals carry -0, 1e0, duplicate keys, escapes, odd spacing and a repeated "type". A
    // parse-and-reserialize relay would change any of these.
    const std::string signals[] = {
        R"({"type":"ice_candidate","candidate":"c","sdp_mid":null,"sdp_mline_index":-0})",
        R"({"type":"ice_candidate","candidate":"c","sdp_mid":"0","sdp_mline_index":1e0})",
        R"({"type":"pake_start","message":"QUJD","message":"REVG"})",
        R"({ "type" : "pake_confirm", "proof":"\u0041A==" , "extra":[1.50,{"a":[]},"}"] })",
        R"({"type":"offer","sdp":"v=0\r\n\/","auth":"x","type":"offer"})",
    };
    for (const auto& signal : signals) {
        SCOPED_TRACE(signal);
        viewer.send(R"({"type":"signal","signal":)" + signal + "}");
        EXPECT_EQ(device.next(), R"({"type":"signal","signal":)" + signal + "}");
        // The device wraps the signal with different spacing and key order. The viewer must still
        // get the fixed wrapper {"type":"signal","signal":...} around the signal's exact bytes, so
        // only the outer frame is rebuilt.
        device.send(R"({ "signal" :)" + signal + R"(, "type":"signal" })");
        EXPECT_EQ(viewer.next(), R"({"type":"signal","signal":)" + signal + "}");
    }
    // Texts that are no signal message are refused, not guessed at.
    const std::string refused[] = {
        R"({"type":"signal","type":"signal","signal":{}})",
        R"({"type":"signal","signal":{"type":"hangup"},"signal":{}})",
        R"({"type":"signal","signal":[]})",
        R"({"type":"signal"})",
        R"({"type":"signal","signal":{}} x)",
        R"(["signal",{}])",
    };
    // Duplicate outer keys, a non-object or missing signal, trailing text and a top-level array
    // each get bad_hello on the same viewer connection. The loop relies on that connection staying
    // open after each refusal.
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        viewer.send(text);
        EXPECT_EQ(next_json(viewer)["code"], "bad_hello");
    }
}

}  // namespace
}  // namespace nimbrolan::testing
