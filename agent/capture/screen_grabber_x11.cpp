#include "agent/capture/screen_grabber_x11.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

namespace nimbrolan::capture {
namespace {

// Only 32-bit pixels with red, green and blue in bytes 2, 1 and 0 of a little-endian word (libyuv's
// "ARGB") are converted.
bool is_supported_layout(const XImage& image) {
    return image.format == ZPixmap && image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
           image.red_mask == 0xff0000 && image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

// `over` for one premultiplied ARGB source pixel onto an xRGB destination pixel.
std::uint32_t blend_premultiplied(std::uint32_t src, std::uint32_t dst) {
    const std::uint32_t alpha = src >> 24;
    if (alpha == 0xff) return src;
    const std::uint32_t keep = 0xff - alpha;
    std::uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const std::uint32_t s = (src >> shift) & 0xff;
        const std::uint32_t d = (dst >> shift) & 0xff;
        out |= std::min<std::uint32_t>(0xff, s + (d * keep + 127) / 255) << shift;
    }
    return out;
}

}  // namespace

ScreenGrabber::ScreenGrabber(x11::Connection& connection, std::uint32_t width, std::uint32_t height,
                             bool shows_cursor)
    : connection_(connection),
      display_(connection.get()),
      root_(DefaultRootWindow(connection.get())),
      screen_width_(DisplayWidth(connection.get(), DefaultScreen(connection.get()))),
      screen_height_(DisplayHeight(connection.get(), DefaultScreen(connection.get()))),
      width_(width),
      height_(height),
      shows_cursor_(shows_cursor) {}

Result<std::unique_ptr<ScreenGrabber>> ScreenGrabber::create(x11::Connection& connection, std::uint32_t width,
                                                             std::uint32_t height, bool shows_cursor) {
    if (width == 0 || height == 0) return Error("empty stream size");
    std::unique_ptr<ScreenGrabber> grabber(new ScreenGrabber(connection, width, height, shows_cursor));
    int event_base = 0;
    int error_base = 0;
    const x11::ExtensionSetUp extensions;  // this connection's first use of XFixes and MIT-SHM
    grabber->has_xfixes_ = XFixesQueryExtension(grabber->display_, &event_base, &error_base) != False;
    grabber->try_attach_shm();
    return grabber;
}

ScreenGrabber::~ScreenGrabber() {
    release_shm();
}

void ScreenGrabber::try_attach_shm() {
    if (XShmQueryExtension(display_) == False) return;
    const int screen = DefaultScreen(display_);
    XImage* image = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen),
                                    ZPixmap, nullptr, &shm_info_, screen_width_, screen_height_);
    if (image == nullptr) return;
    shm_info_.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height,
                               IPC_CREAT | 0600);
    if (shm_info_.shmid < 0) {
        XDestroyImage(image);
        return;
    }
    void* address = ::shmat(shm_info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        ::shmctl(shm_info_.shmid, IPC_RMID, nullptr);
        XDestroyImage(image);
        return;
    }
    shm_info_.shmaddr = image->data = static_cast<char*>(address);
    shm_info_.readOnly = False;
    bool attached = false;
    {
        // The attach fails with BadAccess when the server cannot reach our segment (another IPC
        // namespace, a remote server); XGetImage then serves.
        x11::ErrorTrap trap(display_);
        attached = XShmAttach(display_, &shm_info_) != False && !trap.sync_and_check() && !connection_.lost();
    }
    // Removed now, the segment lives until both sides have detached.
    ::shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    if (!attached) {
        ::shmdt(address);
        image->data = nullptr;
        XDestroyImage(image);
        shm_info_ = {};
        return;
    }
    shm_image_ = image;
}

Result<bool> ScreenGrabber::follow_screen_size() {
    if (connection_.lost()) return Error("connection to the X server lost");
    Window root = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    {
        x11::ErrorTrap trap(display_);
        if (XGetGeometry(display_, root_, &root, &x, &y, &width, &height, &border, &depth) == 0 ||
            trap.first_error()) {
            return Error("XGetGeometry failed: " + trap.first_error().value_or("no reply"));
        }
    }
    if (static_cast<int>(width) == screen_width_ && static_cast<int>(height) == screen_height_) return false;
    const bool had_shm = shm_image_ != nullptr;
    release_shm();
    screen_width_ = static_cast<int>(width);
    screen_height_ = static_cast<int>(height);
    if (had_shm) try_attach_shm();
    return true;
}

void ScreenGrabber::release_shm() {
    if (shm_image_ == nullptr) return;
    if (!connection_.lost()) {
        x11::ErrorTrap trap(display_);
        XShmDetach(display_, &shm_info_);
        trap.sync_and_check();
    }
    ::shmdt(shm_info_.shmaddr);
    shm_image_->data = nullptr;
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
}

