// A device key store in a file, for test programs: the 32 raw key bytes in a file created with mode
// 0600. The product keeps the key in the OS credential store instead.
#pragma once

#include <string>

#include "auth/device_key.h"

namespace nimbrolan::testing {

class KeyFileStore final : public auth::DeviceKeyStore {
  public:
    explicit KeyFileStore(std::string path) : path_(std::move(path)) {}
    // None when the file does not exist; a file that is not 32 bytes long is an error.
    Result<std::optional<auth::DeviceKey>> load() override;
    // Creates the file with mode 0600; never replaces an existing file.
    Status save(const auth::DeviceKey& key) override;

  private:
    std::string path_;
};

}  // namespace nimbrolan::testing
