// Building the change set ("syncDelta") of the large initial sync that the
// apply benchmark records (bench/initial_sync_fixture.h): 500 rooms, 25,000
// timeline events. The response is recorded once; each iteration builds the
// change set from it, the relation pass included, as the sync task does after
// every sync. Compare with ApplyInitialSync in sync_apply_bench.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>

#include "base/secret.h"
#include "bench/initial_sync_fixture.h"
#include "bridge/event_reader.h"
#include "bridge/relations.h"
#include "bridge/sync_delta.h"
#include "matrix/api.h"
#include "matrix/store.h"
#include "matrix/detail/sync_engine.h"

namespace json = boost::json;
using namespace tovan;

namespace {

json::value history_record(std::string_view room_id, const json::value& event, bool undecryptable) {
  const json::object* object = event.if_object();
  const json::value* id = object ? object->if_contains("event_id") : nullptr;
  return json::object{{"roomId", room_id}, {"eventId", id ? *id : json::value(nullptr)}, {"encrypted", undecryptable}};
}

// The response as the client hands it to the bridge after recording it.
base::Result<matrix::SyncResponse> recorded_initial_sync() {
  const std::string text = bench::generate_initial_sync();
  const auto folder = std::filesystem::temp_directory_path() / ("tovan-delta-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto store = matrix::StateStore::open_or_create(folder, base::SecretView(std::string_view("bench passphrase")));
  if (!store) return store.failure();
  auto parsed = matrix::parse_answer(text, /*arena=*/true);
  if (!parsed || !parsed->is_object()) return base::fail("generated response does not parse");
  std::optional<matrix::SyncResponse> response;
  matrix::SyncRecording context{bench::kOwnUser, nullptr};
  auto status = (*store)->transaction([&](matrix::EncryptedDatabase& db) -> base::Status {
    auto recorded = matrix::record_sync_response(db, parsed->as_object(), context);
    if (!recorded) return recorded.failure();
    response = std::move(recorded->response);
    return base::ok();
  });
  store->reset();
  std::filesystem::remove_all(folder);
  if (!status) return status.failure();
  return std::move(*response);
}

void BuildSyncDelta(benchmark::State& state) {
  auto response = recorded_initial_sync();
  if (!response) {
    state.SkipWithError(response.error().c_str());
    return;
  }
  std::size_t events = 0;
  for (const auto& room : response->joined) events += room.timeline.size();
  for (auto _ : state) {
    bridge::LatestActivity latest("Account unavailable");
    auto delta = bridge::build_sync_delta(*response, latest, history_record);
    benchmark::DoNotOptimize(delta);
  }
  state.counters["timeline_events"] = static_cast<double>(events);
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(events), benchmark::Counter::kIsRate);
}

void ApplySyncRelations(benchmark::State& state) {
  auto response = recorded_initial_sync();
  if (!response) {
    state.SkipWithError(response.error().c_str());
    return;
  }
  for (auto _ : state) {
    bridge::RelationMap map;
    bridge::apply_sync_relations(map, *response);
    benchmark::DoNotOptimize(map);
  }
}

// Reading every timeline event's JSON alone: the floor under both passes above.
void ReadTimelineEvents(benchmark::State& state) {
  auto response = recorded_initial_sync();
  if (!response) {
    state.SkipWithError(response.error().c_str());
    return;
  }
  for (auto _ : state) {
    bridge::EventReader reader;
    std::size_t read = 0;
    for (const auto& room : response->joined)
      for (const auto& event : room.timeline) read += reader.read(event.json) != nullptr;
    benchmark::DoNotOptimize(read);
  }
}

}  // namespace

BENCHMARK(ReadTimelineEvents)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BuildSyncDelta)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(ApplySyncRelations)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
