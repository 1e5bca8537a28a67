// The viewer's keyboard-event codes ("KeyA", "Enter", "F5") and the keys the injector presses for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace nimbrolan::input {

// Keys posted by what they are rather than by the character they type. Left and right modifiers are
// not told apart.
enum class NamedKey : std::uint8_t {
    Return,
    Space,
    Tab,
    Backspace,
    Escape,
    ForwardDelete,
    Home,
    End,
    PageUp,
    PageDown,
    UpArrow,
    DownArrow,
    LeftArrow,
    RightArrow,
    Shift,
    Control,
    Option,
    Command,
    CapsLock,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    F13,
    F14,
    F15,
    F16,
    F17,
    F18,
    F19,
    F20,
};

// A key the injector presses: a named key, or the key that types this character on the host's
// current keyboard layout.
using InjectorKey = std::variant<NamedKey, char>;

// Looks a keyboard-event code up, byte for byte (case matters). Unknown codes give nothing.
std::optional<InjectorKey> map_key_code(std::string_view code);

}  // namespace nimbrolan::input
