#include "agent/protocol/control.h"

#include <array>

#include "agent/protocol/json_reader.h"

namespace nimbrolan::protocol {
namespace {

using json::Fields;
using json::Value;

constexpr std::array<std::string_view, 6> kControlTags = {
    "mouse_move", "mouse_button", "mouse_wheel", "key", "select_display", "block_local_input"};
constexpr std::array<std::string_view, 3> kPointerButtons = {"left", "right", "middle"};

static_assert(kControlTags.size() == std::variant_size_v<Control>);

Result<PointerButton> read_pointer_button(const Value& value) {
    NIMBROLAN_TRY_ASSIGN(index, json::read_enum(value, kPointerButtons));
    return static_cast<PointerButton>(index);
}

Result<Control> read_control(const Value& value) {
    NIMBROLAN_TRY_ASSIGN(tag, json::read_tag(value, kControlTags, "a Control object"));
    const Fields f(value);
    switch (tag) {
        case 0: {
            NIMBROLAN_TRY_ASSIGN(x, f.required("x", json::read_f64));
            NIMBROLAN_TRY_ASSIGN(y, f.required("y", json::read_f64));
            return Control{MouseMove{x, y}};
        }
        case 1: {
            NIMBROLAN_TRY_ASSIGN(button, f.required("button", read_pointer_button));
            NIMBROLAN_TRY_ASSIGN(pressed, f.required("pressed", json::read_bool));
            return Control{MouseButton{button, pressed}};
        }
        case 2: {
            NIMBROLAN_TRY_ASSIGN(dx, f.required("dx", json::read_i32));
            NIMBROLAN_TRY_ASSIGN(dy, f.required("dy", json::read_i32));
            return Control{MouseWheel{dx, dy}};
        }
        case 3: {
            NIMBROLAN_TRY_ASSIGN(code, f.required("code", json::read_string));
            NIMBROLAN_TRY_ASSIGN(pressed, f.required("pressed", json::read_bool));
            return Control{Key{std::move(code), pressed}};
        }
        case 4: {
            NIMBROLAN_TRY_ASSIGN(index, f.required("index", json::read_u32));
            return Control{SelectDisplay{index}};
        }
        default: {
            NIMBROLAN_TRY_ASSIGN(blocked, f.required("blocked", json::read_bool));
            return Control{BlockLocalInput{blocked}};
        }
    }
}

}  // namespace

Result<Control> deserialize_control(std::string_view text) {
    NIMBROLAN_TRY_ASSIGN(value, json::parse_strict(text));
    return read_control(value);
}

Result<Control> deserialize_control(std::span<const std::uint8_t> bytes) {
    return deserialize_control(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string_view wire_name(PointerButton button) {
    return kPointerButtons.at(static_cast<std::size_t>(button));
}

}  // namespace nimbrolan::protocol
