// Changes an Xvfb screen's size mid-test through RandR, for the tests of what follows the screen size.
#pragma once

// gtest and the program's headers come before Xlib, whose macros (None, Bool, Status) break them.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "agent/x11/connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace nimbrolan::testing {

// Changes the screen size the way a mode switch or an unplugged monitor does: the output gets a mode
// of the new size and the screen is resized to it. Xvfb cannot grow past the size it started with, and
// the modes added here live as long as this client.
class ScreenResizer {
  public:
    explicit ScreenResizer(const std::string& name) {
        auto opened = x11::Connection::open(name);
        if (!opened) throw std::runtime_error(opened.error().chain());
        connection_ = std::move(*opened);
        display_ = connection_->get();
        root_ = DefaultRootWindow(display_);
        const x11::ExtensionSetUp extensions;  // this connection's first use of RandR
        int event_base = 0, error_base = 0;
        if (!XRRQueryExtension(display_, &event_base, &error_base))
            throw std::runtime_error("the X server has no RandR extension");
    }

    // The root window's size, as the server has it now.
    std::pair<int, int> size() {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, root_, &attributes);
        return {attributes.width, attributes.height};
    }

    void resize(int width, int height) {
        XRRScreenResources* resources = XRRGetScreenResources(display_, root_);
        ASSERT_NE(resources, nullptr);
        ASSERT_GE(resources->noutput, 1);
        RROutput output = resources->outputs[0];
        XRROutputInfo* info = XRRGetOutputInfo(display_, resources, output);
        ASSERT_NE(info, nullptr);
        const RRCrtc crtc = info->crtc;
        XRRFreeOutputInfo(info);
        RRMode mode = 0;
        for (int i = 0; i < resources->nmode; ++i) {
            if (static_cast<int>(resources->modes[i].width) == width &&
                static_cast<int>(resources->modes[i].height) == height) {
                mode = resources->modes[i].id;
            }
        }
        if (mode == 0) {
            std::string name = std::to_string(width) + "x" + std::to_string(height);
            XRRModeInfo mode_info{};
            mode_info.width = static_cast<unsigned>(width);
            mode_info.height = static_cast<unsigned>(height);
            mode_info.hTotal = static_cast<unsigned>(width);
            mode_info.vTotal = static_cast<unsigned>(height);
            mode_info.dotClock =
                60UL * static_cast<unsigned long>(width) * static_cast<unsigned long>(height);
            mode_info.name = name.data();
            mode_info.nameLength = static_cast<unsigned>(name.size());
            mode = XRRCreateMode(display_, root_, &mode_info);
            XRRAddOutputMode(display_, output, mode);
        }
        // The screen must hold the output's mode at every step: it grows before the mode does, and
        // shrinks after.
        const auto [old_width, old_height] = size();
        XGrabServer(display_);
        if (width > old_width || height > old_height) {
            XRRSetScreenSize(display_, root_, std::max(width, old_width), std::max(height, old_height), 300,
                             200);
        }
        const int set =
            XRRSetCrtcConfig(display_, resources, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, &output, 1);
        XRRSetScreenSize(display_, root_, width, height, 300, 200);
        XUngrabServer(display_);
        XSync(display_, False);
        XRRFreeScreenResources(resources);
        ASSERT_EQ(set, RRSetConfigSuccess);
        ASSERT_EQ(size(), std::make_pair(width, height));
    }

  private:
    std::unique_ptr<x11::Connection> connection_;
    Display* display_ = nullptr;
    Window root_;
};

}  // namespace nimbrolan::testing
