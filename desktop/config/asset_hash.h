#pragma once

#include <cstdint>
#include <string_view>

namespace nimbrolan::desktop {

// The hash of the embedded-asset table: the build tool picks the seed with it and the program looks paths
// up with it, so both must compute exactly this.
inline std::uint64_t asset_hash(std::uint64_t seed, std::string_view path) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;  // FNV-1a, seeded
    for (const char c : path) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    // FNV's low bits depend only on the seed's low bits: mix before the table takes them.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

}  // namespace nimbrolan::desktop
