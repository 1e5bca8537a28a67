// Keeping the display awake while a viewer watches: two assertions, taken when streaming starts and
// released when it ends. Nothing here includes platform headers: display_awake_x11.h provides them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbrolan::power {

inline constexpr std::string_view LOG_TARGET = "nimbrolan_agent::power::macos";

// The name both assertions carry.
inline constexpr std::string_view ASSERTION_NAME = "Nimbrolan remote session";

// One assertion on the display's power state; destroying it releases it.
class PowerAssertion {
  public:
    virtual ~PowerAssertion() = default;
};

// An assertion taken, or the numeric code of the failure.
using AssertionOutcome = std::variant<std::unique_ptr<PowerAssertion>, std::uint32_t>;

class PowerPlatform {
  public:
    virtual ~PowerPlatform() = default;
    // Tells the system the user is active: a blanked display wakes and the idle timers restart.
    virtual AssertionOutcome declare_user_activity(std::string_view name) = 0;
    // Keeps the display from blanking or sleeping while nobody touches the host.
    virtual AssertionOutcome prevent_idle_display_sleep(std::string_view name) = 0;
};

// The assertions taken, in the order taken.
using DisplayAwake = std::vector<std::unique_ptr<PowerAssertion>>;

// Takes both assertions. Never fails: an assertion that cannot be taken is logged with its code and
// left out.
DisplayAwake hold_display_awake(PowerPlatform& platform);

// Releases every assertion, in the order taken.
void release_display_awake(DisplayAwake& assertions);

// "0x" and the code in lower-case hexadecimal without leading zeros.
std::string hex_code(std::uint32_t code);

}  // namespace nimbrolan::power
