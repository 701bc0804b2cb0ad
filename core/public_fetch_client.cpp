// The guarded fetch: the preview runtime (two threads, each driving a libcurl multi handle), the
// client settings, the public-only resolver and the request gate.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include <curl/curl.h>

#include "core/preview_network.h"
#include "base/crypto.h"
#include "core/public_fetch.h"

namespace tovan::core {
namespace {

using namespace std::chrono_literals;

// Bounds the name lookup and, separately, libcurl's connection phase; the total below covers both
// and the download.
constexpr auto kConnectTimeout = 5s;
constexpr auto kTotalTimeout = 12s;
constexpr char kUserAgent[] = "TovanChatPreview/2";

// Why a callback stopped the transfer. It is set before the callback returns 0, because libcurl
// itself then reports just a write error.
enum class Outcome { none, refused, too_large };

// One request on the runtime: its handle, what has arrived, and the caller waiting for it.
struct Transfer {
  // A Transfer lives on the stack of fetch_public_async, which waits for `done`. The worker's raw
  // pointer is valid until that promise is set and must not be used afterwards.
  CURL* easy = nullptr;
  std::size_t limit = 0;
  std::string body;
  std::optional<std::string> content_type;  // first Content-Type of the final response
  std::optional<std::string> content_length;
  // Set at the blank line that ends the final headers; it tells a failed download from a failed
  // request.
  bool response_arrived = false;
  Outcome outcome = Outcome::none;
  std::vector<std::string> vetted;  // the addresses the connection may use (inet_ntop form)
  std::uint16_t loopback_port = 0;  // tests only: where a vetted address is reached
  // Set once per transfer: when libcurl refuses the handle, or when the transfer ends.
  std::promise<CURLcode> done;
};

// Runs transfers on background threads, each driving its own multi handle. Callers put a Transfer
// into a worker's list and wake it; apart from that wake-up, which libcurl allows from another
// thread, the multi handle is used by its worker alone once started.
class PreviewRuntime {
 public:
  // Two workers; false when a multi handle or a thread cannot be made.
  bool start() {
    // Both multi handles exist before the first thread starts, so a failure here leaves no thread
    // behind.
    for (auto& worker : workers_) {
      worker.multi = curl_multi_init();
      if (worker.multi == nullptr) return false;
    }
    try {
      for (auto& worker : workers_) {
        // The detached thread keeps a reference into this object, which must therefore never be
        // destroyed once a thread runs.
        std::thread([&worker] { run(worker); }).detach();
      }
    } catch (...) {
      return false;
    }
    return true;
  }

  void submit(Transfer* transfer) {
    // Alternates between the workers; the counter wraps from an odd to an even value, so the
    // alternation holds.
    Worker& worker = workers_[next_++ % 2];
    {
      std::lock_guard lock(worker.mutex);
      worker.incoming.push_back(transfer);
    }
    // Ends the worker's poll at once; without it a new request could sit for up to a second. A
    // wake-up sent just before the poll starts is not lost, as libcurl lets the next poll return
    // immediately.
    curl_multi_wakeup(worker.multi);
  }

 private:
  // The mutex guards `incoming` alone; `multi` is set before the threads start and does not change
  // after.
  struct Worker {
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::vector<Transfer*> incoming;
  };

