// The host runner program end to end: it registers with the signalling test server, a scripted viewer
// authenticates with the right password and is refused with a wrong one, five failures lock it out, and
// the runner's status lines, commands and exit codes are as its users expect.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/host/session.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_ws_server.h"
#include "tests/support/scripted_viewer.h"
#include "tests/support/signaling_test_server.h"

namespace nimbrolan::testing {
namespace {

using nlohmann::json;

// The runner as a child process with pipes on its standard input and output.
class Runner {
  public:
    explicit Runner(std::vector<std::string> args) {
        args.insert(args.begin(), NIMBROLAN_HOST_RUNNER);
        const ChildPipes child = start_child(std::move(args));
        pid_ = child.pid;
        stdin_ = child.in;
        stdout_ = child.out;
    }
    ~Runner() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_);
    }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_stdin() {
        ::close(stdin_);
        stdin_ = -1;
    }

    // The next status line as JSON; {"state":"(nothing)"} on time-out or end of output.
    json next(int timeout_ms = 10000) {
        for (;;) {
            if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                lines_.push_back(line);
                return json::parse(line, nullptr, false);
            }
            pollfd fd{stdout_, POLLIN, 0};
            if (::poll(&fd, 1, timeout_ms) <= 0) return json{{"state", "(nothing)"}};
            char chunk[4096];
            const ssize_t got = ::read(stdout_, chunk, sizeof chunk);
            if (got <= 0) return json{{"state", "(nothing)"}};
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // Skips lines until one with this state; its detail (or null), or "(nothing)".
    json next_state(const std::string& state) {
        for (;;) {
            json line = next();
            if (line["state"] == "(nothing)") return "(nothing)";
            if (line["state"] == state) return line["detail"];
        }
    }

    int wait_exit() {
        int status = 0;
        for (int i = 0; i < 150 && !exit_code_; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            ::usleep(100'000);
        }
        return exit_code_.value_or(-1);
    }
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
    std::optional<int> exit_code_;
};

std::filesystem::path fresh_dir() {
    auto dir = std::filesystem::temp_directory_path() /
               ("nimbrolan-runner-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(HostRunner, RegistersAuthenticatesRefusesAndLocksOut) {
    SignalingTestServer server;
    const auto dir = fresh_dir();
    const std::string key_file = (dir / "device.key").string();
    Runner runner({"--server", server.url() + "/", "--key-file", key_file, "--name", "runner-test"});

    const json device_id = runner.next_state("online");
    ASSERT_TRUE(device_id.is_string()) << device_id;
    std::string password = runner.next_state("password");
    ASSERT_EQ(password.size(), 6u);
    EXPECT_EQ(json::parse(server.last_hello())["name"], "runner-test");

    struct stat info {};
    ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);

    ScriptedViewer viewer(server.port(), device_id.get<std::string>());
    ASSERT_EQ(viewer.next()["type"], "peer_joined");
    EXPECT_EQ(runner.next()["state"], "viewer_joined");

    // The right password; the offer is no usable session description (and this runner may have no
    // screen), so it ends in session_failed and a hangup carrying the same text.
    EXPECT_EQ(viewer.authenticate(password).result, "confirmed");
    EXPECT_EQ(runner.next()["state"], "viewer_authenticated");
    viewer.send_offer(sdp_with_fingerprint("sha-256 01:02"));
    const json failed = runner.next_state("session_failed");
    ASSERT_TRUE(failed.is_string()) << failed;
    EXPECT_EQ(viewer.next_of("signal/hangup")["signal"]["reason"], failed);

    // The verified proof emptied the attempt window: five wrong passwords are refused one by one, and
    // the next start is locked out, the right password or not.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(viewer.authenticate("wrong" + std::to_string(i)).result, "wrong_password") << i;
        EXPECT_EQ(runner.next()["state"], "auth_failed");
    }
    EXPECT_EQ(viewer.authenticate(password).result, "too_many_attempts");
    const json new_password = runner.next_state("password");
    EXPECT_NE(new_password, password);
    EXPECT_EQ(runner.next()["state"], "locked_out");

    runner.send("new-password");
    EXPECT_EQ(runner.next()["state"], "password");
    runner.send("disconnect");
    EXPECT_EQ(runner.next()["state"], "password");
    EXPECT_EQ(runner.next()["state"], "waiting");
    runner.send("stop");
    EXPECT_EQ(runner.next_state("stopped"), nullptr);
    EXPECT_EQ(runner.wait_exit(), 0);

    // The key file keeps the device: the next run gets the same ID; the end of input stops it.
    Runner again({"--server", server.url(), "--key-file", key_file});
    EXPECT_EQ(again.next_state("online"), device_id);
    again.close_stdin();
    EXPECT_EQ(again.next_state("stopped"), nullptr);
    EXPECT_EQ(again.wait_exit(), 0);
    std::filesystem::remove_all(dir);
}

TEST(HostRunner, ErrorsExitWithOne) {
    SignalingTestServer server;
    {
        Runner runner({"--server", server.url()});
        const json id = runner.next_state("online");
        ASSERT_TRUE(id.is_string());
        ASSERT_TRUE(server.to_device(id.get<std::string>(), ServerAction::close()));
        EXPECT_EQ(runner.next_state("error"), "signaling server closed the connection");
        EXPECT_EQ(runner.wait_exit(), 1);
    }
    {
        const auto dir = fresh_dir();
        const auto key_file = dir / "short.key";
        std::ofstream(key_file) << "too short";
        Runner runner({"--server", server.url(), "--key-file", key_file.string()});
        EXPECT_EQ(runner.next_state("error"), "stored device key has the wrong length");
        EXPECT_EQ(runner.wait_exit(), 1);
        std::filesystem::remove_all(dir);
    }
    {
        Runner runner({"--server"});
        EXPECT_EQ(runner.wait_exit(), 2);
    }
}

// "stop" ends the runner within seconds whatever the server does: also one that half-sends a huge
// frame and answers the close inside it, or one that stops reading while the host sends.
TEST(HostRunner, StopEndsTheRunnerWhateverTheServerDoes) {
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        void (RawWsPeer::*after_registration)(std::promise<void>&);
        const char* final_state;
        json detail;
    } cases[] = {
        {"a frame announced as 1 GiB, 11 bytes of it sent, the close answered",
         &RawWsPeer::half_send_a_huge_frame,
         "stopped", nullptr},
        {"the server stops reading while the host sends",
         &RawWsPeer::stop_reading_while_flooding,
         "error", "signaling send failed: timed out after 5000 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> ready;
        RawWsServer server(register_then(c.after_registration, ready), 4096);
        Runner runner({"--server", server.url()});
        ASSERT_EQ(runner.next_state("online"), "123456789");
        ASSERT_EQ(ready.get_future().wait_for(30s), std::future_status::ready);
        std::this_thread::sleep_for(200ms);  // the runner has read what came
        runner.send("stop");
        EXPECT_EQ(runner.next_state(c.final_state), c.detail);
        EXPECT_EQ(runner.wait_exit(), std::string_view(c.final_state) == "stopped" ? 0 : 1);
    }
}

}  // namespace
}  // namespace nimbrolan::testing
