#include "agent/capture/capture_x11.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "agent/capture/capture.h"
#include "agent/capture/screen_grabber_x11.h"
#include "agent/x11/connection.h"
#include "common/log.h"
#include "common/named_thread.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

namespace nimbrolan::capture {
namespace {

using namespace std::chrono_literals;

constexpr ThreadName CAPTURE_THREAD_NAME{"nimbrolan-capture", "nimbrolan-cap"};
constexpr ThreadName DISPLAY_QUERY_THREAD_NAME{"nimbrolan-display-query", "nimbrolan-query"};
// While raw motion events say when the pointer moves, its position is looked at on a timer only for
// warps, which send none. Every look is a round trip to the X server; once per frame interval they
// were half of what streaming a still screen cost.
constexpr std::chrono::nanoseconds WARP_LOOK_INTERVAL = 250ms;

std::string seconds_text(std::chrono::seconds s) {
    return std::to_string(s.count()) + " s";
}

std::string size_text(long long width, long long height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

Result<ShareableContent> query_displays(const std::string& display_name) {
    auto connection = x11::Connection::open(display_name);
    if (!connection) return std::move(connection).error();
    Display* display = (*connection)->get();
    const int screen = DefaultScreen(display);
    ShareableContent content;
    content.displays.push_back({static_cast<std::uint32_t>(DisplayWidth(display, screen)),
                                static_cast<std::uint32_t>(DisplayHeight(display, screen))});
    return content;
}

// What the capture thread and the stream object share. The thread keeps it alive, so a thread that
// overruns the stop wait never touches freed memory.
struct StreamState {
    std::string display_name;
    StreamConfiguration configuration;

    std::mutex mutex;
    std::condition_variable changed;
    bool stop_requested = false;
    bool started = false;  // the first picture went out, or the start failed
    std::optional<std::string> start_error;
    bool finished = false;
    std::atomic<bool> running{false};
    SampleHandler handler;  // used by the capture thread alone once it runs
    // Wakes the capture thread out of its wait on the X connection when a stop is requested.
    int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    StreamState() = default;
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;
    ~StreamState() {
        if (wake_fd >= 0) close(wake_fd);
    }

    // Call with `mutex` held.
    void request_stop_locked() {
        stop_requested = true;
        changed.notify_all();
        if (wake_fd >= 0) {
            const std::uint64_t one = 1;
            static_cast<void>(write(wake_fd, &one, sizeof one));
        }
    }
};

std::chrono::nanoseconds interval_of(const MediaTime& time) {
    if (time.timescale <= 0 || time.value <= 0) return std::chrono::nanoseconds(1'000'000'000 / 30);
    return std::chrono::nanoseconds(1'000'000'000LL * time.value / time.timescale);
}

class CaptureThread {
  public:
    explicit CaptureThread(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}

    void run() {
        if (auto status = set_up(); !status) {
            finish_start(status.error().chain());
        } else {
            deliver_first_picture();
            loop();
        }
        tear_down();
    }

  private:
    Result<void> set_up() {
        auto connection = x11::Connection::open(state_->display_name);
        if (!connection) return std::move(connection).error();
        connection_ = std::move(*connection);
        Display* display = connection_->get();
        auto grabber =
            ScreenGrabber::create(*connection_, state_->configuration.width, state_->configuration.height,
                                  state_->configuration.shows_cursor);
        if (!grabber) return std::move(grabber).error();
        grabber_ = std::move(*grabber);

        const Window root = DefaultRootWindow(display);
        const x11::ExtensionSetUp extensions;  // this connection's first use of XDamage, XFixes and XInput
        int error_base = 0;
        if (XDamageQueryExtension(display, &damage_event_base_, &error_base)) {
            damage_ = XDamageCreate(display, root, XDamageReportNonEmpty);
        }
        int fixes_event_base = 0;
        if (state_->configuration.shows_cursor &&
            XFixesQueryExtension(display, &fixes_event_base, &error_base)) {
            XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
            cursor_event_ = fixes_event_base + XFixesCursorNotify;
        }
        if (state_->configuration.shows_cursor) watch_pointer_motion(display, root);
        // The root window's ConfigureNotify tells that the screen changed size.
        XSelectInput(display, root, StructureNotifyMask);
        XSync(display, False);
        if (connection_->lost()) return Error("connection to the X server lost");
        return {};
    }

    void deliver_first_picture() {
        // A new damage object reports the whole screen once; the first picture covers that.
        static_cast<void>(take_events());
        static_cast<void>(pointer_moved());  // the position the first picture shows
        auto picture = grab();
        if (!picture) {
            finish_start(picture.error().chain());
            return;
        }
        state_->running = true;
        finish_start(std::nullopt);
    }

    void finish_start(std::optional<std::string> error) {
        std::lock_guard lock(state_->mutex);
        state_->started = true;
        state_->start_error = std::move(error);
        state_->changed.notify_all();
    }

    Result<void> grab() {
        if (resized_) {
            resized_ = false;
            static_cast<void>(follow_screen_size());
        }
        if (damage_ != 0) XDamageSubtract(connection_->get(), damage_, None, None);
        auto picture = grabber_->grab();
        // A screen that shrank fails the grab before its event arrives: take the new size and grab again.
        if (!picture && follow_screen_size()) picture = grabber_->grab();
        if (!picture) return std::move(picture).error();
        const ScreenSample sample{StreamOutputType::Screen, *picture};
        if (state_->handler) state_->handler(sample);
        return {};
    }

    // The stream keeps its size (the encoder's cannot change within a session): a screen of another
    // size is scaled into it from now on.
    bool follow_screen_size() {
        const int old_width = grabber_->screen_width();
        const int old_height = grabber_->screen_height();
        auto changed = grabber_->follow_screen_size();
        if (!changed || !*changed) return false;
        LOG_INFO(
            LOG_TARGET, "screen size changed; scaling it into the stream size",
            log::display("from", size_text(old_width, old_height)),
            log::display("to", size_text(grabber_->screen_width(), grabber_->screen_height())),
            log::display("stream", size_text(state_->configuration.width, state_->configuration.height)));
        return true;
    }

    bool stop_requested() {
        std::lock_guard lock(state_->mutex);
        return state_->stop_requested;
    }

    // Raw pointer motion (XInput 2) tells when to look at the pointer position, which has no event of
    // its own; without XInput 2 the position is only looked at once per interval.
    void watch_pointer_motion(Display* display, Window root) {
        int event_base = 0;
        int error_base = 0;
        int opcode = 0;
        if (!XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base)) return;
        int major = 2;
        int minor = 0;
        if (XIQueryVersion(display, &major, &minor) != Success) return;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        if (XISelectEvents(display, root, &mask, 1) == Success) xi_opcode_ = opcode;
    }

    // Grabs as soon as the screen or the pointer changes, but no sooner than one interval after the
    // previous picture. Waits on the X connection (damage, cursor and raw motion events) and the stop
    // wake-up; the pointer position is also looked at on a timer, in case a move sent no raw event (a
    // warp): every WARP_LOOK_INTERVAL with raw motion events, else once per interval. Without XDamage
    // every interval grabs.
    void loop() {
        if (!state_->running) return;
        using Clock = std::chrono::steady_clock;
        const auto interval = interval_of(state_->configuration.minimum_frame_interval);
        const auto look_interval = xi_opcode_ != 0 ? std::max(interval, WARP_LOOK_INTERVAL) : interval;
        const bool polls_pointer = state_->configuration.shows_cursor;
        Display* display = connection_->get();
        const int x_fd = ConnectionNumber(display);
        auto last_grab = Clock::now();
        auto pointer_deadline = last_grab + look_interval;
        bool pending = false;
        while (true) {
            if (stop_requested()) return;
            pending = take_events() || pending;
            if (connection_->lost()) return;  // the server went away: no more pictures
            auto now = Clock::now();
            const bool may_grab = now >= last_grab + interval;
            if (polls_pointer && ((pointer_hint_ && may_grab) || now >= pointer_deadline)) {
                pointer_hint_ = false;
                pending = pointer_moved() || pending;
                if (now >= pointer_deadline) {
                    pointer_deadline += look_interval;
                    if (pointer_deadline <= now) pointer_deadline = now + look_interval;
                }
            }
            if (pending && may_grab) {
                pending = false;
                // While the screen keeps changing, pictures keep the cadence of the interval (a wake-up
                // a little late does not push every later picture back); after a rest, the clock
                // starts again from this picture.
                const auto due = last_grab + interval;
                last_grab = now - due < 2ms ? due : now;
                // A failed grab waits for the next change; only the first of a run of failures is logged.
                if (auto grabbed = grab(); !grabbed) {
                    if (!grab_failing_)
                        LOG_WARN(LOG_TARGET, "screen grab failed: " + grabbed.error().chain());
                    grab_failing_ = true;
                } else {
                    grab_failing_ = false;
                }
                continue;
            }

            std::optional<Clock::time_point> wake_at;
            if (pending || pointer_hint_) wake_at = last_grab + interval;
            if (polls_pointer && (!wake_at || pointer_deadline < *wake_at)) wake_at = pointer_deadline;
            // To the nanosecond: whole milliseconds would stretch every frame interval by up to one.
            std::optional<std::chrono::nanoseconds> wait;
            if (wake_at) wait = std::max(std::chrono::nanoseconds(0), *wake_at - now);
            // Without the wake-up descriptor a stop is noticed by looking now and then.
            if (state_->wake_fd < 0 && (!wait || *wait > 100ms)) wait = 100ms;
            timespec timeout{};
            if (wait) {
                timeout.tv_sec = static_cast<time_t>(wait->count() / 1'000'000'000);
                timeout.tv_nsec = static_cast<long>(wait->count() % 1'000'000'000);
            }
            XFlush(display);
            if (XPending(display) > 0) continue;  // events arrived while flushing
            pollfd fds[2] = {{x_fd, POLLIN, 0}, {state_->wake_fd, POLLIN, 0}};
            const int ready = ppoll(fds, state_->wake_fd >= 0 ? 2 : 1, wait ? &timeout : nullptr, nullptr);
            if (ready < 0 && errno != EINTR) return;
            if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
                (fds[0].revents & POLLIN) == 0) {
                static_cast<void>(XPending(display));  // lets the connection notice the loss
                return;
            }
        }
    }

    bool take_events() {
        Display* display = connection_->get();
        bool changed = damage_ == 0;  // without XDamage every tick grabs
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (damage_ != 0 && event.type == damage_event_base_ + XDamageNotify) changed = true;
            if (cursor_event_ != 0 && event.type == cursor_event_) changed = true;
            if (event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(display)) {
                resized_ = true;
                changed = true;
            }
            if (xi_opcode_ != 0 && event.type == GenericEvent && event.xcookie.extension == xi_opcode_) {
                pointer_hint_ = true;
                if (XGetEventData(display, &event.xcookie)) XFreeEventData(display, &event.xcookie);
            }
        }
        return changed;
    }

    bool pointer_moved() {
        if (!state_->configuration.shows_cursor) return false;
        Display* display = connection_->get();
        Window root_return = 0;
        Window child = 0;
        int x = 0;
        int y = 0;
        int win_x = 0;
        int win_y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &x, &y, &win_x, &win_y,
                           &mask)) {
            return false;
        }
        const bool moved = x != pointer_x_ || y != pointer_y_;
        pointer_x_ = x;
        pointer_y_ = y;
        return moved;
    }

    void tear_down() {
        state_->running = false;
        if (damage_ != 0 && !connection_->lost()) XDamageDestroy(connection_->get(), damage_);
        grabber_.reset();
        connection_.reset();
        // Releases whatever the handler holds (the frame queue's sending side) before the stop returns.
        state_->handler = nullptr;
        std::lock_guard lock(state_->mutex);
        state_->finished = true;
        state_->changed.notify_all();
    }

    std::shared_ptr<StreamState> state_;
    std::unique_ptr<x11::Connection> connection_;
    std::unique_ptr<ScreenGrabber> grabber_;
    Damage damage_ = 0;
    int damage_event_base_ = 0;
    int cursor_event_ = 0;
    int xi_opcode_ = 0;          // XInput 2 raw motion selected
    bool pointer_hint_ = false;  // the pointer moved since its position was last looked at
    bool resized_ = false;       // the root window was reconfigured since the last grab
    bool grab_failing_ = false;  // the last grab failed (and was logged)
    int pointer_x_ = -1;
    int pointer_y_ = -1;
};

class X11Stream final : public CaptureStream {
  public:
    X11Stream(std::string display_name, const StreamConfiguration& configuration)
        : state_(std::make_shared<StreamState>()) {
        state_->display_name = std::move(display_name);
        state_->configuration = configuration;
    }

