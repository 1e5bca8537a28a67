// The host side of the browser test: an Xvfb screen with the test picture, the signalling test server
// and nimbrolan-host-runner with real sessions, plus a scripted viewer that does the signalling and the
// proofs for the page. Driven by JSON lines on standard input; reports JSON lines on standard output.
//
// Usage: session_browser_driver <nimbrolan-host-runner>
//
// Commands: join, offer {sdp, tamper}, candidate {candidate, sdp_mid, sdp_mline_index}, handshake,
// leave, host {line}, pointer, typed, input_state, released, mark (the log's size), log {text, from, ms},
// exit.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/sdp.h"
#include "tests/agent/session/host_harness.h"
#include "tests/support/eventually.h"
#include "tests/support/scripted_viewer.h"
#include "tests/support/webrtc_offerer.h"

namespace {

using nlohmann::json;
using namespace nimbrolan::testing;
using namespace std::chrono_literals;

void emit(const json& event) {
    std::cout << event.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: session_browser_driver <nimbrolan-host-runner>\n", stderr);
        return 2;
    }
    std::unique_ptr<HostUnderTest> host;
    try {
        host = std::make_unique<HostUnderTest>(
            HostUnderTest::Options{.runner = argv[1], .allow_block_input = true, .width = 640, .height = 480});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "driver: %s\n", e.what());
        return 1;
    }
    std::unique_ptr<ScriptedViewer> viewer;
    int generation = 0;  // which viewer a server message came to
    emit({{"event", "ready"}, {"width", 640}, {"height", 480}});

    std::string input;
    for (;;) {
        // The viewer's messages from the server go to the page.
        while (viewer) {
            json message = viewer->next(1ms);
            if (message["type"] == "(nothing)") break;
            emit({{"event", "server"}, {"viewer", generation}, {"message", message}});
        }
        pollfd fd{0, POLLIN, 0};
        if (::poll(&fd, 1, 20) <= 0) continue;
        char chunk[65536];
        const ssize_t got = ::read(0, chunk, sizeof chunk);
        if (got <= 0) break;
        input.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t nl; (nl = input.find('\n')) != std::string::npos;) {
            const json command = json::parse(input.substr(0, nl), nullptr, false);
            input.erase(0, nl + 1);
            if (command.is_discarded()) continue;
            const std::string cmd = command.value("cmd", "");
            if (cmd == "join") {
                viewer = std::make_unique<ScriptedViewer>(host->server().port(), host->device_id());
                ++generation;
                const json joined = viewer->next();
                const auto outcome = viewer->authenticate(host->password());
                emit({{"event", "authenticated"}, {"viewer", generation}, {"joined", joined["type"]}, {"result", outcome.result}});
            } else if (cmd == "offer") {
                const std::string sdp = command["sdp"];
                if (command.value("tamper", false)) {
                    auto tag = nimbrolan::auth::sign_offer(*viewer->keys(), sdp);
                    viewer->send_offer(tamper_fingerprint(sdp), tag.ok() ? *tag : std::string());
                } else {
                    viewer->send_offer(sdp);
                }
            } else if (cmd == "candidate") {
                json signal = {{"type", "ice_candidate"}, {"candidate", command["candidate"]}};
                if (command.contains("sdp_mid") && command["sdp_mid"].is_string())
                    signal["sdp_mid"] = command["sdp_mid"];
                if (command.contains("sdp_mline_index") && command["sdp_mline_index"].is_number())
                    signal["sdp_mline_index"] = command["sdp_mline_index"];
                viewer->send_signal(signal);
            } else if (cmd == "handshake") {
                (void)viewer->start(host->password());  // a new viewer's first step ends the session
            } else if (cmd == "leave") {
                viewer->close();
                viewer.reset();
            } else if (cmd == "host") {
                host->command(command["line"]);
            } else if (cmd == "pointer") {
                const auto [x, y] = host->pointer();
                emit({{"event", "pointer"}, {"x", x}, {"y", y}});
            } else if (cmd == "typed") {
                const auto events = host->window().drain(300ms);
                int clicks = 0;
                for (const auto& e : events) clicks += e.type == ButtonPress && e.xbutton.button == Button1;
                emit({{"event", "typed"}, {"text", nimbrolan::input::testing::EventWindow::typed(events)}, {"clicks", clicks}});
            } else if (cmd == "input_state") {
                emit({{"event", "input_state"}, {"blocked", host->local_input_blocked()},
                      {"encoder_threads", host->threads(kEncoderThread)}, {"input_threads", host->threads(kInputThread)}});
            } else if (cmd == "released") {
                const bool released = eventually([&] { return host->session_released(); }, 20s);
                const bool free = eventually([&] { return host->local_input_free(); }, 10s);
                emit({{"event", "released"}, {"ok", released && free}, {"threads", host->threads()},
                      {"fds", host->open_fds()}, {"rss_kb", host->rss_kb()}});
            } else if (cmd == "mark") {
                emit({{"event", "mark"}, {"at", host->log_size()}});
            } else if (cmd == "log") {
                const std::chrono::milliseconds timeout(command.value("ms", 10000));
                const bool found = host->log_contains(command["text"], timeout, command.value("from", 0u));
                emit({{"event", "log"}, {"found", found}});
            } else if (cmd == "exit") {
                emit({{"event", "exit"}, {"code", host->wait_exit()}});
            } else if (cmd == "dump_log") {
                std::fputs(host->log().c_str(), stderr);
            }
        }
    }
    return 0;
}
