#include "agent/input/block/tap_x11.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/log.h"

// After the program's own headers: Xlib's Status macro hides nimbrolan::Status, so this file spells
// it Result<void>.
#include "agent/x11/connection.h"

#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>

namespace nimbrolan::input {
namespace {

using Clock = std::chrono::steady_clock;

struct Device {
    int id;
    std::string name;
};

class X11InputTap final : public InputTap {
  public:
    static Result<std::unique_ptr<InputTap>> create(const std::string& display_name) {
        auto connection = x11::Connection::open(display_name);
        if (!connection) return std::move(connection).error();
        Display* display = (*connection)->get();
        int opcode = 0, event_base = 0, error_base = 0;
        if (!XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base)) {
            return Error("the X server has no XInput extension");
        }
        int major = 2, minor = 0;
        {
            const x11::ExtensionSetUp extensions;
            if (XIQueryVersion(display, &major, &minor) != Success || major < 2) {
                return Error("the X server does not speak XInput 2");
            }
        }
        auto tap = std::unique_ptr<X11InputTap>(new X11InputTap(std::move(*connection), opcode));
        if (auto started = tap->start(); !started) return std::move(started).error();
        return std::unique_ptr<InputTap>(std::move(tap));
    }

    ~X11InputTap() override {
        if (connection_->lost()) return;
        for (int id : grabbed_) XIUngrabDevice(display_, id, CurrentTime);
        XSync(display_, False);
    }

    void run(int stop_fd) override {
        for (;;) {
            if (!connection_->lost()) take_events(stop_fd);
            pollfd fds[2] = {{stop_fd, POLLIN, 0}, {ConnectionNumber(display_), POLLIN, 0}};
            // A lost server holds no grabs any more; only the stop matters then.
            const nfds_t count = connection_->lost() ? 1 : 2;
            if (::poll(fds, count, -1) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;
        }
    }

  private:
    X11InputTap(std::unique_ptr<x11::Connection> connection, int opcode)
        : connection_(std::move(connection)), display_(connection_->get()), opcode_(opcode) {
        xtest_atom_ = XInternAtom(display_, "XTEST Device", False);
    }

    Result<void> start() {
        // Devices plugged in later announce themselves through hierarchy events.
        unsigned char bits[XIMaskLen(XI_HierarchyChanged)] = {};
        XISetMask(bits, XI_HierarchyChanged);
        XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);

        const auto deadline = Clock::now() + IDLE_DEVICE_WAIT;
        for (const Device& device : physical_devices()) {
            wait_until_idle(device.id, deadline, -1);
            if (auto grabbed = grab(device); !grabbed) return grabbed;
        }
        x11::ErrorTrap trap(display_);
        if (auto error = trap.sync_and_check()) return Error("cannot watch for new input devices: " + *error);
        return {};
    }

    // Slave and floating devices that are enabled and not one of the server's XTEST devices.
    std::vector<Device> physical_devices() {
        std::vector<Device> devices;
        int count = 0;
        XIDeviceInfo* info = XIQueryDevice(display_, XIAllDevices, &count);
        for (int i = 0; i < count; ++i) {
            const XIDeviceInfo& d = info[i];
            const bool slave =
                d.use == XISlavePointer || d.use == XISlaveKeyboard || d.use == XIFloatingSlave;
            if (!slave || !d.enabled || is_xtest_device(d)) continue;
            devices.push_back({d.deviceid, d.name != nullptr ? d.name : ""});
        }
        XIFreeDeviceInfo(info);
        return devices;
    }

    bool is_xtest_device(const XIDeviceInfo& device) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        x11::ErrorTrap trap(display_);
        const int status = XIGetProperty(display_, device.deviceid, xtest_atom_, 0, 1, False, AnyPropertyType,
                                         &type, &format, &items, &after, &data);
        if (data != nullptr) XFree(data);
        if (status == Success && type != 0) return true;
        // Servers that do not mark them still name them so.
        return device.name != nullptr && std::strstr(device.name, "XTEST") != nullptr;
    }