    ~X11Stream() override {
        if (launched_) {
            request_stop();
            wait_finished();
        }
    }

    Result<void> add_output(StreamOutputType type, SampleHandler handler) override {
        if (type != StreamOutputType::Screen) return Error("only screen output is supported");
        if (launched_) return Error("the stream is already running");
        state_->handler = std::move(handler);
        return {};
    }

    Result<void> start() override {
        if (launched_) return Error("the stream was already started");
        launched_ = true;
        spawn_named_thread(CAPTURE_THREAD_NAME, [state = state_] { CaptureThread(state).run(); });
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, X11_COMPLETION_WAIT, [&] { return state_->started; })) {
            state_->request_stop_locked();
            return Error("the start completion did not fire within " + seconds_text(X11_COMPLETION_WAIT));
        }
        if (state_->start_error) return Error(*state_->start_error);
        return {};
    }

    Result<void> stop() override {
        if (!launched_) return {};
        request_stop();
        if (!wait_finished()) {
            return Error("the stop completion did not fire within " + seconds_text(X11_COMPLETION_WAIT));
        }
        return {};
    }

    bool running() const override { return state_->running; }

  private:
    void request_stop() {
        std::lock_guard lock(state_->mutex);
        state_->request_stop_locked();
    }

    bool wait_finished() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, X11_COMPLETION_WAIT, [&] { return state_->finished; });
    }

    std::shared_ptr<StreamState> state_;
    bool launched_ = false;
};

