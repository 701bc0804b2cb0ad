// One incoming message's cost on an account whose history holds 100,000 or
// 1,000,000 records: merged into the history and saved, as event collection does
// for a batch of one message. Two ways in the same run: the merge into the
// in-memory history and the journal append (what event collection does), and
// the merge into the JSON document and the whole history.bin rewrite they
// replaced. Counters: bytes handed to write() per message (from /proc/self/io),
// the fold's bytes spread over the messages a fold takes at the size bound, and
// the heap the in-memory history and the JSON document take.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <malloc.h>
#include <unistd.h>

#include "base/secret.h"
#include "core/history.h"
#include "core/history_journal.h"
#include "core/vault.h"

namespace {

namespace json = boost::json;
using namespace tovan::core;

const char* const kWords[] = {"the",  "meeting", "moved", "to",     "Thursday", "please",  "review", "build",
                              "logs", "party",   "Café",  "naïve",  "deploy",   "Σίσυφος", "done",   "Release"};

json::object message(std::size_t i) {
  std::string body;
  for (std::size_t w = 0; w < 4 + i % 16; ++w) {
    if (w) body += ' ';
    body += kWords[(i * 7 + w * 13) % std::size(kWords)];
  }
  // Event IDs as a server makes them: not in the order of their arrival.
  std::string id = "$" + std::to_string((i * 2654435761u) % 1000000007u) + "evt" + std::to_string(i);
  return {{"roomId", "!room" + std::to_string(i % 40) + ":example.org"},
          {"eventId", id},
          {"senderId", "@user" + std::to_string(i % 30) + ":example.org"},
          {"timestampUnixMs", 1700000000000LL + static_cast<std::int64_t>(i) * 1000},
          {"kind", "message"},
          {"messageType", "m.text"},
          {"body", body},
          {"formattedBody", "<p>" + body + "</p>"}};
}

std::uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

double heap_mib() { return static_cast<double>(::mallinfo2().uordblks) / (1024.0 * 1024.0); }

struct Account {
  std::filesystem::path root;
  AccountVault vault;
  json::object document;  // the former way's history document, for the rewrite
  std::size_t next = 0;
  double store_mib = 0;
  double document_mib = 0;
  ~Account() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

std::map<std::size_t, std::unique_ptr<Account>> accounts;

Account& account_of(std::size_t records) {
  auto& slot = accounts[records];
  if (slot) return *slot;
  slot = std::make_unique<Account>();
  slot->root = std::filesystem::temp_directory_path() / ("tovan-append-bench-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(records));
  auto vault = open_account_vault(slot->root, "@bench:example.org", tovan::base::SecretView("bench passphrase"));
  if (!vault) std::abort();
  slot->vault = std::move(*vault);
  json::array list;
  for (std::size_t i = 0; i < records; ++i) list.push_back(message(i));
  const double before_store = heap_mib();
  slot->vault.history.merge(list);
  slot->store_mib = heap_mib() - before_store;
  const double before_document = heap_mib();
  merge_history_update(slot->document, list);
  slot->document_mib = heap_mib() - before_document;
  list = json::array();
  if (!fold_history_journal(slot->vault)) std::abort();
  slot->next = records;
  return *slot;
}

void BM_IncomingMessage(benchmark::State& state, bool journal, std::size_t records) {
  Account& account = account_of(records);
  AccountVault& vault = account.vault;
  if (!journal && !fold_history_journal(vault)) std::abort();
  const std::uint64_t before = bytes_written();
  for (auto _ : state) {
    const json::array batch{message(account.next++)};
    if (journal) {
      merge_account_history(vault, batch);
      if (!save_account_history(vault, 0)) std::abort();
    } else {
      merge_history_update(account.document, batch);
      if (!write_encrypted_json(vault, "history.bin", "history", account.document)) std::abort();
    }
  }
  const std::uint64_t written = bytes_written() - before;
  state.counters["written_bytes_per_message"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
  state.counters["history_heap_mib"] = journal ? account.store_mib : account.document_mib;
  if (journal) {
    // A fold rewrites history.bin once per kJournalFoldBytes of journal.
    const double entry = vault.journal_entries ? static_cast<double>(vault.journal_bytes) / vault.journal_entries : 0;
    const double history_bin = static_cast<double>(std::filesystem::file_size(vault.folder / "history.bin"));
    state.counters["fold_bytes_per_message"] =
        entry > 0 ? history_bin / (static_cast<double>(kJournalFoldBytes) / entry) : 0;
  }
}

// One fold: history.bin written whole from the in-memory history (at the size
// bound, at stop, quit and sign-out). Its CPU spread over the messages a fold
// takes at the size bound is the rest of an incoming message's cost.
void BM_Fold(benchmark::State& state, std::size_t records) {
  Account& account = account_of(records);
  for (auto _ : state) {
    if (!fold_history_journal(account.vault)) std::abort();
  }
  state.counters["history_bin_bytes"] =
      static_cast<double>(std::filesystem::file_size(account.vault.folder / "history.bin"));
}

BENCHMARK_CAPTURE(BM_IncomingMessage, journal_100k, true, 100000)
    ->Unit(benchmark::kMillisecond)->Iterations(1000);
BENCHMARK_CAPTURE(BM_IncomingMessage, rewrite_100k, false, 100000)
    ->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_IncomingMessage, journal_1m, true, 1000000)
    ->Unit(benchmark::kMillisecond)->Iterations(1000);
// Each message's merge into the JSON document at a million records takes a good
// part of a second (its maps are rebuilt in key order): fewer messages here.
BENCHMARK_CAPTURE(BM_IncomingMessage, rewrite_1m, false, 1000000)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_CAPTURE(BM_Fold, fold_100k, 100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Fold, fold_1m, 1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
