// Prints the per-frame cost of our screen capture (grab, pointer, conversion to I420) and of our
// H.264 encoding on a 1920x1080 Xvfb screen with changing desktop-like content, beside a GStreamer
// pipeline doing the same work in the same run:
//   ximagesrc ! videoconvert ! video/x-raw,format=I420       (capture and conversion)
//   appsrc (the same I420 pictures) ! openh264enc            (encoding, same settings where it has them)
// Figures are medians; ratios below 1 mean we are cheaper.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "agent/capture/capture.h"
#include "agent/encoder/encoder_thread.h"
#include "agent/encoder/h264_encoder.h"
// X11 headers (through this one) come after the program's: Xlib's Status macro would rename its type.
#include "agent/capture/screen_grabber_x11.h"
#include "agent/x11/connection.h"
#include "benchmarks/reference_encoder.h"
#include "tests/support/xvfb.h"

#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
using nimbrolan::benchmarks::kReferenceEncoder;
using nimbrolan::capture::VideoFrame;

// Frame and picture size must match the Xvfb screen that main starts and the grabber's requested
// size.
constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;
// Capture runs take 10 extra warm-up frames beyond this count, which are not measured.
constexpr int CAPTURE_FRAMES = 300;
constexpr int ENCODE_FRAMES = 240;
constexpr std::uint32_t BITRATE = 4'000'000;
constexpr std::uint32_t FPS = 30;

