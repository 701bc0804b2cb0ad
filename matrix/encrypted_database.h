#pragma once
// One SQLite database whose every stored value is encrypted (AES-256-GCM under a
// key derived from the store passphrase with PBKDF2-HMAC-SHA-256 and a random salt
// kept in the database) and whose lookup keys are hidden by keyed HMAC-SHA-256.
// Only category names chosen by the library ("state", "receipt", ...) stay in clear.
//
// Not thread-safe: its owner guards it with one lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret.h"
#include "matrix/sqlite.h"

namespace tovan::matrix {

inline constexpr int kStoreSchemaVersion = 1;

// Where a value lives: `scope` is a room ID or "" for the account, `kind` a
// category in clear, `group` a sub-grouping that can be listed (an event type), `key` the name.
struct Slot {
  std::string_view scope;
  std::string_view kind;
  std::string_view group;
  std::string_view key;
};

class EncryptedDatabase {
 public:
  // Opens an existing database and never creates one. The passphrase is checked on
  // an immutable read-only connection first: a wrong one fails without a byte written.
  static base::Result<std::unique_ptr<EncryptedDatabase>> open(const std::filesystem::path& file,
                                                               base::SecretView passphrase);
  // Opens the database, creating it (mode 0600, WAL) when the file does not exist.
  static base::Result<std::unique_ptr<EncryptedDatabase>> open_or_create(const std::filesystem::path& file,
                                                                         base::SecretView passphrase);
  // Checks that the passphrase opens the database without changing anything.
  static base::Status verify(const std::filesystem::path& file, base::SecretView passphrase);

  ~EncryptedDatabase();

  base::Result<std::optional<std::string>> get(const Slot& slot);
  base::Status put(const Slot& slot, std::string_view value);
  base::Status remove(const Slot& slot);
  // All values of a scope and kind (and group, when given), in no particular order.
  base::Result<std::vector<std::string>> list(std::string_view scope, std::string_view kind,
                                              std::optional<std::string_view> group = std::nullopt);
  base::Status remove_all(std::string_view scope, std::string_view kind);

  // The event log of a scope: values in order of appending; appending an ID
  // that is already there replaces nothing and gives false.
  base::Result<bool> append_event(std::string_view scope, std::string_view event_id, std::string_view value);
  base::Result<std::optional<std::string>> event(std::string_view scope, std::string_view event_id);
  // The newest `limit` events of the scope, oldest first.
  base::Result<std::vector<std::string>> latest_events(std::string_view scope, std::size_t limit);
  base::Status clear_events(std::string_view scope);

  base::Result<sql::Transaction> begin();
  int schema_version() const { return schema_version_; }

  struct Keys;  // the derived keys (defined in the .cpp)

 private:
  EncryptedDatabase(std::unique_ptr<sql::Database> db, std::unique_ptr<Keys> keys, int version);
  base::Bytes hide(std::string_view domain, std::string_view text) const;
  // Writes of one sync come in runs of one room and one event type: the last
  // hidden scope and group are kept rather than recomputed per value.
  struct HideMemo {
    std::string text;
    base::Bytes hidden;
    bool set = false;
  };
  const base::Bytes& hide_memo(HideMemo& memo, std::string_view domain, std::string_view text) const;
  base::Result<std::string> seal(std::string_view kind, base::ByteView where, std::string_view value) const;
  base::Result<std::string> open_value(std::string_view kind, base::ByteView where, base::ByteView sealed) const;
  base::Result<sql::Statement*> statement(int id, std::string_view sql);

  std::unique_ptr<sql::Database> db_;
  std::unique_ptr<Keys> keys_;
  int schema_version_;
  std::vector<std::optional<sql::Statement>> statements_;
  mutable HideMemo scope_memo_;
  mutable HideMemo group_memo_;
};

}  // namespace tovan::matrix
