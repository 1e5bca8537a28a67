// The dispatcher without a window: names, argument errors, the development defaults, the statistics
// line and the viewer's key-exchange commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "auth/base64.h"
#include "auth/pake.h"
#include "auth/sdp.h"
#include "agent/protocol/json_writer.h"
#include "desktop/core/arguments.h"
#include "desktop/core/device_name.h"
#include "desktop/core/sync_commands.h"
#include "desktop/core/viewer_auth.h"
#include "tests/agent/log_capture.h"
#include "tests/desktop/command_harness.h"
#include "tests/support/scripted_viewer.h"

namespace nimbrolan::desktop {
namespace {

using testing::CommandHarness;

// Sessions for tests that must never start one.
class NoSessions final : public host::SessionStarter {
  public:
    // A coroutine that counts each attempt before failing; the tests assert the count stays zero,
    // so any path that starts a session shows up.
    boost::asio::awaitable<Result<host::StartedSession>> start_session(std::string, std::string, host::SessionConfig,
                                                                       rt::Sender<protocol::Signal>) override {
        // Counted before the error so that even a start that fails is seen by the assertions.
        ++starts;
        co_return Error("no sessions here");
    }
    std::atomic<int> starts{0};
};

// Only the session starter is set; the harness fills in the fake key store and the fixed device
// name for whatever is left empty.
CommandTableOptions no_sessions(std::shared_ptr<NoSessions> sessions) {
    CommandTableOptions options;
    options.sessions = std::move(sessions);
    return options;
}

// The command names this file probes; the name tests derive near misses from each, and the
// malformed-argument test sends bad JSON to each.
const char* const kCommands[] = {
    "host_start",        "host_stop",          "host_new_password",   "host_disconnect_viewer", "selfview_start",
    "selfview_stop",     "dev_autostart",      "log_viewer_stats",    "viewer_auth_start",      "viewer_auth_finish",
    "viewer_sign_offer", "viewer_verify_answer", "viewer_auth_end",
};

// Dispatch matches names byte for byte: case, padding, a missing or extra character and an
// embedded NUL all make a name unknown.
TEST(Dispatch, OnlyExactNamesAreCommands) {
    CommandHarness harness(no_sessions(std::make_shared<NoSessions>()));
    // A copy rather than a reference, so that the altered variants can be built from it.
    for (const std::string name : kCommands) {
        SCOPED_TRACE(name);
        std::string upper = name;
        upper[0] = static_cast<char>(std::toupper(upper[0]));
        // Each variant is one edit away from a real name: first letter in capitals, an extra
        // character, the last character dropped, a leading space or a trailing NUL.
        for (const std::string& near : {upper, name + "x", name + " ", name.substr(0, name.size() - 1),
                                        " " + name, name + std::string(1, '\0')}) {
            // call returns nullopt for an unknown name and also checks that no answer was
            // delivered.
            EXPECT_FALSE(harness.call(near).has_value()) << "'" << near << "'";
        }
    }
    // The empty name, a framework-style name, an unlisted name and a hyphenated spelling are also
    // refused.
    for (const char* name : {"", "plugin:event|listen", "get_state", "host-start"}) {
        EXPECT_FALSE(harness.call(name).has_value()) << name;
    }
    // Every real name is recognised and answers once.
    EXPECT_EQ(harness.ok("host_stop"), "null");
    // Ending handle 7, which was never started, still succeeds with null.
    EXPECT_EQ(harness.ok("viewer_auth_end", R"({"handle":7})"), "null");
}

// Error text has the form "invalid args `key` for command `name`: detail", naming the first key
// that fails in the command's own key order.
TEST(Dispatch, ArgumentErrorsNameTheArgumentAndTheCommand) {
    auto sessions = std::make_shared<NoSessions>();
    CommandHarness harness(no_sessions(sessions));
    const std::string stats_ok =
        R"({"source":"viewer","width":1,"height":1,"fps":1,"kbps":1,"decodeMs":1,"jitterMs":1,"probe":"p"})";
    // With only allowBlockInput given, server is reported; with only server, allowBlockInput is.
    // This shows keys are checked in a fixed order rather than the order in the JSON.
    const struct {
        const char* command;
        std::string args;
        std::string error;
    } cases[] = {
        {"host_start", R"({"allowBlockInput":true})",
         "invalid args `server` for command `host_start`: command host_start missing required key server"},
        {"host_start", R"({"server":"ws://127.0.0.1:1"})",
         "invalid args `allowBlockInput` for command `host_start`: command host_start missing required key allowBlockInput"},
        {"host_start", R"({"server":5,"allowBlockInput":true})",
         "invalid args `server` for command `host_start`: invalid type: integer `5`, expected a string"},
        {"host_start", R"({"server":"ws://x","allowBlockInput":"true"})",
         "invalid args `allowBlockInput` for command `host_start`: invalid type: string, expected a boolean"},
        {"host_start", R"({"server":null,"allowBlockInput":false})",
         "invalid args `server` for command `host_start`: invalid type: null, expected a string"},
        {"host_start", R"({"server":"a","server":"b","allowBlockInput":false})",
         "invalid args `server` for command `host_start`: duplicate field `server`"},
        {"host_start", "null",
         "invalid args `server` for command `host_start`: command host_start missing required key server"},
        {"host_start", R"(["ws://127.0.0.1:1",true])",
         "invalid args `server` for command `host_start`: command host_start missing required key server"},
        {"selfview_start", "{}",
         "invalid args `offerSdp` for command `selfview_start`: command selfview_start missing required key offerSdp"},
        {"selfview_start", R"({"offerSdp":{}})",
         "invalid args `offerSdp` for command `selfview_start`: invalid type: object, expected a string"},
        {"log_viewer_stats", "{}",
         "invalid args `stats` for command `log_viewer_stats`: command log_viewer_stats missing required key stats"},
        {"log_viewer_stats", R"({"stats":"viewer"})",
         "invalid args `stats` for command `log_viewer_stats`: invalid type: string, expected struct ViewerStats"},
        {"log_viewer_stats", R"({"stats":{"source":"viewer"}})",
         "invalid args `stats` for command `log_viewer_stats`: missing field `width`"},
        {"viewer_auth_start", R"({"password":"abc"})",
         "invalid args `deviceId` for command `viewer_auth_start`: command viewer_auth_start missing required key deviceId"},
        {"viewer_auth_start", R"({"deviceId":123456789,"password":"abc"})",
         "invalid args `deviceId` for command `viewer_auth_start`: invalid type: integer `123456789`, expected a string"},
        {"viewer_auth_start", R"({"deviceId":"123456789"})",
         "invalid args `password` for command `viewer_auth_start`: command viewer_auth_start missing required key password"},
        {"viewer_auth_start", R"({"deviceId":"123456789","password":["abc"]})",
         "invalid args `password` for command `viewer_auth_start`: invalid type: array, expected a string"},
        {"viewer_auth_finish", R"({"message":"m","proof":"p"})",
         "invalid args `handle` for command `viewer_auth_finish`: command viewer_auth_finish missing required key handle"},
        {"viewer_auth_finish", R"({"handle":0,"proof":"p"})",
         "invalid args `message` for command `viewer_auth_finish`: command viewer_auth_finish missing required key message"},
        {"viewer_auth_finish", R"({"handle":0,"message":"m"})",
         "invalid args `proof` for command `viewer_auth_finish`: command viewer_auth_finish missing required key proof"},
        {"viewer_auth_finish", R"({"handle":0,"message":"m","proof":false})",
         "invalid args `proof` for command `viewer_auth_finish`: invalid type: boolean `false`, expected a string"},
        {"viewer_auth_finish", R"({"handle":-1,"message":"m","proof":"p"})",
         "invalid args `handle` for command `viewer_auth_finish`: invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615"},
        {"viewer_sign_offer", R"({"handle":1.5,"sdp":"v=0"})",
         "invalid args `handle` for command `viewer_sign_offer`: invalid type: floating point `1.5`, expected an integer from 0 to 18446744073709551615"},
        {"viewer_sign_offer", R"({"handle":0})",
         "invalid args `sdp` for command `viewer_sign_offer`: command viewer_sign_offer missing required key sdp"},
        {"viewer_sign_offer", R"({"handle":"0","sdp":"v=0"})",
         "invalid args `handle` for command `viewer_sign_offer`: invalid type: string, expected an integer from 0 to 18446744073709551615"},
        {"viewer_verify_answer", R"({"handle":18446744073709551616,"sdp":"v=0","auth":"t"})",
         "invalid args `handle` for command `viewer_verify_answer`: invalid type: floating point `18446744073709551616`, expected an integer from 0 to 18446744073709551615"},
        {"viewer_verify_answer", R"({"handle":1e2,"sdp":"v=0","auth":"t"})",
         "invalid args `handle` for command `viewer_verify_answer`: invalid type: floating point `1e2`, expected an integer from 0 to 18446744073709551615"},
        {"viewer_verify_answer", R"({"handle":-0,"sdp":"v=0","auth":"t"})",
         "invalid args `handle` for command `viewer_verify_answer`: invalid type: floating point `-0`, expected an integer from 0 to 18446744073709551615"},
        {"viewer_verify_answer", R"({"handle":0,"sdp":"v=0"})",
         "invalid args `auth` for command `viewer_verify_answer`: command viewer_verify_answer missing required key auth"},
        {"viewer_verify_answer", R"({"handle":0,"sdp":1,"auth":"t"})",
         "invalid args `sdp` for command `viewer_verify_answer`: invalid type: integer `1`, expected a string"},
        {"viewer_auth_end", "{}",
         "invalid args `handle` for command `viewer_auth_end`: command viewer_auth_end missing required key handle"},
        {"viewer_auth_end", R"({"handle":null})",
         "invalid args `handle` for command `viewer_auth_end`: invalid type: null, expected an integer from 0 to 18446744073709551615"},
    };
    // The trace names the command and arguments, because many cases share a command.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        EXPECT_EQ(harness.error(c.command, c.args), c.error);
    }
    // Nothing ran: no key was read, no host reported, no session started, no handle was taken.
    EXPECT_EQ(harness.store->loads, 0);
    // No argument error may push an event, which would mean the command ran before its arguments
    // were checked.
    EXPECT_TRUE(harness.events().empty());
    EXPECT_EQ(sessions->starts, 0);
    // Every case above failed before taking a handle, so the first successful start still gets
    // handle 0. Eleven characters cover the opening brace and the handle member.
    EXPECT_EQ(harness.ok("viewer_auth_start", R"({"deviceId":"123456789","password":"abc"})").substr(0, 11),
              R"({"handle":0)");
    // Members the commands do not know are ignored.
    EXPECT_EQ(harness.ok("viewer_auth_end", R"({"handle":0,"extra":[1,{"x":null}]})"), "null");
    // An extra member after a complete, valid stats object is ignored just as it is for
    // viewer_auth_end.
    EXPECT_EQ(harness.ok("log_viewer_stats", R"({"stats":)" + stats_ok + R"(,"more":1})"), "null");
}

// Arguments that fail to parse at all get an error without a key name, and the command never runs.
TEST(Dispatch, ArgumentsThatAreNotJsonOrNestTooDeeplyChangeNothing) {
    auto sessions = std::make_shared<NoSessions>();
    CommandHarness harness(no_sessions(sessions));
    // The nesting carries the two keys host_start needs, so a failure can only come from the depth
    // of 200 brackets.
    const std::string deep = R"({"server":"ws://127.0.0.1:1","allowBlockInput":true,"x":)" + std::string(200, '[') +
                             std::string(200, ']') + "}";
    for (const char* command : kCommands) {
        SCOPED_TRACE(command);
        // Unterminated JSON, trailing text, deep nesting, a leading byte-order mark and an
        // unpaired surrogate escape are each refused.
        for (const std::string& args : {std::string("{"), std::string(R"({"a":1}x)"), deep, std::string("\xEF\xBB\xBF{}"),
                                        std::string(R"({"a":"\ud800"})")}) {
            const std::string error = harness.error(command, args);
            // rfind with position 0 is a prefix test: the message must start with the keyless form
            // for this command.
            EXPECT_EQ(error.rfind("invalid args for command `" + std::string(command) + "`: ", 0), 0) << error;
        }
    }
    // host_stop needs no arguments, yet the depth still fails it, so parsing happens before the
    // command is chosen.
    EXPECT_NE(harness.error("host_stop", deep).find("recursion limit exceeded"), std::string::npos);
    EXPECT_EQ(harness.store->loads, 0);
    EXPECT_TRUE(harness.events().empty());
    EXPECT_EQ(sessions->starts, 0);
}

// Sets the autostart variables for one scope. All four are cleared on entry and on exit, so a case
// sees only its own values and leaves none behind for later cases or tests.
class Environment {
  public:
    // Clearing first means a name left out of values is unset, not inherited from the previous
    // case.
    explicit Environment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const char* name : kNames) ::unsetenv(name);
        for (const auto& [name, value] : values) ::setenv(name, value, 1);
    }
    ~Environment() {
        for (const char* name : kNames) ::unsetenv(name);
    }

  private:
    // The only variables this class touches; others in the process environment stay as they are.
    static constexpr const char* kNames[] = {"NIMBROLAN_AUTOSTART", "NIMBROLAN_SERVER", "NIMBROLAN_DEVICE",
                                            "NIMBROLAN_PASSWORD"};
};

