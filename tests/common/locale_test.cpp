// Text handling under the user's locale. The desktop application sets the C library's locale from the
// environment, and the host agent runs in the same process: under tr_TR.UTF-8 printf writes "0,46" and
// tolower('I') is 'I'. These tests switch to tr_TR.UTF-8 (and de_DE.UTF-8) with setlocale, as the
// application does, from locales compiled into a private directory (NIMBROLAN_TEST_LOCPATH, the
// test_locales fixture), and check that numbers, protocol names and log targets come out as under "C".
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/encoder/h264_encoder.h"
#include "agent/protocol/json_reader.h"
#include "agent/rtc/ice_servers.h"
#include "agent/rtc/media.h"
#include "common/log.h"
#include "common/text.h"
#include "desktop/core/arguments.h"
#include "desktop/core/sync_commands.h"

namespace nimbrolan {
namespace {

class UserLocale : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        const char* dir = std::getenv("NIMBROLAN_TEST_LOCPATH");
        if (dir == nullptr) GTEST_SKIP() << "NIMBROLAN_TEST_LOCPATH is not set (run through ctest)";
        ::setenv("LOCPATH", dir, 1);
        ASSERT_NE(std::setlocale(LC_ALL, GetParam()), nullptr) << GetParam() << " under " << dir;
        // The C library really is in the user's notation here, or the test would prove nothing.
        char number[16];
        std::snprintf(number, sizeof number, "%.2f", 0.46);
        ASSERT_STREQ(number, "0,46");
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_P(UserLocale, NumbersKeepThePoint) {
    const struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {0.46, 2, "0.46"},   {3.95, 2, "3.95"},   {2.14, 1, "2.1"},       {18, 0, "18"},
        {2.5, 0, "2"},       {0.05, 1, "0.1"},    {-1.25, 1, "-1.2"},     {1234567.891, 2, "1234567.89"},
        {1e21, 0, "1000000000000000000000"},        {-0.0, 0, "-0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::fixed(c.value, c.decimals), c.text) << c.value;
        // The same digits printf gives under "C", only without the comma.
        char printed[64];
        std::snprintf(printed, sizeof printed, "%.*f", c.decimals, c.value);
        std::string expected = printed;
        for (char& ch : expected) ch = ch == ',' ? '.' : ch;
        EXPECT_EQ(text::fixed(c.value, c.decimals), expected) << c.value;
    }
    EXPECT_EQ(text::fixed(1.7976931348623157e308, 2).size(), 309u + 3u);
    EXPECT_EQ(text::shortest(0.46), "0.46");
    EXPECT_EQ(text::shortest(1e300), "1e+300");
    EXPECT_EQ(log::display("ratio", 0.25).value, "0.25");

    EXPECT_EQ(text::parse_double("1.5"), 1.5);
    EXPECT_EQ(text::parse_double("-2.5e-3"), -0.0025);
    for (const char* bad : {"1,5", "", "-", "1.", ".5", "1e", " 1", "inf", "nan", "0x10", "1e999"}) {
        EXPECT_EQ(text::parse_double(bad), std::nullopt) << bad;
    }
}

TEST_P(UserLocale, AsciiCaseAndClasses) {
    EXPECT_EQ(text::to_ascii_lower("INFO,WebRTCBin=DEBUG"), "info,webrtcbin=debug");
    EXPECT_EQ(text::to_ascii_upper("sha-256 fingerprint"), "SHA-256 FINGERPRINT");
    EXPECT_TRUE(text::equals_ascii_nocase("VIDEO/H264", "video/h264"));
    EXPECT_FALSE(text::equals_ascii_nocase("video/h264", "video/h265"));
    EXPECT_TRUE(text::ends_with_ascii_nocase("Arc-DARK", "-dark"));
    EXPECT_FALSE(text::ends_with_ascii_nocase("dark", "-dark"));
    // Bytes of other scripts keep their case and belong to no ASCII class ("İ" and "ı" in UTF-8).
    EXPECT_EQ(text::to_ascii_lower("\xc4\xb0I\xc4\xb1"), "\xc4\xb0i\xc4\xb1");
    for (const int byte : {0xc4, 0xb0, 0xfd, 0xa0, 0x85}) {
        const char c = static_cast<char>(byte);
        EXPECT_FALSE(text::is_ascii_alnum(c) || text::is_ascii_space(c) || text::is_ascii_hex_digit(c)) << byte;
    }
}

// The program's readers and writers that once went through <cctype> or printf.
TEST_P(UserLocale, CallersFollowNoLocale) {
    // The log filter: level names in any case.
    const auto filter = log::Filter::parse("INFO,gstreamer::WEBRTCBIN=DEBUG");
    ASSERT_TRUE(filter.has_value());
    EXPECT_TRUE(filter->enabled("nimbrolan_agent", log::Level::Info));
    EXPECT_FALSE(filter->enabled("nimbrolan_agent", log::Level::Debug));
    EXPECT_EQ(log::library_target("gstreamer::", "r\xc4\xb1tp session"), "gstreamer::r__tp_session");

    // The "viewer stats" fields: the example record.
    desktop::ViewerStats stats;
    stats.source = "viewer";
    stats.width = 1920;
    stats.height = 1080;
    stats.fps = 30;
    stats.kbps = 3950;
    stats.decode_ms = 2.14;
    stats.jitter_ms = 18;
    stats.latency_ms = 42;
    stats.probe = "not run";
    std::string fields;
    for (const auto& f : desktop::viewer_stats_fields(stats)) fields += f.name + "=" + f.value + " ";
    EXPECT_EQ(fields,
              "source=viewer latency_ms=42 latency_p95_ms=- probe=not run resolution=1920x1080 fps=30 "
              "mbps=3.95 decode_ms=2.1 jitter_ms=18 ");

    // The encoder's stats window.
    const auto start = std::chrono::steady_clock::time_point{};
    encoder::EncoderStats encoder_stats(start);
    encoder_stats.record(std::chrono::microseconds(1250), start);
    const auto report = encoder_stats.record(std::chrono::microseconds(2750), start + std::chrono::seconds(5));
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->avg_ms, "2.0");
    EXPECT_EQ(report->worst_ms, "2.8");

