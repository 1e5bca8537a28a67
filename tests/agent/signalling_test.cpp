/*
 * Tests the signalling codec against JSON strings. parse_server_message reads one JSON object,
 * picks a ServerMessage variant by its "type" tag and, for relayed signals, a nested Signal
 * variant by that object's own "type". It refuses the whole message with a message that names the
 * fault. serialize_client_message writes compact JSON that round-trip tests feed back into the
 * parser. The peer helpers from tests/support serve the opposite direction. debug_server_message
 * gives a one-line text form that hides ICE credentials.
 */
#include "agent/protocol/signalling.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "tests/support/wire_peer.h"

namespace nimbrolan::protocol {
namespace {

using namespace std::string_literals;

// A message whose ignored member "x" holds `levels` nested arrays: with the outer object the whole
// message is `levels + 1` levels deep.
std::string nested_in(std::string_view before, int levels, std::string_view after) {
    // The key and brackets go between the caller's prefix and suffix. For example,
    // nested_in(R"({"type":"peer_left",)", 2, "}") yields {"type":"peer_left","x":[[]]}, which is
    // 3 levels deep.
    return std::string(before) + "\"x\":" + std::string(levels, '[') + std::string(levels, ']') +
           std::string(after);
}

// Every case must parse and compare equal to a fully built variant. The table covers each
// top-level tag and each Signal tag the parser is shown to accept. It also covers reordered
// members, ignored extra members, escaped keys, white space around the value and value escapes.
TEST(ParseServerMessage, AcceptsEveryVariantInAnyOrder) {
    // Holding each input beside its expected variant lets one loop check every case, and the
    // stream output names the failing input.
    const struct {
        const char* json;
        ServerMessage expected;
    } cases[] = {
        {R"({"type":"challenge","nonce":"bm9uY2U="})", server::Challenge{"bm9uY2U="}},
        {R"({"type":"welcome","device_id":"123456789"})", server::Welcome{"123456789"}},
        // Members in any order, the tag last.
        {R"({"message":"busy","code":"device_busy","type":"error"})",
         server::Error{ErrorCode::DeviceBusy, "busy"}},
        {R"({"type":"error","code":"bad_hello","message":""})", server::Error{ErrorCode::BadHello, ""}},
        {R"({"type":"error","code":"device_offline","message":"m"})",
         server::Error{ErrorCode::DeviceOffline, "m"}},
        {R"({"type":"peer_joined","nonce":"x","servers":5,"deep":{"a":[1,{"b":null}]}})",
         server::PeerJoined{}},
        {R"({"type":"peer_left"})", server::PeerLeft{}},
        // Unknown members, repeated ones too, and members of other variants are ignored.
        {R"({"z":1,"type":"welcome","z":[true],"device_id":"1","nonce":7})", server::Welcome{"1"}},
        // Keys are compared after unescaping.
        {R"({"typ\u0065":"welcome","device_\u0069d":"1"})", server::Welcome{"1"}},
        {R"({"type":"ice_servers","servers":[]})", server::IceServers{}},
        {R"({"type":"ice_servers","servers":[{"urls":["stun:a:3478","turn:b"],"username":"u","credential":"c"},)"
         R"({"urls":[]}]})",
         server::IceServers{{IceServer{{"stun:a:3478", "turn:b"}, "u", "c"}, IceServer{{}, "", ""}}}},
        {R"({"signal":{"auth":"QQ==","sdp":"v=0\r\n","type":"offer"},"type":"signal"})",
         server::Signal{Offer{"v=0\r\n", "QQ=="}}},
        {R"({"type":"signal","signal":{"type":"ice_candidate","candidate":"candidate:1"}})",
         server::Signal{IceCandidate{"candidate:1", std::nullopt, std::nullopt}}},
        {R"({"type":"signal","signal":{"type":"ice_candidate","candidate":"c","sdp_mid":null,"sdp_mline_index":null}})",
         server::Signal{IceCandidate{"c", std::nullopt, std::nullopt}}},
        {R"({"type":"signal","signal":{"type":"ice_candidate","candidate":"c","sdp_mid":"0","sdp_mline_index":65535}})",
         server::Signal{IceCandidate{"c", "0", 65535}}},
        {R"({"type":"signal","signal":{"type":"ice_candidate","candidate":"c","sdp_mline_index":0}})",
         server::Signal{IceCandidate{"c", std::nullopt, 0}}},
        {R"({"type":"signal","signal":{"type":"hangup"}})", server::Signal{Hangup{}}},
        {R"({"type":"signal","signal":{"type":"rejected","reason":"too_many_attempts"}})",
         server::Signal{Rejected{RejectReason::TooManyAttempts}}},
        // JSON white space around the value.
        {" \t\r\n{\"type\":\"peer_left\"} \t\r\n", server::PeerLeft{}},
        // Escapes in values are decoded; non-ASCII text stays as it is.
        {R"({"type":"welcome","device_id":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 é"})",
         server::Welcome{"a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80 \xc3\xa9"}},
    };
    // ASSERT_TRUE stops at the first input that fails to parse, so the comparison below never
    // dereferences a failed result.
    for (const auto& c : cases) {
        auto parsed = parse_server_message(c.json);
        // chain() is streamed on failure so the whole cause is visible, not only the top message.
        ASSERT_TRUE(parsed.ok()) << c.json << ": " << parsed.error().chain();
        // On a mismatch the debug text form shows what the parser actually built, which is easier
        // to compare than raw operator== output.
        EXPECT_EQ(*parsed, c.expected) << c.json << " read as " << debug_server_message(*parsed);
    }
}

