// Applying a large initial sync into the encrypted store: 500 joined rooms with
// 25,000 timeline events and 10,000 state events (bench/initial_sync_fixture.h). Reports the
// rate of response JSON applied (MB/s, parse included), the apply's time over the bare parse
// of the same bytes, the time per event at ten times the rooms over the time per event at
// one, and the peak resident memory of a fresh process that reads the response from a file
// and applies it, as a multiple of the response size.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/initial_sync_fixture.h"
#include "base/secret.h"
#include "matrix/api.h"
#include "matrix/store.h"
#include "matrix/detail/sync_engine.h"

extern char** environ;

namespace json = boost::json;
using namespace tovan;
using namespace tovan::matrix;

namespace {

using namespace tovan::bench;

constexpr int kEventsPerRoom = kTimelinePerRoom + kStatePerRoom;
constexpr std::string_view kDrawnPassphrase = "bLp3Q0xk9Vv2mC8sR1tY6uZ4nW7eH5jA0gF2dK9oPqI=";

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

std::filesystem::path fresh_folder(std::string_view name) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("tovan-sync-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// A store as the program makes one: its passphrase drawn at random.
base::Result<std::shared_ptr<StateStore>> open_store(const std::filesystem::path& folder) {
  return StateStore::open_or_create(folder, base::SecretView(std::string_view(kDrawnPassphrase)),
                                    PassphraseOrigin::drawn);
}

// Reads the response and records it in the store in one sync, as the client does: the text is
// kept until the recording is done. What the recording gives the client (every event's text)
// goes to `recorded`, which the caller frees when it likes: the client frees it once the
// bridge has read it, and the bare parse's figure leaves out freeing its tree too.
base::Status apply_response(StateStore& store, const std::string& response, std::optional<RecordedSync>& recorded) {
  SyncRecording context{kOwnUser, nullptr};
  return store.transaction([&](EncryptedDatabase& db) -> base::Status {
    auto result = record_sync_text(db, response, context);
    if (!result) return result.failure();
    benchmark::DoNotOptimize(result->updates.size());
    recorded.emplace(std::move(*result));
    return base::ok();
  });
}

// Milliseconds per iteration of each figure, kept for the ratios reported later in the run.
double g_apply_ms = 0;
double g_apply_per_event_us = 0;

void apply_benchmark(benchmark::State& state, int rooms) {
  const std::string response = generate_initial_sync(rooms);
  const auto folder = fresh_folder("apply");
  double total_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto store = open_store(folder);
    if (!store) {
      state.SkipWithError(store.error().c_str());
      break;
    }
    state.ResumeTiming();
    std::optional<RecordedSync> recorded;
    const auto began = std::chrono::steady_clock::now();
    auto status = apply_response(**store, response, recorded);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    if (!status) {
      state.SkipWithError(status.error().c_str());
      break;
    }
    state.PauseTiming();
    recorded.reset();
    store->reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(folder);
  const double per_iteration_ms = total_ms / std::max<double>(1, static_cast<double>(state.iterations()));
  const double per_event_us = per_iteration_ms * 1000.0 / (static_cast<double>(rooms) * kEventsPerRoom);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(response.size()));
  state.counters["response_MB"] = static_cast<double>(response.size()) / 1e6;
  // The rate against the target, in MB (10^6 bytes) per second; bytes_per_second counts MiB.
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(response.size()) / 1e6, benchmark::Counter::kIsRate);
  state.counters["us_per_event"] = per_event_us;
  if (rooms == kRooms) {
    g_apply_ms = per_iteration_ms;
    g_apply_per_event_us = per_event_us;
  } else if (g_apply_per_event_us > 0) {
    state.counters["per_event_over_1x"] = per_event_us / g_apply_per_event_us;  // target: at most 1.15
  }
}

void ApplyInitialSync(benchmark::State& state) { apply_benchmark(state, kRooms); }
void ApplyInitialSyncTenfold(benchmark::State& state) { apply_benchmark(state, 10 * kRooms); }

// The JSON reading alone (the whole text into one arena), for comparison with the whole apply.
void ParseInitialSync(benchmark::State& state) {
  const std::string response = generate_initial_sync();
  double total_ms = 0;
  for (auto _ : state) {
    json::monotonic_resource arena;
    const auto began = std::chrono::steady_clock::now();
    json::error_code ec;
    json::value parsed = json::parse(response, ec, json::storage_ptr(&arena));
    benchmark::DoNotOptimize(parsed.is_object() && !ec);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(response.size()));
  const double parse_ms = total_ms / std::max<double>(1, static_cast<double>(state.iterations()));
  if (g_apply_ms > 0) state.counters["apply_over_parse"] = g_apply_ms / parse_ms;  // target: at most 3
}

// The child's part: reads the response from the file, applies it into a new store as the
// client does, and prints the peak resident memory the process reached over what it held
// before reading.
int apply_in_fresh_process(const char* file) {
  const auto folder = fresh_folder("fresh");
  int status = 1;
  {
    auto store = open_store(folder);
    if (store) {
      const long before = status_kb("VmRSS:");
      reset_peak();
      std::string response;
      {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        response = text.str();
      }
      const auto size = static_cast<double>(response.size());
      std::optional<RecordedSync> recorded;
      auto applied = apply_response(**store, response, recorded);
      if (applied) {
        std::printf("%.3f\n", static_cast<double>(peak_kb() - before) * 1024.0 / size);
        status = 0;
      } else {
        std::fprintf(stderr, "%s\n", applied.error().c_str());
      }
    } else {
      std::fprintf(stderr, "%s\n", store.error().c_str());
    }
  }
  std::filesystem::remove_all(folder);
  return status;
}

// Peak memory where nothing else was ever held: the response is generated here, written to a
// file, and applied by a new process of this program.
void ApplyInFreshProcess(benchmark::State& state) {
  const auto folder = fresh_folder("fixture");
  const auto file = folder / "response.json";
  {
    std::ofstream(file, std::ios::binary) << generate_initial_sync();
  }
  double worst = 0;
  for (auto _ : state) {
    std::string program = "/proc/self/exe";
    std::string flag = "--apply-once";
    std::string path = file.string();
    std::vector<char*> argv{program.data(), flag.data(), path.data(), nullptr};
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    std::string output;
    char buffer[128];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    int status = 0;
    if (spawned == 0) ::waitpid(pid, &status, 0);
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.empty()) {
      state.SkipWithError("the fresh process failed");
      break;
    }
    worst = std::max(worst, std::strtod(output.c_str(), nullptr));
  }
  std::filesystem::remove_all(folder);
  state.counters["peak_over_response"] = worst;  // target: at most 3
}

}  // namespace

BENCHMARK(ApplyInitialSync)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(ParseInitialSync)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(ApplyInitialSyncTenfold)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(ApplyInFreshProcess)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--apply-once") return apply_in_fresh_process(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
