/*
 * Runs HTTP requests on one background thread that drives a curl multi handle, and hands each
 * result back to the coroutine that awaits it. A request becomes a heap-allocated transfer whose
 * completion wraps the awaiting handler; callers queue it under a mutex and wake the thread, which
 * moves it into a map that no other thread touches. Curl's callbacks then fill the response, or
 * pass the body to a sink, until the transfer ends. Success, failure, cancellation and shutdown
 * each take the transfer out of its container before completing it, so a handler is called once.
 * Cancellation travels as a numeric id through the same queue, because curl handles must not be
 * used from two threads at once.
 */
#include "matrix/detail/transport.h"

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto.h"

namespace asio = boost::asio;

namespace tovan::matrix {
namespace {

using Outcome = base::Result<HttpResponse>;

// Type-erased completion of one awaiting operation.
struct Completion {
  virtual ~Completion() = default;
  virtual void complete(Outcome outcome) = 0;
};

// The work guard keeps the handler's execution context from running out of work while the transfer
// is in flight on the transport thread. complete() moves the handler out, so it may be called only
// once.
template <typename Handler>
struct HandlerCompletion final : Completion {
  explicit HandlerCompletion(Handler h)
      : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}
  void complete(Outcome outcome) override {
    auto executor = work.get_executor();
    // Posted rather than called, so the awaiting code resumes on its own executor and not on the
    // transport thread. The guard is released after the post, when the queued handler itself keeps
    // the context busy.
    asio::post(executor, [h = std::move(handler), o = std::move(outcome)]() mutable {
      std::move(h)(std::move(o));
    });
    work.reset();
  }
  // Must stay declared before work, whose initialiser reads the executor from this member.
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

// Everything one request needs until it ends. Curl keeps raw pointers to this object, to its body
// and to its header list without copying them, so it stays at one heap address and must outlive
// its use in the multi handle.
struct Transfer {
  std::uint64_t id = 0;
  HttpRequest request;
  std::unique_ptr<Completion> completion;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpResponse response;
  bool too_large = false;
  std::size_t received = 0;  // body bytes so far, wherever they went
  std::optional<std::string> stream_failure;  // why the body source or sink aborted

  ~Transfer() {
    // The token is a secret: wipe every copy this transfer made of it.
    for (curl_slist* h = headers; h; h = h->next) base::secure_zero(h->data, std::strlen(h->data));
    base::secure_zero(request.access_token.data(), request.access_token.size());
    if (request.secret_body) base::secure_zero(request.body.data(), request.body.size());
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
};

// Curl's body callback: returning a count other than n aborts the transfer. The limit is tested
// before the chunk is taken: with a limit of 1000 and 900 bytes received, a chunk of 100 passes
// and one of 101 aborts.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->received + n > t->request.max_response_bytes) {
    t->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->received += n;
  if (t->request.body_sink) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Only a success streams out; an error answer stays in memory for its text.
    if (status >= 200 && status <= 299) {
      if (auto written = t->request.body_sink->write(std::string_view(data, n)); !written) {
        t->stream_failure = written.error();
        return 0;
      }
      return n;
    }
  }
  t->response.body.append(data, n);
  return n;
}

// Curl's upload callback. A return of 0 tells curl the body has ended, so a failing source must
// return the abort code instead; its error text is kept for finish_done.
size_t on_read(char* out, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto given = t->request.body_source->read(out, size * count);
  if (!given) {
    t->stream_failure = given.error();
    return CURL_READFUNC_ABORT;
  }
  return *given;
}

// Curl calls this once per header line, with no terminating NUL. Names are matched whatever their
// case, and the value is kept as text: "Retry-After: 30\r\n" stores "30". If the header repeats,
// the last one wins.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  constexpr std::string_view name = "retry-after:";
  if (line.size() > name.size()) {
    bool match = std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
      return a == std::tolower(static_cast<unsigned char>(b));
    });
    if (match) {
      auto value = line.substr(name.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      t->response.retry_after = std::string(value);
    }
  }
  return n;
}

