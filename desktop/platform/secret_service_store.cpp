#include "desktop/platform/secret_service_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace tovan::desktop::platform {
namespace {

// Items carry the schema name (xdg:schema) and one attribute, the target.
const SecretSchema kSchema = {
    "io.tovanchat.Credential",
    SECRET_SCHEMA_NONE,
    {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct TableFree {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ObjectFree {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ValueFree {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

using Error = std::unique_ptr<GError, ErrorFree>;
using Attributes = std::unique_ptr<GHashTable, TableFree>;
using Service = std::unique_ptr<SecretService, ObjectFree>;
using Value = std::unique_ptr<SecretValue, ValueFree>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

Attributes target_attributes(const std::string& target) {
  Attributes attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  return attributes;
}

// Why a call failed, in the words the user reads after "Keyring read failed: ".
std::string reason_of(const GError* error) {
  if (error == nullptr) return "the Secret Service gave no reason";
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return std::string(core::kKeyringLocked);
  if (error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND)) {
    return std::string(core::kNoSecretService);
  }
  return error->message != nullptr && error->message[0] != '\0' ? error->message : "the Secret Service gave no reason";
}

// Connects to the session's Secret Service. The shared instance is reused
// across calls; opening sessions and loading collections happens on demand.
Service connect(Error& error) {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
  error.reset(raw);
  return Service(service);
}

}  // namespace

core::KeyringEntry SecretServiceStore::read_entry(const std::string& target) {
  core::KeyringEntry entry;
  Error error;
  Service service = connect(error);
  if (!service) {
    // Without a session bus, or with no one answering on it, there is no service to ask.
    entry.outcome = core::KeyringEntry::Outcome::failed;
    entry.reason = std::string(core::kNoSecretService);
    return entry;
  }
  auto attributes = target_attributes(target);
  GError* raw = nullptr;
  // No unlock request: a locked keyring must fail, not wait on a prompt.
  ItemList items(secret_service_search_sync(service.get(), &kSchema, attributes.get(),
                                            SECRET_SEARCH_LOAD_SECRETS, nullptr, &raw));
  error.reset(raw);
  if (error) {
    entry.outcome = core::KeyringEntry::Outcome::failed;
    entry.reason = reason_of(error.get());
    return entry;
  }
  if (!items) {
    entry.outcome = core::KeyringEntry::Outcome::missing;
    return entry;
  }
  auto* item = static_cast<SecretItem*>(items->data);
  Value value(secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item));
  if (!value) {
    entry.outcome = core::KeyringEntry::Outcome::failed;
    entry.reason = std::string(core::kKeyringLocked);
    return entry;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  entry.outcome = core::KeyringEntry::Outcome::found;
  entry.blob = base::Secret::from_bytes(base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes), length));
  return entry;
}

core::KeyringStatus SecretServiceStore::write_entry(const std::string& target, base::SecretView blob) {
  Error error;
  Service service = connect(error);
  if (!service) return {false, std::string(core::kNoSecretService)};
  auto attributes = target_attributes(target);
  // libsecret copies the bytes into its own non-pageable memory.
  Value value(secret_value_new(reinterpret_cast<const gchar*>(blob.reveal_bytes().data()),
                               static_cast<gssize>(blob.size()), "text/plain"));
  GError* raw = nullptr;
  // An item with the same attributes is replaced as a whole.
  gboolean stored = secret_service_store_sync(service.get(), &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                              target.c_str(), value.get(), nullptr, &raw);
  error.reset(raw);
  if (!stored) return {false, reason_of(error.get())};
  return {};
}

core::KeyringStatus SecretServiceStore::delete_entry(const std::string& target) {
  Error error;
  Service service = connect(error);
  if (!service) return {false, std::string(core::kNoSecretService)};
  auto attributes = target_attributes(target);
  GError* raw = nullptr;
  // Every matching item, locked ones included: a locked item cannot be
  // deleted without a prompt, and must not pass for already gone.
  ItemList items(secret_service_search_sync(service.get(), &kSchema, attributes.get(), SECRET_SEARCH_ALL,
                                            nullptr, &raw));
  error.reset(raw);
  if (error) return {false, reason_of(error.get())};
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) return {false, std::string(core::kKeyringLocked)};
    if (!secret_item_delete_sync(item, nullptr, &raw)) {
      error.reset(raw);
      return {false, reason_of(error.get())};
    }
  }
  return {};
}

}  // namespace tovan::desktop::platform
