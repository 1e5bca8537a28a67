// Grabs the X root window into a bi-planar 4:2:0 picture: MIT-SHM when the server offers it (plain
// XGetImage otherwise), the pointer composited from XFixes, scaled with libyuv when the screen is
// larger than the stream, converted with libyuv (BT.601, video range).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/capture/capture_interface.h"
#include "agent/x11/connection.h"
#include "common/error.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

namespace nimbrolan::capture {

class ScreenGrabber {
  public:
    // `width` x `height` is the stream size; the screen is scaled to it unless the screen's size
    // rounded down to even already is that size.
    static Result<std::unique_ptr<ScreenGrabber>> create(x11::Connection& connection, std::uint32_t width,
                                                         std::uint32_t height, bool shows_cursor);
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // One picture; the view stays valid until the next call. A screen in a pixel layout other than
    // 32-bit xRGB yields a buffer of pixel format 0, which the sample handler drops.
    Result<const PixelBuffer*> grab();
    bool uses_shm() const { return shm_image_ != nullptr; }

    // Looks at the root window's size again. When it changed (a mode switch, a monitor unplugged),
    // later grabs take the whole new screen, with a shared-memory image made again for it, and scale
    // it into the unchanged stream size. Answers whether the size changed.
    Result<bool> follow_screen_size();
    int screen_width() const { return screen_width_; }
    int screen_height() const { return screen_height_; }

  private:
    ScreenGrabber(x11::Connection& connection, std::uint32_t width, std::uint32_t height, bool shows_cursor);
    void try_attach_shm();
    void release_shm();
    void composite_cursor(XImage& image);
    const PixelBuffer* convert(const XImage& image);

    x11::Connection& connection_;
    Display* display_;
    Window root_;
    int screen_width_;
    int screen_height_;
    std::uint32_t width_;
    std::uint32_t height_;
    bool shows_cursor_;
    bool has_xfixes_ = false;

    XImage* shm_image_ = nullptr;
    XShmSegmentInfo shm_info_{};

    std::vector<std::uint8_t> planes_;  // I420 at the screen size and chroma at the stream size, when scaling
    std::vector<std::uint8_t> nv12_;
    PixelBuffer buffer_;
    PixelBuffer unsupported_;
};

}  // namespace nimbrolan::capture
