/*
 * Tests for Error's context chain and for Result and Status, which carry either a value or an
 * Error.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace nimbrolan {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return Error("not positive");
    return v;
}

Status check_twice(int v) {
    // NIMBROLAN_TRY_STATUS passes the inner error out of check_twice, so -1 fails while 1 reaches
    // the final return.
    NIMBROLAN_TRY_STATUS(Status(parse_positive(v).ok() ? Status() : Status(Error("inner"))));
    return {};
}

TEST(ErrorTest, ChainShowsOutermostFirstJoinedByColon) {
    // Each context call adds an outer layer. chain() joins the layers outermost first with ": ",
    // and message() returns only the outermost layer.
    Error e = Error("connection refused").context("signaling connect to ws://x failed").context("host");
    EXPECT_EQ(e.chain(), "host: signaling connect to ws://x failed: connection refused");
    EXPECT_EQ(e.message(), "host");
    EXPECT_EQ(e.layers().size(), 3u);
}

TEST(ErrorTest, ResultCarriesValueOrErrorAndContextOnlyTouchesErrors) {
    auto good = parse_positive(3).context("outer");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 3);
    auto bad = parse_positive(0).context("outer");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().chain(), "outer: not positive");
    EXPECT_FALSE(check_twice(-1).ok());
    EXPECT_TRUE(check_twice(1).ok());
}

}  // namespace
}  // namespace nimbrolan
