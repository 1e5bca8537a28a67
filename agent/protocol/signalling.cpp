/*
 * Turns signalling JSON into ServerMessage and Signal variants, writes ClientMessage and Signal
 * variants back as compact JSON, and gives each message a debug text. parse_server_message runs
 * parse_strict and then read_server_message. That finds the variant from the index of the "type"
 * tag in kServerTags and reads the members through Fields. A nested signal goes through
 * read_signal in the same way, using kSignalTags. Writing runs the other way: write_signal takes
 * the tag from the variant's index and writes its members in a fixed order. Each tag and wire-form
 * array is indexed by variant or enum position, so its order must match the declaration order.
 */
#include "agent/protocol/signalling.h"

#include <algorithm>
#include <array>

#include "agent/protocol/json_reader.h"
#include "agent/protocol/json_writer.h"
#include "agent/protocol/signal_codec.h"
#include "common/text.h"

namespace nimbrolan::protocol {
namespace {

using json::Fields;
using json::Value;

// Merges several lambdas into one visitor, so std::visit picks the lambda whose parameter matches
// the active alternative through overload resolution.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets Overloaded{lambda, ...} deduce its base classes from the lambdas it is given.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Tags and wire forms, in declaration order (the index is the variant's index).
constexpr std::array<std::string_view, 7> kServerTags = {"challenge",   "welcome",   "error", "ice_servers",
                                                         "peer_joined", "peer_left", "signal"};
constexpr std::array<std::string_view, 8> kSignalTags = {
    "pake_start", "pake_reply", "pake_confirm", "rejected", "offer", "answer", "ice_candidate", "hangup"};
// The index found by read_enum is cast directly to ErrorCode, so this order must follow the
// enumerators of ErrorCode.
constexpr std::array<std::string_view, 3> kErrorCodes = {"bad_hello", "device_offline", "device_busy"};
// The index is cast directly to RejectReason in the same way: "too_many_attempts" gives index 1.
constexpr std::array<std::string_view, 3> kRejectReasons = {"wrong_password", "too_many_attempts",
                                                            "protocol"};

// These are the debug names and are indexed by the same enum values, so they keep the order of the
// wire forms above.
constexpr std::array<std::string_view, 3> kErrorCodeNames = {"BadHello", "DeviceOffline", "DeviceBusy"};
constexpr std::array<std::string_view, 3> kRejectReasonNames = {"WrongPassword", "TooManyAttempts",
                                                                "Protocol"};

// These checks catch an alternative that is added without a tag. They cannot catch two tags in the
// wrong order.
static_assert(kServerTags.size() == std::variant_size_v<ServerMessage>);
static_assert(kSignalTags.size() == std::variant_size_v<Signal>);

Result<RejectReason> read_reject_reason(const Value& value) {
    NIMBROLAN_TRY_ASSIGN(index, json::read_enum(value, kRejectReasons));
    return static_cast<RejectReason>(index);
}

// The first item that is not a string ends the read with that item's error. An empty array gives
// an empty list.
Result<std::vector<std::string>> read_string_list(const Value& value) {
    if (value.kind != Value::Kind::Array) {
        return Error("invalid type: " + json::describe(value) + ", expected an array of strings");
    }
    std::vector<std::string> out;
    out.reserve(value.items.size());
    for (const auto& item : value.items) {
        NIMBROLAN_TRY_ASSIGN(text, json::read_string(item));
        out.push_back(std::move(text));
    }
    return out;
}

// A single bad record fails the whole list, with the error from read_ice_server.
Result<std::vector<IceServer>> read_ice_server_list(const Value& value) {
    if (value.kind != Value::Kind::Array) {
        return Error("invalid type: " + json::describe(value) + ", expected an array of IceServer records");
    }
    std::vector<IceServer> out;
    out.reserve(value.items.size());
    for (const auto& item : value.items) {
        NIMBROLAN_TRY_ASSIGN(server, read_ice_server(item));
        out.push_back(std::move(server));
    }
    return out;
}

// read_tag only returns indices below kServerTags.size(), so default handles only index 6,
// "signal". Members that are not named here are never looked at, so extra members are accepted.
Result<ServerMessage> read_server_message(const Value& value) {
    NIMBROLAN_TRY_ASSIGN(tag, json::read_tag(value, kServerTags, "a ServerMessage object"));
    const Fields fields(value);
    switch (tag) {
        case 0: {
            NIMBROLAN_TRY_ASSIGN(nonce, fields.required("nonce", json::read_string));
            return ServerMessage{server::Challenge{std::move(nonce)}};
        }
        case 1: {
            NIMBROLAN_TRY_ASSIGN(device_id, fields.required("device_id", json::read_string));
            return ServerMessage{server::Welcome{std::move(device_id)}};
        }
        case 2: {
            NIMBROLAN_TRY_ASSIGN(code, fields.required("code", read_error_code));
            NIMBROLAN_TRY_ASSIGN(message, fields.required("message", json::read_string));
            return ServerMessage{server::Error{code, std::move(message)}};
        }
        case 3: {
            NIMBROLAN_TRY_ASSIGN(servers, fields.required("servers", read_ice_server_list));
            return ServerMessage{server::IceServers{std::move(servers)}};
        }
        // peer_joined and peer_left carry no members. Only the "type" tag is read.
        case 4:
            return ServerMessage{server::PeerJoined{}};
        case 5:
            return ServerMessage{server::PeerLeft{}};
        default: {
            NIMBROLAN_TRY_ASSIGN(signal, fields.required("signal", read_signal));
            return ServerMessage{server::Signal{std::move(signal)}};
        }
    }
}

// Text form of a record: `Name { key: value, key: value }`.
class DebugRecord {
  public:
    // Builds the text piece by piece: DebugRecord("Hangup").field("reason", "None").finish() gives
    // "Hangup { reason: None }".
    explicit DebugRecord(std::string_view name) : out_(name) { out_ += " { "; }
    DebugRecord& field(std::string_view key, std::string_view shown) {
        if (!first_) out_ += ", ";
        first_ = false;
        out_ += key;
        out_ += ": ";
        out_ += shown;
        return *this;
    }
    // This moves out_ away, so each record can be finished only once.
    std::string finish() { return std::move(out_) + " }"; }