// A timeout gets its own constant, so callers can tell it from other failures.
std::string transfer_error(CURLcode code) {
  if (code == CURLE_OPERATION_TIMEDOUT) return kRequestTimedOut;
  // curl's own descriptions name no URL, query or credential.
  return std::string("error sending request: ") + curl_easy_strerror(code);
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

// Shared between the callers and the transport thread. Callers only fill the queues and wake the
// thread; adding, running and removing handles is left to run().
struct Transport::State {
  std::mutex mutex;  // guards the three fields below
  std::vector<std::unique_ptr<Transfer>> starting;
  std::vector<std::uint64_t> cancelling;
  bool stopping = false;

  // Atomic because requests may be created on several threads. Cancellation names a transfer by id
  // rather than by pointer, so a late cancel cannot reach freed memory.
  std::atomic<std::uint64_t> next_id{1};
  CURLM* multi = nullptr;
  std::thread thread;
  // Owned by the transport thread alone.
  std::map<std::uint64_t, std::unique_ptr<Transfer>> active;

  void start(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        starting.push_back(std::move(transfer));
      }
    }
    // Still non-null only if the push was skipped, since the move empties it. Completing happens
    // outside the lock.
    if (transfer) {  // the transport is shutting down
      transfer->completion->complete(base::fail(kRequestCancelled));
      return;
    }
    curl_multi_wakeup(multi);
  }

  // Just queues the id; the transport thread does the work. An id whose transfer has already ended
  // is ignored by finish().
  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      cancelling.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  // Runs on the transport thread. Returns false only when curl gives no handle; the transfer then
  // never enters the multi handle, and run() completes it with an error.
  bool prepare(Transfer& t) {
    t.easy = curl_easy_init();
    if (!t.easy) return false;
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are returned to the caller as ordinary responses, so the authorization header is
    // not carried on to another address.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for timeouts, which is not safe in a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // Curl reads 0 as no timeout, hence the minimum of 1 ms. Connecting is capped separately: a
    // 30000 ms request may spend 15000 ms on it, a 5000 ms request all 5000.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, t.request.timeout.count())));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::clamp<long long>(t.request.timeout.count(), 1, 15'000)));
    // Lets curl refuse early when the server announces too large a body; on_body counts the bytes
    // that really arrive.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.request.max_response_bytes));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);

    const std::string& method = t.request.method;
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      // Replaces just the verb. The options below still decide how the body is sent, so a PUT from
      // memory uses curl's POST machinery under the name PUT.
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (t.request.body_source) {
        if (method == "PUT") {
          curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
          curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.request.body_source->size()));
        } else {
          curl_easy_setopt(e, CURLOPT_POST, 1L);
          curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body_source->size()));
        }
        curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(e, CURLOPT_READDATA, &t);
      } else if (!t.request.body.empty() || method == "POST" || method == "PUT") {
        // Curl does not copy this buffer, so request.body must stay unchanged until the transfer
        // ends. The explicit size allows NUL bytes, and makes an empty POST or PUT send a zero
        // length.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
      }
    }
    for (const auto& [name, value] : t.request.headers) {
      t.headers = curl_slist_append(t.headers, (name + ": " + value).c_str());
    }
    if (!t.request.access_token.empty()) {
      std::string header = "Authorization: Bearer " + t.request.access_token;
      t.headers = curl_slist_append(t.headers, header.c_str());
      // The list holds its own copy of the header, so this one can be wiped at once; the list's
      // copy is wiped by ~Transfer.
      base::secure_zero(header.data(), header.size());
    }
    // Removes the Expect header curl may add to larger uploads, which would make it wait for an
    // interim answer before sending the body.
    t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    return true;
  }

  // Taking the transfer out of the map first means a later cancel or completion for the same id
  // finds nothing. The handle must leave the multi handle before ~Transfer frees it at the end of
  // this function.
  void finish(std::uint64_t id, Outcome outcome) {
    auto it = active.find(id);
    if (it == active.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    t->completion->complete(std::move(outcome));
  }

  // Our own reasons are checked before curl's code, because an abort from a callback reaches here
  // as a generic write or callback error. Each call to finish() destroys t, so nothing may use it
  // afterwards.
  void finish_done(Transfer& t, CURLcode code) {
    if (t.stream_failure) {
      finish(t.id, base::fail(*t.stream_failure));
      return;
    }
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      finish(t.id, base::fail(kResponseTooLarge));
      return;
    }
    if (code != CURLE_OK) {
      finish(t.id, base::fail(transfer_error(code)));
      return;
    }
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.response.status);
    char* type = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) t.response.content_type = type;
    // Moved out beforehand, since finish() destroys the transfer that holds it.
    HttpResponse response = std::move(t.response);
    finish(t.id, std::move(response));
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> new_transfers;
      std::vector<std::uint64_t> cancels;
      {
        std::lock_guard lock(mutex);
        // Leaves before the swap, so transfers still queued stay in starting for the shutdown code
        // below.
        if (stopping) break;
        new_transfers.swap(starting);
        cancels.swap(cancelling);
      }
      for (auto& t : new_transfers) {
        if (!prepare(*t)) {
          t->completion->complete(base::fail("error sending request: the transfer could not be set up"));
          continue;
        }
        curl_multi_add_handle(multi, t->easy);
        auto id = t->id;
        active.emplace(id, std::move(t));
      }
      // Handled after the new transfers are added, so a request queued and cancelled in the same
      // round is found in active.
      for (auto id : cancels) finish(id, base::fail(kRequestCancelled));

      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        if (t) finish_done(*t, msg->data.result);
      }
      // Sleeps until there is socket activity, a curl timer, a wakeup or one second has passed. A
      // wakeup sent before this call still makes it return at once, so work queued during the
      // round is not left waiting.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Shutting down: nothing more is started; everyone waiting learns it was cancelled.
    std::vector<std::unique_ptr<Transfer>> leftover;
    {
      std::lock_guard lock(mutex);
      // With stopping set, start() adds nothing more, so this takes the last of the queue.
      leftover.swap(starting);
    }
    for (auto& t : leftover) t->completion->complete(base::fail(kRequestCancelled));
    while (!active.empty()) finish(active.begin()->first, base::fail(kRequestCancelled));
  }
};

