// search_history over a history document of 100,000 records (with edits and
// redactions that apply to messages of their own room), as the discovery page's
// message search runs it.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "core/history.h"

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

struct Generated {
  json::object document;
  std::size_t messages = 0;
  std::size_t edits = 0;
  std::size_t redactions = 0;
};

Generated history_document(std::size_t records) {
  std::mt19937 rng(7);
  std::vector<std::string> senders(records);
  std::vector<bool> is_file(records);
  Generated out;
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
    (kind == Kind::edit ? out.edits : kind == Kind::redaction ? out.redactions : out.messages) += 1;
  }
  out.document = json::object{{"version", 1}};
  merge_history_update(out.document, list);
  // As the account holds it: read from history.bin, whose maps are written in key order.
  out.document = json::parse(json::serialize(out.document)).as_object();
  return out;
}

// Set-up check: every edit and redaction reached its target, so the searches below
// walk the relation paths as well as the records.
const char* relations_failure(const Generated& generated) {
  std::size_t shown = 0;
  std::size_t edited = 0;
  for (const MessageView& view : current_messages(generated.document)) {
    ++shown;
    if (view.edit != nullptr) ++edited;
  }
  if (shown != generated.messages - generated.redactions) return "a generated redaction did not take effect";
  // Each edit names a message of its own; a redaction hides at most one edited one.
  if (edited + generated.redactions < generated.edits) return "a generated edit did not take effect";
  return nullptr;
}

void BM_SearchHistory(benchmark::State& state, const char* request_text) {
  static const Generated generated = history_document(100000);
  static const char* const failure = relations_failure(generated);
  if (failure != nullptr) {
    state.SkipWithError(failure);
    return;
  }
  const json::object& document = generated.document;
  const json::value request = json::parse(request_text);
  for (auto _ : state) benchmark::DoNotOptimize(search_history(document, request));
}
BENCHMARK_CAPTURE(BM_SearchHistory, query, R"({"query":"release"})")
    ->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_SearchHistory, non_ascii_query, R"({"query":"σίσυφος"})")
    ->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_SearchHistory, mixed_query, R"({"query":"naïve"})")
    ->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_SearchHistory, empty_request, R"({})")
    ->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_SearchHistory, room_and_window, R"({"query":"deploy","roomId":"!room3:example.org","from":1700000000000,"until":1700050000000})")
    ->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace
