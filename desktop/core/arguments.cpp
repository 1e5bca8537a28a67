/*
 * Implements the decoding declared in arguments.h. parse_arguments reads the call's text strictly,
 * and each decode_* function then takes its named arguments one by one through argument(),
 * returning at the first that fails. The read_* functions check a single value's kind and range
 * and write the "invalid type" or "invalid value" text that argument_error wraps with the argument
 * and command names.
 */
#include "desktop/core/arguments.h"

#include <cmath>
#include <limits>

namespace nimbrolan::desktop {

// cause.chain() keeps the reader's whole message after the colon, so the page sees both which
// argument failed and why.
Error argument_error(std::string_view command, std::string_view name, const Error& cause) {
    return Error("invalid args `" + std::string(name) + "` for command `" + std::string(command) +
                 "`: " + cause.chain());
}

// This error names only the command, since no argument has been looked at yet. A valid value that
// is not an object passes here; argument() then reports each argument as missing.
Result<json::Value> parse_arguments(std::string_view command, std::string_view args_json) {
    auto parsed = json::parse_strict(args_json);
    if (!parsed.ok()) {
        return Error("invalid args for command `" + std::string(command) + "`: " + parsed.error().chain());
    }
    return parsed;
}

// Only an unsigned integer is accepted. A negative integer gives "invalid value", while any other
// kind, such as a string or a fractional number, gives "invalid type". For example, -1 gives
// "invalid value" and "7" gives "invalid type".
Result<std::uint64_t> read_handle(const json::Value& value) {
    constexpr auto kExpected = "an integer from 0 to 18446744073709551615";
    switch (value.kind) {
        case json::Value::Kind::Unsigned:
            return value.unsigned_number;
        case json::Value::Kind::Negative:
            return Error("invalid value: " + json::describe(value) + ", expected " + kExpected);
        default:
            return Error("invalid type: " + json::describe(value) + ", expected " + kExpected);
    }
}

// read_f64's own error is returned unchanged. Only a number that reads but is infinite or NaN is
// refused here.
Result<double> read_finite(const json::Value& value) {
    auto number = json::read_f64(value);
    if (number.ok() && !std::isfinite(*number)) {
        return Error("invalid value: " + json::describe(value) + ", expected a finite number");
    }
    return number;
}

// Every field is read into a local first, in this order, so the first missing or bad field returns
// its error before stats is filled. latencyMs and latencyP95Ms may be absent.
Result<ViewerStats> read_viewer_stats(const json::Value& value) {
    if (!value.is_object()) {
        return Error("invalid type: " + json::describe(value) + ", expected struct ViewerStats");
    }
    const json::Fields fields(value);
    ViewerStats stats;
    NIMBROLAN_TRY_ASSIGN(source, fields.required("source", json::read_string));
    NIMBROLAN_TRY_ASSIGN(width, fields.required("width", json::read_u32));
    NIMBROLAN_TRY_ASSIGN(height, fields.required("height", json::read_u32));
    NIMBROLAN_TRY_ASSIGN(fps, fields.required("fps", read_finite));
    NIMBROLAN_TRY_ASSIGN(kbps, fields.required("kbps", read_finite));
    NIMBROLAN_TRY_ASSIGN(decode_ms, fields.required("decodeMs", read_finite));
    NIMBROLAN_TRY_ASSIGN(jitter_ms, fields.required("jitterMs", read_finite));
    NIMBROLAN_TRY_ASSIGN(latency_ms, fields.optional("latencyMs", read_finite));
    NIMBROLAN_TRY_ASSIGN(latency_p95_ms, fields.optional("latencyP95Ms", read_finite));
    NIMBROLAN_TRY_ASSIGN(probe, fields.required("probe", json::read_string));
    stats.source = std::move(source);
    stats.width = width;
    stats.height = height;
    stats.fps = fps;
    stats.kbps = kbps;
    stats.decode_ms = decode_ms;
    stats.jitter_ms = jitter_ms;
    stats.latency_ms = latency_ms;
    stats.latency_p95_ms = latency_p95_ms;
    stats.probe = std::move(probe);
    return stats;
}

// server is read before allowBlockInput, so when both are wrong the error names server.
Result<HostStartArgs> decode_host_start(const json::Value& args) {
    constexpr std::string_view command = "host_start";
    NIMBROLAN_TRY_ASSIGN(server, argument(args, command, "server", json::read_string));
    NIMBROLAN_TRY_ASSIGN(allow_block_input, argument(args, command, "allowBlockInput", json::read_bool));
    return HostStartArgs{std::move(server), allow_block_input};
}

Result<SelfviewStartArgs> decode_selfview_start(const json::Value& args) {
    NIMBROLAN_TRY_ASSIGN(offer_sdp, argument(args, "selfview_start", "offerSdp", json::read_string));
    return SelfviewStartArgs{std::move(offer_sdp)};
}

Result<ViewerStats> decode_log_viewer_stats(const json::Value& args) {
    return argument(args, "log_viewer_stats", "stats", read_viewer_stats);
}

Result<ViewerAuthStartArgs> decode_viewer_auth_start(const json::Value& args) {
    constexpr std::string_view command = "viewer_auth_start";
    NIMBROLAN_TRY_ASSIGN(device_id, argument(args, command, "deviceId", json::read_string));
    NIMBROLAN_TRY_ASSIGN(password, argument(args, command, "password", json::read_string));
    return ViewerAuthStartArgs{std::move(device_id), std::move(password)};
}

Result<ViewerAuthFinishArgs> decode_viewer_auth_finish(const json::Value& args) {
    constexpr std::string_view command = "viewer_auth_finish";
    // The handle goes through read_handle and not read_f64, so it stays an exact 64-bit integer.
    NIMBROLAN_TRY_ASSIGN(handle, argument(args, command, "handle", read_handle));
    NIMBROLAN_TRY_ASSIGN(message, argument(args, command, "message", json::read_string));
    NIMBROLAN_TRY_ASSIGN(proof, argument(args, command, "proof", json::read_string));
    return ViewerAuthFinishArgs{handle, std::move(message), std::move(proof)};
}

Result<ViewerSignOfferArgs> decode_viewer_sign_offer(const json::Value& args) {
    constexpr std::string_view command = "viewer_sign_offer";
    NIMBROLAN_TRY_ASSIGN(handle, argument(args, command, "handle", read_handle));
    NIMBROLAN_TRY_ASSIGN(sdp, argument(args, command, "sdp", json::read_string));
    return ViewerSignOfferArgs{handle, std::move(sdp)};
}

Result<ViewerVerifyAnswerArgs> decode_viewer_verify_answer(const json::Value& args) {
    constexpr std::string_view command = "viewer_verify_answer";
    NIMBROLAN_TRY_ASSIGN(handle, argument(args, command, "handle", read_handle));
    NIMBROLAN_TRY_ASSIGN(sdp, argument(args, command, "sdp", json::read_string));
    // The JSON key is "auth", and its value fills the struct's auth member.
    NIMBROLAN_TRY_ASSIGN(tag, argument(args, command, "auth", json::read_string));
    return ViewerVerifyAnswerArgs{handle, std::move(sdp), std::move(tag)};
}

Result<ViewerAuthEndArgs> decode_viewer_auth_end(const json::Value& args) {
    NIMBROLAN_TRY_ASSIGN(handle, argument(args, "viewer_auth_end", "handle", read_handle));
    return ViewerAuthEndArgs{handle};
}

}  // namespace nimbrolan::desktop
