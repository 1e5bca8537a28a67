/*
 * Wraps a GStreamer pipeline of appsrc, openh264enc and appsink. The constructor builds and starts
 * that pipeline, then paints the four-quadrant I420 picture once into Impl::frame. Each next()
 * call may overwrite the top luma rows with noise. It then pushes a copy of the frame, stamped
 * from a frame counter, and blocks until the encoded access unit can be pulled from the sink. Impl
 * holds the pipeline and the two named elements, and the destructor releases them.
 */
#include "tests/support/h264_pattern.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace nimbrolan::testing {

struct H264PatternEncoder::Impl {
    GstElement* pipeline = nullptr;
    GstElement* src = nullptr;
    GstElement* sink = nullptr;
    std::vector<std::uint8_t> frame;
    int fps = 30;
    int width = 0;
    int height = 0;
    bool animate = false;
    // Frames pushed so far; it sets each buffer's PTS and seeds that frame's noise.
    std::uint64_t count = 0;
};

namespace {
// Counts luma rows only: the noise band is width * 64 bytes at the start of the Y plane and leaves
// the chroma planes alone.
constexpr int kAnimatedRows = 64;
std::uint8_t clamp8(double v) {
    // Adding 0.5 before the cast rounds to nearest, and out-of-range values clamp to 0 or 255.
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5);
}
}  // namespace

H264PatternEncoder::H264PatternEncoder(int width, int height, int fps, bool animate)
    : impl_(std::make_unique<Impl>()) {
    gst_init(nullptr, nullptr);
    impl_->fps = fps;
    impl_->width = width;
    impl_->height = height;
    impl_->animate = animate;
    const std::string description =
        "appsrc name=src is-live=false format=time caps=video/x-raw,format=I420,width=" +
        std::to_string(width) + ",height=" + std::to_string(height) + ",framerate=" + std::to_string(fps) +
        "/1 ! openh264enc gop-size=" + std::to_string(fps) +
        " bitrate=2000000 ! video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline"
        " ! appsink name=sink sync=false";
    GError* error = nullptr;
    impl_->pipeline = gst_parse_launch(description.c_str(), &error);
    // gst_parse_launch can return a pipeline together with a recoverable error, so either a null
    // pipeline or any error counts as failure.
    if (impl_->pipeline == nullptr || error != nullptr) {
        const std::string message = error != nullptr ? error->message : "unknown";
        if (error != nullptr) g_error_free(error);
        throw std::runtime_error("encoder pipeline: " + message);
    }
    // gst_bin_get_by_name returns new references, which the destructor drops with
    // gst_object_unref.
    impl_->src = gst_bin_get_by_name(GST_BIN(impl_->pipeline), "src");
    impl_->sink = gst_bin_get_by_name(GST_BIN(impl_->pipeline), "sink");
    if (gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        throw std::runtime_error("encoder pipeline does not start");
    }

    // I420 picture of the four quadrants (BT.601, limited range).
    const int cw = width / 2;
    const int ch = height / 2;
    // Holds a full-size Y plane and quarter-size U and V planes; for 640x480 that is 307200 + 2 *
    // 76800 = 460800 bytes.
    impl_->frame.resize(static_cast<std::size_t>(width * height + 2 * cw * ch));
    auto* y = impl_->frame.data();
    auto* u = y + width * height;
    auto* v = u + cw * ch;
    const auto colour_at = [&](int x, int yy) {
        const int q = (yy >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
        return kPatternColours[static_cast<std::size_t>(q)];
    };
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            const Rgb c = colour_at(col, row);
            // Red (230, 30, 30), for example, gives 16 + 59.11 + 15.12 + 2.94 = 93.17, which
            // clamps to 93.
            y[row * width + col] = clamp8(16 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b);
        }
    }
    for (int row = 0; row < ch; ++row) {
        for (int col = 0; col < cw; ++col) {
            // Each chroma sample takes the colour of the top-left pixel of its 2x2 block.
            const Rgb c = colour_at(col * 2, row * 2);
            u[row * cw + col] = clamp8(128 - 0.148 * c.r - 0.291 * c.g + 0.439 * c.b);
            v[row * cw + col] = clamp8(128 + 0.439 * c.r - 0.368 * c.g - 0.071 * c.b);
        }
    }
}

H264PatternEncoder::~H264PatternEncoder() {
    // Setting the pipeline to NULL first lets it stop its streaming threads before the last
    // references go.
    if (impl_->pipeline != nullptr) gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
    if (impl_->src != nullptr) gst_object_unref(impl_->src);
    if (impl_->sink != nullptr) gst_object_unref(impl_->sink);
    if (impl_->pipeline != nullptr) gst_object_unref(impl_->pipeline);
}

std::vector<std::uint8_t> H264PatternEncoder::next() {
    if (impl_->animate) {
        // Fresh noise in the top rows: it compresses badly, as a busy screen does.
        const std::size_t band = static_cast<std::size_t>(impl_->width) * kAnimatedRows;
        // The seed depends only on the frame number, so the same frame index always gets the same
        // noise, while successive frames differ.
        std::uint32_t seed = static_cast<std::uint32_t>(impl_->count) * 2654435761u + 1;
        for (std::size_t i = 0; i < band; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // The top 8 bits of the state, taken mod 220 and offset by 16, keep every byte within
            // 16..235.
            impl_->frame[i] = static_cast<std::uint8_t>(16 + (seed >> 24) % 220);
        }
    }
    GstBuffer* buffer = gst_buffer_new_memdup(impl_->frame.data(), impl_->frame.size());
    // Integer division: at 30 fps a frame lasts 33333333 ns, so frame 3 is stamped at 99999999 ns.
    const GstClockTime frame_ns = GST_SECOND / static_cast<GstClockTime>(impl_->fps);
    GST_BUFFER_PTS(buffer) = impl_->count * frame_ns;
    GST_BUFFER_DURATION(buffer) = frame_ns;
    ++impl_->count;
    if (gst_app_src_push_buffer(GST_APP_SRC(impl_->src), buffer) != GST_FLOW_OK) {
        throw std::runtime_error("encoder refused a frame");
    }
    // Waits up to 5 s for the access unit; with a non-live source and sync=false, the sample comes
    // out as soon as the encoder finishes it.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(impl_->sink), 5 * GST_SECOND);
    if (sample == nullptr) throw std::runtime_error("encoder produced nothing");
    GstBuffer* out = gst_sample_get_buffer(sample);
    GstMapInfo map;
    std::vector<std::uint8_t> bytes;
    // If the buffer cannot be mapped, the caller gets an empty vector rather than an exception.
    if (gst_buffer_map(out, &map, GST_MAP_READ)) {
        bytes.assign(map.data, map.data + map.size);
        gst_buffer_unmap(out, &map);
    }
    gst_sample_unref(sample);
    return bytes;
}

}  // namespace nimbrolan::testing
