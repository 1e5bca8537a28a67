/*
 * Tests deserialize_control, which reads one JSON message, given as text or as the same bytes in a
 * binary message, into a Control variant or an error. Table-driven cases pair each input either
 * with the value expected or with a fragment the error message must contain. The cases cover
 * number forms, the type tag, missing, duplicate and null members, trailing text, bad UTF-8 and a
 * nesting limit. The last test checks that the text and byte overloads agree on every result and
 * every error.
 */
#include "agent/protocol/control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace nimbrolan::protocol {
namespace {

using namespace std::string_literals;

// Renders a Control as its variant name and fields so a failed assertion shows what was actually
// read; std::visit calls the operator() for the alternative held, and a Control alternative with
// no matching overload would not compile.
std::string show(const Control& control) {
    struct {
        std::string operator()(const MouseMove& m) const {
            return "MouseMove " + std::to_string(m.x) + " " + std::to_string(m.y);
        }
        std::string operator()(const MouseButton& m) const {
            // std::to_string takes the bool as an integer, so pressed prints as 1 or 0.
            return "MouseButton " + std::string(wire_name(m.button)) + " " + std::to_string(m.pressed);
        }
        std::string operator()(const MouseWheel& m) const {
            return "MouseWheel " + std::to_string(m.dx) + " " + std::to_string(m.dy);
        }
        std::string operator()(const Key& m) const {
            return "Key " + m.code + " " + std::to_string(m.pressed);
        }
        std::string operator()(const SelectDisplay& m) const {
            return "SelectDisplay " + std::to_string(m.index);
        }
        std::string operator()(const BlockLocalInput& m) const {
            return "BlockLocalInput " + std::to_string(m.blocked);
        }
    } visitor;
    return std::visit(visitor, control);
}

// Copies each char to a uint8_t, embedded NUL and high bytes such as 0xff included, so the byte
// overload sees exactly the text's bytes.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(DeserializeControl, AcceptsWhatThePageWrites) {
    const struct {
        std::string json;
        Control expected;
    } cases[] = {
        {R"({"type":"mouse_move","x":0.25,"y":0.5})", MouseMove{0.25, 0.5}},
        {R"({"x":0.5,"type":"mouse_move","y":1})", MouseMove{0.5, 1.0}},
        // Out of range positions are kept (the input thread clamps them); any number form is a float.
        {R"({"type":"mouse_move","x":-3,"y":2.5e0})", MouseMove{-3.0, 2.5}},
        {R"({"type":"mouse_move","x":1E2,"y":18446744073709551616})",
         MouseMove{100.0, 18446744073709551616.0}},
        {R"({"type":"mouse_button","button":"left","pressed":true})", MouseButton{PointerButton::Left, true}},
        {R"({"type":"mouse_button","button":"right","pressed":false})",
         MouseButton{PointerButton::Right, false}},
        {R"({"pressed":true,"button":"middle","type":"mouse_button"})",
         MouseButton{PointerButton::Middle, true}},
        {R"({"type":"mouse_wheel","dx":0,"dy":-3})", MouseWheel{0, -3}},
        {R"({"type":"mouse_wheel","dx":-2147483648,"dy":2147483647})", MouseWheel{INT32_MIN, INT32_MAX}},
        {R"({"type":"key","code":"Space","pressed":true,"repeat":false})", Key{"Space", true}},
        {R"({"type":"key","code":"Bogus\u0041","pressed":false})", Key{"BogusA", false}},
        {R"({"type":"key","code":"","pressed":false})", Key{"", false}},
        {R"({"type":"select_display","index":0})", SelectDisplay{0}},
        {R"({"type":"select_display","index":4294967295})", SelectDisplay{4294967295u}},
        {"{\"type\":\"block_local_input\",\"blocked\":true}\n", BlockLocalInput{true}},
        {" \r\n\t{\"type\":\"block_local_input\",\"blocked\":false}", BlockLocalInput{false}},
        // Unknown members, repeated ones too, of any JSON kind.
        {R"({"type":"block_local_input","z":1,"blocked":false,"z":{"a":[null]},"x":"y"})",
         BlockLocalInput{false}},
    };
    for (const auto& c : cases) {
        auto control = deserialize_control(c.json);
        // ASSERT ends the test at the first failing case, so the next line never dereferences an
        // error result.
        ASSERT_TRUE(control.ok()) << c.json << ": " << control.error().chain();
        EXPECT_EQ(*control, c.expected) << c.json << " read as " << show(*control);
    }
}

