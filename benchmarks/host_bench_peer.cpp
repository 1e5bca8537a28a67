// The other processes of the host benchmarks (host_cpu.mjs, host_soak.mjs), each kept out of the
// measured host's process:
//
//   host_bench_peer viewer <signalling port> <device id> <display>
//       A scripted viewer (signalling, key exchange and a browser-like webrtcbin offer) driven by JSON
//       lines on standard input, one JSON line answered for each:
//         {"connect": password}  joins the device, proves the password, sends the signed offer and
//                                waits for the answer, the open "control" channel and a decoded frame
//                                -> {"connected": true, "ms": set-up time} or {"connected": false, "why"}
//         {"offer": true}        a fresh offer for a host without signalling (the reference), sent once
//                                its candidates are gathered -> {"offer", "candidates": [[mline, text]]}
//         {"answer": sdp}        that host's answer; waits for a decoded frame -> {"connected", "ms"}
//         {"status": true}       -> {"frames", "longest_gap_ms", "since_last_ms", "state", "hangup"}
//                                (the longest gap counts the time since the last frame too)
//         {"block": bool}        block_local_input on the "control" channel -> {"sent"}
//         {"probe": true}        whether another client can grab the display's keyboard and mouse
//                                -> {"keyboard": X status, "mouse": X status} (0 free, 1 grabbed)
//         {"end": true}          closes the signalling and the peer connection -> {"ended": true}
//   host_bench_peer reference
//       The reference GStreamer host (benchmarks/reference_host.h) on DISPLAY: reads
//       {"offer", "candidates"} and answers {"answer"}; then runs until its input ends.
//   host_bench_peer paint <display> static|changing|ticker <width> <height>
//       Paints until its input ends: "static" a desktop-like picture once; "changing" a full-screen page
//       scrolled every 16 ms; "ticker" a small square in a corner repainted every 5 ms.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "benchmarks/reference_host.h"
#include "tests/support/scripted_viewer.h"
#include "tests/support/webrtc_offerer.h"
// X11 headers come last: Xlib's macros (Status, None, Bool) break the program's headers.
#include "tests/agent/input/x11_local_input.h"
#include "benchmarks/screen_painters.h"
#include "tests/support/screen_ticker.h"

namespace {

using nlohmann::json;
using nimbrolan::testing::ScriptedViewer;
using nimbrolan::testing::WebrtcOfferer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void emit(const json& line) {
    std::cout << line.dump() << std::endl;
}

long long ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Reads one line of standard input; nothing at its end.
std::optional<std::string> read_line() {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
}

void wait_for_end_of_input() {
    while (read_line()) {
    }
}

class Viewer {
  public:
    Viewer(std::uint16_t port, std::string device, const std::string& display)
        : port_(port), device_(std::move(device)), local_(display) {}

    json handle(const json& command) {
        if (command.contains("connect")) return connect(command["connect"].get<std::string>());
        if (command.contains("offer")) return offer();
        if (command.contains("answer")) return answer(command["answer"].get<std::string>());
        if (command.contains("status")) return status();
        if (command.contains("block")) {
            const json message = {{"type", "block_local_input"}, {"blocked", command["block"].get<bool>()}};
            return {{"sent", rtc_ && rtc_->send_text(message.dump())}};
        }
        if (command.contains("probe")) {
            return {{"keyboard", local_.try_grab(local_.keyboard_id())},
                    {"mouse", local_.try_grab(local_.mouse_id())}};
        }
        if (command.contains("end")) {
            if (signalling_) signalling_->close();
            rtc_.reset();
            signalling_.reset();
            return {{"ended", true}};
        }
        return {{"error", "unknown command"}};
    }

  private:
    json connect(const std::string& password) {
        const auto began = Clock::now();
        rtc_.reset();
        signalling_.reset();
        hangup_.reset();
        answered_ = false;
        signalling_ = std::make_unique<ScriptedViewer>(port_, device_);
        if (signalling_->next()["type"] != "peer_joined") return failed("no peer_joined");
        const auto outcome = signalling_->authenticate(password);
        if (outcome.result != "confirmed") return failed("handshake: " + outcome.result);
        rtc_ = std::make_unique<WebrtcOfferer>();
        signalling_->send_offer(rtc_->create_offer());
        const auto deadline = began + 30s;
        for (;;) {
            pump();
            const auto s = rtc_->snapshot();
            if (answered_ && s.channel_open && s.decoded_frames > 0) break;
            if (hangup_) return failed("hangup: " + *hangup_);
            if (Clock::now() > deadline)
                return failed(std::string(answered_ ? "answered" : "no answer") + ", channel " +
                              (s.channel_open ? "open" : "not open") + ", " + std::to_string(s.decoded_frames) +
                              " frames, state " + s.connection_state);
        }
        return {{"connected", true}, {"ms", ms(Clock::now() - began)}};
    }

    json offer() {
        rtc_ = std::make_unique<WebrtcOfferer>();
        const std::string sdp = rtc_->create_offer();
        std::this_thread::sleep_for(1s);  // gathering on loopback
        json candidates = json::array();
        for (const auto& [mline, candidate] : rtc_->take_local_candidates()) candidates.push_back({mline, candidate});
        offered_at_ = Clock::now();
        return {{"offer", sdp}, {"candidates", candidates}};
    }

    json answer(const std::string& sdp) {
        rtc_->set_answer(sdp);
        if (!rtc_->wait_for([](const auto& s) { return s.decoded_frames > 0; }, 30s)) return failed("no frame");
        return {{"connected", true}, {"ms", ms(Clock::now() - offered_at_)}};
    }