class X11CaptureInterface final : public ScreenCaptureInterface {
  public:
    explicit X11CaptureInterface(std::string display_name) : display_name_(std::move(display_name)) {}

    // Opening the display can hang on a wedged server, so it runs on a helper thread and the
    // answer is awaited for a bounded time.
    Result<ShareableContent> shareable_content() override {
        struct Pending {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<Result<ShareableContent>> answer;
        };
        auto pending = std::make_shared<Pending>();
        spawn_named_thread(DISPLAY_QUERY_THREAD_NAME, [pending, name = display_name_] {
            auto answer = query_displays(name);
            std::lock_guard lock(pending->mutex);
            pending->answer.emplace(std::move(answer));
            pending->done.notify_all();
        });
        std::unique_lock lock(pending->mutex);
        if (!pending->done.wait_for(lock, X11_COMPLETION_WAIT, [&] { return pending->answer.has_value(); })) {
            return Error("the display query completion did not fire within " +
                         seconds_text(X11_COMPLETION_WAIT));
        }
        return std::move(*pending->answer);
    }

    Result<std::unique_ptr<CaptureStream>> create_stream(const CaptureDisplay&,
                                                         const StreamConfiguration& configuration) override {
        if (configuration.width == 0 || configuration.height == 0) return Error("empty stream size");
        if (configuration.pixel_format != PIXEL_FORMAT_420V) return Error("unsupported pixel format");
        return std::unique_ptr<CaptureStream>(new X11Stream(display_name_, configuration));
    }

  private:
    std::string display_name_;
};

}  // namespace

std::unique_ptr<ScreenCaptureInterface> make_x11_capture_interface(std::string display_name) {
    return std::make_unique<X11CaptureInterface>(std::move(display_name));
}

}  // namespace nimbrolan::capture