// One harness serves every case, so the answer must come from the environment at call time, not
// from a value cached when the table was made.
TEST(DevAutostart, ReadsTheEnvironmentOnEveryCall) {
    CommandHarness harness(no_sessions(std::make_shared<NoSessions>()));
    const struct {
        std::initializer_list<std::pair<const char*, const char*>> env;
        std::string answer;
    } cases[] = {
        {{}, "null"},
        {{{"NIMBROLAN_SERVER", "ws://a"}, {"NIMBROLAN_DEVICE", "1"}, {"NIMBROLAN_PASSWORD", "p"}}, "null"},
        {{{"NIMBROLAN_AUTOSTART", "\xff"}, {"NIMBROLAN_SERVER", "ws://a"}}, "null"},
        {{{"NIMBROLAN_AUTOSTART", ""}},
         R"({"mode":"","server":"ws://127.0.0.1:8080","device":"","password":""})"},
        {{{"NIMBROLAN_AUTOSTART", "host"}, {"NIMBROLAN_SERVER", ""}},
         R"({"mode":"host","server":"","device":"","password":""})"},
        {{{"NIMBROLAN_AUTOSTART", "view"},
          {"NIMBROLAN_SERVER", "wss://example.invalid/x"},
          {"NIMBROLAN_DEVICE", "123456789"},
          {"NIMBROLAN_PASSWORD", "ab\"c\\d"}},
         R"({"mode":"view","server":"wss://example.invalid/x","device":"123456789","password":"ab\"c\\d"})"},
        {{{"NIMBROLAN_AUTOSTART", "anything else"},
          {"NIMBROLAN_SERVER", "\xc3"},
          {"NIMBROLAN_DEVICE", "\x80"},
          {"NIMBROLAN_PASSWORD", "\xed\xa0\x80"}},
         R"({"mode":"anything else","server":"ws://127.0.0.1:8080","device":"","password":""})"},
        {{{"NIMBROLAN_AUTOSTART", "selfview\n"}, {"NIMBROLAN_DEVICE", "ü"}},
         "{\"mode\":\"selfview\\n\",\"server\":\"ws://127.0.0.1:8080\",\"device\":\"ü\",\"password\":\"\"}"},
    };
    // Cases run in order; each one's Environment is destroyed before the next is built.
    for (const auto& c : cases) {
        Environment env(c.env);
        // No AUTOSTART, or one that is not valid UTF-8, gives null. Otherwise mode is echoed as
        // given; a server that is unset or invalid falls back to the default, while an empty one
        // stays empty. Invalid device and password become empty, and quotes, backslashes and
        // newlines are escaped in the JSON.
        EXPECT_EQ(harness.ok("dev_autostart", "{}"), c.answer);
    }
}

// Checks the exact log line for one stats report, then how numbers are rounded and shown, and that
// a report with bad numbers logs nothing.
TEST(ViewerStatsLog, TheExampleLineAndItsNumberRules) {
    nimbrolan::testing::LogCapture log;
    CommandHarness harness(no_sessions(std::make_shared<NoSessions>()));
    EXPECT_EQ(harness.ok("log_viewer_stats",
                         R"({"stats":{"source":"viewer","width":1920,"height":1080,"fps":30,"kbps":3950,"decodeMs":2.14,)"
                         R"("jitterMs":18,"latencyMs":42,"latencyP95Ms":null,"probe":"not run"}})"),
              "null");
    // take returns what was logged since the last take, so each check sees only the line of one
    // call.
    std::string line = log.take();
    ASSERT_GT(line.size(), 28u);
    // Comparison starts at character 28, so the leading part of the line is not checked. Here kbps
    // 3950 shows as mbps 3.95, decodeMs 2.14 as 2.1, and the null latencyP95Ms as a dash.
    EXPECT_EQ(line.substr(28),
              " INFO nimbrolan_desktop_lib: viewer stats source=viewer latency_ms=\"42\" latency_p95_ms=\"-\" "
              "probe=not run resolution=1920x1080 fps=\"30\" mbps=\"3.95\" decode_ms=\"2.1\" jitter_ms=\"18\"\n");

    // Missing optional members, rounding, whole-number floats, and bare text that tries to break the line.
    EXPECT_EQ(harness.ok("log_viewer_stats",
                         R"({"stats":{"probe":"x\ny","jitterMs":0.5,"decodeMs":0.05,"kbps":1.5,"fps":29.0,)"
                         R"("height":4294967295,"width":0,"source":"self view","latencyP95Ms":99.5}})"),
              "null");
    // In this line a missing latencyMs shows as a dash, 99.5 rounds to 100, 0.05 to 0.1, 0.5 to 0,
    // kbps 1.5 to mbps 0.00 and fps 29.0 to 29.
    line = log.take();
    // The newline in probe is logged as a backslash and n, so the report stays on one line. Width
    // 0 and height 4294967295 are both accepted.
    EXPECT_NE(line.find("viewer stats source=self view latency_ms=\"-\" latency_p95_ms=\"100\" probe=x\\ny "
                        "resolution=0x4294967295 fps=\"29\" mbps=\"0.00\" decode_ms=\"0.1\" jitter_ms=\"0\"\n"),
              std::string::npos)
        << line;

    // A width or height that is not a 32-bit whole number, or a number out of range, logs nothing.
    for (const char* bad : {R"("width":1280.5)", R"("width":-1)", R"("height":4294967296)", R"("fps":1e400)",
                            R"("kbps":"1")", R"("latencyMs":"-")"}) {
        // Each bad member is appended after an otherwise valid object, so the one member is the
        // only reason to fail.
        SCOPED_TRACE(bad);
        const std::string args = std::string(R"({"stats":{"source":"v","width":1,"height":1,"fps":1,"kbps":1,)") +
                                 R"("decodeMs":1,"jitterMs":1,"probe":"p",)" + bad + "}}";
        // A width with a fraction, a negative width, a height one past the 32-bit maximum, an fps
        // beyond double range and numbers sent as strings are all refused.
        const std::string error = harness.error("log_viewer_stats", args);
        EXPECT_EQ(error.rfind("invalid args ", 0), 0) << error;
        EXPECT_NE(error.find("for command `log_viewer_stats`: "), std::string::npos) << error;
        // The failed call must log nothing.
        EXPECT_EQ(log.take(), "");
    }
}

// The device name comes from the raw host name bytes: it stops at the first NUL, and falls back to
// the product name when there is no name or the part kept is not valid UTF-8.
TEST(DeviceName, KernelHostNameRules) {
    using namespace std::string_literals;
    EXPECT_EQ(device_name_from(std::nullopt), "Nimbrolan");
    // Trailing NUL padding is dropped.
    EXPECT_EQ(device_name_from("workstation\0\0\0"s), "workstation");
    // A leading NUL leaves an empty name, not the fallback.
    EXPECT_EQ(device_name_from("\0junk"s), "");
    EXPECT_EQ(device_name_from(""s), "");
    EXPECT_EQ(device_name_from("büro"s), "büro");
    // The invalid byte sits before the NUL, so the fallback is used.
    EXPECT_EQ(device_name_from("b\xfcro\0"s), "Nimbrolan");
    // Bytes after the first NUL are not read, so the invalid byte there does not matter.
    EXPECT_EQ(device_name_from("ok\0\xff"s), "ok");
    // Reads this machine's real name, so only non-emptiness can be asserted.
    EXPECT_FALSE(kernel_device_name().empty());
}

// The device's side of the exchange, run with the auth library against the commands.
struct Device {
    std::string device_id = "123456789";
    std::string password = "abc234";
    // Set by reply and overwritten on each call, so confirm_proof must follow the reply it belongs
    // to.
    std::optional<auth::AwaitingConfirm> awaiting;

    // pake_reply for the viewer's start message: {message, proof}.
    std::pair<std::string, std::string> reply(const std::string& start_message) {
        // The device answers the viewer's start message with its own copy of the id and password;
        // if the password differs, finish on the viewer side fails.
        auto replied = auth::reply_to_handshake(device_id, password, start_message);
        EXPECT_TRUE(replied.ok());
        awaiting = replied->awaiting;
        return {replied->message, replied->device_proof};
    }
};

// Reads one member from flat JSON: text between quotes for a string, or up to the next comma or
// closing brace otherwise. It returns empty when the key is absent and does not handle escaped
// quotes. For example, on a body starting {"handle":0, with key handle, the key is found at 1,
// start is 1 + 6 + 3 = 10, and the result is "0".
std::string field(const std::string& json, const std::string& key) {
    const auto at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    // Skips the opening quote, the key, the closing quote and the colon.
    auto start = at + key.size() + 3;
    if (json[start] == '"') {
        const auto end = json.find('"', start + 1);
        return json.substr(start + 1, end - start - 1);
    }
    const auto end = json.find_first_of(",}", start);
    return json.substr(start, end - start);
}


// Walks handles through start, finish, sign, verify and end, checking which error each state gives
// and that handles are numbered in order and never reused.
TEST(ViewerAuthCommands, StateTable) {
    CommandHarness harness(no_sessions(std::make_shared<NoSessions>()));
    const std::string offer = nimbrolan::testing::sdp_with_fingerprint("sha-256 01:02:03");
    const std::string answer = nimbrolan::testing::sdp_with_fingerprint("sha-256 AA:BB:CC");
    const std::string no_fingerprint = "v=0\r\ns=-\r\n";
    // Checks the answer shape and pulls out the handle and message for the device side.
    auto start = [&](const std::string& password) {
        const std::string body = harness.ok("viewer_auth_start", R"({"deviceId":"123456789","password":")" + password + "\"}");
        EXPECT_EQ(body.rfind("{\"handle\":", 0), 0u) << body;
        // The test expects a start message of exactly 44 characters.
        EXPECT_EQ(field(body, "message").size(), 44u);
        return std::pair{field(body, "handle"), field(body, "message")};
    };
    auto finish_args = [](const std::string& handle, const std::pair<std::string, std::string>& reply) {
        return R"({"handle":)" + handle + R"(,"message":")" + reply.first + R"(","proof":")" + reply.second + "\"}";
    };
    auto sign = [](const std::string& handle, const std::string& sdp) {
        std::string args = R"({"handle":)" + handle + R"(,"sdp":)";
        // append_string quotes and escapes the SDP, whose CRLF line ends could not appear raw in
        // JSON.
        protocol::json::append_string(args, sdp);
        return args + "}";
    };
    auto verify = [](const std::string& handle, const std::string& sdp, const std::string& tag) {
        std::string args = R"({"handle":)" + handle + R"(,"sdp":)";
        protocol::json::append_string(args, sdp);
        return args + R"(,"auth":")" + tag + "\"}";
    };

    // Handle 41 was never started.
    EXPECT_EQ(harness.error("viewer_auth_finish", R"({"handle":41,"message":"m","proof":"p"})"), "no handshake in progress");

    // Handle 0: sign before finish leaves it usable; then the whole exchange.
    Device device;
    // The viewer sends ABC-234 while the device holds abc234; the exchange still completes, so
    // both sides normalise the password the same way.
    const auto [h0, message0] = start("ABC-234");  // normalised like the device's password
    EXPECT_EQ(h0, "0");
    // Before finish, signing and verifying fail without removing the entry, so finish still
    // succeeds afterwards.
    EXPECT_EQ(harness.error("viewer_sign_offer", sign(h0, offer)), "handshake not complete");
    EXPECT_EQ(harness.error("viewer_verify_answer", verify(h0, answer, "x")), "handshake not complete");
    const auto reply0 = device.reply(message0);
    const std::string proof_json = harness.ok("viewer_auth_finish", finish_args(h0, reply0));
    // The proof comes back as a JSON string; dropping the first and last characters removes its
    // quotes.
    const std::string viewer_proof = proof_json.substr(1, proof_json.size() - 2);
    // The device accepting the viewer's proof is what gives the keys the later tags are checked
    // with.
    auto device_keys = auth::confirm_proof(*device.awaiting, viewer_proof);
    ASSERT_TRUE(device_keys.ok()) << "the device does not accept the viewer's proof";

    const std::string tag_json = harness.ok("viewer_sign_offer", sign(h0, offer));
    EXPECT_TRUE(auth::verify_offer(*device_keys, offer, tag_json.substr(1, tag_json.size() - 2)).ok());
    // A failed sign leaves the handle authenticated.
    EXPECT_EQ(harness.error("viewer_sign_offer", sign(h0, no_fingerprint)), "SDP has no DTLS fingerprint");
    // Signing the same offer again gives the identical tag.
    EXPECT_EQ(harness.ok("viewer_sign_offer", sign(h0, offer)), tag_json) << "still authenticated";

    const std::string answer_tag = *auth::sign_answer(*device_keys, answer);
    EXPECT_EQ(harness.ok("viewer_verify_answer", verify(h0, answer, answer_tag)), "null");
    EXPECT_EQ(harness.error("viewer_verify_answer", verify(h0, no_fingerprint, answer_tag)), "SDP has no DTLS fingerprint");
    // A tag from sign_offer does not pass as an answer tag, so the two purposes cannot be swapped.
    EXPECT_EQ(harness.error("viewer_verify_answer", verify(h0, answer, *auth::sign_offer(*device_keys, answer))),
              "DTLS fingerprint is not authenticated")
        << "an offer tag is no answer tag";
    // Text that is not base64 gets the same error as a wrong tag.
    EXPECT_EQ(harness.error("viewer_verify_answer", verify(h0, answer, "not base64")), "DTLS fingerprint is not authenticated");

    // Handle 1: a wrong password removes the entry.
    const auto [h1, message1] = start("zzz999");
    EXPECT_EQ(h1, "1");
    // A wrong password fails finish and removes the entry, so the repeat below finds nothing.
    EXPECT_EQ(harness.error("viewer_auth_finish", finish_args(h1, device.reply(message1))), "wrong_password");
    EXPECT_EQ(harness.error("viewer_auth_finish", finish_args(h1, device.reply(message1))), "no handshake in progress");
    // Ending the removed handle is still no error.
    EXPECT_EQ(harness.ok("viewer_auth_end", R"({"handle":1})"), "null");

    // Handle 2: a reply that is no reply; handle 3: tags of another exchange do not verify here.
    const auto [h2, message2] = start("abc234");
    EXPECT_EQ(h2, "2");
    // A made-up message and proof are reported as a wrong password, the same as a real reply with
    // the wrong password.
    EXPECT_EQ(harness.error("viewer_auth_finish", finish_args(h2, {"AAAA", "BBBB"})), "wrong_password");
    const auto [h3, message3] = start("abc234");
    EXPECT_EQ(h3, "3");
    // A second device with the same id and password completes its own exchange, giving handle 3
    // keys different from handle 0's.
    Device other;
    harness.ok("viewer_auth_finish", finish_args(h3, other.reply(message3)));
    // The tag from handle 0's keys does not verify under handle 3, so each exchange's keys are
    // separate.
    EXPECT_EQ(harness.error("viewer_verify_answer", verify(h3, answer, answer_tag)), "DTLS fingerprint is not authenticated");

    // A second finish on an authenticated handle removes it: the keys are gone.
    EXPECT_EQ(harness.error("viewer_auth_finish", finish_args(h0, reply0)), "no handshake in progress");
    // The removed authenticated handle now gives the pending-state error, not a stale key.
    EXPECT_EQ(harness.error("viewer_sign_offer", sign(h0, offer)), "handshake not complete");

    // End removes whatever is there; unknown handles and repeats are no error.
    EXPECT_EQ(harness.ok("viewer_auth_end", R"({"handle":3})"), "null");
    // After end, handle 3 gives the same error as a handle that never finished.
    EXPECT_EQ(harness.error("viewer_sign_offer", sign(h3, offer)), "handshake not complete");
    EXPECT_EQ(harness.ok("viewer_auth_end", R"({"handle":3})"), "null");
    // The largest handle the arguments accept is also a no-op end.
    EXPECT_EQ(harness.ok("viewer_auth_end", R"({"handle":18446744073709551615})"), "null");
    // Handles 0 to 3 are gone or ended, yet the next one is 4, so numbers are not reused.
    EXPECT_EQ(start("abc234").first, "4");
}