    // JSON numbers with a fraction: the value, and the text an argument error quotes.
    const auto args = protocol::json::parse_strict(R"({"stats":{"source":"s","width":1280.5,"height":720,)"
                                                   R"("fps":29.97,"kbps":1.5e3,"decodeMs":1.25,"jitterMs":0,)"
                                                   R"("probe":"p"}})");
    ASSERT_TRUE(args.ok());
    const auto decoded = desktop::decode_log_viewer_stats(*args);
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.error().chain().find("floating point `1280.5`"), std::string::npos)
        << decoded.error().chain();
    const auto number = protocol::json::parse_strict("[29.97, -1.5e-3]");
    ASSERT_TRUE(number.ok());
    EXPECT_EQ(protocol::json::read_f64(number->items.at(0)).value(), 29.97);
    EXPECT_EQ(protocol::json::read_f64(number->items.at(1)).value(), -0.0015);

    // Protocol names written in capitals: the codec and the ICE server scheme.
    rtc::MediaEngine media;
    rtc::RtpCodecParameters codec;
    codec.capability.mime_type = "VIDEO/H264";
    codec.capability.clock_rate = 90000;
    codec.payload_type = 102;
    const auto registered = media.register_codec(codec, rtc::MediaKind::Video);
    EXPECT_TRUE(registered.ok()) << registered.error().chain();
    const auto ice = rtc::convert_ice_servers({rtc::IceServer{{"STUN:Stun.Example:3478"}, "", ""}});
    ASSERT_TRUE(ice.ok()) << ice.error().chain();
    EXPECT_EQ(ice->stun_server, "stun://Stun.Example:3478");
}

INSTANTIATE_TEST_SUITE_P(Locales, UserLocale, ::testing::Values("tr_TR.UTF-8", "de_DE.UTF-8"),
                         [](const auto& info) { return std::string(info.param).substr(0, 5); });

}  // namespace
}  // namespace nimbrolan
