#include <libsecret/secret.h>

#include <memory>

#include "auth/constants.h"
#include "auth/credential_key_store.h"

namespace nimbrolan::auth {
namespace {

// Found by service and account alone, whatever schema name an item was stored under.
const SecretSchema* device_key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.nimbrolan.desktop.DeviceKey";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

Error from_gerror(GError* raw) {
    std::unique_ptr<GError, ErrorFree> error(raw);
    return Error(error && error->message ? error->message : "unknown credential store error");
}

const std::string kAccount(DEVICE_KEY_ACCOUNT);

}  // namespace

CredentialKeyStore::CredentialKeyStore(std::string service) : service_(std::move(service)) {}

Result<std::optional<DeviceKey>> CredentialKeyStore::load() {
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_password_lookup_binary_sync(device_key_schema(), nullptr, &error, "service", service_.c_str(),
                                           "account", kAccount.c_str(), static_cast<char*>(nullptr)));
    if (error != nullptr) {
        return from_gerror(error).context("reading the device key from the OS credential store");
    }
    if (!value) return device_key_from_item(std::nullopt);
    gsize size = 0;
    const gchar* data = secret_value_get(value.get(), &size);
    return device_key_from_item(std::span(reinterpret_cast<const std::uint8_t*>(data), size));
}

Status CredentialKeyStore::save(const DeviceKey& key) {
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()),
                         "application/octet-stream"));
    const std::string label = service_ + " " + kAccount;
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        device_key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error,
        "service", service_.c_str(), "account", kAccount.c_str(), static_cast<char*>(nullptr));
    if (!stored || error != nullptr) {
        return from_gerror(error).context("saving the device key to the OS credential store");
    }
    return {};
}

}  // namespace nimbrolan::auth
