// Decodes arbitrary argument text the way the command table does for each of its commands: the first
// byte picks the command, the rest is the JSON the page would send. Besides "never crashes", checks
// that a refusal is the argument error naming that command, in valid UTF-8, that decoding is the same
// twice, and that a decoded statistics record formats into one log line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/text.h"
#include "desktop/core/arguments.h"
#include "desktop/core/sync_commands.h"

namespace {

using namespace nimbrolan;
using namespace nimbrolan::desktop;

void check(bool condition) {
    if (!condition) std::abort();
}

// The command's decoding; the error text, or "" when the arguments decode.
std::string decode(std::string_view command, const json::Value& args) {
    auto error_of = [](const auto& result) { return result.ok() ? std::string() : result.error().chain(); };
    if (command == "host_start") return error_of(decode_host_start(args));
    if (command == "selfview_start") return error_of(decode_selfview_start(args));
    if (command == "viewer_auth_start") return error_of(decode_viewer_auth_start(args));
    if (command == "viewer_auth_finish") return error_of(decode_viewer_auth_finish(args));
    if (command == "viewer_sign_offer") return error_of(decode_viewer_sign_offer(args));
    if (command == "viewer_verify_answer") return error_of(decode_viewer_verify_answer(args));
    if (command == "viewer_auth_end") return error_of(decode_viewer_auth_end(args));
    auto stats = decode_log_viewer_stats(args);
    if (!stats.ok()) return stats.error().chain();
    const auto fields = viewer_stats_fields(*stats);
    const std::string line = log::format_line({}, log::Level::Info, LOG_TARGET, "viewer stats", fields, false);
    check(line.find('\n') == line.size() - 1);
    check(line.find("resolution=" + std::to_string(stats->width) + "x" + std::to_string(stats->height)) !=
          std::string::npos);
    return "";
}

constexpr std::string_view kCommands[] = {
    "host_start",        "selfview_start",       "log_viewer_stats", "viewer_auth_start",
    "viewer_auth_finish", "viewer_sign_offer", "viewer_verify_answer", "viewer_auth_end",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view command = kCommands[data[0] % std::size(kCommands)];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    auto args = parse_arguments(command, text);
    if (!args.ok()) {
        const std::string error = args.error().chain();
        check(error.starts_with("invalid args for command `" + std::string(command) + "`: "));
        check(text::is_valid_utf8(error));
        return 0;
    }
    const std::string error = decode(command, *args);
    check(decode(command, *args) == error);
    if (!error.empty()) {
        check(error.starts_with("invalid args `"));
        check(error.find("` for command `" + std::string(command) + "`: ") != std::string::npos);
        check(text::is_valid_utf8(error));
    }
    return 0;
}
