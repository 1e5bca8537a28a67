// gtest comes before Xlib, whose None and Bool macros break it.
#include <gtest/gtest.h>

#include "agent/x11/connection.h"

#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "tests/support/xvfb.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>

namespace nimbrolan::x11 {
namespace {

TEST(X11ConnectionTest, ProtocolErrorsAreTrappedAndNeverEndTheProcess) {
    testing::Xvfb server;
    auto connection = Connection::open(server.display());
    ASSERT_TRUE(connection.ok()) << connection.error().chain();
    Display* display = (*connection)->get();

    constexpr Window kNoSuchWindow = 0x7fffff;
    {
        ErrorTrap trap(display);
        XMapWindow(display, kNoSuchWindow);
        const auto error = trap.sync_and_check();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->rfind("BadWindow", 0), 0u) << *error;
    }
    // Outside any trap the error is ignored; the process and the connection live on.
    XMapWindow(display, kNoSuchWindow);
    XSync(display, False);
    ErrorTrap trap(display);
    XNoOp(display);
    EXPECT_FALSE(trap.sync_and_check().has_value());
    EXPECT_FALSE((*connection)->lost());
}

TEST(X11ConnectionTest, LostServerMarksTheConnectionAndItClosesFromAnyThread) {
    std::optional<testing::Xvfb> server(std::in_place);
    auto opened = Connection::open(server->display());
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    std::unique_ptr<Connection> connection = std::move(*opened);
    server.reset();

    XNoOp(connection->get());
    XSync(connection->get(), False);
    EXPECT_TRUE(connection->lost());

    // Xlib leaves the connection locked for the thread that met the loss; closing it elsewhere must
    // still finish.
    std::thread closer([c = std::move(connection)]() mutable { c.reset(); });
    closer.join();

    // A server that goes away between Xlib's wait for its socket and the write makes that write fail
    // with EPIPE, which must not end the process; a pipe whose reader has closed gives the same write.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const char byte = 0;
    EXPECT_EQ(::write(fds[1], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

// Capture, input and power threads open, set up and close their own connections at the same moments
// when a session ends and the next one starts. XInput and the generic-event extension free their
// process-wide connection list when its last connection closes; without the set-up lock a connection
// added to that list meanwhile crashed the process within a few rounds.
TEST(X11ConnectionTest, ConnectionsSetUpAndClosedOnManyThreadsAtOnceDoNotCorruptTheProcess) {
    testing::Xvfb server;
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    std::vector<int> set_up(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                auto connection = Connection::open(server.display());
                if (!connection) continue;
                Display* display = (*connection)->get();
                const ExtensionSetUp extensions;
                int major = 2, minor = 0, event_base = 0, error_base = 0;
                bool ok = false;
                switch ((t + round) % 3) {
                    case 0: ok = XIQueryVersion(display, &major, &minor) == Success; break;
                    case 1: ok = XTestQueryExtension(display, &event_base, &error_base, &major, &minor); break;
                    default: ok = XShmQueryExtension(display); break;
                }
                if (ok) ++set_up[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(set_up[static_cast<std::size_t>(t)], kRounds) << "thread " << t;
}

}  // namespace
}  // namespace nimbrolan::x11
