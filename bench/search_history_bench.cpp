// The discovery page's message search over generated histories of 100,000 and
// 1,000,000 records (with edits and redactions that apply to messages of their
// own room), three ways in the same run: the history index over the in-memory
// history (HistoryStore), answering with the page's JSON text as the page
// receives it, the walk over the whole JSON document (the former search, kept
// as the tests' oracle) and SQLite FTS5 with its trigram tokenizer over the
// same current messages, giving the records' texts. All give the same answers. After the runs it
// prints the index's time over FTS5's per request, and the memory the history
// takes at each size: the in-memory history and its index (what the account
// holds), and the JSON document for comparison.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <malloc.h>
#include <vector>

#include "base/json.h"
#include "core/catalog.h"
#include "core/history.h"
#include "core/history_index.h"
#include "core/history_store.h"

namespace {

namespace json = boost::json;
using namespace tovan::core;

const char* const kWords[] = {"the",   "meeting", "moved",  "to",     "Thursday", "please", "review",  "build",
                              "logs",  "party",   "Café",   "naïve",  "deploy",   "ok",     "thanks",  "Über",
                              "room",  "server",  "links",  "update", "Σίσυφος",  "done",   "Release", "tomorrow"};

enum class Kind { message, edit, redaction };

// Every 50th record edits, and every 97th redacts, the message seven or more records
// before it (skipping edits and redactions), in that message's room, by its sender.
Kind kind_of(std::size_t i) {
  if (i % 50 == 49) return Kind::edit;
  if (i % 97 == 0 && i > 0) return Kind::redaction;
  return Kind::message;
}

std::size_t target_of(std::size_t i) {
  std::size_t target = i - 7;
  while (kind_of(target) != Kind::message) --target;
  return target;
}

std::string event_id(std::size_t i) { return "$event" + std::to_string(i) + "abcdefghijklmnop"; }
std::string room_of(std::size_t i) { return "!room" + std::to_string(i % 40) + ":example.org"; }

// Heap bytes in use: unlike the resident size, not blurred by memory freed
// earlier and taken again.
double heap_mib() { return static_cast<double>(::mallinfo2().uordblks) / (1024.0 * 1024.0); }

struct Generated {
  json::object document;
  HistoryStore store;
  std::size_t messages = 0;
  std::size_t edits = 0;
  std::size_t redactions = 0;
  double document_mib = 0;
  double store_mib = 0;
  double index_mib = 0;
  sqlite3* fts = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
    std::abort();
  }
}