  // Each round takes over new transfers, lets libcurl work, reports the finished ones and then
  // sleeps until there is more to do.
  static void run(Worker& worker) {
    for (;;) {
      std::vector<Transfer*> incoming;
      {
        std::lock_guard lock(worker.mutex);
        // Swapping empties the list in one short step, so submit does not wait while libcurl
        // works.
        incoming.swap(worker.incoming);
      }
      for (Transfer* transfer : incoming) {
        // The private pointer leads from a finished handle back to its Transfer.
        curl_easy_setopt(transfer->easy, CURLOPT_PRIVATE, transfer);
        // A handle that was not added never yields a done message, so the promise is settled here
        // or the caller would wait forever.
        if (curl_multi_add_handle(worker.multi, transfer->easy) != CURLM_OK) transfer->done.set_value(CURLE_FAILED_INIT);
      }
      int running = 0;
      curl_multi_perform(worker.multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(worker.multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        // Copied out now because removing the handle invalidates the message.
        const CURLcode result = message->data.result;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
        // Must come before set_value: once the promise is set, the caller's thread cleans up the
        // handle and its Transfer goes out of scope.
        curl_multi_remove_handle(worker.multi, easy);
        if (transfer != nullptr) transfer->done.set_value(result);
      }
      curl_multi_poll(worker.multi, nullptr, 0, 1000, nullptr);
    }
  }

  Worker workers_[2];
  std::atomic<unsigned> next_{0};
};

// Kept until the process ends: the workers never stop, so neither may what they use.
base::Result<PreviewRuntime*> preview_runtime() {
  // Built once, on the first request, also when several threads arrive together. A failure is kept
  // too, so later calls get the same error without a new attempt.
  static const base::Result<PreviewRuntime*> runtime = []() -> base::Result<PreviewRuntime*> {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return base::fail("Preview runtime unavailable");
    auto* made = new PreviewRuntime();
    // The object is not deleted on failure, since one detached worker may already be running on
    // it.
    if (!made->start()) return base::fail("Preview runtime unavailable");
    return made;
  }();
  return runtime;
}

// The fixed header list every request carries besides the user agent.
struct PreviewClient {
  curl_slist* headers = nullptr;
};

// Made once and shared by concurrent requests. libcurl does not copy the list, so it must be
// neither changed nor freed while requests may run.
base::Result<const PreviewClient*> preview_client() {
  static const base::Result<const PreviewClient*> client = []() -> base::Result<const PreviewClient*> {
    auto* made = new PreviewClient();
    made->headers = curl_slist_append(nullptr, "Accept: */*");
    if (made->headers == nullptr) return base::fail("Preview client unavailable");
    return made;
  }();
  return client;
}

// Taken before the name lookup and held to the end of the request; a fifth request fails at once
// instead of queueing.
std::counting_semaphore<4> request_gate(4);

// An address of another family gives an empty text, which public_literal refuses.
std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

bool public_literal(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  // is_public_ip compares in host byte order, so the network-order value is turned first.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return is_public_ip(base::Ipv4Address{ntohl(v4.s_addr)});
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    base::Ipv6Address address;
    // Two bytes in network order form one piece: 0x20 and 0x01 give 0x2001.
    for (int i = 0; i < 8; ++i) address.pieces[i] = static_cast<std::uint16_t>(v6.s6_addr[2 * i] << 8 | v6.s6_addr[2 * i + 1]);
    return is_public_ip(address);
  }
  return false;
}

// The resolver's answer, in order, as address literals; an empty list when the lookup failed or
// did not answer within the connect time-out.
std::vector<std::string> system_lookup(const std::string& host) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable ready;
    bool finished = false;
    std::vector<std::string> addresses;
  };
  // Shared by the caller and the thread, so a late answer still has somewhere to go after the
  // caller has timed out and left.
  auto lookup = std::make_shared<Lookup>();
  try {
    // A lookup the system never answers must not hold the caller past the time-out; the thread
    // ends on its own whenever the system answers.
    std::thread([lookup, host] {
      addrinfo hints{};
      // Asks for IPv4 and IPv6 alike, so the later test sees the answers of both families. Naming
      // the socket type avoids one entry per type for the same address.
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* results = nullptr;
      std::vector<std::string> found;
      if (getaddrinfo(host.c_str(), nullptr, &hints, &results) == 0) {
        for (addrinfo* r = results; r != nullptr; r = r->ai_next) found.push_back(address_text(r->ai_addr));
        freeaddrinfo(results);
      }
      std::lock_guard lock(lookup->mutex);
      lookup->addresses = std::move(found);
      lookup->finished = true;
      lookup->ready.notify_all();
    }).detach();
  } catch (...) {
    return {};
  }
  std::unique_lock lock(lookup->mutex);
  // The condition covers an answer that came before the wait began as well as spurious wake-ups.
  if (!lookup->ready.wait_for(lock, kConnectTimeout, [&] { return lookup->finished; })) return {};
  return lookup->addresses;
}

// Every answer must be public, or the name is refused as a whole ("Private preview destination").
base::Result<std::vector<std::string>> resolve_public(const PreviewNetwork* network, const base::Url& url) {
  // Relies on validate_public_url having refused addresses without a host.
  const auto& host = *url.host;
  std::vector<std::string> addresses;
  if (host.kind == base::HostKind::ipv4) {
    addresses.push_back(base::serialize_ipv4(host.ipv4));
  } else if (host.kind == base::HostKind::ipv6) {
    addresses.push_back(base::serialize_ipv6(host.ipv6));
  } else if (network != nullptr) {
    // A name missing from the table leaves the list empty and is refused below, as a failed system
    // lookup is.
    if (auto it = network->hosts.find(host.text); it != network->hosts.end()) addresses = it->second;
  } else {
    addresses = system_lookup(host.text);
  }
  if (addresses.empty()) return base::fail("Private preview destination");
  for (auto& address : addresses) {
    if (!public_literal(address)) return base::fail("Private preview destination");
    // One spelling for the comparison in the socket callback.
    sockaddr_storage parsed{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&parsed);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&parsed);
    // Parsing and printing again yields the inet_ntop form, so "2A00:0:0:0:0:0:0:1" becomes
    // "2a00::1". Without this the text comparison in open_vetted_socket could miss a vetted
    // address.
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      parsed.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      parsed.ss_family = AF_INET6;
    }
    address = address_text(reinterpret_cast<sockaddr*>(&parsed));
  }
  return addresses;
}

