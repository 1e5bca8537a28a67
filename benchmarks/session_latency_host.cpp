// The host side of the screen-latency benchmark: an Xvfb screen whose top-left corner shows the wall
// clock as a time code, streamed either by nimbrolan-host-runner (its sessions) or by a reference
// GStreamer pipeline (ximagesrc ! videoconvert ! openh264enc ! rtph264pay ! webrtcbin), whose encoder
// has our encoder's settings as far as openh264enc has them. The page reads the code back from the
// decoded frames (session_latency.mjs).
//
// Painting: "continuous" repaints the code every 2 ms (a screen that never rests); "sparse" repaints
// it once after a random pause of 50 to 150 ms (a still screen with a change now and then, as when
// typing); "scroll" repaints the code as "continuous" does and scrolls a page of text-like blocks
// filling the rest of the screen by 6 pixels every 16 ms (every pixel changes in every frame).
//
// Usage: session_latency_host ours|reference continuous|sparse|scroll <width> <height>
//        [nimbrolan-host-runner]
//        session_latency_host reference-on <display>
// The second form streams a screen that already exists, painting nothing on it: the self-view benchmark
// (selfview_latency.mjs) puts the reference behind the program's own self-view page this way, so that both
// hosts are measured by the same strip, engine and sampler.
// Standard input: one JSON line {"offer": sdp}, then "stop" (or its end) to stop. SIGTERM and SIGINT
// stop it the same way, so that its Xvfb and the runner are always ended.
// Standard output: {"ready", "encoder", "xvfb_pid"}, {"answer"}, {"candidate"}.
// Standard error: for "ours", the runner's log once the page is done (NIMBROLAN_LOG, when set, is the
// runner's filter; "info" otherwise).
// HOST_IDLE_MS (default 0): how long the host has been up, its screen painting, before the viewer comes
// ("ready"). A person reads the device's ID and password off its screen before connecting, so a real
// viewer never comes within a second of the host going online.
//
// Time code: 32 bits of the wall clock in milliseconds, most significant first, as 32 squares of
// kCell pixels in a row (white 1, black 0), and the same bits inverted in the row below, so that a
// picture caught halfway through a repaint can be told apart.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "benchmarks/reference_host.h"
#include "tests/agent/session/viewer.h"
// X11 headers come last.
#include "benchmarks/screen_painters.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kCell = 24;
constexpr int kBits = 32;

// Our encoder's settings (agent/encoder/h264_encoder.cpp, with the session's 30 fps and 4 Mb/s).
constexpr const char* kOurEncoder =
    "OpenH264 SCREEN_CONTENT_REAL_TIME, MEDIUM_COMPLEXITY, RC_BITRATE_MODE 4000000 b/s (max 4000000), "
    "30 fps, intra period 60, 1 thread (iMultipleThreadIdc 0), single slice, frame skip on, qp 0-51, "
    "deblocking on, denoise off, background detection off, adaptive quant off, scene change detection on, "
    "no long-term reference";

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int) {
    stop_signal = 1;
}

// Waits up to `timeout` for the page's "stop": true once stop is asked for (a "stop" line, the end of
// standard input, SIGTERM or SIGINT).
bool stop_requested(std::chrono::milliseconds timeout) {
    if (stop_signal != 0) return true;
    pollfd fd{0, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return stop_signal != 0;
    char buffer[256];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) return n == 0 || errno != EINTR || stop_signal != 0;
    return std::string(buffer, static_cast<std::size_t>(n)).find("stop") != std::string::npos;
}

void emit(const json& event) {
    std::cout << event.dump() << std::endl;
}