    json status() {
        if (!rtc_) return {{"error", "no session"}};
        pump();
        const auto s = rtc_->snapshot();
        const auto now = Clock::now();
        const auto since_last = s.last_frame_at ? now - *s.last_frame_at : Clock::duration{};
        return {{"frames", s.decoded_frames},
                {"longest_gap_ms", ms(std::max(s.longest_gap, since_last))},
                {"since_last_ms", ms(since_last)},
                {"state", s.connection_state},
                {"hangup", hangup_ ? json(*hangup_) : json(nullptr)}};
    }

    // Trickles our candidates and handles what the host sent.
    void pump() {
        if (!signalling_) return;
        for (const auto& [mline, candidate] : rtc_->take_local_candidates()) {
            signalling_->send_signal({{"type", "ice_candidate"}, {"candidate", candidate}, {"sdp_mline_index", mline}});
        }
        for (;;) {
            const json message = signalling_->next(10ms);
            if (message["type"] == "(nothing)") return;
            if (message["type"] != "signal") continue;
            const auto& signal = message["signal"];
            const std::string type = signal.value("type", "");
            if (type == "answer") {
                rtc_->set_answer(signal["sdp"].get<std::string>());
                answered_ = true;
            } else if (type == "ice_candidate") {
                const unsigned mline = signal.contains("sdp_mline_index") && signal["sdp_mline_index"].is_number()
                                           ? signal["sdp_mline_index"].get<unsigned>()
                                           : 0;
                rtc_->add_remote_candidate(mline, signal["candidate"].get<std::string>());
            } else if (type == "hangup") {
                hangup_ = signal.value("reason", "");
            }
        }
    }

    json failed(const std::string& why) { return {{"connected", false}, {"why", why}}; }

    std::uint16_t port_;
    std::string device_;
    nimbrolan::input::testing::LocalInput local_;
    std::unique_ptr<ScriptedViewer> signalling_;
    std::unique_ptr<WebrtcOfferer> rtc_;
    bool answered_ = false;
    std::optional<std::string> hangup_;
    Clock::time_point offered_at_;
};

int run_viewer(std::uint16_t port, const std::string& device, const std::string& display) {
    Viewer viewer(port, device, display);
    while (auto line = read_line()) {
        const json command = json::parse(*line, nullptr, false);
        if (command.is_discarded() || !command.is_object()) {
            emit({{"error", "not a JSON object"}});
            continue;
        }
        try {
            emit(viewer.handle(command));
        } catch (const std::exception& e) {
            emit({{"error", e.what()}});
        }
    }
    return 0;
}

int run_reference() {
    auto line = read_line();
    if (!line) return 1;
    const json request = json::parse(*line);
    nimbrolan::benchmarks::ReferenceHost host(request["offer"].get<std::string>());
    for (const auto& c : request.value("candidates", json::array()))
        host.add_candidate(c[0].get<unsigned>(), c[1].get<std::string>());
    emit({{"answer", host.answer()}, {"encoder", nimbrolan::benchmarks::ReferenceHost::encoder()}});
    wait_for_end_of_input();
    return 0;
}

// A desktop-like still picture: banded wallpaper, a window of text lines and a dark terminal.
void paint_static(const std::string& name, int width, int height) {
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) throw std::runtime_error("cannot open " + name);
    const Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    auto fill = [&](int x, int y, int w, int h, unsigned long colour) {
        XSetForeground(display, gc, colour);
        XFillRectangle(display, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    };
    for (int band = 0; band < height; band += 8)
        fill(0, band, width, 8, static_cast<unsigned long>(0x203050 + (band / 8) * 0x010101 % 0x404040));
    fill(width / 20, height / 16, width / 2, height * 2 / 3, 0xf0f0f0);
    XSetForeground(display, gc, 0x202020);
    for (int line = 0; line * 16 + 40 < height * 2 / 3; ++line) {
        const std::string text = "Lorem ipsum dolor sit amet, consectetur adipiscing elit " + std::to_string(line);
        XDrawString(display, root, gc, width / 20 + 20, height / 16 + 30 + line * 16, text.c_str(),
                    static_cast<int>(text.size()));
    }
    fill(width * 3 / 5, height / 10, width / 3, height / 2, 0x101010);
    XSync(display, False);
    wait_for_end_of_input();
    XFreeGC(display, gc);
    XCloseDisplay(display);
}

int run_paint(const std::string& display, const std::string& what, int width, int height) {
    if (what == "static") {
        paint_static(display, width, height);
    } else if (what == "changing") {
        nimbrolan::benchmarks::Scroller scroller(display, width, height);
        wait_for_end_of_input();
    } else if (what == "ticker") {
        nimbrolan::testing::ScreenTicker ticker(display);
        wait_for_end_of_input();
    } else {
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string usage =
        "usage: host_bench_peer viewer <port> <device id> <display> | reference | "
        "paint <display> static|changing|ticker <width> <height>\n";
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "viewer" && argc == 5)
            return run_viewer(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], argv[4]);
        if (mode == "reference" && argc == 2) return run_reference();
        if (mode == "paint" && argc == 6) return run_paint(argv[2], argv[3], std::stoi(argv[4]), std::stoi(argv[5]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "host_bench_peer: %s\n", e.what());
        return 1;
    }
    std::fputs(usage.c_str(), stderr);
    return 2;
}