// -0 sits between the two number kinds: a float member keeps it as negative zero with its sign bit
// set, while integer members refuse it as written instead of reading it as 0.
TEST(DeserializeControl, MinusZeroIsAFloat) {
    auto move = deserialize_control(R"({"type":"mouse_move","x":-0,"y":0})");
    ASSERT_TRUE(move.ok());
    EXPECT_TRUE(std::signbit(std::get<MouseMove>(*move).x));
    EXPECT_FALSE(deserialize_control(R"({"type":"mouse_wheel","dx":-0,"dy":0})").ok());
    EXPECT_FALSE(deserialize_control(R"({"type":"select_display","index":-0})").ok());
}

// Each case must fail and its message must contain the fault fragment; matching a fragment leaves
// the rest of the message free.
TEST(DeserializeControl, RefusesEveryFault) {
    const struct {
        std::string json;
        std::string fault;  // a part of the error message
    } cases[] = {
        // Integers: whole numbers without fraction or exponent, in range.
        {R"({"type":"mouse_wheel","dx":1.0,"dy":0})", "invalid type: floating point `1.0`"},
        {R"({"type":"mouse_wheel","dx":1e2,"dy":0})", "invalid type: floating point `1e2`"},
        {R"({"type":"mouse_wheel","dx":2147483648,"dy":0})", "invalid value: integer `2147483648`"},
        {R"({"type":"mouse_wheel","dx":0,"dy":-2147483649})", "invalid value: integer `-2147483649`"},
        {R"({"type":"mouse_wheel","dx":"1","dy":0})", "invalid type: string"},
        {R"({"type":"mouse_wheel","dx":null,"dy":0})", "invalid type: null"},
        {R"({"type":"select_display","index":-1})", "invalid value: integer `-1`"},
        {R"({"type":"select_display","index":4294967296})", "invalid value: integer `4294967296`"},
        // Floats: numbers only, and only those a double holds.
        {R"({"type":"mouse_move","x":"0.5","y":0})", "invalid type: string, expected a number"},
        {R"({"type":"mouse_move","x":null,"y":0})", "invalid type: null, expected a number"},
        {R"({"type":"mouse_move","x":true,"y":0})", "invalid type: boolean `true`"},
        {R"({"type":"mouse_move","x":1e400,"y":0})", "overflow"},
        // Missing, repeated and null members.
        {R"({"type":"key","code":"Space"})", "missing field `pressed`"},
        {R"({"type":"key","pressed":true})", "missing field `code`"},
        {R"({"type":"key","code":"Space","pressed":true,"pressed":true})", "duplicate field `pressed`"},
        {R"({"type":"key","code":null,"pressed":true})", "invalid type: null, expected a string"},
        {R"({"type":"mouse_move","x":0.5,"x":0.5,"y":0})", "duplicate field `x`"},
        // The tag.
        {R"({"type":"key","type":"key","code":"Space","pressed":true})", "duplicate field `type`"},
        {R"({"type":"Key","code":"Space","pressed":true})",
         "unknown variant `Key`, expected one of `mouse_move`, `mouse_button`, `mouse_wheel`, `key`, "
         "`select_display`, `block_local_input`"},
        {R"({"code":"Space","pressed":true})", "missing field `type`"},
        {R"({"type":3})", "invalid type: integer `3`, expected a string"},
        // Booleans are true or false only.
        {R"({"type":"mouse_button","button":"left","pressed":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"block_local_input","blocked":"true"})", "invalid type: string, expected a boolean"},
        {R"({"type":"block_local_input","blocked":null})", "invalid type: null, expected a boolean"},
        // The button is one of three strings.
        {R"({"type":"mouse_button","button":0,"pressed":true})", "invalid type: integer `0`"},
        {R"({"type":"mouse_button","button":"Left","pressed":true})",
         "unknown variant `Left`, expected one of `left`, `right`, `middle`"},
        {R"({"type":"mouse_button","button":{"left":null},"pressed":true})", "invalid type: object"},
        {R"({"type":"mouse_button","button":null,"pressed":true})", "invalid type: null"},
        // Only an object, and nothing after it but white space.
        {R"(["mouse_move",0.5,0.5])", "invalid type: array, expected a Control object"},
        {"null", "invalid type: null"},
        {"", "end of input"},
        {"{\"type\":\"block_local_input\",\"blocked\":true}x", "trailing characters"},
        {"{\"type\":\"block_local_input\",\"blocked\":true}{}", "trailing characters"},
        {"{\"type\":\"block_local_input\",\"blocked\":true}\0"s, "trailing characters"},
        {"{\"type\":\"key\",\"code\":\"\xc3\",\"pressed\":true}", "UTF-8"},
        {R"({"type":"key","code":"Space","pressed":tru})", "syntax error"},
    };
    for (const auto& c : cases) {
        auto control = deserialize_control(c.json);
        // The streamed show(*control) is evaluated only when the assertion fails, that is when
        // parsing wrongly succeeded, so the dereference then holds a value.
        ASSERT_FALSE(control.ok()) << c.json << " read as " << show(*control);
        EXPECT_NE(control.error().message().find(c.fault), std::string::npos)
            << c.json << ": " << control.error().message();
    }
}

