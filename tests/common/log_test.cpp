/*
 * Tests for log line formatting, for the filter read from a variable's value, and for the NO_COLOR
 * switch. format_line writes a UTC timestamp with microseconds, a level right-aligned in five
 * columns, the target, the message and any fields. Messages and bare fields are escaped so that
 * neither can add a line. Filter::from_variable parses comma-separated directives. enabled lets
 * the directive with the longest matching target prefix decide, and max_level and max_level_under
 * report the highest level any target could let through.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nimbrolan::log {
namespace {

using namespace std::chrono;

TEST(LogFormatTest, LineLayout) {
    // 6789us appears as ".006789": six fractional digits, zero-padded.
    const auto t = sys_days{2026y / 12 / 14} + 15h + 4min + 5s + 6789us;
    // text() quotes its value and escapes the inner quote; display() writes the value bare.
    const Field fields[] = {text("device_id", "12\"3"), display("count", 7)};
    // The level takes five columns after a single space, so INFO and WARN get an extra leading
    // space and ERROR none.
    EXPECT_EQ(format_line(t, Level::Info, "nimbrolan_agent::host", "viewer joined", fields, false),
              "2026-12-14T15:04:05.006789Z  INFO nimbrolan_agent::host: viewer joined device_id=\"12\\\"3\" count=7\n");
    EXPECT_EQ(format_line(t, Level::Error, "t", "m", {}, false), "2026-12-14T15:04:05.006789Z ERROR t: m\n");
    EXPECT_EQ(format_line(t, Level::Warn, "t", "m", {}, false), "2026-12-14T15:04:05.006789Z  WARN t: m\n");
}

TEST(LogFormatTest, BareFieldsCannotStartAnotherLine) {
    const auto t = sys_days{2026y / 12 / 14} + 15h;
    const std::string forged = "viewer\n2026-12-14T15:00:00.000000Z ERROR nimbrolan_agent::host: forged";
    const Field fields[] = {display("source", forged), display("probe", "a \"b\" c\\d\r\t\x1b[31m\xc2\x85\xff")};
    const std::string line = format_line(t, Level::Info, "nimbrolan_desktop_lib", "viewer stats", fields, false);
    EXPECT_EQ(line,
              "2026-12-14T15:00:00.000000Z  INFO nimbrolan_desktop_lib: viewer stats "
              "source=viewer\\n2026-12-14T15:00:00.000000Z ERROR nimbrolan_agent::host: forged "
              "probe=a \"b\" c\\d\\r\\t\\u{1b}[31m\\u{85}\xef\xbf\xbd\n");
    // Exactly one newline, the terminating one, means the forged text stays inside this line.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

// A library's message (GStreamer, GLib, Qt) is outside text as much as a field is.
TEST(LogFormatTest, MessagesCannotStartAnotherLine) {
    const auto t = sys_days{2026y / 12 / 14} + 15h;
    // The CRLF inside the message comes out as the four characters \r\n.
    const std::string line = format_line(
        t, Level::Debug, "qt::js", "done\r\n2026-12-14T15:00:00.000000Z ERROR nimbrolan_agent::host: forged", {},
        false);
    EXPECT_EQ(line,
              "2026-12-14T15:00:00.000000Z DEBUG qt::js: done\\r\\n2026-12-14T15:00:00.000000Z ERROR "
              "nimbrolan_agent::host: forged\n");
}

TEST(LogFormatTest, ColourWrapsPartsButKeepsTheText) {
    const auto t = sys_days{2026y / 1 / 2};
    const std::string coloured = format_line(t, Level::Debug, "t", "m", {}, true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    std::string stripped;
    // Drops each escape sequence from ESC through the next 'm', so only the visible text is
    // compared with the plain line.
    for (std::size_t i = 0; i < coloured.size(); ++i) {
        if (coloured[i] == '\x1b') {
            i = coloured.find('m', i);
            continue;
        }
        stripped += coloured[i];
    }
    EXPECT_EQ(stripped, format_line(t, Level::Debug, "t", "m", {}, false));
}

TEST(LogFilterTest, VariableValues) {
    // Rules shown here: unset or unparsable values, including invalid UTF-8, fall back to info for
    // every target. Level names ignore case, and one bad directive discards the whole value. An
    // empty or comma-only value enables nothing. The longest matching prefix decides whatever the
    // order of directives. A bare target enables every level for that target only.
    const struct {
        const char* value;  // nullptr: unset
        std::string target;
        Level level;
        bool enabled;
    } cases[] = {
        {nullptr, "nimbrolan_desktop_lib", Level::Info, true},
        {nullptr, "nimbrolan_desktop_lib", Level::Debug, false},
        {"warn", "nimbrolan_desktop_lib", Level::Info, false},
        {"warn", "nimbrolan_agent::host", Level::Warn, true},
        {"WARN", "nimbrolan_agent::host", Level::Info, false},
        {"bogus level!", "x", Level::Info, true},  // unparsable: default info
        {"bogus level!", "x", Level::Debug, false},
        {"info,x=nope", "x", Level::Info, true},    // one bad directive discards the whole value
        {"debug,x=nope", "x", Level::Debug, false},
        {"\xff", "x", Level::Info, true},           // invalid UTF-8: default
        {"", "x", Level::Error, false},             // no directives: nothing at all
        {",", "x", Level::Error, false},
        {",,", "x", Level::Error, false},
        {"off", "x", Level::Error, false},
        {"info,nimbrolan_agent=debug", "nimbrolan_agent::session", Level::Debug, true},
        {"info,nimbrolan_agent=debug", "nimbrolan_desktop_lib", Level::Debug, false},
        {"debug,nimbrolan_agent::host=off", "nimbrolan_agent::host", Level::Error, false},
        {"nimbrolan_agent::host=off,nimbrolan_agent=warn", "nimbrolan_agent::host", Level::Error, false},
        {"nimbrolan_agent=warn,nimbrolan_agent::input=trace", "nimbrolan_agent::input::block", Level::Trace, true},
        {"nimbrolan_agent", "nimbrolan_agent::host", Level::Trace, true},  // a bare target enables all
        {"nimbrolan_agent", "gstreamer", Level::Error, false},
        {" info , ", "x", Level::Info, true},
    };
    for (const auto& c : cases) {
        const Filter f = Filter::from_variable(c.value);
        EXPECT_EQ(f.enabled(c.target, c.level), c.enabled)
            << (c.value ? c.value : "(unset)") << " " << c.target << " " << static_cast<int>(c.level);
    }
}

// max_level is the highest level any directive enables, or nullopt when nothing can be logged.
TEST(LogFilterTest, MaxLevel) {
    EXPECT_EQ(Filter::from_variable(nullptr).max_level(), Level::Info);
    EXPECT_EQ(Filter::from_variable("warn,a=trace").max_level(), Level::Trace);
    EXPECT_EQ(Filter::from_variable("").max_level(), std::nullopt);
    EXPECT_EQ(Filter::from_variable("off").max_level(), std::nullopt);
}

// GStreamer is asked only for what some "gstreamer::" target can let through.
TEST(LogFilterTest, MaxLevelUnderAPrefix) {
    // Only directives whose target covers part of the "gstreamer::" names count. Target matching
    // is by plain string prefix, so "gst" covers them. A default such as "trace" is hidden when
    // "gstreamer=off" covers every name under the prefix, and with no default and no matching
    // directive the result is nullopt.
    const struct {
        const char* filter;
        std::optional<Level> level;
    } cases[] = {
        {"info", Level::Info},
        {"info,gstreamer::webrtcbin=debug", Level::Debug},
        {"off,gstreamer::webrtcbin=error", Level::Error},
        {"warn,gstreamer=trace", Level::Trace},
        {"trace,gstreamer=off", std::nullopt},
        {"trace,gstreamer=off,gstreamer::rtpsession=warn", Level::Warn},
        {"debug,gst=error", Level::Error},        // "gst" covers every "gstreamer::" target
        {"gstreamer=warn,gstreamer::=info", Level::Info},  // the longer one decides
        {"nimbrolan_agent=trace", std::nullopt},  // no directive reaches GStreamer
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Filter::from_variable(c.filter).max_level_under("gstreamer::"), c.level) << c.filter;
    }
}

TEST(LogColourTest, NoColor) {
    // Colour stays on when NO_COLOR is unset or empty; any other value, even "0", turns it off.
    EXPECT_TRUE(colour_from_no_color(nullptr));
    EXPECT_TRUE(colour_from_no_color(""));
    EXPECT_FALSE(colour_from_no_color("1"));
    EXPECT_FALSE(colour_from_no_color("0"));
}

}  // namespace
}  // namespace nimbrolan::log
