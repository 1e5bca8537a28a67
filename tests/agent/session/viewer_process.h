// A viewer whose WebRTC side runs in a process of its own (nimbrolan-test-webrtc-viewer), so a test
// can kill or freeze it the way a viewer's machine dies, while its signalling connection, here in the
// test, stays open: the host hears no peer_left, no BYE, nothing.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/agent/session/host_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/scripted_viewer.h"

namespace nimbrolan::testing {

// Runs the program as a child process. JSON commands go to its stdin one per line. A reader thread
// parses each line it prints into lines_, and next() takes them off in order under mutex_. It owns
// the pid and the pipe ends, so it cannot be copied.
class ViewerProcess {
  public:
    explicit ViewerProcess(const std::string& program) {
        const ChildPipes child = start_child({program});
        pid_ = child.pid;
        stdin_ = child.in;
        // The reader thread gets the read end by value and owns it from here on. read_lines closes
        // it when the stream ends.
        reader_ = std::thread([this, fd = child.out] { read_lines(fd); });
    }

    // The order matters. Closing stdin, killing and reaping the child lets its side of the output
    // pipe close, so read() returns 0 and read_lines ends. If join came first, it could block for
    // as long as the child stayed alive.
    ~ViewerProcess() {
        ::close(stdin_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reader_.join();
    }

    ViewerProcess(const ViewerProcess&) = delete;
    ViewerProcess& operator=(const ViewerProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Sends one JSON value, serialised on one line and ended by a newline. A short or failed write
    // throws instead of being retried.
    void command(const nlohmann::json& line) {
        const std::string text = line.dump() + "\n";
        if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot write to the viewer");
    }

    // The next line the viewer printed, or JSON null after `timeout`.
    nlohmann::json next(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The predicate form handles spurious wakeups and returns at once if a line is already
        // queued. A timeout gives JSON null, which callers test with is_null().
        if (!changed_.wait_for(lock, timeout, [&] { return !lines_.empty(); })) return nullptr;
        auto line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

  private:
    // Appends each chunk to buffer and cuts out every complete line. A partial line stays in
    // buffer until its newline arrives. Lines that are not valid JSON are dropped, because parse
    // without exceptions returns a discarded value. The loop ends on EOF or on a read error.
    void read_lines(int fd) {
        std::string buffer;
        char chunk[65536];
        for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
            buffer.append(chunk, static_cast<std::size_t>(got));
            std::lock_guard lock(mutex_);
            for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
                auto line = nlohmann::json::parse(buffer.substr(0, nl), nullptr, false);
                buffer.erase(0, nl + 1);
                if (!line.is_discarded()) lines_.push_back(std::move(line));
            }
            // One notification per chunk wakes any next() waiting, whether the chunk held zero or
            // several complete lines.
            changed_.notify_all();
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<nlohmann::json> lines_;
};

// Signalling in the test, WebRTC in the viewer process.
class OutOfProcessViewer {
  public:
    // The signalling connection is opened before the child program is started.
    OutOfProcessViewer(HostUnderTest& host, const std::string& program)
        : signalling(host.server().port(), host.device_id()), rtc(program) {}

    // Joins, authenticates, offers and trickles until the "control" channel is open and a frame decoded.
    bool connect(HostUnderTest& host, std::chrono::milliseconds timeout = std::chrono::seconds(40)) {
        // The first signalling message must be peer_joined. The first line the child prints must
        // be an object carrying "offer"; anything else within 20 s fails.
        if (signalling.next()["type"] != "peer_joined") return false;
        if (signalling.authenticate(host.password()).result != "confirmed") return false;
        const auto offer = rtc.next(std::chrono::seconds(20));
        if (!offer.is_object() || !offer.contains("offer")) return false;
        signalling.send_offer(offer["offer"].get<std::string>());
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Each pass first drains the child's lines, waiting 10 ms for the first and taking the
        // rest without waiting, and forwards its candidates to the host. It then drains the host's
        // signals and forwards the answer and candidates to the child. The loop stops once both
        // flags have been set.
        while (!(open && decoding)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            for (auto line = rtc.next(std::chrono::milliseconds(10)); !line.is_null();
                 line = rtc.next(std::chrono::milliseconds(0))) {
                if (line.contains("candidate")) {
                    signalling.send_signal({{"type", "ice_candidate"},
                                            {"candidate", line["candidate"]},
                                            {"sdp_mline_index", line["mline"]}});
                }
                // Both flags latch: once a line reporting "open" or "frames" is seen, a later line
                // cannot clear it.
                open = open || line.contains("open");
                decoding = decoding || line.contains("frames");
            }
            for (auto message = signalling.next(std::chrono::milliseconds(10));
                 message["type"] != "(nothing)"; message = signalling.next(std::chrono::milliseconds(1))) {
                if (message["type"] != "signal") continue;
                const auto& signal = message["signal"];
                if (signal["type"] == "answer") rtc.command({{"answer", signal["sdp"]}});
                if (signal["type"] == "ice_candidate") {
                    // As on the other side, a missing or non-numeric m-line index is sent as 0.
                    const unsigned mline =
                        signal["sdp_mline_index"].is_number() ? signal["sdp_mline_index"].get<unsigned>() : 0;
                    rtc.command({{"candidate", signal["candidate"]}, {"mline", mline}});
                }
            }
        }
        return true;
    }

    // Passes text to the child as a {"send": text} command and does not wait for any reply.
    void send(const std::string& text) { rtc.command({{"send", text}}); }

    ScriptedViewer signalling;
    ViewerProcess rtc;
    bool open = false;
    bool decoding = false;
};

}  // namespace nimbrolan::testing
