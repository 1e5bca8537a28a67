// gtest comes before Xlib, whose None and Bool macros break it.
#include <gtest/gtest.h>

#include "agent/x11/connection.h"

#include <optional>
#include <thread>

#include "tests/support/xvfb.h"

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
}

}  // namespace
}  // namespace nimbrolan::x11
