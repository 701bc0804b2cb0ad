// search_history over a history document of 100,000 records (with edits and
// redactions), as the discovery page's message search runs it.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <random>
#include <string>

#include "core/catalog.h"
#include "core/history.h"

namespace {

namespace json = boost::json;
using namespace tovan::core;

const char* const kWords[] = {"the",   "meeting", "moved",  "to",     "Thursday", "please", "review",  "build",
                              "logs",  "party",   "Café",   "naïve",  "deploy",   "ok",     "thanks",  "Über",
                              "room",  "server",  "links",  "update", "Σίσυφος",  "done",   "Release", "tomorrow"};

json::object history_document(std::size_t records) {
  std::mt19937 rng(7);
  json::array list;
  for (std::size_t i = 0; i < records; ++i) {
    const std::string room = "!room" + std::to_string(i % 40) + ":example.org";
    std::string body;
    for (int w = 0, n = 4 + static_cast<int>(rng() % 16); w < n; ++w) {
      if (w) body += ' ';
      body += kWords[rng() % std::size(kWords)];
    }
    json::object record{{"roomId", room},
                        {"eventId", "$event" + std::to_string(i) + "abcdefghijklmnop"},
                        {"senderId", "@user" + std::to_string(rng() % 30) + ":example.org"},
                        {"timestampUnixMs", 1700000000000LL + static_cast<std::int64_t>(i) * 1000},
                        {"kind", i % 50 == 49 ? "edit" : (i % 97 == 0 ? "redaction" : "message")},
                        {"messageType", i % 10 == 0 ? "m.file" : "m.text"},
                        {"body", body},
                        {"formattedBody", "<p>" + body + "</p>"}};
    if (i % 10 == 0) record["fileName"] = "report-" + std::to_string(i) + ".pdf";
    if (i % 50 == 49 || i % 97 == 0) record["targetId"] = "$event" + std::to_string(i - 7) + "abcdefghijklmnop";
    list.push_back(std::move(record));
  }
  json::object document{{"version", 1}};
  merge_history_update(document, list);
  // As the account holds it: read from history.bin, whose maps are written in key order.
  return json::parse(json::serialize(document)).as_object();
}

void BM_SearchHistory(benchmark::State& state, const char* request_text) {
  static const json::object document = history_document(100000);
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