// Each input must be refused, with no partial message returned. The check is on the fault text,
// grouped by layer: the document itself, the "type" tag, a variant's members, ICE server lists and
// relayed signals.
TEST(ParseServerMessage, RefusesTheWholeMessageAndNamesTheFault) {
    const struct {
        std::string json;
        std::string fault;  // a part of the error message
    } cases[] = {
        // Not one JSON object.
        {"", "end of input"},
        {"  \n", "end of input"},
        {R"({"type":"peer_left"} {"type":"peer_left"})", "trailing characters"},
        {R"({"type":"peer_left"}x)", "trailing characters"},
        {R"({"type":"peer_left"},)", "trailing characters"},
        {"{\"type\":\"peer_left\"}\v", "trailing characters"},  // vertical tab is no JSON white space
        {"[\"peer_left\"]", "invalid type: array, expected a ServerMessage object"},
        {"\"peer_left\"", "invalid type: string, expected a ServerMessage object"},
        {"null", "invalid type: null"},
        {R"({"type":"peer_left",})", "syntax error"},
        {R"({"type":"peer_left"} // comment)", "trailing characters"},
        {R"(/* c */ {"type":"peer_left"})", "syntax error"},
        {R"({'type':'peer_left'})", "syntax error"},
        {R"({"type":"peer_left")", "syntax error"},
        {R"({"type":"peer_left","x":01})", "syntax error"},
        {R"({"type":"peer_left","x":NaN})", "syntax error"},
        {R"({"type":"peer_left","x":1e400})", "overflow"},
        {"\xEF\xBB\xBF{\"type\":\"peer_left\"}", "byte order mark"},
        {"{\"type\":\"welcome\",\"device_id\":\"a\xff\"}", "UTF-8"},
        {"{\"type\":\"welcome\",\"device_id\":\"a\nb\"}", "control character"},
        {R"({"type":"welcome","device_id":"\ud800"})", "surrogate"},
        // The tag.
        {"{}", "missing field `type`"},
        {R"({"device_id":"1"})", "missing field `type`"},
        {R"({"type":"welcome","type":"welcome","device_id":"1"})", "duplicate field `type`"},
        {R"({"type":"welcome","device_id":"1","type":"peer_left"})", "duplicate field `type`"},
        {R"({"type":1})", "invalid type: integer `1`, expected a string"},
        {R"({"type":null})", "invalid type: null, expected a string"},
        {R"({"type":"Welcome","device_id":"1"})",
         "unknown variant `Welcome`, expected one of `challenge`, `welcome`, `error`, `ice_servers`, "
         "`peer_joined`, `peer_left`, `signal`"},
        // A variant's members.
        {R"({"type":"welcome"})", "missing field `device_id`"},
        {R"({"type":"welcome","device_id":"1","device_id":"2"})", "duplicate field `device_id`"},
        {R"({"type":"welcome","device_id":null})", "invalid type: null, expected a string"},
        {R"({"type":"welcome","device_id":123456789})",
         "invalid type: integer `123456789`, expected a string"},
        {R"({"type":"challenge","nonce":["a"]})", "invalid type: array, expected a string"},
        {R"({"type":"error","code":"device_gone","message":"m"})",
         "unknown variant `device_gone`, expected one of `bad_hello`, `device_offline`, `device_busy`"},
        {R"({"type":"error","code":"BadHello","message":"m"})", "unknown variant `BadHello`"},
        {R"({"type":"error","code":0,"message":"m"})", "invalid type: integer `0`"},
        {R"({"type":"error","code":"bad_hello"})", "missing field `message`"},
        // ICE server lists.
        {R"({"type":"ice_servers"})", "missing field `servers`"},
        {R"({"type":"ice_servers","servers":null})", "invalid type: null"},
        {R"({"type":"ice_servers","servers":{"urls":[]}})", "invalid type: object"},
        {R"({"type":"ice_servers","servers":[{"urls":"stun:a"}]})",
         "invalid type: string, expected an array of strings"},
        {R"({"type":"ice_servers","servers":[{"urls":[1]}]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"type":"ice_servers","servers":[{"username":"u"}]})", "missing field `urls`"},
        {R"({"type":"ice_servers","servers":[{"urls":[],"username":null}]})",
         "invalid type: null, expected a string"},
        {R"({"type":"ice_servers","servers":[{"urls":[],"credential":null}]})",
         "invalid type: null, expected a string"},
        {R"({"type":"ice_servers","servers":[{"urls":[]},"stun:a"]})", "expected an IceServer object"},
        {R"({"type":"ice_servers","servers":[{"urls":[],"urls":[]}]})", "duplicate field `urls`"},
        // Signals.
        {R"({"type":"signal"})", "missing field `signal`"},
        {R"({"type":"signal","signal":null})", "invalid type: null, expected a Signal object"},
        {R"({"type":"signal","signal":"offer"})", "invalid type: string, expected a Signal object"},
        {R"({"type":"signal","signal":{"sdp":"s"}})", "missing field `type`"},
        {R"({"type":"signal","signal":{"type":"offer","type":"offer","sdp":"s","auth":"a"}})",
         "duplicate field `type`"},
        {R"({"type":"signal","signal":{"type":"screen_share"}})",
         "unknown variant `screen_share`, expected one of `pake_start`, `pake_reply`, `pake_confirm`, "
         "`rejected`, "
         "`offer`, `answer`, `ice_candidate`, `hangup`"},
        {R"({"type":"signal","signal":{"type":"offer","sdp":"s"}})", "missing field `auth`"},
        {R"({"type":"signal","signal":{"type":"pake_reply","message":"m","proof":"p","proof":"p"}})",
         "duplicate field `proof`"},
        {R"({"type":"signal","signal":{"type":"rejected","reason":"bored"}})",
         "unknown variant `bored`, expected one of `wrong_password`, `too_many_attempts`, `protocol`"},
        {R"({"type":"signal","signal":{"type":"rejected"}})", "missing field `reason`"},
        {R"({"type":"signal","signal":{"type":"hangup","reason":null,"reason":"x"}})",
         "duplicate field `reason`"},
        {R"({"type":"signal","signal":{"type":"hangup","reason":1}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"type":"signal","signal":{"type":"ice_candidate"}})", "missing field `candidate`"},
        {R"({"type":"signal","signal":{"type":"ice_candidate","candidate":null}})", "invalid type: null"},
        {R"({"type":"signal","signal":{"type":"ice_candidate","candidate":"c","sdp_mid":0}})",
         "invalid type: integer"},
    };
    // Both fields are std::string here, so inputs with raw bytes such as \xff and \xEF\xBB\xBF are
    // kept intact.
    for (const auto& c : cases) {
        auto parsed = parse_server_message(c.json);
        ASSERT_FALSE(parsed.ok()) << c.json << " read as " << debug_server_message(*parsed);
        // Only a substring is required, so the parser may add position or context around the named
        // fault without breaking these cases.
        EXPECT_NE(parsed.error().message().find(c.fault), std::string::npos)
            << c.json << ": " << parsed.error().message();
        // The error text must stay valid UTF-8 even when the input held bytes that are not, such
        // as the \xff case.
        EXPECT_TRUE(text::is_valid_utf8(parsed.error().message())) << c.json;
    }
}