  private:
    std::string out_;
    bool first_ = true;
};

std::string debug_text(std::string_view s) {
    return text::debug_quote(s);
}

// Writes the optional in the form Some("...") or None, to match the debug text of the other
// records.
std::string debug_optional_text(const std::optional<std::string>& s) {
    return s ? "Some(" + text::debug_quote(*s) + ")" : "None";
}

std::string debug_optional_integer(std::optional<std::uint16_t> n) {
    return n ? "Some(" + std::to_string(*n) + ")" : "None";
}

// Joins the shown items with ", " inside brackets. An empty vector gives "[]".
template <class T, class Show>
std::string debug_list(const std::vector<T>& items, Show show) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += show(items[i]);
    }
    return out + "]";
}

}  // namespace

// .at throws std::out_of_range for an enum value outside the array, instead of reading past the
// end.
std::string_view wire_name(ErrorCode code) {
    return kErrorCodes.at(static_cast<std::size_t>(code));
}
std::string_view wire_name(RejectReason reason) {
    return kRejectReasons.at(static_cast<std::size_t>(reason));
}

// The text must be exactly nine ASCII digits and must not start with 0: "123456789" passes, while
// "012345678" and "12345678" fail.
bool is_device_id(std::string_view text) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return text.size() == 9 && text[0] != '0' && std::all_of(text.begin(), text.end(), digit);
}

Result<ErrorCode> read_error_code(const Value& value) {
    NIMBROLAN_TRY_ASSIGN(index, json::read_enum(value, kErrorCodes));
    return static_cast<ErrorCode>(index);
}

// urls is required. A missing username or credential becomes an empty string, but a null one is an
// error, because or_default passes null on to read_string.
Result<IceServer> read_ice_server(const Value& value) {
    if (!value.is_object())
        return Error("invalid type: " + json::describe(value) + ", expected an IceServer object");
    const Fields fields(value);
    NIMBROLAN_TRY_ASSIGN(urls, fields.required("urls", read_string_list));
    NIMBROLAN_TRY_ASSIGN(username, fields.or_default("username", json::read_string, std::string()));
    NIMBROLAN_TRY_ASSIGN(credential, fields.or_default("credential", json::read_string, std::string()));
    return IceServer{std::move(urls), std::move(username), std::move(credential)};
}

