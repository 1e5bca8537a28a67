// The name a host registers with: the kernel host name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrolan::desktop {

inline constexpr std::string_view DEVICE_NAME_FALLBACK = "Nimbrolan";

// The bytes the kernel gave (none when they could not be read), cut at the first zero byte; valid UTF-8
// is the name even when empty, anything else gives DEVICE_NAME_FALLBACK.
std::string device_name_from(std::optional<std::string_view> kernel_bytes);

// The kernel host name (uname's node name) by the rule above.
std::string kernel_device_name();

}  // namespace nimbrolan::desktop
