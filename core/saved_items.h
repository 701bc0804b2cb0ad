#pragma once
// Saved items (bookmarks): the vault's `saved` list, newest change first, one item per room and
// event, kept in step with the personal metadata room (core/personal_metadata.h). The commands
// "bookmark", "bookmarks", "bookmarkSearch" and "bookmarkPreview" of the command channel.

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace tovan::core {

class Application;
struct Account;

inline constexpr std::size_t kMaxBookmarkDescription = 280;  // Unicode scalar values
inline constexpr std::string_view kBookmarkGone = "Bookmark no longer exists";

// "bookmark" {item, removed}: under the metadata lock, synchronises first, then writes the
// record to the metadata room and only then changes the vault. Answers the whole new `saved`.
// A second save of an item keeps its first `savedAt` and moves it to the front.
base::Result<boost::json::value> save_bookmark(Application& app, Account& account, const boost::json::value& payload);

// "bookmarks": a copy of the vault's `saved` (null when the vault has none).
base::Result<boost::json::value> list_bookmarks(Application& app, Account& account);

// "bookmarkSearch": the saved items that match the request, joined with their history text.
base::Result<boost::json::value> search_bookmarks(Application& app, Account& account,
                                                  const boost::json::value& request);

// "bookmarkPreview" {roomId, eventId}: the item must still be saved ("Bookmark no longer
// exists", without asking the bridge); then the bridge's "eventPreview" record, merged into the
// account history so that searches find it.
base::Result<boost::json::value> preview_bookmark(Application& app, Account& account, boost::json::value payload);

}  // namespace tovan::core
