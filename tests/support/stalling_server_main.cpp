// nimbrolan-test-stalling-server: a signalling server on a free port of 127.0.0.1 that registers every
// device that connects (challenge, hello, welcome under one device ID) and then stops reading from it, so
// a host's close handshake is never answered and its stop lasts until the host gives up on it. For tests
// of the real program. One JSON line per event on standard output:
//   {"event":"listening","url":"ws://127.0.0.1:PORT"}
//   {"event":"registered","connection":N}   the welcome went out on connection N (1 first)
//   {"event":"ended","connection":N}        the host ended connection N (seen without reading)
// Ends when its standard input closes, or on SIGTERM.
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>

#include "tests/support/raw_ws_server.h"

namespace {

std::mutex output;

void print(const std::string& line) {
    std::lock_guard lock(output);
    std::cout << line << std::endl;
}

}  // namespace

int main() {
    using namespace std::chrono_literals;
    std::atomic<int> connections{0};
    nimbrolan::testing::RawWsServer server([&](nimbrolan::testing::RawWsPeer& peer) {
        const int n = ++connections;
        if (!peer.accept_upgrade() || !peer.register_device("123456789")) return;
        print(R"({"event":"registered","connection":)" + std::to_string(n) + "}");
        if (peer.wait_for_hangup(24h)) print(R"({"event":"ended","connection":)" + std::to_string(n) + "}");
    });
    print(R"({"event":"listening","url":")" + server.url() + "\"}");
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
