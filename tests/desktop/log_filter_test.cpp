// "viewer stats" under a filter that rejects INFO: nothing is written, and the command still answers.
// A process of its own, since the log is installed once per process.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/log.h"
#include "tests/desktop/command_harness.h"

namespace nimbrolan::desktop {
namespace {

std::string contents(std::FILE* file) {
    std::fflush(file);
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::string out(static_cast<std::size_t>(size), '\0');
    std::fseek(file, 0, SEEK_SET);
    out.resize(std::fread(out.data(), 1, out.size(), file));
    return out;
}

TEST(ViewerStatsLog, AFilterThatRejectsInfoWritesNothing) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    log::install(*log::Filter::parse("warn,nimbrolan_agent=info"), false, file);
    CommandTableOptions options;
    options.sessions = host::unavailable_sessions();
    testing::CommandHarness harness(std::move(options));
    EXPECT_EQ(harness.ok("log_viewer_stats",
                         R"({"stats":{"source":"viewer","width":1920,"height":1080,"fps":30,"kbps":3950,)"
                         R"("decodeMs":2.14,"jitterMs":18,"probe":"not run"}})"),
              "null");
    EXPECT_EQ(contents(file), "");
    LOG_WARN("nimbrolan_desktop_lib", "a warning passes");
    EXPECT_NE(contents(file).find("WARN nimbrolan_desktop_lib: a warning passes"), std::string::npos);
}

}  // namespace
}  // namespace nimbrolan::desktop