// Takes the vector by value so sorting leaves the caller's data alone. For an even count it
// returns the upper middle value: four values give the element at index 2. Empty input gives 0.
double median_ms(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Desktop-like content: a wallpaper, windows with text, a terminal that scrolls, a window that
// moves and a ticking clock. Each step is one thirtieth of a second of activity.
class Desktop {
  public:
    // Opens its own Xlib connection and draws straight onto the root window, so the grabber sees
    // it. Each wallpaper band is 8 pixels high; the colour is 0x203050 + ((band / 8) * 0x010101 %
    // 0x404040), so band 16 gives 0x203050 + 0x020202 = 0x223252.
    explicit Desktop(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        root_ = DefaultRootWindow(display_);
        gc_ = XCreateGC(display_, root_, 0, nullptr);
        for (int band = 0; band < HEIGHT; band += 8) {
            fill(0, band, WIDTH, 8, static_cast<unsigned long>(0x203050 + (band / 8) * 0x010101 % 0x404040));
        }
        fill(80, 60, 900, 700, 0xf0f0f0);
        for (int line = 0; line < 40; ++line)
            text(100, 90 + line * 16, 0x202020,
                 "Lorem ipsum dolor sit amet, "
                 "consectetur adipiscing elit " +
                     std::to_string(line));
        fill(1000, 100, 840, 600, 0x101010);  // the terminal
        // Waits until the server has drawn everything, so the first capture sees the finished
        // desktop.
        XSync(display_, False);
    }
    ~Desktop() {
        XFreeGC(display_, gc_);
        XCloseDisplay(display_);
    }

    void step() {
        ++tick_;
        // The terminal scrolls one line and prints a new one.
        XSetForeground(display_, gc_, 0x101010);
        // Copies the 584-pixel-high terminal area up 16 pixels (one text line). The 16-pixel row
        // at y = 684 is then cleared and gets the new line.
        XCopyArea(display_, root_, root_, gc_, 1000, 116, 840, 584, 1000, 100);
        fill(1000, 684, 840, 16, 0x101010);
        // tick_ * 7919 % 1000 only varies the module number from line to line.
        text(1010, 696, 0x40ff40,
             "$ build step " + std::to_string(tick_) + ": compiling module_" +
                 std::to_string(tick_ * 7919 % 1000) + ".cpp ... ok");
        // A window drags across the lower half.
        const int x = 100 + (tick_ * 6) % 1400;
        // The window moves 6 pixels right per step, so painting from x - 6 covers the strip it
        // occupied on the previous step. x wraps to 100 after 1400 pixels, that is, after about
        // 234 steps.
        fill(x - 6, 780, 406, 250, 0x304060);
        fill(x, 780, 400, 250, 0xe0e0ff);
        for (int line = 0; line < 12; ++line)
            text(x + 10, 800 + line * 18, 0x000040, "dragged window line " + std::to_string(line));
        // A clock in the corner.
        fill(1700, 1040, 200, 30, 0x000000);
        // Minutes are 10 + tick_ / 30 % 50 and seconds are 10 + tick_ % 50; tick 65 shows
        // "12:12:25".
        text(1710, 1060, 0xffffff,
             "12:" + std::to_string(10 + tick_ / 30 % 50) + ":" + std::to_string(10 + tick_ % 50));
        XSync(display_, False);
    }

  private:
    void fill(int x, int y, int w, int h, unsigned long colour) {
        XSetForeground(display_, gc_, colour);
        XFillRectangle(display_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }
    void text(int x, int y, unsigned long colour, const std::string& s) {
        XSetForeground(display_, gc_, colour);
        XDrawString(display_, root_, gc_, x, y, s.c_str(), static_cast<int>(s.size()));
    }
    Display* display_;
    Window root_;
    GC gc_;
    int tick_ = 0;
};

// Keeps the desktop changing at 60 steps a second while capture is measured.
class BusyDesktop {
  public:
    // The thread builds its own Desktop, so that Xlib connection is only used from that thread.
    // stop_ is declared before thread_, so it is initialized before the thread reads it.
    explicit BusyDesktop(const std::string& name)
        : thread_([this, name] {
              Desktop desktop(name);
              auto next = Clock::now();
              while (!stop_) {
                  desktop.step();
                  // Advancing a fixed deadline by 1/60 s, rather than sleeping a fixed time, keeps
                  // the average at 60 steps a second even when a step runs late.
                  next += std::chrono::microseconds(16667);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    // The thread notices stop_ only after its current step and sleep, so the join can wait up to
    // about one period.
    ~BusyDesktop() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The timed span covers the grab and the conversion to I420 together. Results are dereferenced
// without checks, and only a failed conversion aborts.
std::vector<double> our_capture(const std::string& display) {
    auto connection = nimbrolan::x11::Connection::open(display);
    auto grabber = nimbrolan::capture::ScreenGrabber::create(**connection, WIDTH, HEIGHT, true);
    std::printf("our grabber uses MIT-SHM: %s\n", (*grabber)->uses_shm() ? "yes" : "no");
    std::vector<double> costs;
    for (int i = 0; i < CAPTURE_FRAMES + 10; ++i) {
        const auto t0 = Clock::now();
        auto picture = (*grabber)->grab();
        auto frame =
            nimbrolan::capture::convert_sample({nimbrolan::capture::StreamOutputType::Screen, *picture});
        const auto t1 = Clock::now();
        if (!frame) std::abort();
        // The first 10 iterations are warm-up, which leaves CAPTURE_FRAMES samples.
        if (i >= 10) costs.push_back(ms_between(t0, t1));
    }
    return costs;
}

// Probes fire on GStreamer streaming threads, so the list is guarded by a mutex.
struct ProbeTimes {
    std::mutex mutex;
    std::vector<Clock::time_point> times;
};

// Only records the arrival time; returning OK lets the buffer pass on unchanged.
GstPadProbeReturn record_time(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* probe = static_cast<ProbeTimes*>(data);
    std::lock_guard lock(probe->mutex);
    probe->times.push_back(Clock::now());
    return GST_PAD_PROBE_OK;
}

// Blocks for up to 120 seconds for end of stream or an error. On a timeout the message is null and
// the pipeline is simply stopped. Setting the NULL state releases the pipeline's resources before
// the caller unrefs it.
void run_to_eos(GstElement* pipeline) {
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        std::fprintf(stderr, "pipeline error: %s\n", error->message);
        g_error_free(error);
    }
    if (message != nullptr) gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
}

// Intervals between consecutive buffers at the sink: the whole cost of one frame, as the source
// never waits for its clock at this frame rate.
std::vector<double> pipeline_capture(const std::string& display) {
    // use-damage=false makes ximagesrc grab the whole screen every frame. The 10000/1 framerate
    // and sync=false keep both ends from pacing the stream. CAPTURE_FRAMES + 11 buffers give 311
    // timestamps; dropping the first 11 leaves 300 intervals, one per measured frame.
    const std::string description =
        "ximagesrc display-name=" + display +
        " use-damage=false show-pointer=true num-buffers=" + std::to_string(CAPTURE_FRAMES + 11) +
        " ! video/x-raw,framerate=10000/1 ! videoconvert ! video/x-raw,format=I420 ! "
        "fakesink name=sink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr) {
        std::fprintf(stderr, "cannot build the capture pipeline: %s\n", error->message);
        std::exit(1);
    }
    ProbeTimes probe;
    // gst_bin_get_by_name and gst_element_get_static_pad return references, which are released
    // after the run.
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    // The probe points at a local object, which stays valid because run_to_eos returns only after
    // the pipeline is set to NULL.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, record_time, &probe, nullptr);
    run_to_eos(pipeline);
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    std::vector<double> costs;
    for (std::size_t i = 11; i < probe.times.size(); ++i)
        costs.push_back(ms_between(probe.times[i - 1], probe.times[i]));
    return costs;
}

// The desktop steps once before each grab, so every recorded picture differs. The same pictures
// later feed both encoders, and this recording is not timed.
std::vector<VideoFrame> record_desktop(const std::string& display) {
    Desktop desktop(display);
    auto connection = nimbrolan::x11::Connection::open(display);
    auto grabber = nimbrolan::capture::ScreenGrabber::create(**connection, WIDTH, HEIGHT, true);
    std::vector<VideoFrame> frames;
    for (int i = 0; i < ENCODE_FRAMES; ++i) {
        desktop.step();
        auto picture = (*grabber)->grab();
        frames.push_back(
            *nimbrolan::capture::convert_sample({nimbrolan::capture::StreamOutputType::Screen, *picture}));
    }
    return frames;
}

struct EncodeFigures {
    std::vector<double> costs;
    double total_ms = 0;
    std::size_t bytes = 0;
    // The number of pictures that produced no output.
    int skipped = 0;
};

// costs holds the time of each encode call; total_ms is the wall time of the whole loop, used for
// the whole-run frame rate.
EncodeFigures our_encoding(const std::vector<VideoFrame>& frames) {
    auto encoder = nimbrolan::encoder::H264Encoder::create(BITRATE, FPS);
    EncodeFigures figures;
    const auto start = Clock::now();
    for (const auto& frame : frames) {
        const auto t0 = Clock::now();
        auto unit = (*encoder)->encode(frame);
        figures.costs.push_back(ms_between(t0, Clock::now()));
        figures.bytes += unit->size();
        // An empty unit counts as a skipped picture.
        if (unit->empty()) ++figures.skipped;
    }
    figures.total_ms = ms_between(start, Clock::now());
    return figures;
}

// The encoder thread fed through its queues as fast as it takes pictures: frames per second.
double encoder_thread_fps(const std::vector<VideoFrame>& frames) {
    auto [frame_tx, frame_rx] =
        nimbrolan::rt::make_channel<VideoFrame>(nimbrolan::capture::FRAME_QUEUE_CAPACITY);
    auto [unit_tx, unit_rx] = nimbrolan::rt::make_channel<nimbrolan::encoder::EncodedFrame>(
        nimbrolan::encoder::ENCODED_QUEUE_CAPACITY);
    // Works on copies because the feeder moves pictures into the channel, which would empty the
    // caller's vector.
    std::vector<VideoFrame> copies = frames;
    const auto start = Clock::now();
    if (auto started = nimbrolan::encoder::spawn_encoder_thread(std::move(frame_rx), std::move(unit_tx), BITRATE, FPS);
        !started) {
        std::fprintf(stderr, "encoder thread: %s\n", started.error().chain().c_str());
        return 0.0;
    }
    // Resetting the sender after the last picture closes the channel, so the encoder thread can
    // finish and close its output.
    std::thread feeder([&frame_tx, &copies] {
        for (auto& frame : copies) frame_tx.blocking_send(std::move(frame));
        frame_tx.reset();
    });
    // Drains encoded frames until none arrives within 10 seconds, which happens once the output
    // side ends. The timing therefore includes the encoder thread's start-up.
    while (unit_rx.blocking_recv_until(Clock::now() + std::chrono::seconds(10)).has_item()) {
    }
    const double elapsed = ms_between(start, Clock::now());
    feeder.join();
    // For example, 240 frames in 3000 ms gives 80 frames per second.
    return 1000.0 * static_cast<double>(frames.size()) / elapsed;
}

// Times between buffers entering openh264enc; every picture is queued in appsrc beforehand.
EncodeFigures pipeline_encoding(const std::vector<VideoFrame>& frames) {
    // max-bytes=0 removes appsrc's queue limit, so pushing every picture before the pipeline runs
    // never blocks.
    const std::string description =
        "appsrc name=src format=time max-bytes=0 caps=video/x-raw,format=I420,width=" +
        std::to_string(WIDTH) + ",height=" + std::to_string(HEIGHT) +
        ",framerate=30/1 ! openh264enc name=enc " + kReferenceEncoder +
        " ! fakesink name=sink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr) {
        std::fprintf(stderr, "cannot build the encoding pipeline: %s\n", error->message);
        std::exit(1);
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    std::uint64_t pts = 0;
    for (const auto& frame : frames) {
        // The planes are packed Y then U then V, the I420 layout. At 1920x1080 that is 2073600 +
        // 518400 + 518400 = 3110400 bytes.
        const std::size_t size = frame.y.size() + frame.u.size() + frame.v.size();
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        std::memcpy(map.data, frame.y.data(), frame.y.size());
        std::memcpy(map.data + frame.y.size(), frame.u.data(), frame.u.size());
        std::memcpy(map.data + frame.y.size() + frame.u.size(), frame.v.data(), frame.v.size());
        gst_buffer_unmap(buffer, &map);
        // Timestamps advance by 1/30 s per picture, matching the caps' 30/1 framerate.
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
        pts += GST_SECOND / 30;
        gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    }
    // Marks the end of the queued input, so the pipeline reaches end of stream after the last
    // picture.
    gst_app_src_end_of_stream(GST_APP_SRC(src));

    // Both probes are added before the pipeline starts, so no buffer passes unrecorded.
    ProbeTimes in;
    GstElement* enc = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
    GstPad* pad = gst_element_get_static_pad(enc, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, record_time, &in, nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
    ProbeTimes out;
    gst_pad_add_probe(sink_pad, GST_PAD_PROBE_TYPE_BUFFER, record_time, &out, nullptr);
    const auto start = Clock::now();
    run_to_eos(pipeline);
    EncodeFigures figures;
    figures.total_ms = ms_between(start, Clock::now());
    // Intervals between pictures entering the encoder; ENCODE_FRAMES pictures give one interval
    // fewer.
    for (std::size_t i = 1; i < in.times.size(); ++i)
        figures.costs.push_back(ms_between(in.times[i - 1], in.times[i]));
    // The encoder may emit fewer buffers than it receives; the shortfall counts as skipped.
    figures.skipped = static_cast<int>(frames.size() - out.times.size());
    gst_object_unref(sink_pad);
    gst_object_unref(sink);
    gst_object_unref(pad);
    gst_object_unref(enc);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    // gst_init must run before any pipeline is built.
    gst_init(&argc, &argv);
    nimbrolan::x11::install_error_handlers();
    nimbrolan::testing::Xvfb::Options options;
    options.width = WIDTH;
    options.height = HEIGHT;
    nimbrolan::testing::Xvfb xvfb(options);
    std::printf("Xvfb %s at %dx%d; %d capture frames, %d encoded frames at %u bit/s, %u fps\n",
                xvfb.display().c_str(), WIDTH, HEIGHT, CAPTURE_FRAMES, ENCODE_FRAMES, BITRATE, FPS);

    double ours_capture = 0;
    double theirs_capture = 0;
    {
        BusyDesktop busy(xvfb.display());
        // Alternate the two so that neither gets the quieter half of the run.
        std::vector<double> ours;
        std::vector<double> theirs;
        // Two rounds, each running ours then the pipeline, and the medians are taken over both
        // rounds together.
        for (int round = 0; round < 2; ++round) {
            auto a = our_capture(xvfb.display());
            ours.insert(ours.end(), a.begin(), a.end());
            auto b = pipeline_capture(xvfb.display());
            theirs.insert(theirs.end(), b.begin(), b.end());
        }
        ours_capture = median_ms(ours);
        theirs_capture = median_ms(theirs);
    }
    std::printf("capture+convert  ours %.2f ms  pipeline %.2f ms  ratio %.2f (target <= 0.50)\n",
                ours_capture, theirs_capture, ours_capture / theirs_capture);

    const auto frames = record_desktop(xvfb.display());
    const EncodeFigures ours = our_encoding(frames);
    const EncodeFigures theirs = pipeline_encoding(frames);
    const double ours_encode = median_ms(ours.costs);
    const double theirs_encode = median_ms(theirs.costs);
    std::printf("encode           ours %.2f ms  pipeline %.2f ms  ratio %.2f\n", ours_encode, theirs_encode,
                ours_encode / theirs_encode);
    // Median-based rate is 1000 / median ms: a 12.5 ms median gives 80 fps. The whole-run rate
    // divides the frame count by total_ms instead.
    std::printf(
        "encoder          ours %.1f fps by median, %.1f fps over the whole run (target >= 60); "
        "%zu bytes, %d skipped\n",
        1000.0 / ours_encode, 1000.0 * static_cast<double>(frames.size()) / ours.total_ms, ours.bytes,
        ours.skipped);
    std::printf("encoder thread   %.1f fps through its queues (target >= 60)\n", encoder_thread_fps(frames));
    std::printf("                 pipeline %.1f fps over the whole run, %d skipped\n",
                1000.0 * static_cast<double>(frames.size()) / theirs.total_ms, theirs.skipped);
    return 0;
}
