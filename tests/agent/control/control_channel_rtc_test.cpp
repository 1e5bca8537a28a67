// The control-channel task fed by a real data channel from a scripted viewer, over loopback.
#include "agent/control/control_channel_rtc.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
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
        closed |= state == rtc::PeerConnectionState::Closed;
        changed.notify_all();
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
    bool closed = false;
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

// A connection answering `viewer`, with the video track added, up to the viewer's open "control"
// channel.
struct Connected {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::VideoTrack> track;
    std::shared_ptr<rtc::RtpSender> sender;
};

Connected connect(const std::shared_ptr<Handler>& handler, nimbrolan::testing::WebrtcOfferer& viewer) {
    Connected out;
    auto created = rtc::PeerConnection::create(configuration(), handler);
    EXPECT_TRUE(created.ok()) << created.error().chain();
    if (!created.ok()) return out;
    out.pc = std::move(*created);
    auto track =
        rtc::VideoTrack::create({"video/H264", 90000, 0, "packetization-mode=1", {}}, "screen-0", "screen");
    EXPECT_TRUE(track.ok());
    out.track = *track;
    auto sender = out.pc->add_track(out.track);
    EXPECT_TRUE(sender.ok());
    if (sender.ok()) out.sender = *sender;

    const std::string offer = viewer.create_offer();
    EXPECT_TRUE(
        out.pc->set_remote_description({rtc::SdpType::Offer, offer}, testing::offer_fingerprint(offer)).ok());
    auto answer = out.pc->create_answer();
    EXPECT_TRUE(answer.ok());
    if (!answer.ok()) return out;
    EXPECT_TRUE(out.pc->set_local_description(*answer).ok());
    viewer.set_answer(answer->sdp);

    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!viewer.snapshot().channel_open && std::chrono::steady_clock::now() < deadline) {
        for (const auto& [mline, candidate] : viewer.take_local_candidates()) {
            EXPECT_TRUE(out.pc
                            ->add_ice_candidate(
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
    EXPECT_TRUE(viewer.snapshot().channel_open);
    return out;
}

TEST(ControlChannelRtcTest, ViewerMessagesReachTheQueueAndTheBlockEndsWithTheConnection) {
    nimbrolan::testing::LogCapture log;
    rt::Runtime runtime;
    auto taps = std::make_shared<input::testing::Journal>();
    auto [input_tx, input_rx] = input::make_input_queue();
    auto state = make_control_state(std::move(input_tx), true, [taps] {
        return input::start_input_block(input::testing::fake_tap(taps));
    });
    auto handler = std::make_shared<Handler>(runtime, state);
    state.reset();  // the handler and the channel tasks hold it from here on

    nimbrolan::testing::WebrtcOfferer viewer;
    auto [pc, track, sender] = connect(handler, viewer);
    ASSERT_TRUE(pc && viewer.snapshot().channel_open);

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

// A block start that waits at a gate until the test opens it, as an X11 block start waits for the
// local user to let go of keys and buttons.
class Gate {
  public:
    void pass() {
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool wait_reached(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return reached_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool is_open() {
        std::lock_guard lock(mutex_);
        return open_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
};

// A connected viewer whose block requests wait at the gate.
class SlowBlockStartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto [tx, rx] = input::make_input_queue();
        input_rx = std::move(rx);
        auto state = make_control_state(std::move(tx), true, [taps = taps, gate = gate] {
            gate->pass();
            return input::start_input_block(input::testing::fake_tap(taps));
        });
        handler = std::make_shared<Handler>(runtime, state);
        connected = connect(handler, viewer);
        ASSERT_TRUE(connected.pc && connected.sender && viewer.snapshot().channel_open);
    }
    // The gate opens on every way out, so that the blocking pool can finish.
    void TearDown() override { gate->open(); }

    protocol::Control next_input() {
        auto next = input_rx.blocking_recv_until(std::chrono::steady_clock::now() + 10s);
        EXPECT_TRUE(next.has_item());
        return next.has_item() ? *next.item : protocol::Control(protocol::SelectDisplay{999});
    }
    void wait_for_channel_end() {
        std::unique_lock lock(handler->mutex);
        ASSERT_TRUE(handler->changed.wait_for(lock, 20s, [&] { return handler->channels_ended == 1; }));
    }

    nimbrolan::testing::LogCapture log;
    rt::Runtime runtime;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<input::testing::Journal> taps = std::make_shared<input::testing::Journal>();
    input::InputReceiver input_rx;
    std::shared_ptr<Handler> handler;
    nimbrolan::testing::WebrtcOfferer viewer;
    Connected connected;
};

std::string move_text(int x, std::string_view padding = {}) {
    std::string text = R"({"type":"mouse_move","x":)" + std::to_string(x) + R"(,"y":0.5)";
    if (!padding.empty()) text += R"(,"padding":")" + std::string(padding) + '"';
    return text + "}";
}

TEST_F(SlowBlockStartTest, HoldsUpNeitherTheConnectionNorAnyControlMessage) {
    auto parameters = connected.sender->get_parameters();
    ASSERT_TRUE(parameters.ok() && !parameters->codecs.empty() && !parameters->ssrcs.empty());

    // A block request, then far more pointer moves than any queue between the connection and the
    // task held before, then a key: all while the block is still starting.
    constexpr int kMoves = 200;
    static_assert(kMoves < input::INPUT_QUEUE_CAPACITY);
    ASSERT_TRUE(viewer.send_text(R"({"type":"block_local_input","blocked":true})"));
    for (int i = 0; i < kMoves; ++i) ASSERT_TRUE(viewer.send_text(move_text(i)));
    ASSERT_TRUE(viewer.send_text(R"({"type":"key","code":"KeyZ","pressed":false})"));
    ASSERT_TRUE(gate->wait_reached(10s));
    // Loopback delivers them in well under this; the event thread has then seen them all.
    std::this_thread::sleep_for(500ms);

    // A sample write completes on the event thread: it must not wait for the block.
    auto written = std::make_shared<std::promise<void>>();
    auto written_future = written->get_future();
    connected.track->write_sample(
        rtc::Sample{{0, 0, 0, 1, 0x09, 0x10}, 33ms, std::chrono::steady_clock::now()},
        parameters->ssrcs.front(), parameters->codecs.front().payload_type,
        [written](Status) { written->set_value(); });
    EXPECT_EQ(written_future.wait_for(5s), std::future_status::ready)
        << "the sample write did not complete while a block was starting";

    // Closing: "closed" reaches the handler while the block is still starting.
    ASSERT_TRUE(connected.pc->close().ok());
    {
        std::unique_lock lock(handler->mutex);
        EXPECT_TRUE(handler->changed.wait_for(lock, 5s, [&] { return handler->closed; }))
            << "\"closed\" did not arrive while a block was starting";
    }
    EXPECT_FALSE(gate->is_open());

    // The block starts; every message that came while it started takes effect, in order, and the
    // channel's end releases the block.
    gate->open();
    for (int i = 0; i < kMoves; ++i) {
        ASSERT_EQ(next_input(), protocol::Control(protocol::MouseMove{static_cast<double>(i), 0.5})) << i;
    }
    EXPECT_EQ(next_input(), protocol::Control(protocol::Key{"KeyZ", false}));
    wait_for_channel_end();
    EXPECT_EQ(taps->calls().back(), "destroy");
    const std::string lines = log.take();
    EXPECT_EQ(lines.find("dropping an event"), std::string::npos) << lines;
}

TEST_F(SlowBlockStartTest, AFloodBeyondTheBacklogIsDroppedWithAWarning) {
    // Messages of 60 kB (the viewer sends at most 64 KiB at once): seventeen fit within the
    // backlog's bytes, the next two do not; a small one after them fits again.
    const std::string padding(60'000, 'p');
    constexpr int kFit = 17;
    constexpr int kBig = kFit + 2;
    static_assert(kFit * 60'100 < CONTROL_CHANNEL_BACKLOG_BYTES &&
                  (kFit + 1) * 60'000 > CONTROL_CHANNEL_BACKLOG_BYTES);
    ASSERT_TRUE(viewer.send_text(R"({"type":"block_local_input","blocked":true})"));
    for (int i = 0; i < kBig; ++i) ASSERT_TRUE(viewer.send_text(move_text(i, padding)));
    ASSERT_TRUE(viewer.send_text(R"({"type":"key","code":"KeyZ","pressed":false})"));
    ASSERT_TRUE(gate->wait_reached(10s));
    // Waits for the small message behind the flood: the warnings are written when a message is dropped.
    std::string lines;
    for (int i = 0; i < 100; ++i) {
        lines += log.take();
        std::size_t warnings = 0;
        for (auto at = lines.find("dropping an event"); at != std::string::npos;
             at = lines.find("dropping an event", at + 1))
            ++warnings;
        if (warnings == 2) break;
        std::this_thread::sleep_for(100ms);
    }
    gate->open();
    for (int i = 0; i < kFit; ++i) {
        ASSERT_EQ(next_input(), protocol::Control(protocol::MouseMove{static_cast<double>(i), 0.5})) << i;
    }
    EXPECT_EQ(next_input(), protocol::Control(protocol::Key{"KeyZ", false}));
    ASSERT_TRUE(connected.pc->close().ok());
    wait_for_channel_end();
    lines += log.take();
    constexpr const char* kDropped = " WARN nimbrolan_agent::input: input queue full, dropping an event\n";
    const std::size_t first = lines.find(kDropped);
    ASSERT_NE(first, std::string::npos) << lines;
    const std::size_t second = lines.find(kDropped, first + 1);
    ASSERT_NE(second, std::string::npos) << lines;
    EXPECT_EQ(lines.find(kDropped, second + 1), std::string::npos) << lines;
}

}  // namespace
}  // namespace nimbrolan::control