// Paints the time code on its own connection until stopped.
class TimeCode {
  public:
    TimeCode(const std::string& display_name, bool sparse) : sparse_(sparse) {
        display_ = XOpenDisplay(display_name.c_str());
        if (display_ == nullptr) throw std::runtime_error("cannot open " + display_name);
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, kCell * kBits, kCell * 2,
                                      0, 0, 0);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        XChangeWindowAttributes(display_, window_, CWOverrideRedirect, &attributes);
        XMapRaised(display_, window_);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        thread_ = std::thread([this] { run(); });
    }
    ~TimeCode() {
        stop_ = true;
        thread_.join();
        XFreeGC(display_, gc_);
        XCloseDisplay(display_);
    }

  private:
    void run() {
        while (!stop_) {
            const auto ms =
                static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
            for (int i = 0; i < kBits; ++i) {
                const bool bit = (ms >> (kBits - 1 - i)) & 1U;
                XSetForeground(display_, gc_, bit ? 0xffffffUL : 0UL);
                XFillRectangle(display_, window_, gc_, i * kCell, 0, kCell, kCell);
                XSetForeground(display_, gc_, bit ? 0UL : 0xffffffUL);
                XFillRectangle(display_, window_, gc_, i * kCell, kCell, kCell, kCell);
            }
            XSync(display_, False);
            std::this_thread::sleep_for(sparse_ ? std::chrono::milliseconds(pause_(random_)) : 2ms);
        }
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    GC gc_ = nullptr;
    bool sparse_;
    std::mt19937 random_{std::random_device{}()};
    std::uniform_int_distribution<int> pause_{50, 150};
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// What the screen shows besides the time code.
struct Painting {
    bool sparse = false;
    bool scroll = false;
};

// The scrolled page (when asked for) under the time code.
struct Screen {
    Screen(const std::string& display, Painting painting, int width, int height)
        : scroller(painting.scroll ? std::make_unique<nimbrolan::benchmarks::Scroller>(display, width, height)
                                   : nullptr),
          code(display, painting.sparse) {}
    std::unique_ptr<nimbrolan::benchmarks::Scroller> scroller;
    TimeCode code;
};

// Reads the offer's line, watching for a stop meanwhile (a signal may reach any thread).
std::string read_offer() {
    std::string line;
    for (;;) {
        if (stop_signal != 0) throw std::runtime_error("stopped before the offer");
        pollfd fd{0, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        char c;
        const ssize_t n = ::read(0, &c, 1);
        if (n == 0) throw std::runtime_error("no offer");
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot read the offer");
        }
        if (c == '\n') break;
        line += c;
    }
    return json::parse(line)["offer"].get<std::string>();
}

// Waits HOST_IDLE_MS, or until a stop comes.
void idle_before_viewer() {
    const char* text = std::getenv("HOST_IDLE_MS");
    const int ms = text != nullptr ? std::atoi(text) : 0;
    if (ms > 0) (void)stop_requested(std::chrono::milliseconds(ms));
}

// --- Our host: the runner with its sessions; a scripted viewer does the signalling for the page.
int run_ours(Painting painting, int width, int height, const std::string& runner) {
    const char* filter = std::getenv("NIMBROLAN_LOG");
    nimbrolan::testing::HostUnderTest host({.runner = runner,
                                            .allow_block_input = false,
                                            .width = width,
                                            .height = height,
                                            .log_filter = filter != nullptr ? filter : "info"});
    struct DumpLog {
        nimbrolan::testing::HostUnderTest& host;
        ~DumpLog() {
            try {
                host.command("stop");  // the runner's last lines (the stream's totals) before its log is read
                (void)host.wait_exit(std::chrono::seconds(5));
            } catch (const std::exception&) {
                // the runner is gone already
            }
            const std::string log = host.log();
            std::fwrite(log.data(), 1, log.size(), stderr);
        }
    } dump{host};
    Screen screen(host.xvfb().display(), painting, width, height);
    idle_before_viewer();
    nimbrolan::testing::ScriptedViewer viewer(host.server().port(), host.device_id());
    (void)viewer.next();
    if (viewer.authenticate(host.password()).result != "confirmed") return 1;
    emit({{"event", "ready"}, {"encoder", kOurEncoder}, {"xvfb_pid", host.xvfb().pid()}});
    viewer.send_offer(read_offer());
    for (;;) {
        json message = viewer.next(100ms);
        if (message["type"] == "signal") {
            const auto& signal = message["signal"];
            if (signal["type"] == "answer") emit({{"event", "answer"}, {"sdp", signal["sdp"]}});
            if (signal["type"] == "ice_candidate")
                emit({{"event", "candidate"}, {"candidate", signal["candidate"]}});
            if (signal["type"] == "hangup") return 1;
        }
        if (stop_requested(0ms)) return 0;  // the page is done
    }
}

// --- The reference: one gst-launch style pipeline answering the page's offer.
int run_reference(Painting painting, int width, int height) {
    nimbrolan::testing::Xvfb xvfb({.width = width, .height = height, .depth = 24, .extra_args = {}});
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    Screen screen(xvfb.display(), painting, width, height);
    const std::string encoder = nimbrolan::benchmarks::ReferenceHost::encoder();
    idle_before_viewer();
    emit({{"event", "ready"}, {"encoder", encoder}, {"xvfb_pid", xvfb.pid()}});
    nimbrolan::benchmarks::ReferenceHost host(read_offer());
    emit({{"event", "answer"}, {"sdp", host.answer()}});
    while (!stop_requested(100ms)) {
    }
    return 0;
}

// --- The reference on an existing screen, nothing painted.
int run_reference_on(const std::string& display) {
    ::setenv("DISPLAY", display.c_str(), 1);
    emit({{"event", "ready"}, {"encoder", nimbrolan::benchmarks::ReferenceHost::encoder()}});
    nimbrolan::benchmarks::ReferenceHost host(read_offer());
    emit({{"event", "answer"}, {"sdp", host.answer()}});
    while (!stop_requested(100ms)) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string usage =
        "usage: session_latency_host ours|reference continuous|sparse|scroll <width> <height> "
        "[nimbrolan-host-runner]\n"
        "       session_latency_host reference-on <display>\n";
    // Without SA_RESTART, so that a blocking read ends and the destructors (the runner, Xvfb) run.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    if (argc == 3 && std::string(argv[1]) == "reference-on") {
        try {
            return run_reference_on(argv[2]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "session_latency_host: %s\n", e.what());
            return 1;
        }
    }
    if (argc < 5) {
        std::fputs(usage.c_str(), stderr);
        return 2;
    }
    const std::string mode = argv[1];
    const std::string painting = argv[2];
    if (painting != "continuous" && painting != "sparse" && painting != "scroll") {
        std::fputs(usage.c_str(), stderr);
        return 2;
    }
    const Painting paint{.sparse = painting == "sparse", .scroll = painting == "scroll"};
    try {
        const int width = std::stoi(argv[3]);
        const int height = std::stoi(argv[4]);
        if (mode == "ours" && argc == 6) return run_ours(paint, width, height, argv[5]);
        if (mode == "reference") return run_reference(paint, width, height);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "session_latency_host: %s\n", e.what());
        return 1;
    }
    std::fputs(usage.c_str(), stderr);
    return 2;
}
