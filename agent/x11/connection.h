// One Xlib connection per thread that talks to the X server, with error handling that never ends
// the process: Xlib's default handlers call exit() on a protocol error or a lost server.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"

// Xlib defines a macro named Status: code that includes this header spells our type Result<void>.
#include <X11/Xlib.h>

namespace nimbrolan::x11 {

// Installs the process-wide protocol-error and I/O-error handlers (once; later calls do nothing).
// A protocol error is recorded by the ErrorTrap active on the calling thread, or ignored. SIGPIPE is
// ignored from then on, unless the process handles it itself.
void install_error_handlers();

// The client libraries of X extensions keep, per extension, one process-wide list of the connections
// that use it, and two of them (XInput and the generic-event extension every other one registers
// with) free their list when its last connection closes. A connection added to a list on one thread
// while another thread closes that list's last connection writes into freed memory. So a connection's
// first use of each extension (the ...QueryExtension or ...QueryVersion call that sets it up) is made
// while an ExtensionSetUp is held, and closing a connection takes it too; later requests need nothing.
// A thread may hold it more than once. A server that stops answering in the middle of a set-up keeps
// the others waiting until it answers or its connection is lost.
class ExtensionSetUp {
  public:
    ExtensionSetUp();
    ExtensionSetUp(const ExtensionSetUp&) = delete;
    ExtensionSetUp& operator=(const ExtensionSetUp&) = delete;

  private:
    std::unique_lock<std::recursive_mutex> lock_;
};

class Connection {
  public:
    // Opens the display `name` (empty: $DISPLAY). A lost connection only marks this object as lost;
    // every later request on it fails quietly.
    static Result<std::unique_ptr<Connection>> open(const std::string& name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* get() const { return display_; }
    bool lost() const { return lost_->load(); }

  private:
    Connection(Display* display, std::shared_ptr<std::atomic<bool>> lost)
        : display_(display), lost_(std::move(lost)) {}
    Display* display_;
    std::shared_ptr<std::atomic<bool>> lost_;
};

// Collects the protocol errors raised by requests made on this thread while the trap exists.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to handle every request made so far, then describes the first error.
    std::optional<std::string> sync_and_check();
    // The first error seen so far, without a round trip.
    const std::optional<std::string>& first_error() const { return first_; }
    void record(Display* display, const XErrorEvent& event);

  private:
    Display* display_;
    ErrorTrap* outer_;
    std::optional<std::string> first_;
};

}  // namespace nimbrolan::x11
