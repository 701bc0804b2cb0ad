#pragma once
// The catalog searches of the discovery page over the account's history
// document and feature vault: message search, the room media library and the
// saved-item search; and the orderings of two core lists. Pure functions; the
// caller holds the account lock.

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan::core {

inline constexpr std::size_t kSearchPageSize = 200;
inline constexpr std::size_t kLibraryPageSize = 30;

// A text with the full, locale-independent Unicode lower-case mapping.
std::string lowered(std::string_view text);

// Room, sender, time window (`from` inclusive, `until` exclusive) and the
// lowered query in the record's lowered body or file name.
bool catalog_item_matches(const boost::json::value& record, const boost::json::value& request,
                          std::string_view lowered_query);

// `search`: matching messages newest first, a page of at most 200 from `offset`.
boost::json::array search_history(const boost::json::object& document, const boost::json::value& request);
boost::json::array search_history(const boost::json::value& document, const boost::json::value& request);

// The same answers from the document's index, which merge_history_update keeps
// current with it: only the index's candidates are visited.
class HistoryIndex;
boost::json::array search_history(const HistoryIndex& index, const boost::json::value& request);
// The same page as the compact JSON text base::write_compact gives for it,
// written from the index's records without building the values: what the page
// receives.
std::string search_history_text(const HistoryIndex& index, const boost::json::value& request);
// (The document is the one the index follows; the index alone answers.)
boost::json::array search_history(const HistoryIndex& index, const boost::json::object& document,
                                  const boost::json::value& request);

// The first record of the list with this roomId and eventId, if any.
std::optional<boost::json::value> find_record(const boost::json::array& records, std::string_view room_id,
                                              std::string_view event_id);

// `library`: the room's media and links as a LibraryPage {items, total, offset, hasMore}.
base::Result<boost::json::object> library_search(const boost::json::object& document,
                                                 const boost::json::value& request);
base::Result<boost::json::object> library_search(const boost::json::value& document,
                                                 const boost::json::value& request);
// The same page from the index: only the messages that pass the room, sender and
// time filters are read.
base::Result<boost::json::object> library_search(const HistoryIndex& index, const boost::json::value& request);

// `bookmarkSearch`: saved items of the feature vault joined with their current
// text, filtered by the query's words, ordered by `sort`, a page of at most 200.
boost::json::array bookmark_search(const boost::json::object& vault, const boost::json::object& document,
                                   const boost::json::value& request);
boost::json::array bookmark_search(const boost::json::value& vault, const boost::json::value& document,
                                   const boost::json::value& request);
// The same answers from the history's records: each saved item's message found by its key.
class HistoryRecords;
boost::json::array bookmark_search(const boost::json::object& vault, const HistoryRecords& records,
                                   const boost::json::value& request);

// (The document overloads taking values treat a non-object as empty; the
// object overloads avoid copying a document held as an object into a value.)

// Sorts-before tests for stable sorts: file names by their lowered form, and
// personal metadata entries by timestamp then id (a missing key first).
bool compare_case_insensitive(std::string_view a, std::string_view b);
bool compare_metadata_entries(const boost::json::value& a, const boost::json::value& b);

}  // namespace tovan::core
