/*
 * Tests for the session password generator and password normalisation. Two tests swap the random
 * source for FixedOutputs, a queue of chosen 32-bit values, to check how each value becomes a
 * character of the 31-symbol alphabet and how many values each character uses. Two more draw from
 * the default generator to check length, alphabet, variety and that threads do not share output. A
 * table then pins normalize_password's handling of case, white space, hyphens and invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/password.h"

namespace nimbrolan::auth {
namespace {

// A generator replaced by a fixed list of outputs; it counts what was taken.
struct FixedOutputs {
    // Values are handed out front first; once the queue is empty the source throws, so a password
    // that draws more values than a case queued fails the test instead of quietly reading zeros.
    std::deque<std::uint32_t> outputs;
    int taken = 0;

    // The lambda captures this, so the FixedOutputs must outlive every call to the returned
    // function; each call adds one to taken.
    std::function<std::uint32_t()> source() {
        return [this] {
            if (outputs.empty()) throw std::runtime_error("generator exhausted");
            ++taken;
            const std::uint32_t r = outputs.front();
            outputs.pop_front();
            return r;
        };
    }
};

// r with r * 31 = 2^32 - 4: high half 0, low half 2^32 - 4, in the zone where a second output decides.
constexpr std::uint32_t kLowZone = 138547332;  // (2^32 - 4) / 31
// Checks the claim above: 138547332 * 31 = 4294967292, which is 2^32 - 4 with a high half of 0.
static_assert(std::uint64_t{kLowZone} * 31 == 0xFFFFFFFCull);

// The smallest r2 whose (r2 * 31) >> 32 reaches q.
constexpr std::uint32_t first_with_high(std::uint32_t q) {
    // Ceiling of q * 2^32 / 31. For q = 1 it is (4294967296 + 30) / 31 = 138547333; 138547333 * 31
    // = 4294967323 has high half 1, and one less is kLowZone, whose high half is 0.
    return static_cast<std::uint32_t>(((std::uint64_t{q} << 32) + 30) / 31);
}

TEST(PasswordTest, RangeSamplingWithFixedOutputs) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> first_character_outputs;
        char expected;
        int outputs_taken;
    };
    // The index is the high half of r * 31. A low half of 2^32 - 4 draws a second value, but 2^32
    // - 31 does not. When a second value is drawn, its own high half q is added to the low half: q
    // = 3 gives 2^32 - 1 and stays on 'a', while q = 4 reaches 2^32 and carries the index up to
    // 'b'.
    const Case cases[] = {
        {"r = 0 gives a", {0}, 'a', 1},
        {"r = 2^32 - 1 gives 9, lo = 2^32 - 31 takes no second output", {0xFFFFFFFFu}, '9', 1},
        {"index 22 is z", {first_with_high(22)}, 'z', 1},
        {"index 23 is 2", {first_with_high(23)}, '2', 1},
        {"second output with q = 3 keeps a", {kLowZone, first_with_high(4) - 1}, 'a', 2},
        {"second output with q = 4 carries to b", {kLowZone, first_with_high(4)}, 'b', 2},
        {"second output with q = 30 carries to b", {kLowZone, 0xFFFFFFFFu}, 'b', 2},
        {"second output 0 keeps a", {kLowZone, 0}, 'a', 2},
    };
    for (const Case& c : cases) {
        FixedOutputs gen;
        gen.outputs.assign(c.first_character_outputs.begin(), c.first_character_outputs.end());
        // Queuing exactly five zeros lets the count check below show that each later character
        // took one value.
        for (int i = 0; i < 5; ++i) gen.outputs.push_back(0);  // the other five characters: 'a' each
        const std::string password = generate_session_password(gen.source());
        EXPECT_EQ(password, std::string(1, c.expected) + "aaaaa") << c.name;
        EXPECT_EQ(gen.taken, c.outputs_taken + 5) << c.name;
    }
    // Pins the boundary the q = 3 and q = 4 cases rely on, so a change to first_with_high cannot
    // silently move both cases to the same side.
    static_assert((std::uint64_t{first_with_high(4) - 1} * 31) >> 32 == 3);
    static_assert((std::uint64_t{first_with_high(4)} * 31) >> 32 == 4);
}

TEST(PasswordTest, CharactersComeInTheOrderDrawn) {
    FixedOutputs gen;
    // Indices 0, 1, 8, 22, 23 and 30 give a, b, j, z, 2 and 9. The alphabet is 23 letters followed
    // by the digits 2 to 9, 31 symbols in all.
    for (std::uint32_t index : {0u, 1u, 8u, 22u, 23u, 30u}) gen.outputs.push_back(first_with_high(index));
    EXPECT_EQ(generate_session_password(gen.source()), "abjz29");
}

TEST(PasswordTest, GeneratedPasswordsAreInTheAlphabetAndNormal) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string p = generate_session_password();
        ASSERT_EQ(p.size(), PASSWORD_LENGTH);
        for (char c : p) ASSERT_NE(PASSWORD_ALPHABET.find(c), std::string_view::npos) << p;
        EXPECT_EQ(normalize_password(p), p);
        seen.insert(p);
    }
    // There are 31^6 = 887503681 passwords, so any repeat among 200 draws happens about once in
    // 45000 runs; more than ten repeats cannot come from a working generator.
    EXPECT_GT(seen.size(), 190u) << "31^6 passwords: repeats in 200 draws mean a broken generator";
}

TEST(PasswordTest, EachThreadHasItsOwnGenerator) {
    std::string other;
    std::thread t([&] { other = generate_session_password(); });
    const std::string mine = generate_session_password();
    t.join();
    EXPECT_EQ(other.size(), PASSWORD_LENGTH);
    // Equal passwords from two threads would show that both threads started from the same
    // sequence.
    EXPECT_NE(other, mine);
}

TEST(PasswordTest, Normalisation) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"capitals, hyphen and space", "AB-CD EF", "abcdef"},
        {"tab inside", "abc\tdef", "abcdef"},
        {"hyphens with spaces around", " a-b-c-d-e-f ", "abcdef"},
        {"only white space and hyphens", " -\t-\n\r\v\f- ", ""},
        {"empty", "", ""},
        {"no-break space and ideographic space removed", "ab\u00A0cd\u3000ef", "abcdef"},
        {"every other White_Space character removed",
         "a\u0085\u1680\u2000\u2005\u200A\u2028\u2029\u202F\u205Fb", "ab"},
        {"zero width space and underscore stay", "ab\u200Bc_d", "ab\u200Bc_d"},
        {"dots and other punctuation stay", "a.b,c!", "a.b,c!"},
        {"en dash and minus sign are not hyphens", "a\u2013b\u2212c", "a\u2013b\u2212c"},
        {"A umlaut", "\u00C4", "\u00E4"},
        {"dotted capital I becomes two characters", "\u0130", "i\u0307"},
        {"capital sigma at the end of a word", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3"},
        {"capital sigma alone", "\u03A3", "\u03C3"},
        {"final sigma already lower stays", "\u03C2", "\u03C2"},
        {"Cyrillic", "\u041F\u0410\u0420\u041E\u041B\u042C", "\u043F\u0430\u0440\u043E\u043B\u044C"},
        {"capital sharp s", "\u1E9E", "\u00DF"},
        {"Kelvin sign", "\u212A", "k"},
        {"circled capital A", "\u24B6", "\u24D0"},
        {"fullwidth capitals", "\uFF21\uFF22", "\uFF41\uFF42"},
        {"Deseret outside the BMP", "\U00010400", "\U00010428"},
        {"titlecase digraph", "\u01C5", "\u01C6"},
        {"Georgian Mtavruli", "\u1C90", "\u10D0"},
        {"lower-case and uncased stay", "\u00DF\u4E2D\U0001F600", "\u00DF\u4E2D\U0001F600"},
        {"invalid UTF-8 becomes U+FFFD",
         "a\xFF"
         "b",
         "a\uFFFDb"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_password(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace nimbrolan::auth
