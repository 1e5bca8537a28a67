// nimbrolan-signaling-test-server PORT: the signalling test server on 127.0.0.1:PORT, for trying the
// program by hand. Prints every frame it sends and receives; ends on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/signaling_test_server.h"

namespace {
// Set only by on_signal. The poll loop checks it every 100 ms, so the server stops within about
// one poll after SIGINT or SIGTERM.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    const long port = std::strtol(argv[1], &end, 10);
    // strtol must consume the whole argument and give a value from 0 to 65535. "80x" leaves end on
    // the 'x' and an empty argument leaves end at its start, so both are refused with status 2.
    if (end == argv[1] || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "%s: not a port: %s\n", argv[0], argv[1]);
        return 2;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    try {
        nimbrolan::testing::SignalingTestServer server(static_cast<std::uint16_t>(port));
        std::printf("listening on %s\n", server.url().c_str());
        std::fflush(stdout);
        // Counts the entries already printed, so each poll prints only the entries appended since,
        // in timeline order.
        std::size_t shown = 0;
        while (!g_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto entries = server.timeline().entries();
            for (; shown < entries.size(); ++shown) {
                const auto& entry = entries[shown];
                // Text starting with '{' is printed raw after the channel. Other entries print
                // their kind, then a space and the text when there is any.
                const bool frame = !entry.text.empty() && entry.text.front() == '{';
                std::printf("%-12s %s%s%s\n", entry.channel.c_str(), frame ? "" : entry.kind.c_str(),
                            frame || entry.text.empty() ? "" : " ", entry.text.c_str());
            }
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