    // True while any key or button of the device is down, as the device itself (not its master)
    // keeps it.
    bool device_busy(int id) {
        x11::ErrorTrap trap(display_);
        XDevice* device = XOpenDevice(display_, static_cast<XID>(id));
        if (device == nullptr) return false;
        bool busy = false;
        if (XDeviceState* state = XQueryDeviceState(display_, device)) {
            const auto any_down = [](const char* bits) {
                return std::any_of(bits, bits + 32, [](char byte) { return byte != 0; });
            };
            auto* cls = state->data;
            for (int i = 0; i < state->num_classes; ++i) {
                if (cls->c_class == KeyClass)
                    busy = busy || any_down(reinterpret_cast<XKeyState*>(cls)->keys);
                if (cls->c_class == ButtonClass) {
                    busy = busy || any_down(reinterpret_cast<XButtonState*>(cls)->buttons);
                }
                cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
            }
            XFreeDeviceState(state);
        }
        XCloseDevice(display_, device);
        return busy;
    }

    void wait_until_idle(int id, Clock::time_point deadline, int stop_fd) {
        while (device_busy(id) && Clock::now() < deadline) {
            if (stop_fd >= 0) {
                pollfd fd{stop_fd, POLLIN, 0};
                if (::poll(&fd, 1, 10) > 0) return;  // stopping: grabbing no longer matters
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    Result<void> grab(const Device& device) {
        // With no event selected the grab still takes every event of the device, and nothing is sent.
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XIEventMask mask{device.id, static_cast<int>(sizeof bits), bits};
        x11::ErrorTrap trap(display_);
        const int status = XIGrabDevice(display_, device.id, DefaultRootWindow(display_), CurrentTime, 0,
                                        XIGrabModeAsync, XIGrabModeAsync, False, &mask);
        if (auto error = trap.sync_and_check())
            return Error("cannot grab " + describe(device) + ": " + *error);
        if (status != Success) {
            return Error("cannot grab " + describe(device) + ": " +
                         (status == AlreadyGrabbed ? std::string("another client holds it")
                                                   : "grab status " + std::to_string(status)));
        }
        grabbed_.insert(device.id);
        return {};
    }

    static std::string describe(const Device& device) {
        return "input device " + std::to_string(device.id) + " \"" + device.name + "\"";
    }

    // Handles everything queued, including what the grabs of new devices read off the connection
    // meanwhile: poll() only sees what Xlib has not read yet.
    void take_events(int stop_fd) {
        for (;;) {
            bool hierarchy_changed = false;
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                XGenericEventCookie* cookie = &event.xcookie;
                if (cookie->type != GenericEvent || cookie->extension != opcode_) continue;
                if (!XGetEventData(display_, cookie)) continue;
                if (cookie->evtype == XI_HierarchyChanged) {
                    const auto* change = static_cast<const XIHierarchyEvent*>(cookie->data);
                    for (int i = 0; i < change->num_info; ++i) {
                        const XIHierarchyInfo& info = change->info[i];
                        // The server drops the grab of a device that goes away or is switched off.
                        if (info.flags & (XISlaveRemoved | XIDeviceDisabled)) grabbed_.erase(info.deviceid);
                    }
                    hierarchy_changed = true;
                }
                XFreeEventData(display_, cookie);
            }
            if (!hierarchy_changed || connection_->lost()) return;
            grab_new_devices(stop_fd);
        }
    }

    void grab_new_devices(int stop_fd) {
        for (const Device& device : physical_devices()) {
            if (grabbed_.contains(device.id)) continue;
            wait_until_idle(device.id, Clock::now() + IDLE_DEVICE_WAIT, stop_fd);
            if (auto grabbed = grab(device); !grabbed) {
                LOG_DEBUG(BLOCK_LOG_TARGET, "a new input device stays unblocked",
                          log::text("error", grabbed.error().chain()));
            }
        }
    }

    std::unique_ptr<x11::Connection> connection_;
    Display* display_;
    int opcode_;
    Atom xtest_atom_ = 0;
    std::set<int> grabbed_;
};

}  // namespace

InputTapFactory x11_input_tap(std::string display_name) {
    return [display_name = std::move(display_name)] { return X11InputTap::create(display_name); };
}

InputBlocker start_input_block() {
    return start_input_block(x11_input_tap());
}

}  // namespace nimbrolan::input
