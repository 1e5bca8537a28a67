#include "agent/input/key_map.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace nimbrolan::input {
namespace {

struct Accepted {
    std::string code;
    InjectorKey key;
};

std::vector<Accepted> every_accepted_code() {
    std::vector<Accepted> cases = {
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
    };
    const NamedKey function_keys[] = {
        NamedKey::F1,  NamedKey::F2,  NamedKey::F3,  NamedKey::F4,  NamedKey::F5,
        NamedKey::F6,  NamedKey::F7,  NamedKey::F8,  NamedKey::F9,  NamedKey::F10,
        NamedKey::F11, NamedKey::F12, NamedKey::F13, NamedKey::F14, NamedKey::F15,
        NamedKey::F16, NamedKey::F17, NamedKey::F18, NamedKey::F19, NamedKey::F20,
    };
    for (int n = 1; n <= 20; ++n) cases.push_back({"F" + std::to_string(n), function_keys[n - 1]});
    for (char c = 'A'; c <= 'Z'; ++c)
        cases.push_back({std::string("Key") + c, static_cast<char>(c - 'A' + 'a')});
    for (char d = '0'; d <= '9'; ++d) {
        cases.push_back({std::string("Digit") + d, d});
        cases.push_back({std::string("Numpad") + d, d});  // the main keyboard's digit, not the keypad's
    }
    return cases;
}

TEST(KeyMapTest, EveryAcceptedCode) {
    const auto cases = every_accepted_code();
    std::set<std::string> distinct;
    for (const auto& c : cases) distinct.insert(c.code);
    ASSERT_EQ(distinct.size(), 107u);  // 24 named, 20 function keys, 26 letters, 20 digits, 17 punctuation
    for (const auto& c : cases) {
        const auto key = map_key_code(c.code);
        ASSERT_TRUE(key.has_value()) << c.code;
        EXPECT_EQ(*key, c.key) << c.code;
    }
}

TEST(KeyMapTest, FunctionKeyNumbersReadAsUnsignedBytes) {
    const struct {
        const char* code;
        std::optional<InjectorKey> key;
    } cases[] = {
        {"F05", NamedKey::F5},        {"F+5", NamedKey::F5}, {"F0020", NamedKey::F20},
        {"F000000001", NamedKey::F1}, {"F0", std::nullopt},  {"F21", std::nullopt},
        {"F24", std::nullopt},        {"F25", std::nullopt}, {"F255", std::nullopt},
        {"F256", std::nullopt},       {"F", std::nullopt},   {"F+", std::nullopt},
        {"F++5", std::nullopt},       {"F-5", std::nullopt}, {"F 5", std::nullopt},
        {"F5 ", std::nullopt},        {"F5a", std::nullopt}, {"f5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(map_key_code(c.code), c.key) << c.code;
    EXPECT_EQ(map_key_code(std::string_view("F1\0", 3)), std::nullopt);
}

TEST(KeyMapTest, Rejects) {
    const char* rejected[] = {
        // Codes a standard keyboard sends that the host ignores.
        "Insert",
        "ContextMenu",
        "NumLock",
        "ScrollLock",
        "Pause",
        "PrintScreen",
        "IntlBackslash",
        "IntlRo",
        "IntlYen",
        "NumpadComma",
        "NumpadParenLeft",
        "NumpadClear",
        "AudioVolumeUp",
        "MediaPlayPause",
        "BrowserBack",
        "Fn",
        "Lang1",
        "Power",
        // Near misses of the rules.
        "Keya",
        "Key",
        "KeyAB",
        "Key1",
        "key",
        "keyA",
        "Digit",
        "Digit10",
        "DigitA",
        "Numpad",
        "Numpad10",
        "NumpadX",
        "enter",
        "ENTER",
        "Enter ",
        " Enter",
        "ShiftLeft\n",
        "Shift",
        "Control",
        "Alt",
        "Meta",
        "OSLeft",
        "",
        "\xff",
    };
    for (const char* code : rejected) EXPECT_EQ(map_key_code(code), std::nullopt) << code;
}

}  // namespace
}  // namespace nimbrolan::input
