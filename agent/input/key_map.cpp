#include "agent/input/key_map.h"

#include <array>
#include <utility>

namespace nimbrolan::input {
namespace {

struct NamedCode {
    std::string_view code;
    InjectorKey key;
};

const std::array<NamedCode, 41> KEY_CODE_TABLE = {{
    {"Enter", NamedKey::Return},
    {"NumpadEnter", NamedKey::Return},
    {"Space", NamedKey::Space},
    {"Tab", NamedKey::Tab},
    {"Backspace", NamedKey::Backspace},
    {"Escape", NamedKey::Escape},
    {"Delete", NamedKey::ForwardDelete},
    {"Home", NamedKey::Home},
    {"End", NamedKey::End},
    {"PageUp", NamedKey::PageUp},
    {"PageDown", NamedKey::PageDown},
    {"ArrowUp", NamedKey::UpArrow},
    {"ArrowDown", NamedKey::DownArrow},
    {"ArrowLeft", NamedKey::LeftArrow},
    {"ArrowRight", NamedKey::RightArrow},
    {"ShiftLeft", NamedKey::Shift},
    {"ShiftRight", NamedKey::Shift},
    {"ControlLeft", NamedKey::Control},
    {"ControlRight", NamedKey::Control},
    {"AltLeft", NamedKey::Option},
    {"AltRight", NamedKey::Option},
    {"MetaLeft", NamedKey::Command},
    {"MetaRight", NamedKey::Command},
    {"CapsLock", NamedKey::CapsLock},
    {"Minus", '-'},
    {"NumpadSubtract", '-'},
    {"Equal", '='},
    {"NumpadEqual", '='},
    {"Slash", '/'},
    {"NumpadDivide", '/'},
    {"Period", '.'},
    {"NumpadDecimal", '.'},
    {"Comma", ','},
    {"Quote", '\''},
    {"Semicolon", ';'},
    {"Backquote", '`'},
    {"BracketLeft", '['},
    {"BracketRight", ']'},
    {"Backslash", '\\'},
    {"NumpadAdd", '+'},
    {"NumpadMultiply", '*'},
}};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The text as an unsigned 8-bit decimal number: an optional leading '+', then at least one digit and
// nothing else, leading zeros allowed, at most 255.
std::optional<unsigned> parse_u8(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<InjectorKey> map_key_code(std::string_view code) {
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
        return InjectorKey(static_cast<char>(code[3] - 'A' + 'a'));
    }
    if (code.size() == 6 && code.starts_with("Digit") && is_digit(code[5])) return InjectorKey(code[5]);
    if (code.size() == 7 && code.starts_with("Numpad") && is_digit(code[6])) return InjectorKey(code[6]);
    if (code.starts_with("F")) {
        if (const auto number = parse_u8(code.substr(1))) {
            if (*number >= 1 && *number <= 20) {
                return InjectorKey(static_cast<NamedKey>(static_cast<unsigned>(NamedKey::F1) + *number - 1));
            }
            if (*number >= 21 && *number <= 24) return std::nullopt;
        }
    }
    for (const auto& entry : KEY_CODE_TABLE) {
        if (entry.code == code) return entry.key;
    }
    return std::nullopt;
}

}  // namespace nimbrolan::input