// The raw \x01 inside the credential string is a control character, which makes a syntax error at
// the spot where the secret sits.
TEST(ParseServerMessage, SyntaxErrorsDoNotQuoteTheInput) {
    auto parsed = parse_server_message(
        "{\"type\":\"ice_servers\",\"servers\":[{\"urls\":[],\"credential\":\"hunter2\x01\"}]}");
    ASSERT_FALSE(parsed.ok());
    // The position is reported as line and column, which is enough to locate the fault without
    // echoing input text.
    EXPECT_NE(parsed.error().message().find("line 1, column"), std::string::npos) << parsed.error().message();
    // No part of the credential may appear in the message, because error text can end up in logs.
    EXPECT_EQ(parsed.error().message().find("hunter2"), std::string::npos) << parsed.error().message();
}

// sdp_mline_index is accepted only as a JSON integer token within the range of std::uint16_t.
// 65535 passes and 65536 is refused by value. -0, 1.0 and 1e0 are refused by type as floating
// point even though they are whole numbers. 18446744073709551616, one past the largest 64-bit
// unsigned value, is also reported as floating point.
TEST(ParseServerMessage, MediaLineIndexIsAWholeNumberFrom0To65535) {
    const struct {
        const char* value;
        std::optional<std::uint16_t> expected;  // nullopt: refused
        // Empty for accepted cases, where it is never read.
        const char* fault;
    } cases[] = {
        {"0", 0, ""},
        {"65535", 65535, ""},
        {"65536", std::nullopt, "invalid value: integer `65536`, expected an integer from 0 to 65535"},
        {"-1", std::nullopt, "invalid value: integer `-1`"},
        {"-0", std::nullopt, "invalid type: floating point `-0`"},
        {"1.5", std::nullopt, "invalid type: floating point `1.5`"},
        {"1.0", std::nullopt, "invalid type: floating point `1.0`"},
        {"1e0", std::nullopt, "invalid type: floating point `1e0`"},
        {"18446744073709551616", std::nullopt, "invalid type: floating point `18446744073709551616`"},
        {"\"1\"", std::nullopt, "invalid type: string"},
        {"true", std::nullopt, "invalid type: boolean `true`"},
        {"[]", std::nullopt, "invalid type: array"},
    };
    for (const auto& c : cases) {
        // The value is spliced in as the last member of the signal, so the appended "}}" closes
        // both the signal and the message.
        const std::string json =
            std::string(
                R"({"type":"signal","signal":{"type":"ice_candidate","candidate":"c","sdp_mline_index":)") +
            c.value + "}}";
        auto parsed = parse_server_message(json);
        // An engaged expected value means the input must be accepted and produce exactly that
        // index, with sdp_mid left absent.
        if (c.expected) {
            ASSERT_TRUE(parsed.ok()) << json << ": " << parsed.error().chain();
            EXPECT_EQ(*parsed, ServerMessage(server::Signal{IceCandidate{"c", std::nullopt, c.expected}}));
        } else {
            ASSERT_FALSE(parsed.ok()) << json;
            // A refused value must name its fault, including the literal value as written, such as
            // `1e0`.
            EXPECT_NE(parsed.error().message().find(c.fault), std::string::npos) << parsed.error().message();
        }
    }
}