// Handshakes that are never finished or ended are kept up to the cap, the oldest ended first; the ones
// kept still work, authenticated or pending.
TEST(ViewerAuthCommands, NeverEndedHandshakesAreCappedOldestFirst) {
    // Uses the class directly, without the harness.
    ViewerAuth auth;
    Device device;
    const auto first = auth.start(device.device_id, device.password);
    const auto reply = device.reply(first.message);
    ASSERT_TRUE(auth.finish(first.handle, reply.first, reply.second).ok());
    std::vector<ViewerAuth::Started> started;
    // With the one authenticated entry, MAX_HANDSHAKES + 9 more starts create MAX_HANDSHAKES + 10
    // entries, so ten are ended: first, then started[0] to started[8]. The size never goes above
    // the cap at any step.
    for (std::size_t i = 0; i < ViewerAuth::MAX_HANDSHAKES + 9; ++i) {
        started.push_back(auth.start(device.device_id, device.password));
        EXPECT_LE(auth.size(), ViewerAuth::MAX_HANDSHAKES);
    }
    EXPECT_EQ(auth.size(), ViewerAuth::MAX_HANDSHAKES);
    // The authenticated entry is the oldest and is ended first, even though it is the only one
    // that has finished.
    EXPECT_EQ(auth.sign_offer(first.handle, nimbrolan::testing::sdp_with_fingerprint("sha-256 01:02")).error().chain(),
              HANDSHAKE_NOT_COMPLETE)
        << "the oldest, authenticated, was ended first";
    // started[8] is the last one ended, so a correct reply to it finds nothing.
    const auto oldest_pending = started[8];
    const auto reply8 = device.reply(oldest_pending.message);
    EXPECT_EQ(auth.finish(oldest_pending.handle, reply8.first, reply8.second).error().chain(), NO_HANDSHAKE_IN_PROGRESS);
    // started[9], the oldest kept, and the newest still finish.
    for (const auto& kept : {started[9], started.back()}) {
        const auto kept_reply = device.reply(kept.message);
        EXPECT_TRUE(auth.finish(kept.handle, kept_reply.first, kept_reply.second).ok()) << kept.handle;
    }
    auth.end(started.back().handle);
    // end frees a place below the cap.
    EXPECT_EQ(auth.size(), ViewerAuth::MAX_HANDSHAKES - 1);
}

