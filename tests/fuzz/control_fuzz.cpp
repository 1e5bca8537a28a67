// Reads arbitrary bytes as a control message. Besides "never crashes", checks that text and binary
// messages read alike, that a refusal explains itself in valid UTF-8, and that a message that
// reads, written again the way the page writes it, reads back the same.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "agent/protocol/control.h"
#include "agent/protocol/json_writer.h"
#include "common/text.h"

namespace {

using namespace nimbrolan::protocol;

// Aborting turns any broken property into a crash that the fuzzer records with its input.
void check(bool condition) {
    if (!condition) std::abort();
}

// The writer only emits the key, and the value text is appended to the same buffer. %.17g prints
// enough digits for any finite double to read back as the same value, so the round trip below
// compares exactly.
void number(json::ObjectWriter& w, std::string& out, std::string_view key, double value) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    w.key(key);
    out += buffer;
}

void integer(json::ObjectWriter& w, std::string& out, std::string_view key, long long value) {
    w.key(key);
    out += std::to_string(value);
}

void boolean(json::ObjectWriter& w, std::string& out, std::string_view key, bool value) {
    w.key(key);
    out += value ? "true" : "false";
}

// kTags is indexed by the variant's index, so its order must follow Control's alternatives. For
// example, index 2 writes "mouse_wheel".
std::string write(const Control& control) {
    static constexpr std::string_view kTags[] = {"mouse_move", "mouse_button",   "mouse_wheel",
                                                 "key",        "select_display", "block_local_input"};
    std::string out;
    json::ObjectWriter w(out, kTags[control.index()]);
    if (auto* m = std::get_if<MouseMove>(&control)) {
        number(w, out, "x", m->x);
        number(w, out, "y", m->y);
    } else if (auto* b = std::get_if<MouseButton>(&control)) {
        w.string("button", wire_name(b->button));
        boolean(w, out, "pressed", b->pressed);
    } else if (auto* wheel = std::get_if<MouseWheel>(&control)) {
        integer(w, out, "dx", wheel->dx);
        integer(w, out, "dy", wheel->dy);
    } else if (auto* k = std::get_if<Key>(&control)) {
        w.string("code", k->code);
        boolean(w, out, "pressed", k->pressed);
    } else if (auto* d = std::get_if<SelectDisplay>(&control)) {
        integer(w, out, "index", d->index);
    } else if (auto* l = std::get_if<BlockLocalInput>(&control)) {
        boolean(w, out, "blocked", l->blocked);
    }
    w.close();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The same bytes are read once as a binary message and once as text. Both results and any
    // errors must agree.
    auto binary = deserialize_control(std::span<const std::uint8_t>(data, size));
    auto text = deserialize_control(std::string_view(reinterpret_cast<const char*>(data), size));
    check(binary.ok() == text.ok());
    if (!binary.ok()) {
        check(binary.error() == text.error());
        check(nimbrolan::text::is_valid_utf8(binary.error().message()));
        return 0;
    }
    check(*binary == *text);
    // Finite coordinates and UTF-8 key codes are what every accepted message must already satisfy.
    if (auto* m = std::get_if<MouseMove>(&*binary)) check(std::isfinite(m->x) && std::isfinite(m->y));
    if (auto* k = std::get_if<Key>(&*binary)) check(nimbrolan::text::is_valid_utf8(k->code));
    // Written back with write(), every accepted message must read back equal.
    auto again = deserialize_control(write(*binary));
    check(again.ok() && *again == *binary);
    return 0;
}