// Index 7, "hangup", is the only tag that reaches default.
Result<Signal> read_signal(const Value& value) {
    NIMBROLAN_TRY_ASSIGN(tag, json::read_tag(value, kSignalTags, "a Signal object"));
    const Fields fields(value);
    switch (tag) {
        case 0: {
            NIMBROLAN_TRY_ASSIGN(message, fields.required("message", json::read_string));
            return Signal{PakeStart{std::move(message)}};
        }
        case 1: {
            NIMBROLAN_TRY_ASSIGN(message, fields.required("message", json::read_string));
            NIMBROLAN_TRY_ASSIGN(proof, fields.required("proof", json::read_string));
            return Signal{PakeReply{std::move(message), std::move(proof)}};
        }
        case 2: {
            NIMBROLAN_TRY_ASSIGN(proof, fields.required("proof", json::read_string));
            return Signal{PakeConfirm{std::move(proof)}};
        }
        case 3: {
            NIMBROLAN_TRY_ASSIGN(reason, fields.required("reason", read_reject_reason));
            return Signal{Rejected{reason}};
        }
        case 4:
        // offer and answer have the same members, so they are read once and the tag picks the
        // type.
        case 5: {
            NIMBROLAN_TRY_ASSIGN(sdp, fields.required("sdp", json::read_string));
            NIMBROLAN_TRY_ASSIGN(auth, fields.required("auth", json::read_string));
            if (tag == 4) return Signal{Offer{std::move(sdp), std::move(auth)}};
            return Signal{Answer{std::move(sdp), std::move(auth)}};
        }
        case 6: {
            NIMBROLAN_TRY_ASSIGN(candidate, fields.required("candidate", json::read_string));
            // A missing or null member gives nullopt. sdp_mline_index must be a whole number from
            // 0 to 65535: 70000 is an invalid value, and 1.0 is an invalid type.
            NIMBROLAN_TRY_ASSIGN(sdp_mid, fields.optional("sdp_mid", json::read_string));
            NIMBROLAN_TRY_ASSIGN(sdp_mline_index, fields.optional("sdp_mline_index", json::read_u16));
            return Signal{IceCandidate{std::move(candidate), std::move(sdp_mid), sdp_mline_index}};
        }
        default: {
            NIMBROLAN_TRY_ASSIGN(reason, fields.optional("reason", json::read_string));
            return Signal{Hangup{std::move(reason)}};
        }
    }
}

// A syntax error, the nesting limit or a field error each stops the read here with its own
// message.
Result<ServerMessage> parse_server_message(std::string_view text) {
    NIMBROLAN_TRY_ASSIGN(value, json::parse_strict(text));
    return read_server_message(value);
}

// The tag comes from signal.index(), so kSignalTags must follow the order of the Signal
// alternatives. The object is closed only after the visit has written all the members.
void write_signal(std::string& out, const Signal& signal) {
    json::ObjectWriter w(out, kSignalTags[signal.index()]);
    std::visit(Overloaded{
                   [&](const PakeStart& s) { w.string("message", s.message); },
                   [&](const PakeReply& s) {
                       w.string("message", s.message);
                       w.string("proof", s.proof);
                   },
                   [&](const PakeConfirm& s) { w.string("proof", s.proof); },
                   [&](const Rejected& s) { w.string("reason", wire_name(s.reason)); },
                   [&](const Offer& s) {
                       w.string("sdp", s.sdp);
                       w.string("auth", s.auth);
                   },
                   [&](const Answer& s) {
                       w.string("sdp", s.sdp);
                       w.string("auth", s.auth);
                   },
                   [&](const IceCandidate& s) {
                       w.string("candidate", s.candidate);
                       // An absent sdp_mid or index is written as null, not left out, and the
                       // reader above turns that null back into nullopt.
                       w.optional_string("sdp_mid", s.sdp_mid);
                       w.optional_integer("sdp_mline_index", s.sdp_mline_index);
                   },
                   [&](const Hangup& s) { w.optional_string("reason", s.reason); },
               },
               signal);
    w.close();
}