// Answers as the host's stack writes them (taken from a real session) and as a browser writes them:
// one fingerprint line per media section, all alike.
constexpr const char* kStackAnswer =
    "v=0\r\n"
    "o=- 8946445062853004680 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=ice-options:trickle\r\n"
    "a=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 106\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:r4UUk/xpGSUOWM+fbbu8k5kQ22GrSK04\r\n"
    "a=ice-pwd:j6KOe0fA8JfslhGxAd6OtOn4WGPEx+CY\r\n"
    "a=rtcp-mux\r\n"
    "a=mid:video0\r\n"
    "a=setup:active\r\n"
    "a=rtpmap:106 H264/90000\r\n"
    "a=rtcp-fb:106 nack\r\n"
    "a=rtcp-fb:106 nack pli\r\n"
    "a=rtcp-fb:106 ccm fir\r\n"
    "a=rtcp-fb:106 transport-cc\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=fmtp:106 packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=42e01f\r\n"
    "a=ssrc:2083390641 msid:nimbrolan-screen webrtctransceiver1\r\n"
    "a=ssrc:2083390641 cname:user3969822361@host-d4e0b90c\r\n"
    "a=sendonly\r\n"
    "a=fingerprint:sha-256 "
    "4A:10:08:60:77:66:CA:BB:41:59:92:C1:39:4B:66:19:63:D3:FA:79:A8:A5:27:D9:57:C7:58:33:42:B6:2E:C4\r\n"
    "a=candidate:1 1 UDP 2015363327 127.0.0.1 56853 typ host\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:r4UUk/xpGSUOWM+fbbu8k5kQ22GrSK04\r\n"
    "a=ice-pwd:j6KOe0fA8JfslhGxAd6OtOn4WGPEx+CY\r\n"
    "a=mid:application1\r\n"
    "a=setup:active\r\n"
    "a=sctp-port:5000\r\n"
    "a=fingerprint:sha-256 "
    "4A:10:08:60:77:66:CA:BB:41:59:92:C1:39:4B:66:19:63:D3:FA:79:A8:A5:27:D9:57:C7:58:33:42:B6:2E:C4\r\n";