// Depth counts every object and array from the outermost brace, and 127 levels is the most
// allowed. With one array inside the message object, 126 arrays make 127 levels and pass.
TEST(ParseServerMessage, NestingIsLimitedTo127LevelsAnywhere) {
    // In an ignored member of the message.
    EXPECT_TRUE(parse_server_message(nested_in(R"({"type":"peer_left",)", 126, "}")).ok());
    // 127 arrays plus the outer object make 128 levels, one too many, even though member "x" is
    // ignored.
    auto deep = parse_server_message(nested_in(R"({"type":"peer_left",)", 127, "}"));
    ASSERT_FALSE(deep.ok());
    // The message is compared exactly, not by substring.
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded");

    // In an ignored member of the relayed signal, one level further in.
    const std::string signal = R"({"type":"signal","signal":{"type":"hangup",)";
    // The message object and the signal object already use 2 levels, so 125 arrays reach 127 and
    // pass while 126 reach 128 and fail.
    EXPECT_TRUE(parse_server_message(nested_in(signal, 125, "}}")).ok());
    EXPECT_FALSE(parse_server_message(nested_in(signal, 126, "}}")).ok());

    // The limit holds while reading, before the value is complete (no stack exhaustion either).
    auto huge = parse_server_message(std::string(100000, '['));
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().message(), "recursion limit exceeded");
}

