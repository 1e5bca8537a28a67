// Starts a private Xvfb server for one test fixture and stops it again.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace nimbrolan::testing {

class Xvfb {
public:
    struct Options {
        int width = 1280;
        int height = 720;
        int depth = 24;
        // Extra server arguments, e.g. {"-extension", "MIT-SHM"} to switch an extension off.
        std::vector<std::string> extra_args;
    };

    // Starts Xvfb on a display number that has no lock file and waits until it accepts connections.
    // Throws std::runtime_error when the server does not come up.
    explicit Xvfb(Options options);
    Xvfb() : Xvfb(Options{}) {}
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", for XOpenDisplay or the DISPLAY variable.
    const std::string& display() const { return display_; }
    int number() const { return number_; }
    // The server's process, for tests that stop it (SIGSTOP) to play a server that does not answer.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int number_ = -1;
    std::string display_;
};

}  // namespace nimbrolan::testing