Result<const PixelBuffer*> ScreenGrabber::grab() {
    if (connection_.lost()) return Error("connection to the X server lost");
    x11::ErrorTrap trap(display_);
    if (shm_image_ != nullptr) {
        if (XShmGetImage(display_, root_, shm_image_, 0, 0, AllPlanes) == False || trap.first_error()) {
            return Error("XShmGetImage failed: " + trap.first_error().value_or("no reply"));
        }
        if (!is_supported_layout(*shm_image_)) return &unsupported_;
        composite_cursor(*shm_image_);
        return convert(*shm_image_);
    }
    XImage* image = XGetImage(display_, root_, 0, 0, static_cast<unsigned>(screen_width_),
                              static_cast<unsigned>(screen_height_), AllPlanes, ZPixmap);
    if (image == nullptr) return Error("XGetImage failed: " + trap.first_error().value_or("no reply"));
    const PixelBuffer* result = &unsupported_;
    if (is_supported_layout(*image)) {
        composite_cursor(*image);
        result = convert(*image);
    }
    XDestroyImage(image);
    return result;
}

void ScreenGrabber::composite_cursor(XImage& image) {
    if (!shows_cursor_ || !has_xfixes_) return;
    XFixesCursorImage* cursor = XFixesGetCursorImage(display_);
    if (cursor == nullptr) return;
    const int left = cursor->x - cursor->xhot;
    const int top = cursor->y - cursor->yhot;
    for (int row = 0; row < cursor->height; ++row) {
        const int y = top + row;
        if (y < 0 || y >= image.height) continue;
        auto* line = reinterpret_cast<std::uint32_t*>(image.data +
                                                      static_cast<std::ptrdiff_t>(y) * image.bytes_per_line);
        for (int col = 0; col < cursor->width; ++col) {
            const int x = left + col;
            if (x < 0 || x >= image.width) continue;
            // XFixes hands each pixel as an unsigned long holding one premultiplied ARGB value.
            const auto pixel =
                static_cast<std::uint32_t>(cursor->pixels[row * cursor->width + col] & 0xffffffffUL);
            if ((pixel >> 24) == 0) continue;
            line[x] = blend_premultiplied(pixel, line[x]);
        }
    }
    XFree(cursor);
}

const PixelBuffer* ScreenGrabber::convert(const XImage& image) {
    const auto* source = reinterpret_cast<const std::uint8_t*>(image.data);
    const int source_stride = image.bytes_per_line;
    const bool scale = static_cast<std::uint32_t>(image.width & ~1) != width_ ||
                       static_cast<std::uint32_t>(image.height & ~1) != height_;
    const int width = scale ? static_cast<int>(width_) : image.width;
    const int height = scale ? static_cast<int>(height_) : image.height;
    const int chroma_width = (width + 1) / 2;
    const int chroma_stride = chroma_width * 2;
    const int chroma_rows = (height + 1) / 2;
    const std::size_t luma_bytes = static_cast<std::size_t>(width) * height;
    nv12_.resize(luma_bytes + static_cast<std::size_t>(chroma_stride) * chroma_rows);
    std::uint8_t* luma = nv12_.data();
    std::uint8_t* chroma = nv12_.data() + luma_bytes;

    if (!scale) {
        libyuv::ARGBToNV12(source, source_stride, luma, width, chroma, chroma_stride, width, height);
    } else {
        // Scaling the planes after conversion keeps flat areas exact; libyuv's ARGB scalers darken
        // them by a step or two.
        const int source_chroma_width = (image.width + 1) / 2;
        const int source_chroma_rows = (image.height + 1) / 2;
        const std::size_t source_luma = static_cast<std::size_t>(image.width) * image.height;
        const std::size_t source_chroma = static_cast<std::size_t>(source_chroma_width) * source_chroma_rows;
        const std::size_t scaled_chroma = static_cast<std::size_t>(chroma_width) * chroma_rows;
        planes_.resize(source_luma + 2 * source_chroma + 2 * scaled_chroma);
        std::uint8_t* sy = planes_.data();
        std::uint8_t* su = sy + source_luma;
        std::uint8_t* sv = su + source_chroma;
        std::uint8_t* du = sv + source_chroma;
        std::uint8_t* dv = du + scaled_chroma;
        libyuv::ARGBToI420(source, source_stride, sy, image.width, su, source_chroma_width, sv,
                           source_chroma_width, image.width, image.height);
        libyuv::I420Scale(sy, image.width, su, source_chroma_width, sv, source_chroma_width, image.width,
                          image.height, luma, width, du, chroma_width, dv, chroma_width, width, height,
                          libyuv::kFilterBox);
        libyuv::MergeUVPlane(du, chroma_width, dv, chroma_width, chroma, chroma_stride, chroma_width,
                             chroma_rows);
    }
    buffer_.pixel_format = PIXEL_FORMAT_420V;
    buffer_.width = static_cast<std::size_t>(width);
    buffer_.height = static_cast<std::size_t>(height);
    buffer_.planar = true;
    buffer_.plane_count = 2;
    buffer_.planes[0] = {luma, static_cast<std::size_t>(width), static_cast<std::size_t>(height)};
    buffer_.planes[1] = {chroma, static_cast<std::size_t>(chroma_stride),
                         static_cast<std::size_t>(chroma_rows)};
    return &buffer_;
}

}  // namespace nimbrolan::capture
