/*
 * Turns stored bytes into a device key and the key into an Ed25519 signer.
 * load_or_create_device_key loads the seed from a DeviceKeyStore, or draws a fresh one and saves
 * it. On every path each local copy of the seed is wiped once the signer holds it or an error is
 * returned.
 */
#include "auth/device_key.h"

#include <sodium.h>

#include <algorithm>

namespace nimbrolan::auth {

Result<std::optional<DeviceKey>> device_key_from_item(
    const std::optional<std::span<const std::uint8_t>>& item) {
    if (!item) return std::optional<DeviceKey>();
    // Only an exact 32-byte item is taken; a 31- or 33-byte item is an error, never a truncated or
    // padded key.
    if (item->size() != DeviceKey().size()) return Error("stored device key has the wrong length");
    DeviceKey key{};
    std::copy(item->begin(), item->end(), key.begin());
    return std::optional<DeviceKey>(key);
}

DeviceSigningKey::DeviceSigningKey(const DeviceKey& seed) {
    ensure_sodium();
    // Hashes the seed with SHA-512, clamps the first half into the secret scalar and multiplies the base
    // point by it, exactly as RFC 8032 derives the public key.
    if (crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data()) != 0) {
        fatal("Ed25519 key pair derivation failed");
    }
}

DeviceSigningKey::~DeviceSigningKey() {
    wipe(secret_key_);
}

std::array<std::uint8_t, 64> DeviceSigningKey::sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> signature{};
    if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key_.data()) !=
        0) {
        fatal("Ed25519 signing failed");
    }
    return signature;
}

Result<std::shared_ptr<const DeviceSigningKey>> load_or_create_device_key(
    std::unique_ptr<DeviceKeyStore> store, const RandomFill& fill) {
    Result<std::optional<DeviceKey>> loaded = store->load();
    if (!loaded) return std::move(loaded).error();

    DeviceKey seed{};
    if (loaded->has_value()) {
        seed = **loaded;
        // The seed inside the Result is wiped as well, leaving the local seed as the only copy.
        wipe(**loaded);
    } else {
        // A fresh seed is saved before any signer is built from it, so a failed save returns an
        // error instead of a key the next start would not find.
        Status drawn = fill(seed);
        if (!drawn) {
            wipe(seed);
            return std::move(drawn).error().context("the OS random number generator failed");
        }
        Status saved = store->save(seed);
        if (!saved) {
            wipe(seed);
            return std::move(saved).error();
        }
    }
    auto key = std::make_shared<const DeviceSigningKey>(seed);
    wipe(seed);
    return std::shared_ptr<const DeviceSigningKey>(std::move(key));
}

Result<std::shared_ptr<const DeviceSigningKey>> load_or_create_device_key(
    std::unique_ptr<DeviceKeyStore> store) {
    // os_random converts to RandomFill, so outside tests the seed comes straight from getentropy.
    return load_or_create_device_key(std::move(store), os_random);
}

}  // namespace nimbrolan::auth