// This answer puts the fingerprint before a=setup and ends with a max-message-size line, so the
// checks meet a different attribute order than in the stack's answer.
constexpr const char* kBrowserAnswer =
    "v=0\r\n"
    "o=- 4962303333179871722 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 108 109\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xk7s\r\n"
    "a=ice-pwd:Zr1QmJ0bNn2cVb7dGx9hK3aT\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "D8:29:C6:F9:E9:83:FB:F6:AD:F6:04:98:A2:5E:C5:AE:9B:FD:55:C1:F2:67:FD:77:98:0C:07:54:42:3D:B3:5F\r\n"
    "a=setup:active\r\n"
    "a=mid:0\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=sendonly\r\n"
    "a=msid:- 0c6e4fd2-8d3b-4b8e-9a43-2f5e4f0a9c11\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:108 H264/90000\r\n"
    "a=rtcp-fb:108 transport-cc\r\n"
    "a=rtcp-fb:108 nack\r\n"
    "a=rtcp-fb:108 nack pli\r\n"
    "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:109 rtx/90000\r\n"
    "a=fmtp:109 apt=108\r\n"
    "a=ssrc-group:FID 3735928559 3405691582\r\n"
    "a=ssrc:3735928559 cname:k2Jr8yWq\r\n"
    "a=ssrc:3405691582 cname:k2Jr8yWq\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xk7s\r\n"
    "a=ice-pwd:Zr1QmJ0bNn2cVb7dGx9hK3aT\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "D8:29:C6:F9:E9:83:FB:F6:AD:F6:04:98:A2:5E:C5:AE:9B:FD:55:C1:F2:67:FD:77:98:0C:07:54:42:3D:B3:5F\r\n"
    "a=setup:active\r\n"
    "a=mid:1\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// Gives the same SDP with line-feed-only line ends, the second form each genuine answer is tested
