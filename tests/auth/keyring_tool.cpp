// Loads or creates the device key in the real credential store and prints its public key in hex; on
// failure prints the error chain and exits with 1. Used by keyring_test.sh.
#include <cstdio>
#include <memory>
#include <string>

#include "auth/credential_key_store.h"
#include "auth/device_key.h"
#include "tests/auth/hex.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SERVICE\n", argv[0]);
        return 2;
    }
    using namespace nimbrolan::auth;
    auto key = load_or_create_device_key(std::make_unique<CredentialKeyStore>(argv[1]));
    if (!key.ok()) {
        std::printf("error: %s\n", key.error().chain().c_str());
        return 1;
    }
    std::printf("%s\n", testing::to_hex((*key)->public_key()).c_str());
    return 0;
}
