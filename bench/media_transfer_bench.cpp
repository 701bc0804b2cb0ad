// One 100 MiB attachment encrypted and uploaded from a file, then downloaded, checked and
// decrypted into a file, through the library against a local homeserver. Reports MB/s over both
// legs and the peak resident memory the transfer added (target: under 16 MiB).
//
// Needs a running test homeserver: scripts/homeserver start --dir DIR, then
// TOVAN_BENCH_HOMESERVER=DIR/homeserver.json media_transfer_bench

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "base/crypto.h"
#include "base/secret.h"
#include "matrix/api.h"
#include "matrix/client.h"
#include "matrix/media.h"
#include "matrix/media_content.h"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace tovan;

namespace {

// 104,857,600 bytes. This is both the size of the source file and the limit passed to the upload
// and the download, so the three stay in step.
constexpr std::size_t kFileBytes = 100u << 20;

// Runs one coroutine to its end on an io_context of its own and blocks until then. The wrapper
// puts the result in an optional because co_spawn needs a default-constructible result type, which
// T may not be. An exception thrown by the task comes out of future.get().
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto wrapper = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
  auto future = asio::co_spawn(io, wrapper(std::move(task)), asio::use_future);
  io.run();
  return std::move(*future.get());
}

// Resident memory in KiB from /proc/self/status ("VmRSS" now, "VmHWM" the peak).
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon in the prefix keeps a longer field name from matching. In "VmRSS:   51200 kB" atol
    // skips the blanks and stops before the unit, giving 51200. A missing field gives 0.
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// On Linux this sets VmHWM back to the current resident size. The temporary stream is closed at
// the end of the statement, so the write has reached the kernel before the caller reads on.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The buffer has room for the largest digest OpenSSL makes; length then says how much was filled,
// 20 bytes for SHA-1, which is 40 hex digits.
std::string hex_hmac_sha1(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &length);
  return base::hex_encode(base::ByteView(out, length));
}

// A new user through the shared-secret admin registration; gives its localpart and password.
std::optional<std::pair<std::string, std::string>> register_user(matrix::Api& api, const std::string& secret) {
  // Registration takes two calls: the server hands out a nonce, and the second call must return it
  // inside the MAC. Neither is authenticated, as there is no signed-in user yet.
  matrix::ApiCall nonce_call;
  nonce_call.path = {"_synapse", "admin", "v1", "register"};
  nonce_call.authenticated = false;
  auto nonce = run(api.call(std::move(nonce_call)));
  if (!nonce.ok) return std::nullopt;
  // The process ID and a random number keep repeated runs against the same homeserver from asking
  // for a name already taken.
  const std::string localpart = "bench" + std::to_string(::getpid()) + std::to_string(std::random_device{}());
  const std::string password = "bench password";
  const std::string n(nonce.body.at("nonce").as_string());
  matrix::ApiCall call;
  call.method = "POST";
  call.path = {"_synapse", "admin", "v1", "register"};
  call.authenticated = false;
  // The MAC covers the fields joined by NUL bytes. They are appended as char values, since a "\0"
  // string literal would append nothing. The closing "notadmin" has to agree with admin being
  // false.
  call.body = json::object{{"nonce", n}, {"username", localpart}, {"password", password}, {"admin", false},
                           {"mac", hex_hmac_sha1(secret, n + '\0' + localpart + '\0' + password + '\0' + "notadmin")}};
  auto registered = run(api.call(std::move(call)));
  if (!registered.ok) return std::nullopt;
  return std::make_pair(localpart, password);
}

// Registers a user, signs in and writes the source file before the timed loop, so only the
// transfers are measured. A missing setting or a refused sign-in skips the benchmark with a
// message.
void BM_EncryptedTransfer100MiB(benchmark::State& state) {
  const char* state_file = std::getenv("TOVAN_BENCH_HOMESERVER");
  if (!state_file) {
    state.SkipWithError("set TOVAN_BENCH_HOMESERVER to a running homeserver's homeserver.json");
    return;
  }
  std::ifstream in(state_file);
  const json::value server = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  const std::string base_url(server.at("baseUrl").as_string());
  matrix::Api admin(base_url);
  auto user = register_user(admin, std::string(server.at("sharedSecret").as_string()));
  if (!user) {
    state.SkipWithError("the homeserver refused the registration");
    return;
  }
  auto client = matrix::Client::create(base_url);
  if (!client || !run((*client)->login_password(user->first, base::SecretView(std::string_view(user->second)), "bench"))) {
    state.SkipWithError("sign-in failed");
    return;
  }

  const auto folder = std::filesystem::temp_directory_path() / ("tovan-media-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto source = folder / "attachment.bin";
  const auto target = folder / "downloaded.bin";
  {
    // The inner scope closes the stream, so the file is complete before the upload opens it.
    // Writing 100 blocks of 1 MiB keeps the attachment out of memory, and the fixed seed gives the
    // same contents each run.
    std::ofstream out(source, std::ios::binary);
    std::mt19937_64 random(7);
    std::string block(1u << 20, '\0');
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        const auto r = random();
        std::memcpy(block.data() + i, &r, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  // Keeps the largest growth of the iterations, not the last one.
  long growth_kib = 0;
  for (auto _ : state) {
    std::filesystem::remove(target);
    // The peak is reset before the baseline is read, so memory used by the setup or an earlier
    // iteration does not count. A baseline of 50,000 KiB and a peak of 60,240 KiB give a growth of
    // 10,240 KiB, or 10 MiB.
    reset_peak_memory();
    const long before = status_kib("VmRSS");
    auto file = run(matrix::upload_encrypted_media_file((*client)->api(), source, kFileBytes));
    if (!file) {
      state.SkipWithError(("upload failed: " + file.error()).c_str());
      // SkipWithError does not leave the loop by itself, so the break is needed.
      break;
    }
    auto media = matrix::encrypted_media_source(*file);
    auto fetched = run(matrix::fetch_media_file(**client, *media, target,
                                                matrix::MediaLimits{kFileBytes, std::chrono::seconds(600)}));
    if (!fetched) {
      state.SkipWithError(("download failed: " + fetched.error()).c_str());
      break;
    }
    growth_kib = std::max(growth_kib, status_kib("VmHWM") - before);
  }
  if (std::filesystem::file_size(target) != kFileBytes) state.SkipWithError("the download has the wrong size");
  // Each byte counts twice, once up and once down: three iterations give 629,145,600 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * static_cast<std::int64_t>(kFileBytes));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  std::filesystem::remove_all(folder);
}

// Wall-clock time is used for the rate, because waiting for the server and the disk takes little
// CPU time and would make the throughput look far too high.
BENCHMARK(BM_EncryptedTransfer100MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