// in.
std::string without_carriage_returns(std::string text) {
    std::erase(text, '\r');
    return text;
}

// Replaces every line of `sdp` that is exactly `line` by what `rewrite` makes of it.
std::string rewrite_lines(std::string sdp, const std::string& line,
                          const std::function<std::string(const std::string&)>& rewrite) {
    // The replacement is computed once, because each match is the same line.
    const std::string replacement = rewrite(line);
    // The search resumes after the inserted text, so a replacement that contains the line itself
    // is not matched again without end.
    for (auto at = sdp.find(line); at != std::string::npos; at = sdp.find(line, at + replacement.size())) {
        sdp.replace(at, line.size(), replacement);
    }
    return sdp;
}

// A viewer handle whose exchange the device completed, and the device's keys.
std::pair<std::string, auth::PurposeKeys> authenticated_handle(CommandHarness& harness) {
    // Uses the default id and password, so the exchange succeeds and the handle ends
    // authenticated.
    Device device;
    const std::string started =
        harness.ok("viewer_auth_start",
                   R"({"deviceId":")" + device.device_id + R"(","password":")" + device.password + "\"}");
    const std::string handle = field(started, "handle");
    const auto [message, proof] = device.reply(field(started, "message"));
    const std::string viewer_proof =
        harness.ok("viewer_auth_finish",
                   R"({"handle":)" + handle + R"(,"message":")" + message + R"(","proof":")" + proof + "\"}");
    // The quotes around the returned proof are dropped before the device checks it.
    auto keys = auth::confirm_proof(*device.awaiting, viewer_proof.substr(1, viewer_proof.size() - 2));
    EXPECT_TRUE(keys.ok());
    // Empty keys stand in when confirmation fails, so the caller continues while this test is
    // already marked failed.
    return {handle, keys.ok() ? *keys : auth::PurposeKeys{}};
}