// message(n) nests n arrays inside an unknown member, and the outer object adds one more level:
// 126 arrays make 127 levels and pass, while 127 arrays make 128 and fail with exactly "recursion
// limit exceeded".
TEST(DeserializeControl, NestingIsLimitedTo127Levels) {
    const auto message = [](int levels) {
        return R"({"type":"block_local_input","blocked":true,"x":)" + std::string(levels, '[') +
               std::string(levels, ']') + "}";
    };
    EXPECT_TRUE(deserialize_control(message(126)).ok());
    auto deep = deserialize_control(message(127));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded");

    // The same with objects: the message itself and `levels - 1` objects inside it.
    const auto objects = [](int levels) {
        std::string inner = "null";
        // For levels 3 the loop runs with i equal to 1 and 2 and yields {"o":{"o":null}}; those
        // two objects plus the message itself make 3 levels, so objects(127) passes and
        // objects(128) fails, the same limit as with arrays.
        for (int i = 1; i < levels; ++i) inner = R"({"o":)" + inner + "}";
        return R"({"type":"block_local_input","blocked":true,"x":)" + inner + "}";
    };
    EXPECT_TRUE(deserialize_control(objects(127)).ok());
    EXPECT_FALSE(deserialize_control(objects(128)).ok());
}

// The inputs include a valid message, a float where an integer is required, a NUL inside a string
// and a lone 0xff byte; whatever the outcome, both overloads must agree on it.
TEST(DeserializeControl, BinaryMessagesReadLikeText) {
    const std::string inputs[] = {
        R"({"type":"mouse_move","x":0.25,"y":0.5})",
        R"({"type":"key","code":"Enter","pressed":true})",
        R"({"type":"mouse_wheel","dx":1.0,"dy":0})",
        "{\"type\":\"key\",\"code\":\"a\0\",\"pressed\":true}"s,
        "{\"type\":\"key\",\"code\":\"\xff\",\"pressed\":true}",
    };
    for (const auto& input : inputs) {
        // The view is built from the std::string with its full size, so the embedded NUL in the "s
        // literal stays in the input.
        auto text = deserialize_control(std::string_view(input));
        const auto bytes = bytes_of(input);
        auto binary = deserialize_control(std::span<const std::uint8_t>(bytes));
        ASSERT_EQ(text.ok(), binary.ok()) << input;
        if (text.ok()) {
            EXPECT_EQ(*text, *binary);
        } else {
            // Compares the whole error values, not only their messages.
            EXPECT_EQ(text.error(), binary.error());
        }
    }
}

}  // namespace
}  // namespace nimbrolan::protocol
