// The Secret Service through libsecret's synchronous calls, all on one
// worker thread: libsecret brings its own GLib main context, and a locked
// keyring may hold a call while it asks the user.

// The item search by path (secret-paths.h) is marked unstable, though it
// has not changed since it came.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <cstring>

#include "orvane_relay_headless/secret_store.h"
#include "talvo_relay/base/worker.h"

namespace orvane_relay {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v;
    std::memset(&v, 0, sizeof v);
    v.name = "org.orvane.Relay.Setting";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "key";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

[[noreturn]] void fail(const char* what, GError* error) {
  std::string text = std::string(what) + ": " + (error && error->message ? error->message : "no answer");
  if (error) g_error_free(error);
  throw SecretStoreError(text);
}

// Whether a locked item holds `key`; throws when the store cannot be asked.
bool lockedItemOf(const std::string& key) {
  GError* error = nullptr;
  ::SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) fail("the secret store could not be reached", error);
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  gchar** locked = nullptr;
  const gboolean ok =
      secret_service_search_for_dbus_paths_sync(service, schema(), attributes, nullptr, nullptr, &locked, &error);
  const bool any = locked && locked[0];
  g_strfreev(locked);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (!ok || error) fail("the secret store could not be searched", error);
  return any;
}

class SecretService final : public SecretStore {
 public:
  std::optional<std::string> read(const std::string& key) override {
    return _worker.call([&key]() -> std::optional<std::string> {
      GError* error = nullptr;
      gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "key", key.c_str(),
                                                 static_cast<char*>(nullptr));
      if (error) fail("the secret store could not be read", error);
      if (!value) {
        // A lookup whose unlock left the item locked (a locked keyring, its
        // prompt dismissed or impossible) answers no value and no error.
        // A search of the items' paths, which unlocks nothing, tells that
        // apart from no secret.
        if (lockedItemOf(key)) throw SecretStoreLocked("the keyring holding the secret is locked");
        return std::nullopt;
      }
      std::string out(value);
      secret_password_free(value);
      return out;
    });
  }

  void keep(const std::string& key, const std::string& value) override {
    _worker.call([&key, &value] {
      GError* error = nullptr;
      if (value.empty()) {
        secret_password_clear_sync(schema(), nullptr, &error, "key", key.c_str(), static_cast<char*>(nullptr));
        if (error) fail("the secret could not be removed", error);
        return;
      }
      const std::string label = "Orvane Relay: " + key;
      const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     value.c_str(), nullptr, &error, "key", key.c_str(),
                                                     static_cast<char*>(nullptr));
      if (!ok || error) fail("the secret could not be kept", error);
    });
  }

 private:
  talvo_relay::Worker _worker;
};

}  // namespace

std::unique_ptr<SecretStore> makeSecretService() { return std::make_unique<SecretService>(); }

}  // namespace orvane_relay