// With an empty tag, no auth member is written, which is the shape viewer_sign_offer takes.
std::string sdp_args(const std::string& handle, const std::string& sdp, const std::string& tag = "") {
    std::string args = R"({"handle":)" + handle + R"(,"sdp":)";
    protocol::json::append_string(args, sdp);
    if (!tag.empty()) args += R"(,"auth":")" + tag + "\"";
    return args + "}";
}

// The answers the host's stack and a browser write pass with either line ending, and so does the
// viewer's own offer.
TEST(ViewerAuthCommands, GenuineAnswersAndOffersPass) {
    CommandHarness harness(no_sessions(std::make_shared<NoSessions>()));
    const auto [handle, keys] = authenticated_handle(harness);
    // Each answer is tried with its CRLF line ends and with line feeds alone.
    for (const std::string& sdp : {std::string(kStackAnswer), without_carriage_returns(kStackAnswer),
                                   std::string(kBrowserAnswer), without_carriage_returns(kBrowserAnswer)}) {
        SCOPED_TRACE(sdp);
        // The tag is made by the device's keys over the exact text sent.
        EXPECT_EQ(harness.ok("viewer_verify_answer", sdp_args(handle, sdp, *auth::sign_answer(keys, sdp))),
                  "null");
        // The same SDP sent as an offer gets a tag the device side verifies.
        const std::string tag = harness.ok("viewer_sign_offer", sdp_args(handle, sdp));
        EXPECT_TRUE(auth::verify_offer(keys, sdp, tag.substr(1, tag.size() - 2)).ok());
    }
}

