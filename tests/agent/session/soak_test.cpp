// Fifty viewers one after another against one host runner: every session streams a screen that keeps
// changing without a gap of more than a second, locks local input and leaves; the runner's threads,
// descriptors and resident memory stay flat and every block ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/agent/session/viewer.h"
#include "tests/support/eventually.h"
#include "tests/support/screen_ticker.h"

namespace nimbrolan::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSessions = 50;
constexpr int kWarmUp = 10;  // GStreamer, the runtime and the allocator fill their pools first
constexpr int kWindow = 10;  // resident memory is compared over windows of ten sessions in a row
// Every session streams this long after its first frame; no two frames may lie further apart.
constexpr auto kStreamFor = 2s;
constexpr auto kLongestGap = 1s;

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++count;
    return count;
}

struct Figures {
    int threads, fds;
    long rss_kb;
};

TEST(SessionSoakTest, FiftySessionsInARowLeaveNothingBehind) {
    HostUnderTest host(
        {.runner = NIMBROLAN_HOST_RUNNER, .allow_block_input = true, .width = 640, .height = 480});
    ScreenTicker ticker(host.xvfb().display());
    const Figures start{host.threads(), host.open_fds(), host.rss_kb()};
    std::optional<Figures> warm;
    std::vector<long> rss;
    std::chrono::steady_clock::duration longest_gap{};
    std::printf("session  threads  fds  rss_kb\n");
    std::printf("%7d  %7d  %3d  %6ld\n", 0, start.threads, start.fds, start.rss_kb);
    for (int i = 1; i <= kSessions; ++i) {
        SCOPED_TRACE(i);
        {
            E2eViewer viewer(host);
            ASSERT_TRUE(viewer.connect(host)) << host.log();
            ASSERT_TRUE(
                viewer.pump_until([](const auto& s) { return s.channel_open && s.decoded_frames > 0; }));
            const auto first_frame = std::chrono::steady_clock::now();
            viewer.pump_until(
                [&](const auto&) { return std::chrono::steady_clock::now() - first_frame >= kStreamFor; },
                kStreamFor + 1s);
            const auto streamed = viewer.rtc.snapshot();
            // A stream that stopped for good shows as the time since its last frame.
            const auto gap =
                std::max(streamed.longest_gap, std::chrono::steady_clock::now() - *streamed.last_frame_at);
            longest_gap = std::max(longest_gap, gap);
            EXPECT_LE(gap, kLongestGap)
                << "no frame for " << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                << " ms; " << streamed.decoded_frames << " frames";
            const std::size_t mark = host.log_size();
            ASSERT_TRUE(viewer.rtc.send_text(R"({"type":"block_local_input","blocked":true})"));
            // Probing the grab while the block starts would race it: the log says when it runs.
            ASSERT_TRUE(host.log_contains("local input blocked for the remote session", 20s, mark))
                << host.log().substr(mark);
            ASSERT_TRUE(host.local_input_blocked());
            viewer.signalling.close();
        }
        ASSERT_TRUE(eventually([&] { return host.session_released(); }));
        ASSERT_TRUE(eventually([&] { return host.local_input_free(); }));
        const Figures now{host.threads(), host.open_fds(), host.rss_kb()};
        if (i == kWarmUp) warm = now;
        rss.push_back(now.rss_kb);
        if (i % 5 == 0) std::printf("%7d  %7d  %3d  %6ld\n", i, now.threads, now.fds, now.rss_kb);
    }
    // Released sessions may leave their last log lines a moment behind.
    ASSERT_TRUE(eventually([&] { return occurrences(host.log(), "local input restored") == kSessions; }))
        << occurrences(host.log(), "local input restored");
    const std::string log = host.log();
    EXPECT_EQ(occurrences(log, "local input blocked for the remote session"),
              static_cast<std::size_t>(kSessions));
    EXPECT_EQ(occurrences(log, "screen streaming stopped"), 0u);

    const Figures end{host.threads(), host.open_fds(), host.rss_kb()};
    // The allocator now and then hands tens of MB back for a while (a dip from 73 to 42 MB was seen
    // under load), so the early figure is the middle of its window and the late one its floor: a leak
    // lifts the late floor above the early middle, a passing dip moves neither.
    std::vector<long> early_window(rss.begin() + kWarmUp, rss.begin() + kWarmUp + kWindow);
    std::nth_element(early_window.begin(), early_window.begin() + kWindow / 2, early_window.end());
    const long early = early_window[kWindow / 2];
    const long late = *std::min_element(rss.end() - kWindow, rss.end());
    std::printf(
        "after %d sessions: threads %d -> %d, fds %d -> %d; rss (median, then least, of %d sessions) %ld kB "
        "at sessions %d-%d -> %ld kB at sessions %d-%d; longest time without a frame in a session %lld ms\n",
        kSessions, warm->threads, end.threads, warm->fds, end.fds, kWindow, early, kWarmUp + 1,
        kWarmUp + kWindow, late, kSessions - kWindow + 1, kSessions,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap).count()));
    std::fflush(stdout);
    EXPECT_LE(end.threads, warm->threads + 2);
    EXPECT_LE(end.fds, warm->fds + 2);
    // Loose (a loaded machine shows several MB of allocator noise): it catches a leak of about 650 kB
    // or more per session, some twenty-five sessions lie between the early middle and the late floor.
    EXPECT_LE(late - early, 16 * 1024);
}

}  // namespace
}  // namespace nimbrolan::testing