Transport::Transport() : state_(std::make_shared<State>()) {
  // Curl's global setup must be done before its first use; a function-local static runs it once
  // even if transports are created on several threads.
  static CurlGlobal global;
  state_->multi = curl_multi_init();
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

// The order matters: set the flag, wake the thread so that join need not wait out the poll, and
// free the multi handle once the thread has completed and removed every transfer.
Transport::~Transport() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  curl_multi_wakeup(state_->multi);
  state_->thread.join();
  curl_multi_cleanup(state_->multi);
}

namespace {

// Starts one transfer for an awaiting operation. A named type, not a lambda:
// g++ 12 destroys lambda temporaries of a co_await expression twice.
struct InitiateTransfer {
  // Weak, so neither an unstarted operation nor a cancellation slot keeps the state alive after
  // the Transport has gone; starting then completes as cancelled.
  std::weak_ptr<Transport::State> weak;

  template <typename Handler>
  void operator()(Handler handler, std::unique_ptr<Transfer> t) const {
    auto state = weak.lock();
    if (!state) {
      HandlerCompletion<Handler>(std::move(handler)).complete(base::fail(kRequestCancelled));
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The slot is set before the transfer starts so that a completion on
    // another thread can never race with installing it.
    if (slot.is_connected()) {
      slot.assign([w = weak, id = t->id](asio::cancellation_type) {
        if (auto s = w.lock()) s->cancel(id);
      });
    }
    // The handler is moved away here, so its cancellation slot has to be read earlier.
    t->completion = std::make_unique<HandlerCompletion<Handler>>(std::move(handler));
    state->start(std::move(t));
  }
};

}  // namespace

// Not a coroutine: it hands back the awaitable of the operation itself.
asio::awaitable<base::Result<HttpResponse>> Transport::perform(HttpRequest request) {
  // The request is taken over at the call, but the transfer is queued only when the returned
  // awaitable is awaited.
  auto transfer = std::make_unique<Transfer>();
  transfer->id = state_->next_id++;
  transfer->request = std::move(request);
  return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      InitiateTransfer{state_}, asio::use_awaitable, std::move(transfer));
}

}  // namespace tovan::matrix
