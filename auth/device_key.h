// The device identity key: a 32-byte Ed25519 seed kept in the OS credential store.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "auth/crypto.h"
#include "common/error.h"

namespace nimbrolan::auth {

using DeviceKey = std::array<std::uint8_t, 32>;

// Where the device key lives. Both operations block; they run only inside load_or_create_device_key.
class DeviceKeyStore {
  public:
    virtual ~DeviceKeyStore() = default;
    // None when the store holds no key. A stored item that is not 32 bytes long is an error.
    virtual Result<std::optional<DeviceKey>> load() = 0;
    // Replaces the data of an existing item, or adds a new one.
    virtual Status save(const DeviceKey& key) = 0;
};

// What a store found under its address, turned into load's answer: none stays none, 32 bytes are the
// key, any other length is "stored device key has the wrong length".
Result<std::optional<DeviceKey>> device_key_from_item(
    const std::optional<std::span<const std::uint8_t>>& item);

// The RFC 8032 Ed25519 key pair whose secret seed is the device key. Immutable; share it read-only.
class DeviceSigningKey {
  public:
    explicit DeviceSigningKey(const DeviceKey& seed);
    DeviceSigningKey(const DeviceSigningKey&) = delete;
    DeviceSigningKey& operator=(const DeviceSigningKey&) = delete;
    ~DeviceSigningKey();

    const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
    // Plain Ed25519: no context, no pre-hashing, deterministic.
    std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

  private:
    std::array<std::uint8_t, 64> secret_key_{};  // seed followed by the public key, as libsodium keeps it
    std::array<std::uint8_t, 32> public_key_{};
};

// Fills the buffer with random bytes; the error is the OS's own description.
using RandomFill = std::function<Status(std::span<std::uint8_t>)>;

// Loads the key, or draws a new one (one 32-byte read of the OS random source) and saves it. Blocks on
// the store: run it on the blocking pool.
Result<std::shared_ptr<const DeviceSigningKey>> load_or_create_device_key(
    std::unique_ptr<DeviceKeyStore> store);

// The same with the random source given, for tests.
Result<std::shared_ptr<const DeviceSigningKey>> load_or_create_device_key(
    std::unique_ptr<DeviceKeyStore> store, const RandomFill& fill);

}  // namespace nimbrolan::auth
