// A whole host for end-to-end checks: a private Xvfb screen showing the four-colour test picture, the
// signalling test server and nimbrolan-host-runner as a child process on that screen. Reads the
// runner's status lines and log, and counts its threads, descriptors and memory.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/h264_pattern.h"
#include "tests/support/proc_counts.h"
#include "tests/support/signaling_test_server.h"
#include "tests/support/xvfb.h"
// X11 headers come last: Xlib's macros (Status, None, Bool) break the program's headers.
#include "tests/agent/input/x11_local_input.h"
#include "tests/agent/input/x11_window.h"

namespace nimbrolan::testing {

// Kernel thread names of the session's threads.
inline constexpr const char* kEncoderThread = "nimbrolan-enc";
inline constexpr const char* kInputThread = "nimbrolan-input";
inline constexpr const char* kBlockThread = "nimbrolan-block";

class HostUnderTest {
  public:
    struct Options {
        std::string runner;  // path of nimbrolan-host-runner
        bool allow_block_input = false;
        int width = 640;
        int height = 480;
        std::string log_filter = "info";  // the runner's NIMBROLAN_LOG
    };
    // Variables set for the runner, after its NIMBROLAN_LOG.
    using Environment = std::vector<std::pair<std::string, std::string>>;

    explicit HostUnderTest(Options options, Environment environment = {})
        : options_(options),
          environment_(std::move(environment)),
          xvfb_(Xvfb::Options{.width = options.width, .height = options.height, .depth = 24, .extra_args = {}}) {
        window_.emplace(xvfb_.display());
        local_.emplace(xvfb_.display());
        window_->paint_pattern();
        start_runner();
        auto online = next_status("online");
        if (!online || !online->is_string()) throw std::runtime_error("the runner did not come online:\n" + log());
        device_id_ = online->get<std::string>();
        if (!next_status("password")) throw std::runtime_error("no password:\n" + log());
    }

    ~HostUnderTest() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_reader_.joinable()) stdout_reader_.join();
        if (stderr_reader_.joinable()) stderr_reader_.join();
    }

    HostUnderTest(const HostUnderTest&) = delete;
    HostUnderTest& operator=(const HostUnderTest&) = delete;

    const std::string& device_id() const { return device_id_; }
    // The latest session password the runner announced (it changes after every answer).
    std::string password() {
        std::lock_guard lock(mutex_);
        return password_;
    }
    SignalingTestServer& server() { return server_; }
    const Xvfb& xvfb() const { return xvfb_; }
    input::testing::EventWindow& window() { return *window_; }
    input::testing::LocalInput& local() { return *local_; }
    pid_t pid() const { return pid_; }

    // One line to the runner: "disconnect", "stop", "new-password".
    void command(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot write to the runner");
    }

    // Skips status lines until one of this state; its detail (JSON null when none), or nothing.
    std::optional<nlohmann::json> next_status(const std::string& state,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!statuses_.empty()) {
                nlohmann::json line = std::move(statuses_.front());
                statuses_.pop_front();
                if (line["state"] == state) return line["detail"];
            }
            if (stdout_closed_) return std::nullopt;
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && statuses_.empty())
                return std::nullopt;
        }
    }

    std::string log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // Waits until the runner's log, from `from` on, contains `text`.
    bool log_contains(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] {
            return log_.size() > from && log_.find(text, from) != std::string::npos;
        });
    }
    std::size_t log_size() {
        std::lock_guard lock(mutex_);
        return log_.size();
    }

    // Threads of the runner with this kernel name; all of them for an empty name.
    int threads(const std::string& name = {}) const { return proc_threads(pid_, name); }
    int open_fds() const { return proc_open_fds(pid_); }
    long rss_kb() const { return proc_rss_kb(pid_); }
    // True once the runner holds no session: no encoder, input or block thread.
    bool session_released() const {
        return threads(kEncoderThread) == 0 && threads(kInputThread) == 0 && threads(kBlockThread) == 0;
    }

    std::pair<int, int> pointer() { return window_->pointer(); }
    // How many keys the host's display holds down, as any client sees them.
    int keys_down() {
        char keys[32] = {};
        XQueryKeymap(window_->display(), keys);
        int n = 0;
        for (char byte : keys) n += __builtin_popcount(static_cast<unsigned char>(byte));
        return n;
    }
    // Whether the host's own keyboard and mouse are cut off (another client cannot grab them).
    bool local_input_blocked() {
        return local_->try_grab(local_->keyboard_id()) == AlreadyGrabbed &&
               local_->try_grab(local_->mouse_id()) == AlreadyGrabbed;
    }
    bool local_input_free() {
        return local_->try_grab(local_->keyboard_id()) == Success && local_->try_grab(local_->mouse_id()) == Success;
    }

    // The runner's exit code once it ends, or -1 after `timeout`.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exit_code_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return exit_code_.value_or(-1);
    }

  private:
    void start_runner() {
        std::vector<std::string> args = {options_.runner, "--server", server_.url(), "--name", "e2e-host"};
        if (options_.allow_block_input) args.push_back("--allow-block-input");
        Environment environment = {{"DISPLAY", xvfb_.display()}, {"NIMBROLAN_LOG", options_.log_filter}};
        environment.insert(environment.end(), environment_.begin(), environment_.end());
        const ChildPipes child = start_child(std::move(args), environment, /*capture_stderr=*/true);
        pid_ = child.pid;
        stdin_ = child.in;
        stdout_reader_ = std::thread([this, fd = child.out] { read_lines(fd, true); });
        stderr_reader_ = std::thread([this, fd = child.err] { read_lines(fd, false); });
    }

    void read_lines(int fd, bool statuses) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0) break;
            std::lock_guard lock(mutex_);
            if (statuses) {
                buffer.append(chunk, static_cast<std::size_t>(got));
                for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
                    auto line = nlohmann::json::parse(buffer.substr(0, nl), nullptr, false);
                    buffer.erase(0, nl + 1);
                    if (line.is_discarded()) continue;
                    if (line["state"] == "password" && line["detail"].is_string())
                        password_ = line["detail"].get<std::string>();
                    statuses_.push_back(std::move(line));
                }
            } else {
                log_.append(chunk, static_cast<std::size_t>(got));
            }
            changed_.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        if (statuses) stdout_closed_ = true;
        changed_.notify_all();
    }

    Options options_;
    Environment environment_;
    Xvfb xvfb_;
    std::optional<input::testing::EventWindow> window_;
    std::optional<input::testing::LocalInput> local_;
    SignalingTestServer server_;
    std::string device_id_;
    std::string password_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::optional<int> exit_code_;
    std::thread stdout_reader_;
    std::thread stderr_reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<nlohmann::json> statuses_;
    bool stdout_closed_ = false;
    std::string log_;
};

}  // namespace nimbrolan::testing
