/*
 * Reads uname's node name and makes it the device name, or DEVICE_NAME_FALLBACK when uname fails
 * or the bytes are not UTF-8.
 */
#include "desktop/core/device_name.h"

#include <sys/utsname.h>

#include <cstring>

#include "common/text.h"

namespace nimbrolan::desktop {

std::string device_name_from(std::optional<std::string_view> kernel_bytes) {
    if (!kernel_bytes) return std::string(DEVICE_NAME_FALLBACK);
    std::string_view name = *kernel_bytes;
    if (const auto zero = name.find('\0'); zero != std::string_view::npos) name = name.substr(0, zero);
    if (!text::is_valid_utf8(name)) return std::string(DEVICE_NAME_FALLBACK);
    return std::string(name);
}

std::string kernel_device_name() {
    struct utsname names {};
    if (::uname(&names) != 0) return device_name_from(std::nullopt);
    // The whole array goes in; the cut at the first zero byte drops its padding.
    return device_name_from(std::string_view(names.nodename, sizeof names.nodename));
}

}  // namespace nimbrolan::desktop
