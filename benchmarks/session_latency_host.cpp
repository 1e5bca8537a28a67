// The host side of the screen-latency benchmark: an Xvfb screen whose top-left corner shows the wall
// clock as a time code, streamed either by nimbrolan-host-runner (its sessions) or by a reference
// GStreamer pipeline (ximagesrc ! videoconvert ! openh264enc ! rtph264pay ! webrtcbin). The page reads
// the code back from the decoded frames (session_latency.mjs).
//
// Painting: "continuous" repaints the code every 2 ms (a screen that never rests); "sparse" repaints
// it once after a random pause of 50 to 150 ms (a still screen with a change now and then, as when
// typing).
//
// Usage: session_latency_host ours|reference continuous|sparse <width> <height> [nimbrolan-host-runner]
// Standard input: one JSON line {"offer": sdp}; standard output: {"ready"}, {"answer"}, {"candidate"}.
// Standard error: for "ours", the runner's log once the page is done (NIMBROLAN_LOG, when set, is the
// runner's filter; "info" otherwise).
//
// Time code: 32 bits of the wall clock in milliseconds, most significant first, as 32 squares of
// kCell pixels in a row (white 1, black 0), and the same bits inverted in the row below, so that a
// picture caught halfway through a repaint can be told apart.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>

#define GST_USE_UNSTABLE_API  // webrtcbin's library API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nlohmann/json.hpp>

#include "tests/agent/session/viewer.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kCell = 24;
constexpr int kBits = 32;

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

std::string read_offer() {
    std::string line;
    std::getline(std::cin, line);
    return json::parse(line)["offer"].get<std::string>();
}

// --- Our host: the runner with its sessions; a scripted viewer does the signalling for the page.
int run_ours(bool sparse, int width, int height, const std::string& runner) {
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
    TimeCode code(host.xvfb().display(), sparse);
    nimbrolan::testing::ScriptedViewer viewer(host.server().port(), host.device_id());
    (void)viewer.next();
    if (viewer.authenticate(host.password()).result != "confirmed") return 1;
    emit({{"event", "ready"}});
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
        pollfd fd{0, POLLIN, 0};
        if (::poll(&fd, 1, 0) > 0) {
            char c;
            if (::read(0, &c, 1) <= 0) return 0;  // the page is done
        }
    }
}

// --- The reference: one gst-launch style pipeline answering the page's offer.
int run_reference(bool sparse, int width, int height) {
    nimbrolan::testing::Xvfb xvfb({.width = width, .height = height, .depth = 24, .extra_args = {}});
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    TimeCode code(xvfb.display(), sparse);
    gst_init(nullptr, nullptr);
    emit({{"event", "ready"}});
    const std::string offer = read_offer();

    // The page's H.264 format with packetization-mode 1 and profile 42e01f.
    int pt = -1;
    std::smatch m;
    std::string rest = offer;
    const std::regex rtpmap(R"(a=rtpmap:(\d+) H264/90000)");
    while (std::regex_search(rest, m, rtpmap)) {
        const std::string n = m[1];
        const std::regex fmtp("a=fmtp:" + n + " [^\\r\\n]*");
        std::smatch f;
        if (std::regex_search(offer, f, fmtp) && f.str().find("packetization-mode=1") != std::string::npos &&
            f.str().find("42e01f") != std::string::npos) {
            pt = std::stoi(n);
            break;
        }
        rest = m.suffix();
    }
    if (pt < 0) return 1;

    const std::string description =
        "ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate=30/1 ! videoconvert ! queue "
        "max-size-buffers=1 ! "
        "openh264enc bitrate=4000000 complexity=low rate-control=bitrate ! "
        "video/x-h264,profile=constrained-baseline ! "
        "rtph264pay config-interval=-1 aggregate-mode=zero-latency mtu=1200 ! "
        "application/x-rtp,media=video,encoding-name=H264,payload=" +
        std::to_string(pt) + ",clock-rate=90000 ! webrtcbin name=w bundle-policy=max-bundle";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr) {
        std::fprintf(stderr, "pipeline: %s\n", error != nullptr ? error->message : "?");
        return 1;
    }
    GstElement* webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "w");
    GstElement* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer.c_str(), &sdp);
    GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "set-remote-description", remote, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(remote);

    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* answer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                      nullptr);
    gst_promise_unref(promise);
    if (answer == nullptr) return 1;
    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "set-local-description", answer, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);

    // Without trickling: the answer goes out once gathering is complete.
    for (int i = 0; i < 100; ++i) {
        GstWebRTCICEGatheringState state;
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
        std::this_thread::sleep_for(50ms);
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc, "current-local-description", &local, nullptr);
    gchar* text = gst_sdp_message_as_text(local->sdp);
    emit({{"event", "answer"}, {"sdp", std::string(text)}});
    g_free(text);
    gst_webrtc_session_description_free(local);

    char c;
    while (::read(0, &c, 1) > 0) {
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(ice);
    gst_object_unref(webrtc);
    gst_object_unref(pipeline);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string usage =
        "usage: session_latency_host ours|reference continuous|sparse <width> <height> "
        "[nimbrolan-host-runner]\n";
    if (argc < 5) {
        std::fputs(usage.c_str(), stderr);
        return 2;
    }
    const std::string mode = argv[1];
    const std::string painting = argv[2];
    if (painting != "continuous" && painting != "sparse") {
        std::fputs(usage.c_str(), stderr);
        return 2;
    }
    const bool sparse = painting == "sparse";
    try {
        const int width = std::stoi(argv[3]);
        const int height = std::stoi(argv[4]);
        if (mode == "ours" && argc == 6) return run_ours(sparse, width, height, argv[5]);
        if (mode == "reference") return run_reference(sparse, width, height);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "session_latency_host: %s\n", e.what());
        return 1;
    }
    std::fputs(usage.c_str(), stderr);
    return 2;
}