// The current messages in an in-memory database, numbered in the search's order
// (newest last, equal times in key order from the end), so that FTS5 gives its
// matches newest first by walking its rowids down and stops at the page's end:
// a table of the records and an FTS5 trigram table over the texts the search matches.
sqlite3* fts_database(const json::object& document) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  exec(db, "CREATE TABLE messages(id INTEGER PRIMARY KEY, key BLOB, eventId TEXT, roomId TEXT, senderId TEXT, "
           "ts INTEGER, record TEXT)");
  exec(db, "CREATE VIRTUAL TABLE texts USING fts5(body, fileName, tokenize='trigram')");
  exec(db, "BEGIN");
  sqlite3_stmt* message = nullptr;
  sqlite3_stmt* text = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO messages VALUES(?,?,?,?,?,?,?)", -1, &message, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO texts(rowid, body, fileName) VALUES(?,?,?)", -1, &text, nullptr);
  struct Row {
    std::string_view key;
    MessageView view;
  };
  std::vector<Row> rows;
  visit_current_messages_unordered(document, [&](std::string_view key, const MessageView& view) {
    rows.push_back({key, view});
  });
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    const std::int64_t ta = a.view.has_time ? a.view.time : 0;
    const std::int64_t tb = b.view.has_time ? b.view.time : 0;
    if (ta != tb) return ta < tb;
    return a.key > b.key;
  });
  std::int64_t id = 0;
  for (const auto& [key, view] : rows) {
    ++id;
    const std::string record = json::serialize(view.copy());
    sqlite3_bind_int64(message, 1, id);
    sqlite3_bind_blob(message, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(message, 3, view.text("eventId").data(), static_cast<int>(view.text("eventId").size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(message, 4, view.text("roomId").data(), static_cast<int>(view.text("roomId").size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(message, 5, view.text("senderId").data(), static_cast<int>(view.text("senderId").size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(message, 6, view.has_time ? view.time : 0);
    sqlite3_bind_text(message, 7, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
    sqlite3_step(message);
    sqlite3_reset(message);
    sqlite3_bind_int64(text, 1, id);
    sqlite3_bind_text(text, 2, view.text("body").data(), static_cast<int>(view.text("body").size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(text, 3, view.text("fileName").data(), static_cast<int>(view.text("fileName").size()),
                      SQLITE_TRANSIENT);
    sqlite3_step(text);
    sqlite3_reset(text);
  }
  sqlite3_finalize(message);
  sqlite3_finalize(text);
  exec(db, "CREATE INDEX by_room ON messages(roomId, id)");
  exec(db, "COMMIT");
  return db;
}

std::unique_ptr<Generated> generate(std::size_t records) {
  auto out = std::make_unique<Generated>();
  const double start_mib = heap_mib();
  {
    std::mt19937 rng(7);
    std::vector<std::string> senders(records);
    std::vector<bool> is_file(records);
    json::array list;
    for (std::size_t i = 0; i < records; ++i) {
      const Kind kind = kind_of(i);
      const std::size_t target = kind == Kind::message ? i : target_of(i);
      std::string body;
      for (int w = 0, n = 4 + static_cast<int>(rng() % 16); w < n; ++w) {
        if (w) body += ' ';
        body += kWords[rng() % std::size(kWords)];
      }
      senders[i] = kind == Kind::message ? "@user" + std::to_string(rng() % 30) + ":example.org" : senders[target];
      is_file[i] = kind == Kind::message ? i % 10 == 0 : is_file[target];
      json::object record{{"roomId", room_of(target)},
                          {"eventId", event_id(i)},
                          {"senderId", senders[i]},
                          {"timestampUnixMs", 1700000000000LL + static_cast<std::int64_t>(i) * 1000},
                          {"kind", kind == Kind::edit ? "edit" : kind == Kind::redaction ? "redaction" : "message"},
                          {"messageType", is_file[i] ? "m.file" : "m.text"},
                          {"body", body},
                          {"formattedBody", "<p>" + body + "</p>"}};
      if (is_file[i]) record["fileName"] = "report-" + std::to_string(i) + ".pdf";
      if (kind != Kind::message) record["targetId"] = event_id(target);
      list.push_back(std::move(record));
      (kind == Kind::edit ? out->edits : kind == Kind::redaction ? out->redactions : out->messages) += 1;
    }
    json::object merged{{"version", 1}};
    merge_history_update(merged, list);
    list = json::array();
    // As the account holds it: read from history.bin, whose maps are written in key order.
    const std::string text = json::serialize(merged);
    merged = json::object();
    out->document = json::parse(text).as_object();
  }
  const double document_mib = heap_mib();
  out->store = HistoryStore(json::value(out->document));
  const double store_mib = heap_mib();
  (void)out->store.search_index();
  const double index_mib = heap_mib();
  out->document_mib = document_mib - start_mib;
  out->store_mib = store_mib - document_mib;
  out->index_mib = index_mib - store_mib;
  out->fts = fts_database(out->document);
  return out;
}

std::map<std::size_t, std::unique_ptr<Generated>> made;

Generated& history_of(std::size_t records) {
  auto& slot = made[records];
  if (!slot) slot = generate(records);
  return *slot;
}

// Set-up check: every edit and redaction reached its target, so the searches below
// walk the relation paths as well as the records.
const char* relations_failure(Generated& generated) {
  std::size_t shown = 0;
  std::size_t edited = 0;
  visit_current_messages_unordered(generated.document, [&](std::string_view, const MessageView& view) {
    ++shown;
    if (view.edit != nullptr) ++edited;
  });
  if (shown != generated.messages - generated.redactions) return "a generated redaction did not take effect";
  // Each edit names a message of its own; a redaction hides at most one edited one.
  if (edited + generated.redactions < generated.edits) return "a generated edit did not take effect";
  if (generated.store.search_index().size() != shown) {
    return "the index does not hold every current message";
  }
  return nullptr;
}

struct Request {
  const char* name;
  const char* json;
};
const Request kRequests[] = {
    {"query", R"({"query":"release"})"},
    {"non_ascii_query", R"({"query":"σίσυφος"})"},
    {"mixed_query", R"({"query":"naïve"})"},
    {"empty_request", R"({})"},
    {"room_and_window",
     R"({"query":"deploy","roomId":"!room3:example.org","from":1700000000000,"until":1700050000000})"},
};

// The request as SQL over the FTS5 database: the same filters, order and page.
std::vector<std::string> fts_search(sqlite3* db, const json::object& request) {
  const json::value* query = request.if_contains("query");
  const json::value* room = request.if_contains("roomId");
  const json::value* from = request.if_contains("from");
  const json::value* until = request.if_contains("until");
  // Driven by FTS5 when there is text: its matches by rowid, newest first.
  std::string sql = query ? "SELECT m.record FROM texts CROSS JOIN messages m ON m.id = texts.rowid "
                            "WHERE texts MATCH ?1"
                          : "SELECT m.record FROM messages m WHERE 1";
  if (room) sql += " AND m.roomId = ?2";
  if (from) sql += " AND m.ts >= ?3";
  if (until) sql += " AND m.ts < ?4";
  sql += query ? " ORDER BY texts.rowid DESC LIMIT 200" : " ORDER BY m.id DESC LIMIT 200";
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  std::string phrase;
  if (query) {
    phrase = "\"" + std::string(query->get_string()) + "\"";
    sqlite3_bind_text(statement, 1, phrase.data(), static_cast<int>(phrase.size()), SQLITE_STATIC);
  }
  if (room) sqlite3_bind_text(statement, 2, room->get_string().data(), static_cast<int>(room->get_string().size()),
                              SQLITE_STATIC);
  if (from) sqlite3_bind_int64(statement, 3, from->to_number<std::int64_t>());
  if (until) sqlite3_bind_int64(statement, 4, until->to_number<std::int64_t>());
  std::vector<std::string> out;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  return out;
}

std::vector<std::string> event_ids(const json::array& list) {
  std::vector<std::string> out;
  for (const json::value& item : list) out.emplace_back(item.at("eventId").as_string());
  return out;
}

std::vector<std::string> event_ids(const std::vector<std::string>& records) {
  std::vector<std::string> out;
  for (const std::string& record : records) out.emplace_back(json::parse(record).at("eventId").as_string());
  return out;
}

enum class Way { index, walk, fts5 };

void BM_SearchHistory(benchmark::State& state, Way way, const Request& request_text, std::size_t records) {
  Generated& generated = history_of(records);
  if (const char* failure = relations_failure(generated)) {
    state.SkipWithError(failure);
    return;
  }
  const json::value request = json::parse(request_text.json);
  // All three give the same page.
  const HistoryIndex& index = generated.store.search_index();
  const auto expected = event_ids(search_history(generated.document, request));
  // The index answers as the page receives it: the page's compact JSON text.
  if (search_history_text(index, request) !=
          tovan::base::write_compact(json::value(search_history(generated.document, request))) ||
      event_ids(search_history(index, request)) != expected) {
    state.SkipWithError("the index's answer differs from the walk's");
    return;
  }
  if (event_ids(fts_search(generated.fts, request.as_object())) != expected) {
    state.SkipWithError("FTS5's answer differs from the walk's");
    return;
  }
  for (auto _ : state) {
    switch (way) {
      case Way::index:
        benchmark::DoNotOptimize(search_history_text(index, request));
        break;
      case Way::walk: benchmark::DoNotOptimize(search_history(generated.document, request)); break;
      case Way::fts5: benchmark::DoNotOptimize(fts_search(generated.fts, request.as_object())); break;
    }
  }
}

// Keeps each run's median real time by its name, for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median") medians[run.run_name.function_name + "/" + run.run_name.args] =
          run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

const char* way_name(Way way) {
  return way == Way::index ? "index" : way == Way::walk ? "walk" : "fts5";
}

void register_all() {
  for (std::size_t records : {std::size_t{100000}, std::size_t{1000000}}) {
    for (const Request& request : kRequests) {
      for (Way way : {Way::index, Way::fts5, Way::walk}) {
        const std::string name = std::string("search/") + way_name(way) + "/" + request.name + "/" +
                                 std::to_string(records);
        auto* bench = benchmark::RegisterBenchmark(name.c_str(), BM_SearchHistory, way, request, records);
        bench->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);
        // The walk at a million records takes some 400 ms a search.
        if (way == Way::walk && records > 100000) {
          bench->Iterations(1)->Repetitions(3);
        } else {
          bench->Repetitions(9);
        }
      }
    }
  }
}

void print_summary(const RatioReporter& reporter) {
  std::printf("\nindex time / FTS5 trigram time (medians), and the walk's for comparison:\n");
  std::printf("%-18s %9s %10s %10s %10s %8s %8s\n", "request", "records", "index ms", "fts5 ms", "walk ms",
              "idx/fts5", "walk/idx");
  for (std::size_t records : {std::size_t{100000}, std::size_t{1000000}}) {
    for (const Request& request : kRequests) {
      auto time = [&](Way way) {
        const std::string name = std::string("search/") + way_name(way) + "/" + request.name + "/" +
                                 std::to_string(records);
        auto found = reporter.medians.find(name + "/");
        if (found == reporter.medians.end()) found = reporter.medians.find(name);
        return found == reporter.medians.end() ? -1.0 : found->second;
      };
      const double index = time(Way::index);
      const double fts = time(Way::fts5);
      const double walk = time(Way::walk);
      if (index < 0) continue;
      std::printf("%-18s %9zu %10.3f %10.3f %10.3f %8.2f %8.1f\n", request.name, records, index, fts, walk,
                  fts > 0 ? index / fts : 0.0, walk > 0 ? walk / index : 0.0);
    }
  }
  std::printf("\nheap in use for the history (MiB):\n");
  for (const auto& [records, generated] : made) {
    if (!generated) continue;
    std::printf("%9zu records: in-memory history %.0f + index %.0f = %.0f (JSON document %.0f)\n", records,
                generated->store_mib, generated->index_mib, generated->store_mib + generated->index_mib,
                generated->document_mib);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
