#include "agent/x11/connection.h"

#include <csignal>
#include <cstdlib>
#include <mutex>

namespace nimbrolan::x11 {
namespace {

thread_local ErrorTrap* current_trap = nullptr;

std::recursive_mutex& extension_lists_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

int on_protocol_error(Display* display, XErrorEvent* event) {
    if (current_trap != nullptr) current_trap->record(display, *event);
    return 0;
}

// Called first on a lost connection; returning lets the per-display exit handler run.
int on_io_error(Display*) {
    return 0;
}

void on_io_error_exit(Display* display, void* user_data) {
    // Returning (instead of exiting) makes Xlib fail every later request on this display.
    static_cast<std::atomic<bool>*>(user_data)->store(true);
    // Before calling this, Xlib takes the display's user lock for the thread that met the loss (it
    // expects that thread to exit) and never gives it back: release it, or closing the connection
    // from any other thread waits for ever.
    XUnlockDisplay(display);
}

}  // namespace

void install_error_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(on_protocol_error);
        XSetIOErrorHandler(on_io_error);
        // A server that goes away between Xlib's wait for the socket and its write raises SIGPIPE,
        // whose default action ends the process. Ignored, the write fails and the connection is
        // marked lost like any other. A handler someone else installed is left alone.
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGPIPE, &ignore, nullptr);
        }
    });
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& name) {
    install_error_handlers();
    const char* chosen = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    if (chosen == nullptr || *chosen == '\0') return Error("cannot open X display: DISPLAY is not set");
    Display* display = XOpenDisplay(chosen);
    if (display == nullptr) return Error(std::string("cannot open X display \"") + chosen + "\"");
    auto lost = std::make_shared<std::atomic<bool>>(false);
    XSetIOErrorExitHandler(display, on_io_error_exit, lost.get());
    return std::unique_ptr<Connection>(new Connection(display, std::move(lost)));
}

ExtensionSetUp::ExtensionSetUp() : lock_(extension_lists_mutex()) {}

Connection::~Connection() {
    // The extensions' close hooks take this connection off their lists and may free a list.
    const ExtensionSetUp closing;
    XCloseDisplay(display_);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), outer_(current_trap) {
    current_trap = this;
}

ErrorTrap::~ErrorTrap() {
    current_trap = outer_;
}

std::optional<std::string> ErrorTrap::sync_and_check() {
    XSync(display_, False);
    return first_;
}

void ErrorTrap::record(Display* display, const XErrorEvent& event) {
    if (display != display_ || first_) return;
    char text[160] = {};
    XGetErrorText(display, event.error_code, text, sizeof text);
    first_ = std::string(text) + " (request " + std::to_string(event.request_code) + "." +
             std::to_string(event.minor_code) + ")";
}

}  // namespace nimbrolan::x11