// Produces, for example, {"type":"signal","signal":{"type":"hangup","reason":null}} for a client
// signal that holds a Hangup with no reason.
std::string serialize_client_message(const ClientMessage& message) {
    std::string out;
    std::visit(Overloaded{
                   [&](const client::Hello& m) {
                       json::ObjectWriter w(out, "hello");
                       w.string("public_key", m.public_key);
                       w.string("signature", m.signature);
                       w.string("name", m.name);
                       w.string("platform", m.platform);
                       w.close();
                   },
                   [&](const client::Signal& m) {
                       json::ObjectWriter w(out, "signal");
                       // key writes the comma, the key and the colon, and then write_signal
                       // appends the nested object in place as that member's value, before the
                       // outer close.
                       w.key("signal");
                       write_signal(out, m.signal);
                       w.close();
                   },
               },
               message);
    return out;
}

// The credential is shown as kCredentialMask and its text is never read here, so the debug text
// cannot contain it.
std::string debug_ice_server(const IceServer& server) {
    return DebugRecord("IceServer")
        .field("urls", debug_list(server.urls, debug_text))
        .field("username", debug_text(server.username))
        .field("credential", kCredentialMask)
        .finish();
}

std::string debug_signal(const Signal& signal) {
    return std::visit(
        Overloaded{
            [](const PakeStart& s) {
                return DebugRecord("PakeStart").field("message", debug_text(s.message)).finish();
            },
            [](const PakeReply& s) {
                return DebugRecord("PakeReply")
                    .field("message", debug_text(s.message))
                    .field("proof", debug_text(s.proof))
                    .finish();
            },
            [](const PakeConfirm& s) {
                return DebugRecord("PakeConfirm").field("proof", debug_text(s.proof)).finish();
            },
            [](const Rejected& s) {
                // The reason is shown by its name in kRejectReasonNames, such as WrongPassword,
                // not by its wire form.
                return DebugRecord("Rejected")
                    .field("reason", kRejectReasonNames.at(static_cast<std::size_t>(s.reason)))
                    .finish();
            },
            [](const Offer& s) {
                return DebugRecord("Offer")
                    .field("sdp", debug_text(s.sdp))
                    .field("auth", debug_text(s.auth))
                    .finish();
            },
            [](const Answer& s) {
                return DebugRecord("Answer")
                    .field("sdp", debug_text(s.sdp))
                    .field("auth", debug_text(s.auth))
                    .finish();
            },
            [](const IceCandidate& s) {
                return DebugRecord("IceCandidate")
                    .field("candidate", debug_text(s.candidate))
                    .field("sdp_mid", debug_optional_text(s.sdp_mid))
                    .field("sdp_mline_index", debug_optional_integer(s.sdp_mline_index))
                    .finish();
            },
            [](const Hangup& s) {
                return DebugRecord("Hangup").field("reason", debug_optional_text(s.reason)).finish();
            },
        },
        signal);
}

std::string debug_server_message(const ServerMessage& message) {
    return std::visit(
        Overloaded{
            [](const server::Challenge& m) {
                return DebugRecord("Challenge").field("nonce", debug_text(m.nonce)).finish();
            },
            [](const server::Welcome& m) {
                return DebugRecord("Welcome").field("device_id", debug_text(m.device_id)).finish();
            },
            [](const server::Error& m) {
                // The code is shown by its name, such as DeviceBusy, and .at throws for an enum
                // value outside the array.
                return DebugRecord("Error")
                    .field("code", kErrorCodeNames.at(static_cast<std::size_t>(m.code)))
                    .field("message", debug_text(m.message))
                    .finish();
            },
            [](const server::IceServers& m) {
                // Each server is shown through debug_ice_server, so the credentials stay masked
                // inside the list too.
                return DebugRecord("IceServers")
                    .field("servers", debug_list(m.servers, debug_ice_server))
                    .finish();
            },
            [](const server::PeerJoined&) { return std::string("PeerJoined"); },
            [](const server::PeerLeft&) { return std::string("PeerLeft"); },
            [](const server::Signal& m) {
                return DebugRecord("Signal").field("signal", debug_signal(m.signal)).finish();
            },
        },
        message);
}

}  // namespace nimbrolan::protocol
