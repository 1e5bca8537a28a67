// The host's own keyboard and mouse under Xvfb: events sent through the XI1 devices "Xvfb keyboard"
// and "Xvfb mouse" carry that physical device as their source, exactly as real local input does.
#pragma once

#include <stdexcept>
#include <string>

#include "agent/x11/connection.h"

#include <X11/Xatom.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace nimbrolan::input::testing {

class LocalInput {
  public:
    explicit LocalInput(const std::string& display_name) {
        auto opened = x11::Connection::open(display_name);
        if (!opened) throw std::runtime_error(opened.error().chain());
        connection_ = std::move(*opened);
        const x11::ExtensionSetUp extensions;  // this connection's first use of XInput and XTEST
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display(), &event_base, &error_base, &major, &minor))
            throw std::runtime_error("the X server has no XTEST extension");
        keyboard_id_ = find("Xvfb keyboard");
        mouse_id_ = find("Xvfb mouse");
        keyboard_ = XOpenDevice(display(), keyboard_id_);
        mouse_ = XOpenDevice(display(), mouse_id_);
        if (keyboard_ == nullptr || mouse_ == nullptr)
            throw std::runtime_error("cannot open the Xvfb devices");
    }
    ~LocalInput() {
        XCloseDevice(display(), keyboard_);
        XCloseDevice(display(), mouse_);
    }

    Display* display() const { return connection_->get(); }
    int keyboard_id() const { return static_cast<int>(keyboard_id_); }
    int mouse_id() const { return static_cast<int>(mouse_id_); }

    void key(KeySym keysym, bool press) {
        XTestFakeDeviceKeyEvent(display(), keyboard_, XKeysymToKeycode(display(), keysym),
                                press ? True : False, nullptr, 0, CurrentTime);
        XSync(display(), False);
    }
    void type(KeySym keysym) {
        key(keysym, true);
        key(keysym, false);
    }
    void click(unsigned button) {
        XTestFakeDeviceButtonEvent(display(), mouse_, button, True, nullptr, 0, CurrentTime);
        XTestFakeDeviceButtonEvent(display(), mouse_, button, False, nullptr, 0, CurrentTime);
        XSync(display(), False);
    }
    void move_by(int dx, int dy) {
        int axes[2] = {dx, dy};
        XTestFakeDeviceMotionEvent(display(), mouse_, True, 0, axes, 2, CurrentTime);
        XSync(display(), False);
    }

    // Switches a device off and on again, as unplugging and plugging it back in does.
    void disable_and_enable(int device_id) {
        const Atom enabled = XInternAtom(display(), "Device Enabled", False);
        for (unsigned char value : {0, 1}) {
            XIChangeProperty(display(), device_id, enabled, XA_INTEGER, 8, PropModeReplace, &value, 1);
            XSync(display(), False);
        }
    }

    // A slave device floats (is cut off from its master) while a client grabs it.
    bool floating(int device_id) {
        int count = 0;
        XIDeviceInfo* info = XIQueryDevice(display(), device_id, &count);
        const bool result = count == 1 && info[0].use == XIFloatingSlave;
        XIFreeDeviceInfo(info);
        return result;
    }

    // What another client gets when it tries to grab the device.
    int try_grab(int device_id) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XIEventMask mask{device_id, static_cast<int>(sizeof bits), bits};
        const int status = XIGrabDevice(display(), device_id, DefaultRootWindow(display()), CurrentTime, 0,
                                        XIGrabModeAsync, XIGrabModeAsync, False, &mask);
        if (status == Success) XIUngrabDevice(display(), device_id, CurrentTime);
        XSync(display(), False);
        return status;
    }

  private:
    XID find(const std::string& name) {
        int count = 0;
        XDeviceInfo* devices = XListInputDevices(display(), &count);
        XID id = 0;
        for (int i = 0; i < count; ++i) {
            if (devices[i].name != nullptr && name == devices[i].name) id = devices[i].id;
        }
        XFreeDeviceList(devices);
        if (id == 0) throw std::runtime_error("no input device " + name);
        return id;
    }

    std::unique_ptr<x11::Connection> connection_;
    XID keyboard_id_ = 0;
    XID mouse_id_ = 0;
    XDevice* keyboard_ = nullptr;
    XDevice* mouse_ = nullptr;
};

}  // namespace nimbrolan::input::testing