// A genuine tagged answer rewritten on the signalling path: the tag still verifies over the fingerprint
// our reader finds, while the page's engine could read the attacker's. None is authenticated; the
// viewer's own offer in such a shape gets no tag.
TEST(ViewerAuthCommands, AnswersWhoseFingerprintLinesReadersCouldSeeDifferentlyAreNotAuthenticated) {
    CommandHarness harness(no_sessions(std::make_shared<NoSessions>()));
    const auto [handle, keys] = authenticated_handle(harness);
    const std::string attacker_line =
        "a=fingerprint:sha-256 "
        "11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF";
    // Characters placed next to a fingerprint line that some readers may treat as white space or
    // as a line end and others may not: ASCII controls, Unicode spaces and Unicode line
    // separators.
    const std::pair<const char*, const char*> disguises[] = {
        {"CR", "\r"},         {"U+00A0", "\u00A0"}, {"U+3000", "\u3000"},   {"U+2028", "\u2028"},
        {"U+0085", "\u0085"}, {"U+2003", "\u2003"}, {"U+1680", "\u1680"},   {"U+205F", "\u205F"},
        {"space", " "},       {"tab", "\t"},        {"vertical tab", "\v"}, {"form feed", "\f"},
    };
    // Every variant of both answers is rewritten the same ways.
    for (const std::string& genuine :
         {std::string(kStackAnswer), without_carriage_returns(kStackAnswer), std::string(kBrowserAnswer),
          without_carriage_returns(kBrowserAnswer)}) {
        // Inserted lines take the genuine text's own line ending, so only the intended change
        // differs.
        const std::string eol = genuine.find('\r') == std::string::npos ? "\n" : "\r\n";
        // The full fingerprint line as it appears in the answer, used as the text rewrite_lines
        // looks for.
        const std::string genuine_line = "a=fingerprint:" + *auth::sdp_fingerprint(genuine);
        const auto rewrite = [&](const std::function<std::string(const std::string&)>& how) {
            return rewrite_lines(genuine, genuine_line, how);
        };
        std::vector<std::pair<std::string, std::string>> attacks;
        for (const auto& [name, disguise] : disguises) {
            // The disguise goes before the genuine line and a foreign fingerprint line follows it.
            attacks.emplace_back(
                std::string(name) + " before the genuine line, the attacker's next",
                rewrite([&](const std::string& line) { return disguise + line + eol + attacker_line; }));
            // After a line ended by a line feed alone, a carriage return makes the other line end.
            if (std::string_view(disguise) == "\r" && eol == "\n") continue;
            // The disguise is placed at the end of the genuine line.
            attacks.emplace_back(std::string(name) + " after the genuine line",
                                 rewrite([&](const std::string& line) { return line + disguise; }));
        }
        attacks.emplace_back("a second line with another fingerprint",
                             rewrite([&](const std::string& line) { return line + eol + attacker_line; }));
        // A foreign line with no line end after the last line.
        attacks.emplace_back("the attacker's line last, without a line end", genuine + attacker_line);
        // substr(14) drops the fourteen characters of a=fingerprint:, leaving only the hash name
        // and value.
        attacks.emplace_back("the attacker's attribute name in capitals",
                             rewrite([&](const std::string& line) {
                                 return line + eol + "a=FINGERPRINT:" + attacker_line.substr(14);
                             }));
        // A space between a= and the attribute name.
        attacks.emplace_back("a space before the attacker's attribute name",
                             rewrite([&](const std::string& line) {
                                 return line + eol + "a= fingerprint:" + attacker_line.substr(14);
                             }));
        // The same value under an attribute name that merely ends in fingerprint.
        attacks.emplace_back("the attacker's fingerprint under another attribute",
                             rewrite([&](const std::string& line) {
                                 return line + eol + "a=x-fingerprint:" + attacker_line.substr(14);
                             }));
        attacks.emplace_back("two spaces inside the genuine line", rewrite([&](const std::string& line) {
                                 // substr(22) drops a=fingerprint:sha-256 and its space, so the
                                 // value follows two spaces instead of one.
                                 return "a=fingerprint:sha-256  " + line.substr(22);
                             }));
        // A space directly after the colon.
        attacks.emplace_back("white space after the prefix", rewrite([&](const std::string& line) {
                                 return "a=fingerprint: " + line.substr(14);
                             }));
        std::string hidden_line = genuine;
        // A bare carriage return is inserted right after s=-, inside a line that is not a
        // fingerprint line.
        hidden_line.insert(hidden_line.find("s=-") + 3, "\ri=hidden");
        attacks.emplace_back("a carriage return inside another line", hidden_line);
        std::string unfinished = genuine;
        // Removes only the last line's own line end, whether one or two characters.
        unfinished.resize(unfinished.size() - eol.size());
        attacks.emplace_back("the last line without its line end", unfinished);

        // One tag over the unmodified answer is reused for every rewritten form.
        const std::string tag = *auth::sign_answer(keys, genuine);
        for (const auto& [name, answer] : attacks) {
            SCOPED_TRACE(name + "\n" + answer);
            // The tag made over the genuine answer still verifies for the rewritten one...
            ASSERT_TRUE(auth::verify_answer(keys, answer, tag).ok());
            // ...but the command does not call it authenticated, nor tags such an offer.
            EXPECT_EQ(harness.error("viewer_verify_answer", sdp_args(handle, answer, tag)),
                      "DTLS fingerprint is not authenticated");
            // The offer has a fingerprint: the error says it is ambiguous, not missing.
            EXPECT_TRUE(harness.error("viewer_sign_offer", sdp_args(handle, answer))
                            .starts_with("SDP's DTLS fingerprint is ambiguous: "));
        }
    }
    // What makes an offer ambiguous is named.
    const std::string second_line =
        std::string(kBrowserAnswer) +
        "a=fingerprint:sha-256 "
        "11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44:55:66:77:88:99:00:"
        "AA:BB:CC:DD:EE:FF\r\n";
    // Dropping two characters removes the final CRLF.
    std::string unfinished(kBrowserAnswer);
    unfinished.resize(unfinished.size() - 2);
    std::string malformed(kBrowserAnswer);
    // Inserted before the first a=setup, right after the first media section's fingerprint line;
    // the hash value is too short and the name is in capitals.
    malformed.insert(malformed.find("a=setup"), "a=FINGERPRINT:sha-256 00:11\r\n");
    // Each kind of ambiguity has its own reason text after the shared prefix.
    const std::pair<std::string, const char*> offers[] = {
        {second_line, "SDP's DTLS fingerprint is ambiguous: fingerprint lines differ"},
        {unfinished, "SDP's DTLS fingerprint is ambiguous: the last line has no line end"},
        {malformed, "SDP's DTLS fingerprint is ambiguous: malformed fingerprint line"},
    };
    // These refusals must not remove the handle; the check that follows relies on it staying
    // authenticated.
    for (const auto& [offer, expected] : offers) {
        EXPECT_EQ(harness.error("viewer_sign_offer", sdp_args(handle, offer)), expected) << offer;
    }
    // The handle is still authenticated.
    EXPECT_EQ(harness.ok("viewer_verify_answer",
                         sdp_args(handle, kStackAnswer, *auth::sign_answer(keys, kStackAnswer))),
              "null");
}

}  // namespace
}  // namespace nimbrolan::desktop