// Output has no spaces, puts "type" first, then the fields in a fixed order, and nests a signal
// under "signal" with its own "type". Absent optionals are written as null, not left out, as with
// sdp_mid, sdp_mline_index and Hangup's reason. Empty strings and non-ASCII text are kept as they
// are.
TEST(SerializeClientMessage, WritesCompactJsonInTableOrderWithNulls) {
    const struct {
        ClientMessage message;
        std::string expected;
    } cases[] = {
        {client::Hello{"cGs=", "c2ln", "Büro-Rechner ☕", "macos"},
         R"({"type":"hello","public_key":"cGs=","signature":"c2ln","name":"Büro-Rechner ☕","platform":"macos"})"},
        {client::Hello{"", "", "", "macos"},
         R"({"type":"hello","public_key":"","signature":"","name":"","platform":"macos"})"},
        {client::Signal{PakeStart{"bQ=="}},
         R"({"type":"signal","signal":{"type":"pake_start","message":"bQ=="}})"},
        {client::Signal{PakeReply{"bQ==", "cA=="}},
         R"({"type":"signal","signal":{"type":"pake_reply","message":"bQ==","proof":"cA=="}})"},
        {client::Signal{PakeConfirm{"cA=="}},
         R"({"type":"signal","signal":{"type":"pake_confirm","proof":"cA=="}})"},
        {client::Signal{Rejected{RejectReason::WrongPassword}},
         R"({"type":"signal","signal":{"type":"rejected","reason":"wrong_password"}})"},
        {client::Signal{Rejected{RejectReason::TooManyAttempts}},
         R"({"type":"signal","signal":{"type":"rejected","reason":"too_many_attempts"}})"},
        {client::Signal{Rejected{RejectReason::Protocol}},
         R"({"type":"signal","signal":{"type":"rejected","reason":"protocol"}})"},
        {client::Signal{Offer{"v=0\r\n", "YQ=="}},
         R"({"type":"signal","signal":{"type":"offer","sdp":"v=0\r\n","auth":"YQ=="}})"},
        {client::Signal{Answer{"v=0\r\n", "YQ=="}},
         R"({"type":"signal","signal":{"type":"answer","sdp":"v=0\r\n","auth":"YQ=="}})"},
        {client::Signal{
             IceCandidate{"candidate:1 1 udp 1 127.0.0.1 5000 typ host", std::nullopt, std::nullopt}},
         R"({"type":"signal","signal":{"type":"ice_candidate","candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host",)"
         R"("sdp_mid":null,"sdp_mline_index":null}})"},
        {client::Signal{IceCandidate{"c", "0", 0}},
         R"({"type":"signal","signal":{"type":"ice_candidate","candidate":"c","sdp_mid":"0","sdp_mline_index":0}})"},
        {client::Signal{IceCandidate{"c", "video", 65535}},
         R"({"type":"signal","signal":{"type":"ice_candidate","candidate":"c","sdp_mid":"video","sdp_mline_index":65535}})"},
        {client::Signal{Hangup{}}, R"({"type":"signal","signal":{"type":"hangup","reason":null}})"},
        {client::Signal{Hangup{"say \"bye\"\nnow"}},
         R"({"type":"signal","signal":{"type":"hangup","reason":"say \"bye\"\nnow"}})"},
    };
    // Expected strings are compared byte for byte, so any change to member order or white space
    // fails here.
    for (const auto& c : cases) EXPECT_EQ(serialize_client_message(c.message), c.expected);
}

