/*
 * Turns account secrets into compact JSON and back, and stores them, along with plain service
 * keys, through the three keyring calls a platform supplies. An account read goes from target name
 * to entry, then through the size, encoding, structure and usability checks; a write applies the
 * same size limit before it touches the keyring. Reading changes no entry, so a record that is
 * refused stays as it was. Parsing works in memory that is zeroed on release.
 */
#include "core/credentials.h"

#include <boost/json/memory_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <limits>
#include <new>

#include "base/crypto.h"
#include "base/json.h"
#include "base/unicode.h"

namespace tovan::core {
namespace {

// Limits in UTF-16 code units, so a record that fits one platform's keyring
// fits every other one: 2,560 bytes for an account record, 2,048 for a key.
constexpr std::size_t kMaxRecordUnits = 1280;
constexpr std::size_t kMaxServiceKeyUnits = 1024;
// Counted in bytes, unlike the two limits above.
constexpr std::size_t kMaxAccountBytes = 1024;

constexpr std::string_view kInvalidAccount = "Invalid credential account";
constexpr std::string_view kNotARecord =
    "This legacy credential requires an explicit account recovery; it has been preserved";
constexpr std::string_view kPassphraseMissing =
    "The original account encryption passphrase is missing; credentials preserved";

// An empty reason still gives a full sentence: "Keyring write failed: unknown failure".
std::string with_reason(std::string_view prefix, std::string_view reason, std::string_view suffix) {
  return std::string(prefix) + std::string(reason.empty() ? "unknown failure" : reason) + std::string(suffix);
}

// A NUL is refused because a C string interface would end the target name there, and two accounts
// could then share one entry.
bool valid_account(std::string_view account) {
  return !account.empty() && account.size() <= kMaxAccountBytes &&
         account.find('\0') == std::string_view::npos;
}

// Parsed JSON whose strings held secrets: every block is zeroed when released.
class ZeroingResource final : public boost::json::memory_resource {
 private:
  void* do_allocate(std::size_t size, std::size_t alignment) override {
    // Aligned new has to be paired with the aligned delete below.
    return ::operator new(size, std::align_val_t(alignment));
  }
  void do_deallocate(void* data, std::size_t size, std::size_t alignment) override {
    base::secure_zero(data, size);
    ::operator delete(data, size, std::align_val_t(alignment));
  }
  // Only the same object counts as equal, so Boost.JSON copies a value instead of moving its
  // blocks when source and destination use different resources.
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

// An absent secret becomes null and an empty one becomes "", so the two stay distinct when read
// back.
void append_optional(std::string& out, const std::optional<base::Secret>& value) {
  if (value) {
    base::append_json_string(out, value->reveal_text());
  } else {
    out += "null";
  }
}

// Reads an optional text member: missing or null give nullopt.
base::Result<std::optional<base::Secret>> optional_secret(const boost::json::object& object,
                                                          std::string_view key) {
  const auto* member = object.if_contains(key);
  if (member == nullptr || member->is_null()) return std::optional<base::Secret>();
  const auto* text = member->if_string();
  // Another type, such as a number, fails the whole record instead of counting as absent.
  if (text == nullptr) return base::fail(std::string(kNotARecord));
  return std::optional<base::Secret>(base::Secret::from_text(*text));
}

// Shared by the text and the JSON value readers. It checks structure only: version 1 or a null
// passphrase passes here, and read_credential refuses it later.
base::Result<Secrets> secrets_from_object(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return base::fail(std::string(kNotARecord));
  Secrets secrets;
  const auto* version = object->if_contains("version");
  if (version == nullptr) return base::fail(std::string(kNotARecord));
  auto number = base::read_uint64(*version);
  // The range is checked before the cast, which would otherwise turn 4294967298 into 2 and make
  // the record look current.
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) {
    return base::fail(std::string(kNotARecord));
  }
  secrets.version = static_cast<std::uint32_t>(*number);
  const auto* access = object->if_contains("accessToken");
  if (access == nullptr || !access->is_string()) return base::fail(std::string(kNotARecord));
  secrets.access_token = base::Secret::from_text(access->get_string());
  auto refresh = optional_secret(*object, "refreshToken");
  if (!refresh) return refresh.failure();
  secrets.refresh_token = std::move(*refresh);
  auto passphrase = optional_secret(*object, "storePassphrase");
  if (!passphrase) return passphrase.failure();
  secrets.store_passphrase = std::move(*passphrase);
  // A missing member keeps the default false, but a null one is not a bool and fails.
  if (const auto* legacy = object->if_contains("isLegacy"); legacy != nullptr) {
    if (!legacy->is_bool()) return base::fail(std::string(kNotARecord));
    secrets.is_legacy = legacy->get_bool();
  }
  return secrets;
}

}  // namespace

Secrets Secrets::clone() const {
  Secrets copy;
  copy.version = version;
  copy.access_token = access_token.clone();
  if (refresh_token) copy.refresh_token = refresh_token->clone();
  if (store_passphrase) copy.store_passphrase = store_passphrase->clone();
  copy.is_legacy = is_legacy;
  return copy;
}

base::Secret secrets_to_json_text(const Secrets& secrets) {
  std::string text;
  // Reserved up front so that no reallocation leaves a copy behind unzeroed.
  std::size_t room = 128 + 6 * (secrets.access_token.size() +
                                (secrets.refresh_token ? secrets.refresh_token->size() : 0) +
                                (secrets.store_passphrase ? secrets.store_passphrase->size() : 0));
  text.reserve(room);
  text += "{\"version\":";
  text += std::to_string(secrets.version);
  text += ",\"accessToken\":";
  base::append_json_string(text, secrets.access_token.reveal_text());
  text += ",\"refreshToken\":";
  append_optional(text, secrets.refresh_token);
  text += ",\"storePassphrase\":";
  append_optional(text, secrets.store_passphrase);
  text += ",\"isLegacy\":";
  text += secrets.is_legacy ? "true" : "false";
  text += "}";
  return base::Secret::take(text);
}

base::Result<Secrets> secrets_from_json_text(std::string_view text) {
  // Declared first so that it is destroyed last: the parser and the value both hold memory from
  // it.
  ZeroingResource resource;
  // The parser's own working memory (its stack, string pieces) comes from
  // the zeroing resource too, not only the resulting value.
  boost::json::parser parser{boost::json::storage_ptr(&resource)};
  // The constructor's storage serves the parser's temporary memory; the storage given to reset is
  // the one the resulting value uses.
  parser.reset(boost::json::storage_ptr(&resource));
  boost::json::error_code error;
  // Expects one complete document, so text that is cut short or has extra characters after the
  // closing brace sets the error.
  parser.write(text.data(), text.size(), error);
  if (error) return base::fail(std::string(kNotARecord));
  boost::json::value value = parser.release();
  auto secrets = secrets_from_object(value);
  value = nullptr;  // releases the parsed strings while the resource is alive
  return secrets;
}

boost::json::object secrets_to_json(const Secrets& secrets) {
  auto optional_text = [](const std::optional<base::Secret>& value) -> boost::json::value {
    if (!value) return nullptr;
    return boost::json::string(value->reveal_text());
  };
  return boost::json::object{{"version", secrets.version},
                             {"accessToken", secrets.access_token.reveal_text()},
                             {"refreshToken", optional_text(secrets.refresh_token)},
                             {"storePassphrase", optional_text(secrets.store_passphrase)},
                             {"isLegacy", secrets.is_legacy}};
}

base::Result<Secrets> secrets_from_json(const boost::json::value& value) {
  return secrets_from_object(value);
}

std::string account_target(std::string_view account) { return "TovanChat.Matrix/" + std::string(account); }
std::string legacy_account_target(std::string_view account) {
  return "Korvane.Matrix/" + std::string(account);
}
std::string service_target(std::string_view service) { return "TovanChat.Service/" + std::string(service); }

base::Result<std::optional<Secrets>> CredentialStore::read_secrets(std::string_view account) {
  if (!valid_account(account)) return base::fail(std::string(kInvalidAccount));
  auto current = read_credential(account_target(account));
  // Returns on failure as well as on success. Only a missing current entry leads to the legacy
  // one, so a locked keyring or a damaged current record is not hidden behind older secrets.
  if (!current || *current) return current;
  // The legacy entry is only read: the next write goes to the current target.
  return read_credential(legacy_account_target(account));
}

base::Result<std::optional<Secrets>> CredentialStore::read_credential(const std::string& target) {
  auto entry = read_entry(target);
  switch (entry.outcome) {
    case KeyringEntry::Outcome::missing:
      return std::optional<Secrets>();
    case KeyringEntry::Outcome::failed:
      return base::fail(with_reason("Keyring read failed: ", entry.reason, "; saved credentials preserved"));
    case KeyringEntry::Outcome::found:
      break;
  }
  const auto text = entry.blob.reveal_text();
  // Size first, then encoding: an oversized entry is reported as such even
  // when its bytes are damaged too.
  if (text.empty() || base::utf16_length(text) > kMaxRecordUnits) {
    return base::fail("Invalid legacy credential record; preserved");
  }
  if (!base::is_valid_utf8(text)) return base::fail("Invalid credential encoding");
  auto secrets = secrets_from_json_text(text);
  if (!secrets) return secrets.failure();
  // A record that parses may still be unusable. Version 1, or a passphrase that is null or "", is
  // a failure and not nullopt, so the caller can tell it from an account with nothing stored.
  if (secrets->version < 2 || !secrets->store_passphrase || secrets->store_passphrase->empty()) {
    return base::fail(std::string(kPassphraseMissing));
  }
  return std::optional<Secrets>(std::move(*secrets));
}

base::Status CredentialStore::write_secrets(std::string_view account, const Secrets& secrets) {
  if (!valid_account(account)) return base::fail(std::string(kInvalidAccount));
  auto text = secrets_to_json_text(secrets);
  // Measured on the finished JSON, as read_credential does, so names and escapes count too. With
  // version 2, no refresh token and is_legacy false, the fixed text takes 88 units, which leaves
  // 1192 for the access token and passphrase together.
  if (base::utf16_length(text.reveal_text()) > kMaxRecordUnits) {
    return base::fail("Credential record exceeds the keychain limit");
  }
  // Once this succeeds, read_secrets finds the current entry first and no longer reaches a legacy
  // one.
  auto status = write_entry(account_target(account), text);
  if (!status.ok) return base::fail(with_reason("Keyring write failed: ", status.reason, ""));
  return base::ok();
}

base::Result<std::optional<base::Secret>> CredentialStore::read_service_key(std::string_view service) {
  auto entry = read_entry(service_target(service));
  switch (entry.outcome) {
    case KeyringEntry::Outcome::missing:
      return std::optional<base::Secret>();
    case KeyringEntry::Outcome::failed:
      // Every failed read gives this one text; the platform's reason is not passed on.
      return base::fail("Unlock the keyring to use this service");
    case KeyringEntry::Outcome::found:
      break;
  }
  const auto text = entry.blob.reveal_text();
  // Unlike an account record, an empty entry is not refused here and comes back as an empty key.
  if (base::utf16_length(text) > kMaxServiceKeyUnits) {
    return base::fail("Invalid service credential; preserved");
  }
  if (!base::is_valid_utf8(text)) return base::fail("Invalid service credential");
  // The stored bytes are the key itself, with no JSON around them.
  return std::optional<base::Secret>(std::move(entry.blob));
}

base::Status CredentialStore::write_service_key(std::string_view service, base::SecretView key) {
  const auto target = service_target(service);
  // Handled before the write, so an empty key is never stored as an entry.
  if (key.empty()) {
    if (!delete_entry(target).ok) return base::fail("Could not clear the service key in the keyring");
    return base::ok();
  }
  // Refused before the keyring is touched, so a key stored earlier stays in place.
  if (base::utf16_length(key.reveal_text()) > kMaxServiceKeyUnits) {
    return base::fail("Service key exceeds credential limit");
  }
  if (!write_entry(target, key).ok) return base::fail("Could not save service key in the keyring");
  return base::ok();
}

}  // namespace tovan::core
