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
template <typename T>
struct ObjectUnref {
    void operator()(T* o) const { g_object_unref(o); }
};
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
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
    std::unique_ptr<SecretService, ObjectUnref<SecretService>> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) return from_gerror(error);

    // Locked items are searched too: a lookup that skips them would take a stored key behind a locked
    // keyring for no key at all, and a new one would be drawn and saved over the device's identity.
    std::unique_ptr<GHashTable, HashTableUnref> attributes(
        secret_attributes_build(device_key_schema(), "service", service_.c_str(), "account", kAccount.c_str(),
                                static_cast<char*>(nullptr)));
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        service.get(), device_key_schema(), attributes.get(), SECRET_SEARCH_ALL, nullptr, &error));
    if (error != nullptr) return from_gerror(error);
    if (!items) return device_key_from_item(std::nullopt);

    // An unlocked item is read without asking; a locked one only after the user unlocked its keyring.
    auto* item = static_cast<SecretItem*>(items->data);
    for (GList* l = items.get(); l != nullptr; l = l->next) {
        if (!secret_item_get_locked(static_cast<SecretItem*>(l->data))) {
            item = static_cast<SecretItem*>(l->data);
            break;
        }
    }
    if (secret_item_get_locked(item)) {
        // Asks the keyring to unlock, which on a desktop shows its unlock prompt and waits for the answer.
        GList one{item, nullptr, nullptr};
        const gint unlocked = secret_service_unlock_sync(service.get(), &one, nullptr, nullptr, &error);
        if (error != nullptr) {
            return from_gerror(error).context("reading the device key from the OS credential store");
        }
        if (unlocked < 1) {
            return Error("the keyring that holds the device key is locked and was not unlocked")
                .context("reading the device key from the OS credential store");
        }
    }
    if (!secret_item_load_secret_sync(item, nullptr, &error) || error != nullptr) {
        return from_gerror(error).context("reading the device key from the OS credential store");
    }
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) {
        return Error("the credential store gave no data for the device key")
            .context("reading the device key from the OS credential store");
    }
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