TEST(SerializeClientMessage, EscapesOnlyWhatJsonRequires) {
    const struct {
        std::string name;
        std::string written;  // between the quotes
    } cases[] = {
        {"\"\\", R"(\"\\)"},
        {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
        {"\0\x01\x0b\x1f"s, R"(\u0000\u0001\u000b\u001f)"},
        {"/\x7f", "/\x7f"},  // slash and DEL stay raw
        {"\xc2\x80 \xe2\x80\xa8 \xf0\x9f\x98\x80", "\xc2\x80 \xe2\x80\xa8 \xf0\x9f\x98\x80"},  // raw UTF-8
        // Bytes that are no UTF-8 (a host name is bytes from the OS) become U+FFFD; nothing throws.
        {"pc\xff\xfe", "pc\xef\xbf\xbd\xef\xbf\xbd"},
        {"a\xc3", "a\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    // Only the name varies while the other Hello fields are fixed, so the expected text is the
    // fixed frame with the written form spliced between its quotes.
    for (const auto& c : cases) {
        const std::string text = serialize_client_message(client::Hello{"k", "s", c.name, "macos"});
        EXPECT_EQ(text, R"({"type":"hello","public_key":"k","signature":"s","name":")" + c.written +
                            R"(","platform":"macos"})");
        // Whatever bytes the name held, the whole output must be valid UTF-8.
        EXPECT_TRUE(text::is_valid_utf8(text)) << text;
    }
}

// A client signal, once serialized, must parse as a server Signal holding the same value. The
// cases include awkward SDP bytes, empty auth, and both present and absent optional fields.
TEST(SerializeClientMessage, RelayedSignalsReadBackUnchanged) {
    // What one end writes the server relays as the `signal` of a ServerMessage of the same shape.
    const Signal signals[] = {
        PakeStart{"bQ=="},
        PakeReply{"bQ==", "cA=="},
        PakeConfirm{"cA=="},
        Rejected{RejectReason::Protocol},
        Offer{"v=0\r\na=fingerprint:sha-256 AB:CD\r\n", "YQ=="},
        Answer{"\x01\"\\/\x7f\xc3\xa9", ""},
        IceCandidate{"c", std::nullopt, std::nullopt},
        IceCandidate{"c", "0", 7},
        Hangup{},
        Hangup{"done"},
    };
    for (const auto& signal : signals) {
        // The serializer's output is fed directly to the server-message parser, because the two
        // messages share the nested signal shape.
        const std::string text = serialize_client_message(client::Signal{signal});
        auto parsed = parse_server_message(text);
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().chain();
        // The expected ServerMessage wraps the same Signal value, so any field dropped or altered
        // on the way fails the comparison.
        EXPECT_EQ(*parsed, ServerMessage(server::Signal{signal})) << text;
    }
}

// Checks both directions. Server messages written by the peer helper must read back through
// parse_server_message, and client messages written by serialize_client_message must read back
// through the peer's parser. Passing both ties the agent's codec and the peer helpers to one wire
// format.
TEST(ServerSideFormats, EveryMessageReadsBackUnchanged) {
    // The server's side of the tests writes server messages and reads client messages.
    const ServerMessage server_messages[] = {
        server::Challenge{"bm9uY2U="},
        server::Welcome{"123456789"},
        server::Error{ErrorCode::DeviceOffline, "no such device: \"1\"\n"},
        server::IceServers{},
        server::IceServers{
            {IceServer{{"stun:127.0.0.1:3478"}, "", ""}, IceServer{{"turn:a", "turn:b"}, "u", "\x01/"}}},
        server::PeerJoined{},
        server::PeerLeft{},
        server::Signal{IceCandidate{"c", "0", 3}},
    };
    for (const auto& message : server_messages) {
        // Escapes in the error text and the credential must survive the trip, which tests the
        // writer's escaping against the reader's unescaping.
        const std::string text = peer::serialize_server_message(message);
        auto parsed = parse_server_message(text);
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().chain();
        EXPECT_EQ(*parsed, message) << text;
    }
    // Pins the exact bytes for one ICE server so the peer writer's member order matches the
    // agent's compact style.
    EXPECT_EQ(peer::serialize_server_message(server::IceServers{{IceServer{{"stun:a"}, "u", "c"}}}),
              R"({"type":"ice_servers","servers":[{"urls":["stun:a"],"username":"u","credential":"c"}]})");

    // One Hello, one signal with values and one Hangup whose reason is written as null.
    const ClientMessage client_messages[] = {
        client::Hello{"cGs=", "c2ln", "Büro", "macos"},
        client::Signal{Offer{"v=0\r\n", "YQ=="}},
        client::Signal{Hangup{}},
    };
    for (const auto& message : client_messages) {
        const std::string text = serialize_client_message(message);
        // The peer parser must give back the very ClientMessage that was written, including an
        // absent Hangup reason.
        auto parsed = peer::parse_client_message(text);
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().chain();
        EXPECT_EQ(*parsed, message) << text;
    }
    // A Hello without "platform" is refused with an exact message.
    auto missing =
        peer::parse_client_message(R"({"type":"hello","public_key":"k","signature":"s","name":"n"})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "missing field `platform`");
}

TEST(DebugServerMessage, TextForm) {
    const struct {
        ServerMessage message;
        std::string expected;
    } cases[] = {
        {server::PeerJoined{}, "PeerJoined"},
        {server::PeerLeft{}, "PeerLeft"},
        {server::Challenge{"bm9uY2U="}, R"(Challenge { nonce: "bm9uY2U=" })"},
        {server::Welcome{"123456789"}, R"(Welcome { device_id: "123456789" })"},
        {server::Error{ErrorCode::BadHello, "no"}, R"(Error { code: BadHello, message: "no" })"},
        {server::Error{ErrorCode::DeviceOffline, ""}, R"(Error { code: DeviceOffline, message: "" })"},
        {server::Error{ErrorCode::DeviceBusy, ""}, R"(Error { code: DeviceBusy, message: "" })"},
        {server::IceServers{}, "IceServers { servers: [] }"},
        {server::IceServers{{IceServer{{"stun:a", "turn:b"}, "user", "pw"}, IceServer{}}},
         R"(IceServers { servers: [IceServer { urls: ["stun:a", "turn:b"], username: "user", credential: *** }, )"
         R"(IceServer { urls: [], username: "", credential: *** }] })"},
        {server::Signal{PakeStart{"m"}}, R"(Signal { signal: PakeStart { message: "m" } })"},
        {server::Signal{PakeReply{"m", "p"}}, R"(Signal { signal: PakeReply { message: "m", proof: "p" } })"},
        {server::Signal{PakeConfirm{"p"}}, R"(Signal { signal: PakeConfirm { proof: "p" } })"},
        {server::Signal{Rejected{RejectReason::WrongPassword}},
         "Signal { signal: Rejected { reason: WrongPassword } }"},
        {server::Signal{Rejected{RejectReason::TooManyAttempts}},
         "Signal { signal: Rejected { reason: TooManyAttempts } }"},
        {server::Signal{Rejected{RejectReason::Protocol}},
         "Signal { signal: Rejected { reason: Protocol } }"},
        {server::Signal{Offer{"v=0\r\n", "a"}}, R"(Signal { signal: Offer { sdp: "v=0\r\n", auth: "a" } })"},
        {server::Signal{Answer{"s", "a"}}, R"(Signal { signal: Answer { sdp: "s", auth: "a" } })"},
        {server::Signal{IceCandidate{"c", std::nullopt, std::nullopt}},
         R"(Signal { signal: IceCandidate { candidate: "c", sdp_mid: None, sdp_mline_index: None } })"},
        {server::Signal{IceCandidate{"c", "0", 1}},
         R"(Signal { signal: IceCandidate { candidate: "c", sdp_mid: Some("0"), sdp_mline_index: Some(1) } })"},
        {server::Signal{Hangup{}}, "Signal { signal: Hangup { reason: None } }"},
        {server::Signal{Hangup{"bye"}}, R"(Signal { signal: Hangup { reason: Some("bye") } })"},
        // Strings are quoted with escapes for quotes, backslashes and control characters.
        {server::Welcome{"a\"b\\c\t\n\r\0\x01\x7f\xc2\x9f\xc3\xa9"s},
         R"(Welcome { device_id: "a\"b\\c\t\n\r\0\u{1}\u{7f}\u{9f}é" })"},
    };
    // Text is compared exactly, since other code embeds it in error messages.
    for (const auto& c : cases) EXPECT_EQ(debug_server_message(c.message), c.expected);
}

// The credential is replaced by *** both when one ICE server is printed directly and when it is
// printed inside a parsed message.
TEST(DebugServerMessage, NeverShowsTheCredential) {
    const IceServer server{{"turn:relay.example:3478"}, "alice", "s3cr3t-\"pass\""};
    EXPECT_EQ(debug_ice_server(server),
              R"(IceServer { urls: ["turn:relay.example:3478"], username: "alice", credential: *** })");
    auto parsed = parse_server_message(
        R"({"type":"ice_servers","servers":[{"urls":["turn:r"],"username":"alice","credential":"s3cr3t"}]})");
    ASSERT_TRUE(parsed.ok());
    // The secret text must appear nowhere in the rendered message.
    EXPECT_EQ(debug_server_message(*parsed).find("s3cr3t"), std::string::npos);
}

// Builds the registration error in the same way: a fixed prefix plus the text form, for a bare
// variant and for one with a field.
TEST(DebugServerMessage, UnexpectedReplyToHello) {
    // The registration error quotes the text form of what came instead of the welcome.
    auto left = parse_server_message(R"({"type":"peer_left"})");
    ASSERT_TRUE(left.ok());
    EXPECT_EQ("unexpected reply to hello: " + debug_server_message(*left),
              "unexpected reply to hello: PeerLeft");
    auto challenge = parse_server_message(R"({"type":"challenge","nonce":"QUJD"})");
    ASSERT_TRUE(challenge.ok());
    EXPECT_EQ("unexpected reply to hello: " + debug_server_message(*challenge),
              R"(unexpected reply to hello: Challenge { nonce: "QUJD" })");
}

}  // namespace
}  // namespace nimbrolan::protocol
