// Published test vectors for the primitives under the key schedule, the tags and the device key.
#include <gtest/gtest.h>

#include <string>

#include "auth/crypto.h"
#include "auth/device_key.h"
#include "tests/auth/hex.h"

namespace nimbrolan::auth {
namespace {

using testing::from_hex;
using testing::to_hex;

// Returns n copies of one byte; repeat(0x0b, 20) is the twenty-byte key of the first HMAC case,
// and repeat(0x0b, 22) is the input key of two HKDF cases.
std::vector<std::uint8_t> repeat(std::uint8_t byte, std::size_t n) {
    return std::vector<std::uint8_t>(n, byte);
}

// Returns n bytes that start at first and rise by one. The cast keeps only the low 8 bits, though
// every call here stays below 0x100: counting(0xb0, 80) runs 0xb0 through 0xff, and counting(0xf0,
// 10) ends at 0xf9.
std::vector<std::uint8_t> counting(std::uint8_t first, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// Copies the characters without a terminator, so text("Jefe") is a 4-byte key.
std::vector<std::uint8_t> text(std::string_view s) {
    return {s.begin(), s.end()};
}

// Each case runs hmac_sha256 over key and data and compares the lowercase hex with the expected
// text. Only the leading mac_prefix.size() characters are compared, which for a full 64-character
// digest is the whole output.
TEST(CryptoVectorsTest, HmacSha256MatchesRfc4231) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> data;
        std::string mac_prefix;  // case 5 is truncated to 128 bits
    };
    // Cases 6 and 7 use a 131-byte key, longer than the 64-byte SHA-256 block, so they exercise
    // the path where the key is hashed before use. Case 2 uses a key shorter than the digest.
    const Case cases[] = {
        {"1", repeat(0x0b, 20), text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", counting(0x01, 25), repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5", repeat(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"6", repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", repeat(0xaa, 131),
         text("This is a test using a larger than block-size key and a larger than block-size data. The key "
              "needs "
              "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        const std::string mac = to_hex(hmac_sha256(c.key, c.data));
        EXPECT_EQ(mac.substr(0, c.mac_prefix.size()), c.mac_prefix) << "test case " << c.name;
    }
}

// Checks both stages, the pseudorandom key from the extract step and the final output. Lengths 42
// and 82 are not multiples of 32, so the last 32-byte expand block is cut: 42 bytes is one full
// block plus 10, and 82 is two blocks plus 18.
TEST(CryptoVectorsTest, HkdfSha256MatchesRfc5869) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> ikm, salt, info;
        std::size_t length;
        const char* prk;
        const char* okm;
    };
    const Case cases[] = {
        {"1 (basic)", repeat(0x0b, 22), counting(0x00, 13), counting(0xf0, 10), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"2 (long inputs)", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3"
         "275"
         "600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"3 (empty salt and info)",
         repeat(0x0b, 22),
         {},
         {},
         42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases) {
        // Extract is HMAC keyed with the salt (an empty salt is as good as a zero block).
        EXPECT_EQ(to_hex(hmac_sha256(c.salt, c.ikm)), c.prk) << "test case " << c.name;
        EXPECT_EQ(to_hex(hkdf_sha256(c.salt, c.ikm, c.info, c.length)), c.okm) << "test case " << c.name;
    }
}

// Each case builds the key from a 32-byte seed, compares the derived public key and the signature
// with the expected hex, and signs a second time. TEST 1 has an empty message, which from_hex
// turns into an empty vector.
TEST(CryptoVectorsTest, DeviceSigningKeyMatchesRfc8032) {
    struct Case {
        const char* name;
        const char* seed;
        const char* public_key;
        const char* message;
        const char* signature;
    };
    const Case cases[] = {
        {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25"
         "bf5f05"
         "95bbe24655141438e7a100b"},
        {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387"
         "b2eaeb"
         "4302aeeb00d291612bb0c00"},
        {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7"
         "c15e97"
         "16ed28dc027beceea1ec40a"},
        {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
         "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454"
         "d4423"
         "643ce80e2a9ac94fa54ca49f",
         "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dc"
         "a179c1"
         "38ac17ad9bef1177331a704"},
    };
    for (const Case& c : cases) {
        // array_from_hex<32> throws unless the seed is exactly 64 hex digits, so a mistyped seed
        // fails the test instead of building a shorter key.
        const DeviceSigningKey key(testing::array_from_hex<32>(c.seed));
        EXPECT_EQ(to_hex(key.public_key()), c.public_key) << c.name;
        const auto message = from_hex(c.message);
        EXPECT_EQ(to_hex(key.sign(message)), c.signature) << c.name;
        EXPECT_EQ(key.sign(message), key.sign(message)) << c.name << ": signing is deterministic";
    }
}

}  // namespace
}  // namespace nimbrolan::auth