// Refuses every socket to an address that was not vetted for this transfer.
curl_socket_t open_vetted_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(data);
  // Only ordinary outgoing connections are expected; a socket for another purpose is refused.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const auto* raw = reinterpret_cast<const sockaddr*>(&address->addr);
  std::uint16_t port = 0;
  if (raw->sa_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(raw)->sin_port);
  if (raw->sa_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(raw)->sin6_port);
  const std::string text = address_text(raw);
  // This tests the address libcurl is about to connect to, whatever led to it. A family other than
  // the two above leaves the port at 0 and fails as well.
  if (port != 443 || std::find(transfer->vetted.begin(), transfer->vetted.end(), text) == transfer->vetted.end()) {
    return CURL_SOCKET_BAD;
  }
  // Comes after the test, so a test network passes the same check as a real one. libcurl connects
  // to what `address` holds on return, hence the rewrite in place.
  if (transfer->loopback_port != 0) {
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_port = htons(transfer->loopback_port);
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address->family = AF_INET;
    address->addrlen = sizeof loopback;
    std::memcpy(&address->addr, &loopback, sizeof loopback);
  }
  // Reads the family after the possible rewrite: a vetted IPv6 address then gets an IPv4 socket.
  // SOCK_CLOEXEC keeps the socket out of programs started by this process.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

// A header's value without the blanks around it, as the HTTP field syntax reads it.
std::string field_value(std::string_view line, std::size_t colon) {
  // The line end goes first, since it hides the trailing blanks: " image/gif \r\n" ends as
  // "image/gif".
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return std::string(value);
}

// libcurl passes one complete header line per call; returning anything but its length aborts the
// transfer. The blank line closes the headers, so status and declared size are judged there,
// before body data is accepted.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {  // an interim answer: the real one follows
      // Dropped so that the first-one-wins rule below applies to the final response and not to the
      // interim one.
      transfer->content_type.reset();
      transfer->content_length.reset();
      return length;
    }
    transfer->response_arrived = true;
    // Redirects are not followed, so a 3xx answer ends here as refused too.
    if (status < 200 || status > 299) {
      transfer->outcome = Outcome::refused;
      return 0;
    }
    if (transfer->content_length) {
      const std::string& declared = *transfer->content_length;
      // A length that is not plain digits is ignored; on_body still counts what really arrives.
      const bool digits = !declared.empty() && declared.find_first_not_of("0123456789") == std::string::npos;
      // The digit count is tested first because std::stoull throws on overflow; a number of 19
      // digits always fits into 64 bits.
      if (digits && (declared.size() > 19 || std::stoull(declared) > transfer->limit)) {
        transfer->outcome = Outcome::too_large;
        return 0;
      }
    }
    return length;
  }
  const std::size_t colon = line.find(':');
  // The status line, such as "HTTP/1.1 200 OK", has no colon and is passed over.
  if (colon == std::string_view::npos) return length;
  const std::string name = lower(std::string(line.substr(0, colon)));
  // The first of a repeated header wins.
  if (name == "content-type" && !transfer->content_type) transfer->content_type = field_value(line, colon);
  if (name == "content-length" && !transfer->content_length) transfer->content_length = field_value(line, colon);
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // The sum stops at the maximum instead of wrapping to a small number that would pass the limit.
  const std::size_t total =
      transfer->body.size() > std::numeric_limits<std::size_t>::max() - length ? std::numeric_limits<std::size_t>::max()
                                                                               : transfer->body.size() + length;
  // A body of exactly the limit is accepted. With 131,000 bytes held and a limit of 131,072, a
  // chunk of 100 stops the transfer and is not stored.
  if (total > transfer->limit) {
    transfer->outcome = Outcome::too_large;
    return 0;
  }
  transfer->body.append(data, length);
  return length;
}

// One byte outside tab and printable ASCII empties the whole type. "Image/GIF; a=b" gives
// "image/gif"; without a ";" the full value is kept.
std::string media_type_of(const std::optional<std::string>& header) {
  if (!header) return {};
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 32 || c > 126)) return {};
  }
  return lower(header->substr(0, header->find(';')));
}

