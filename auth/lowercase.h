// The full Unicode lower-case mapping of one character, without regard to its neighbours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nimbrolan::auth {

// One to three characters; most characters map to one.
struct LowerMapping {
    std::array<char32_t, 3> chars;
    std::size_t size;
};

// U+0130 gives U+0069 U+0307, U+03A3 always gives U+03C3; a character without a mapping gives itself.
// The table lives in lowercase_table.cpp, written by lowercase_table.py.
LowerMapping full_lowercase(char32_t c);

}  // namespace nimbrolan::auth
