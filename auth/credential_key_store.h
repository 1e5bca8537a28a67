// The device key store over the desktop's credential store (the Secret Service, through libsecret).
#pragma once

#include <string>

#include "auth/device_key.h"

namespace nimbrolan::auth {

// One item found by two attributes, service (this store's service name) and account ("device-key"),
// holding the 32 raw key bytes. Every call blocks on D-Bus.
class CredentialKeyStore final : public DeviceKeyStore {
  public:
    explicit CredentialKeyStore(std::string service);

    Result<std::optional<DeviceKey>> load() override;
    Status save(const DeviceKey& key) override;

  private:
    std::string service_;
};

}  // namespace nimbrolan::auth
