// Decoding a command's named arguments from the JSON object the page sent.
//
// A missing argument or one of the wrong JSON type fails the command before it does anything, with
//   invalid args `<name>` for command `<command>`: <what is wrong>
// where a missing argument is "command <command> missing required key <name>" and everything else is
// the strict JSON reader's own message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/protocol/json_reader.h"
#include "common/error.h"

namespace nimbrolan::desktop {

namespace json = protocol::json;

// The page's statistics record of one stream, as log_viewer_stats receives it.
struct ViewerStats {
    std::string source;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 0;
    double kbps = 0;
    double decode_ms = 0;
    double jitter_ms = 0;
    std::optional<double> latency_ms;
    std::optional<double> latency_p95_ms;
    std::string probe;

    friend bool operator==(const ViewerStats&, const ViewerStats&) = default;
};

// The arguments of one call of `command`: any JSON text, read strictly (no duplicate keys, bounded
// nesting). A value that is not an object has no arguments in it.
Result<json::Value> parse_arguments(std::string_view command, std::string_view args_json);

// One argument by name, read with `read`; the shell's argument error when it is missing or does not read.
template <class T>
Result<T> argument(const json::Value& args, std::string_view command, std::string_view name,
                   json::Fields::Reader<T> read);

// A handle: a whole number from 0 to 2^64-1, written without fraction or exponent.
Result<std::uint64_t> read_handle(const json::Value& value);
// Any finite JSON number.
Result<double> read_finite(const json::Value& value);
// The statistics record (members by their camelCase names; others ignored).
Result<ViewerStats> read_viewer_stats(const json::Value& value);

// The arguments of each command that takes any, decoded from the call's arguments in the order the
// command names them; the first that fails gives the argument error.
struct HostStartArgs {
    std::string server;
    bool allow_block_input = false;
};
struct SelfviewStartArgs {
    std::string offer_sdp;
};
struct ViewerAuthStartArgs {
    std::string device_id;
    std::string password;
};
struct ViewerAuthFinishArgs {
    std::uint64_t handle = 0;
    std::string message;
    std::string proof;
};
struct ViewerSignOfferArgs {
    std::uint64_t handle = 0;
    std::string sdp;
};
struct ViewerVerifyAnswerArgs {
    std::uint64_t handle = 0;
    std::string sdp;
    std::string auth;
};
struct ViewerAuthEndArgs {
    std::uint64_t handle = 0;
};

Result<HostStartArgs> decode_host_start(const json::Value& args);
Result<SelfviewStartArgs> decode_selfview_start(const json::Value& args);
Result<ViewerStats> decode_log_viewer_stats(const json::Value& args);
Result<ViewerAuthStartArgs> decode_viewer_auth_start(const json::Value& args);
Result<ViewerAuthFinishArgs> decode_viewer_auth_finish(const json::Value& args);
Result<ViewerSignOfferArgs> decode_viewer_sign_offer(const json::Value& args);
Result<ViewerVerifyAnswerArgs> decode_viewer_verify_answer(const json::Value& args);
Result<ViewerAuthEndArgs> decode_viewer_auth_end(const json::Value& args);

// ---- implementation ----

Error argument_error(std::string_view command, std::string_view name, const Error& cause);

template <class T>
Result<T> argument(const json::Value& args, std::string_view command, std::string_view name,
                   json::Fields::Reader<T> read) {
    const json::Value* found = nullptr;
    if (args.is_object()) {
        auto field = json::find_field(args, name);
        if (!field.ok()) return argument_error(command, name, field.error());
        found = *field;
    }
    if (found == nullptr) {
        return argument_error(command, name,
                              Error("command " + std::string(command) + " missing required key " + std::string(name)));
    }
    auto value = read(*found);
    if (!value.ok()) return argument_error(command, name, value.error());
    return value;
}

}  // namespace nimbrolan::desktop