// Blocks the calling thread despite its name: it takes a permit, resolves and tests the host, sets
// up a handle bound to the tested addresses, gives it to a worker and waits. The caller must have
// validated `url`.
base::Result<FetchedBody> fetch_public_async(PreviewRuntime& runtime, const PreviewNetwork* network,
                                             const base::Url& url, std::size_t limit) {
  if (!request_gate.try_acquire()) return base::fail("Preview service busy; try again");
  struct Permit {
    ~Permit() { request_gate.release(); }
  } permit;
  auto client = preview_client();
  if (!client) return client.failure();

  // Started before the lookup, so time spent resolving is taken off the transfer's share.
  const auto started = std::chrono::steady_clock::now();
  auto vetted = resolve_public(network, url);
  if (!vetted) return base::fail("Preview request failed or timed out");

  Transfer transfer;
  transfer.limit = limit;
  transfer.vetted = *vetted;
  if (network != nullptr) transfer.loopback_port = network->loopback_port;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return base::fail("Preview request failed or timed out");
  transfer.easy = easy;
  curl_slist* pinned = nullptr;
  // Gives libcurl the tested addresses as "name:443:first,[second]", with IPv6 in brackets, so it
  // does no lookup of its own that could answer differently. A literal address needs no entry and
  // leaves the list null.
  if (url.host->kind == base::HostKind::domain) {
    std::string entry = url.host->text + ":443:";
    for (std::size_t i = 0; i < vetted->size(); ++i) {
      const std::string& address = (*vetted)[i];
      entry += (i ? "," : "") + (address.find(':') != std::string::npos ? "[" + address + "]" : address);
    }
    pinned = curl_slist_append(nullptr, entry.c_str());
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kTotalTimeout - (std::chrono::steady_clock::now() - started));
  // A lookup of 3 s leaves 9,000 ms. Zero must not reach libcurl, which reads it as no time limit.
  if (left.count() <= 0) {
    curl_easy_cleanup(easy);
    curl_slist_free_all(pinned);
    return base::fail("Preview request failed or timed out");
  }
  std::string target = url.serialize(true);
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A redirect target would not have gone through validate_public_url or resolve_public.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // The empty string also overrides proxy settings from the environment. Through a proxy, the
  // socket check would see the proxy's address and not the destination's.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, (*client)->headers);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  // Keeps libcurl from using signals for time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // libcurl does not copy this list, so it is freed only after the transfer has ended.
  curl_easy_setopt(easy, CURLOPT_RESOLVE, pinned);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_vetted_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  // A connection of an earlier transfer was made to addresses vetted then; this one uses its own.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  // Replaces just the trust anchors; the certificate and host name checks stay at libcurl's
  // defaults, which are on.
  if (network != nullptr) curl_easy_setopt(easy, CURLOPT_CAINFO, network->ca_file.c_str());

  // Taken before submit, because from then on the Transfer is the worker's until get() returns.
  auto finished = transfer.done.get_future();
  runtime.submit(&transfer);
  const CURLcode result = finished.get();
  // The worker has already removed the handle from its multi handle when get() returns, as cleanup
  // requires.
  curl_easy_cleanup(easy);
  curl_slist_free_all(pinned);
  // An address may carry a service key in its query: no copy of it outlives the request.
  base::secure_zero(target);

  // Looked at before `result`, since a stop by a callback also shows up there as an error and
  // would hide the reason.
  switch (transfer.outcome) {
    case Outcome::refused:
      return base::fail("Preview server refused the request");
    case Outcome::too_large:
      return base::fail("Preview exceeds the download limit");
    case Outcome::none:
      break;
  }
  if (result != CURLE_OK) {
    return base::fail(transfer.response_arrived ? "Preview download failed" : "Preview request failed or timed out");
  }
  if (!transfer.response_arrived) return base::fail("Preview request failed or timed out");
  return FetchedBody{std::move(transfer.body), media_type_of(transfer.content_type)};
}

}  // namespace

// Validates before the runtime is started, so a refused address creates no threads. The query of
// the parsed address may carry a key and is zeroed both when the runtime is unavailable and after
// the fetch.
base::Result<FetchedBody> fetch_public_on(const PreviewNetwork* network, std::string_view url, std::size_t limit) {
  auto parsed = validate_public_url(url);
  if (!parsed) return parsed.failure();
  auto runtime = preview_runtime();
  if (!runtime) {
    if (parsed->query) base::secure_zero(*parsed->query);
    return runtime.failure();
  }
  auto fetched = fetch_public_async(**runtime, network, *parsed, limit);
  if (parsed->query) base::secure_zero(*parsed->query);
  return fetched;
}

base::Result<FetchedBody> fetch_public(std::string_view url, std::size_t limit) {
  return fetch_public_on(nullptr, url, limit);
}

}  // namespace tovan::core
