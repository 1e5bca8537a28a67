#pragma once

// The reference host of the benchmarks: one gst-launch style pipeline that captures the X screen at a
// fixed 30 fps and answers a browser-like offer with webrtcbin,
//   ximagesrc ! videoconvert ! openh264enc (our encoder's settings) ! rtph264pay ! webrtcbin
// without trickling (the answer carries every candidate, gathered on 127.0.0.1). The screen is the one
// DISPLAY names. Throws std::runtime_error on failure.
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#define GST_USE_UNSTABLE_API  // webrtcbin's library API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "benchmarks/reference_encoder.h"

namespace nimbrolan::benchmarks {

class ReferenceHost {
  public:
    // The constructor puts this same string into the pipeline, so the encoder reported to the
    // benchmark is the one that runs.
    static std::string encoder() { return std::string("openh264enc ") + kReferenceEncoder; }

    // Builds the pipeline for the offer's H.264 format with packetization mode 1 and profile 42e01f,
    // starts it and sets the offer.
    explicit ReferenceHost(const std::string& offer) {
        gst_init(nullptr, nullptr);
        // The RTP caps below reuse this number so that the viewer maps the packets to the H.264
        // format it offered.
        const int pt = payload_type(offer);
        if (pt < 0) throw std::runtime_error("the offer has no H.264 42e01f with packetization mode 1");
        // The 30/1 caps fix the capture rate, and the one-buffer queue keeps at most one raw frame
        // waiting for the encoder; config-interval=-1 has rtph264pay send SPS/PPS with every IDR
        // picture.
        const std::string description =
            "ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate=30/1 ! videoconvert ! queue "
            "max-size-buffers=1 ! " +
            encoder() +
            " ! video/x-h264,profile=constrained-baseline ! "
            "rtph264pay config-interval=-1 aggregate-mode=zero-latency mtu=1200 ! "
            "application/x-rtp,media=video,encoding-name=H264,payload=" +
            std::to_string(pt) + ",clock-rate=90000 ! webrtcbin name=w bundle-policy=max-bundle";
        GError* error = nullptr;
        pipeline_ = gst_parse_launch(description.c_str(), &error);
        if (pipeline_ == nullptr) {
            // The GError is freed before the throw, because the exception carries only a copy of
            // its message.
            const std::string message = error != nullptr ? error->message : "?";
            if (error != nullptr) g_error_free(error);
            throw std::runtime_error("pipeline: " + message);
        }
        // gst_bin_get_by_name returns a new reference, and the destructor releases it.
        webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "w");
        // g_object_get hands back a reference to the ICE agent, and the destructor releases it
        // too.
        g_object_get(webrtc_, "ice-agent", &ice_, nullptr);
        gboolean added = FALSE;
        g_signal_emit_by_name(ice_, "add-local-ip-address", "127.0.0.1", &added);
        // With TCP off, every candidate is UDP.
        g_object_set(ice_, "ice-tcp", FALSE, nullptr);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);

        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(offer.c_str(), &sdp);
        // The session description takes ownership of sdp, so freeing remote frees both.
        GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-remote-description", remote, promise);
        // Blocking here means that answer() always runs after the offer has been applied.
        gst_promise_wait(promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(remote);
    }

    ~ReferenceHost() {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(ice_);
        gst_object_unref(webrtc_);
        gst_object_unref(pipeline_);
    }
    ReferenceHost(const ReferenceHost&) = delete;
    ReferenceHost& operator=(const ReferenceHost&) = delete;

    // Creates and sets the answer, waits for gathering (up to 5 s) and gives the answer's text.
    std::string answer() {
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
        gst_promise_wait(promise);
        GstWebRTCSessionDescription* answer = nullptr;
        // For a boxed type, gst_structure_get gives a copy, so it outlives the promise's reply and
        // must be freed below.
        gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                          nullptr);
        gst_promise_unref(promise);
        if (answer == nullptr) throw std::runtime_error("no answer");
        promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-local-description", answer, promise);
        gst_promise_wait(promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(answer);

        // This waits at most 100 × 50 ms = 5 s; if gathering has not completed by then, the answer
        // goes out with the candidates found so far.
        for (int i = 0; i < 100; ++i) {
            GstWebRTCICEGatheringState state;
            g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
            if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        GstWebRTCSessionDescription* local = nullptr;
        // The current local description includes the gathered candidates, which the created answer
        // lacked; without trickling, this is how they reach the viewer.
        g_object_get(webrtc_, "current-local-description", &local, nullptr);
        gchar* text = gst_sdp_message_as_text(local->sdp);
        std::string result(text);
        g_free(text);
        gst_webrtc_session_description_free(local);
        return result;
    }

    // A candidate of the viewer's.
    void add_candidate(unsigned mline, const std::string& candidate) {
        // mline is the index of the offer's m-line that the candidate belongs to.
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
    }

  private:
    // Takes each "H264/90000" rtpmap in turn, finds that payload's fmtp line anywhere in the
    // offer, and accepts the first one naming both packetization-mode=1 and 42e01f; with 102
    // (42001f) before 106 (42e01f, mode 1), it returns 106, and -1 if none match.
    static int payload_type(const std::string& offer) {
        std::smatch m;
        std::string rest = offer;
        const std::regex rtpmap(R"(a=rtpmap:(\d+) H264/90000)");
        while (std::regex_search(rest, m, rtpmap)) {
            const std::string n = m[1];
            const std::regex fmtp("a=fmtp:" + n + " [^\\r\\n]*");
            std::smatch f;
            if (std::regex_search(offer, f, fmtp) && f.str().find("packetization-mode=1") != std::string::npos &&
                f.str().find("42e01f") != std::string::npos)
                return std::stoi(n);
            // The search continues after this match, so each rtpmap is tried once, in order.
            rest = m.suffix();
        }
        return -1;
    }

    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstElement* ice_ = nullptr;
};

}  // namespace nimbrolan::benchmarks
