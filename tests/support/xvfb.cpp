/*
 * Runs a private Xvfb server as a child process on a randomly picked display number, and stops it
 * again when the object is destroyed. The constructor forks and execs Xvfb, then polls until one
 * of three things happens: the display's Unix socket accepts a connection, the child exits, or 15
 * seconds pass. After a failure it tries another number. The destructor asks the server to stop,
 * and kills it if it is still running after a grace period.
 */
#include "tests/support/xvfb.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nimbrolan::testing {
namespace {

// Readiness probe: the connect only succeeds once the server is listening on its socket, and the
// probe connection is closed at once.
bool accepts_connections(int number) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

Xvfb::Xvfb(Options options) {
    // Tests run in parallel (and in other network namespaces that share /tmp), so pick a random
    // free number well away from the displays a desktop uses, and retry when another server wins.
    std::mt19937 rng(static_cast<unsigned>(std::random_device{}() ^ static_cast<unsigned>(::getpid())));
    std::uniform_int_distribution<int> pick(100, 5000);
    // Each pass counts as one of the 20 attempts, including numbers skipped because they are
    // taken.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int n = pick(rng);
        if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
            std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
            continue;
        }
        std::vector<std::string> args = {"Xvfb", ":" + std::to_string(n), "-screen", "0",
                                         std::to_string(options.width) + "x" + std::to_string(options.height) +
                                             "x" + std::to_string(options.depth),
                                         "-nolisten", "tcp", "-noreset"};
        args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
        std::vector<char*> argv;
        // argv points into the strings held by args, so args must stay alive until execvp.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            // A test process that crashes takes its server with it instead of leaving it running.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before prctl took effect, no death signal would ever arrive, so
            // the child quits instead.
            if (::getppid() != parent) ::_exit(127);
            const int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, STDOUT_FILENO);
                if (std::getenv("NIMBROLAN_XVFB_VERBOSE") == nullptr) ::dup2(devnull, STDERR_FILENO);
            }
            ::execvp("Xvfb", argv.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // A child that has already exited has been reaped here, so only a child that is still
            // running needs the kill below.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;  // lost the race for this number, or the server refused the arguments
                break;
            }
            if (accepts_connections(n)) {
                pid_ = pid;
                number_ = n;
                display_ = ":" + std::to_string(n);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // On timeout the child is killed and reaped, so no zombie is left before the next number
        // is tried.
        if (!exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    throw std::runtime_error("Xvfb did not start");
}

Xvfb::~Xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 250 polls of 20 ms give the server about 5 seconds to exit after SIGTERM before SIGKILL.
    for (int i = 0; i < 250; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace nimbrolan::testing
