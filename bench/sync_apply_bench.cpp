// Applying a large initial sync into the encrypted store: 500 joined rooms with
// 25,000 timeline events and 10,000 state events (bench/initial_sync_fixture.h). Reports the
// rate of response JSON applied (MB/s, parse included) and the peak resident
// memory the apply added, as a multiple of the response size.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/json.h"
#include "bench/initial_sync_fixture.h"
#include "base/secret.h"
#include "matrix/api.h"
#include "matrix/store.h"
#include "matrix/detail/sync_engine.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::matrix;

namespace {

using namespace tovan::bench;

long status_kb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}

// Peak resident memory since the last reset_peak().
long peak_kb() { return status_kb("VmHWM:"); }
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void ApplyInitialSync(benchmark::State& state) {
  const std::string response = generate_initial_sync();
  const auto folder = std::filesystem::temp_directory_path() / ("tovan-sync-bench-" + std::to_string(::getpid()));
  double worst_ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto store = StateStore::open_or_create(folder, base::SecretView(std::string_view("bench passphrase")));
    if (!store) {
      state.SkipWithError(store.error().c_str());
      break;
    }
    const long before = status_kb("VmRSS:");
    reset_peak();
    state.ResumeTiming();

    // Read as the client reads a sync answer.
    auto parsed = parse_answer(response, /*arena=*/true);
    if (!parsed || !parsed->is_object()) {
      state.SkipWithError("generated response does not parse");
      break;
    }
    SyncRecording context{kOwnUser, nullptr};
    auto status = (*store)->transaction([&](EncryptedDatabase& db) -> base::Status {
      auto recorded = record_sync_response(db, parsed->as_object(), context);
      if (!recorded) return recorded.failure();
      benchmark::DoNotOptimize(recorded->updates.size());
      return base::ok();
    });
    if (!status) {
      state.SkipWithError(status.error().c_str());
      break;
    }
    state.PauseTiming();
    // The peak the apply reached above what was resident before it (the response text included).
    worst_ratio = std::max(worst_ratio, static_cast<double>(peak_kb() - before) * 1024.0 / response.size());
    parsed = base::fail("released");
    store->reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(folder);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(response.size()));
  state.counters["response_MB"] = static_cast<double>(response.size()) / 1e6;
  // The rate against the target, in MB (10^6 bytes) per second; bytes_per_second counts MiB.
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(response.size()) / 1e6, benchmark::Counter::kIsRate);
  state.counters["peak_over_response"] = worst_ratio;
}

}  // namespace

BENCHMARK(ApplyInitialSync)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

namespace {

// The JSON reading alone, for comparison with the whole apply.
void ParseInitialSync(benchmark::State& state) {
  const std::string response = generate_initial_sync();
  for (auto _ : state) {
    auto parsed = parse_answer(response, /*arena=*/true);
    benchmark::DoNotOptimize(parsed.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(response.size()));
}

}  // namespace

BENCHMARK(ParseInitialSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
