/*
 * Parses the two messages a client may send, and writes the server's messages as JSON text.
 * Parsing reads the text strictly, picks the variant from its tag, and then reads the fields that
 * variant needs. Writing opens an object whose tag comes from the message's variant index, adds
 * that alternative's members and closes the object.
 */
#include "tests/support/wire_peer.h"

#include <array>

#include "agent/protocol/json_reader.h"
#include "agent/protocol/json_writer.h"
#include "agent/protocol/signal_codec.h"

namespace nimbrolan::protocol::peer {
namespace {

// The order matters: read_tag yields the position of the tag it finds, and parse_client_message
// takes 0 as hello and any other position as signal.
constexpr std::array<std::string_view, 2> kClientTags = {"hello", "signal"};
// This array is indexed by ServerMessage's variant index, so its order must follow the variant's
// alternatives exactly; a reordered variant would label messages with the wrong type.
constexpr std::array<std::string_view, 7> kServerTags = {"challenge",   "welcome",   "error", "ice_servers",
                                                         "peer_joined", "peer_left", "signal"};

// Builds the object by hand with urls, then username, then credential, using append_string for
// each text value; commas go only between array items.
void write_ice_server(std::string& out, const IceServer& server) {
    out += "{\"urls\":[";
    for (std::size_t i = 0; i < server.urls.size(); ++i) {
        if (i > 0) out += ',';
        json::append_string(out, server.urls[i]);
    }
    out += "],\"username\":";
    json::append_string(out, server.username);
    out += ",\"credential\":";
    json::append_string(out, server.credential);
    out += '}';
}

}  // namespace

Result<ClientMessage> parse_client_message(std::string_view text) {
    NIMBROLAN_TRY_ASSIGN(value, json::parse_strict(text));
    NIMBROLAN_TRY_ASSIGN(tag, json::read_tag(value, kClientTags, "a ClientMessage object"));
    const json::Fields fields(value);
    if (tag == 0) {
        NIMBROLAN_TRY_ASSIGN(public_key, fields.required("public_key", json::read_string));
        NIMBROLAN_TRY_ASSIGN(signature, fields.required("signature", json::read_string));
        NIMBROLAN_TRY_ASSIGN(name, fields.required("name", json::read_string));
        NIMBROLAN_TRY_ASSIGN(platform, fields.required("platform", json::read_string));
        return ClientMessage{
            client::Hello{std::move(public_key), std::move(signature), std::move(name), std::move(platform)}};
    }
    NIMBROLAN_TRY_ASSIGN(signal, fields.required("signal", read_signal));
    return ClientMessage{client::Signal{std::move(signal)}};
}

std::string serialize_server_message(const ServerMessage& message) {
    std::string out;
    json::ObjectWriter w(out, kServerTags[message.index()]);
    if (auto* m = std::get_if<server::Challenge>(&message)) {
        w.string("nonce", m->nonce);
    } else if (auto* welcome = std::get_if<server::Welcome>(&message)) {
        w.string("device_id", welcome->device_id);
    } else if (auto* error = std::get_if<server::Error>(&message)) {
        w.string("code", wire_name(error->code));
        w.string("message", error->message);
    } else if (auto* list = std::get_if<server::IceServers>(&message)) {
        w.key("servers");
        out += '[';
        for (std::size_t i = 0; i < list->servers.size(); ++i) {
            if (i > 0) out += ',';
            write_ice_server(out, list->servers[i]);
        }
        out += ']';
    } else if (auto* signal = std::get_if<server::Signal>(&message)) {
        w.key("signal");
        write_signal(out, signal->signal);
    }
    w.close();
    return out;
}

}  // namespace nimbrolan::protocol::peer
