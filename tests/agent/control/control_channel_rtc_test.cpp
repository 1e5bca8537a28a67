// The control-channel task fed by a real data channel from a scripted viewer, over loopback.
#include "agent/control/control_channel_rtc.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/rtc/peer_connection.h"
#include "common/runtime/runtime.h"
#include "tests/agent/input/fake_tap.h"
#include "tests/agent/log_capture.h"
#include "tests/support/webrtc_offerer.h"

namespace nimbrolan::control {
namespace {

using namespace std::chrono_literals;

// Spawns the control task for every data channel, as the session's event handler does.
class Handler : public rtc::EventHandler {
  public:
    Handler(rt::Runtime& runtime, std::shared_ptr<ControlState> state)
        : runtime_(runtime), state_(std::move(state)) {}

    void on_ice_candidate(const rtc::IceCandidate& candidate) override {
        auto json = candidate.to_json();
        std::lock_guard lock(mutex);
        if (json.ok()) candidates.push_back(*json);
    }
    void on_peer_connection_state_change(rtc::PeerConnectionState state) override {
        std::lock_guard lock(mutex);
        connected |= state == rtc::PeerConnectionState::Connected;
    }
    void on_data_channel(std::shared_ptr<rtc::DataChannel> channel) override {
        runtime_.spawn([state = state_, channel, this]() -> boost::asio::awaitable<void> {
            co_await handle_control_channel(state, channel);
            std::lock_guard lock(mutex);
            ++channels_ended;
            changed.notify_all();
        });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<rtc::IceCandidateInit> candidates;
    bool connected = false;
    int channels_ended = 0;

  private:
    rt::Runtime& runtime_;
    std::shared_ptr<ControlState> state_;
};

rtc::Configuration configuration() {
    rtc::Configuration config;
    rtc::RtpCodecParameters codec;
    codec.capability = {
        "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
    codec.payload_type = 102;
    EXPECT_TRUE(config.media.register_codec(codec, rtc::MediaKind::Video).ok());
    return config;
}

TEST(ControlChannelRtcTest, ViewerMessagesReachTheQueueAndTheBlockEndsWithTheConnection) {
    nimbrolan::testing::LogCapture log;
    rt::Runtime runtime;
    auto taps = std::make_shared<input::testing::Journal>();
    auto [input_tx, input_rx] = rt::make_channel<protocol::Control>(input::INPUT_QUEUE_CAPACITY);
    auto state = make_control_state(std::move(input_tx), true, [taps] {
        return input::start_input_block(input::testing::fake_tap(taps));
    });
    auto handler = std::make_shared<Handler>(runtime, state);
    state.reset();  // the handler and the channel tasks hold it from here on

    auto created = rtc::PeerConnection::create(configuration(), handler);
    ASSERT_TRUE(created.ok()) << created.error().chain();
    std::shared_ptr<rtc::PeerConnection> pc = std::move(*created);
    auto track =
        rtc::VideoTrack::create({"video/H264", 90000, 0, "packetization-mode=1", {}}, "screen-0", "screen");
    ASSERT_TRUE(track.ok());
    ASSERT_TRUE(pc->add_track(*track).ok());

    nimbrolan::testing::WebrtcOfferer viewer;
    const std::string offer = viewer.create_offer();
    ASSERT_TRUE(pc->set_remote_description({rtc::SdpType::Offer, offer}, testing::offer_fingerprint(offer)).ok());
    auto answer = pc->create_answer();
    ASSERT_TRUE(answer.ok());
    ASSERT_TRUE(pc->set_local_description(*answer).ok());
    viewer.set_answer(answer->sdp);

    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!viewer.snapshot().channel_open && std::chrono::steady_clock::now() < deadline) {
        for (const auto& [mline, candidate] : viewer.take_local_candidates()) {
            ASSERT_TRUE(pc->add_ice_candidate(
                              {candidate, std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt})
                            .ok());
        }
        std::vector<rtc::IceCandidateInit> mine;
        {
            std::lock_guard lock(handler->mutex);
            mine = handler->candidates;
        }
        for (; sent < mine.size(); ++sent)
            viewer.add_remote_candidate(*mine[sent].sdp_mline_index, mine[sent].candidate);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(viewer.snapshot().channel_open);

    ASSERT_TRUE(viewer.send_text(R"({"type":"key","code":"KeyA","pressed":true})"));
    ASSERT_TRUE(viewer.send_text("{\"type\":"));  // dropped without a word
    ASSERT_TRUE(viewer.send_text(R"({"type":"block_local_input","blocked":true})"));
    ASSERT_TRUE(viewer.send_text(R"({"type":"mouse_button","button":"left","pressed":true})"));
    auto first = input_rx.blocking_recv_until(std::chrono::steady_clock::now() + 10s);
    auto second = input_rx.blocking_recv_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(first.has_item());
    ASSERT_TRUE(second.has_item());
    EXPECT_EQ(*first.item, protocol::Control(protocol::Key{"KeyA", true}));
    EXPECT_EQ(*second.item, protocol::Control(protocol::MouseButton{protocol::PointerButton::Left, true}));
    EXPECT_TRUE(taps->wait_for("run"));  // the block runs

    // The connection closes: the channel ends and its task releases the block.
    ASSERT_TRUE(pc->close().ok());
    {
        std::unique_lock lock(handler->mutex);
        ASSERT_TRUE(handler->changed.wait_for(lock, 20s, [&] { return handler->channels_ended == 1; }));
    }
    EXPECT_EQ(taps->calls().back(), "destroy");
    // With the connection and its handler gone, nothing holds the state: the input queue closes.
    pc.reset();
    handler.reset();
    EXPECT_EQ(input_rx.blocking_recv_until(std::chrono::steady_clock::now() + 5s).status,
              rt::RecvStatus::closed);
    const std::string lines = log.take();
    EXPECT_NE(lines.find("local input blocked for the remote session"), std::string::npos) << lines;
    EXPECT_NE(lines.find("local input restored"), std::string::npos) << lines;
}

}  // namespace
}  // namespace nimbrolan::control
