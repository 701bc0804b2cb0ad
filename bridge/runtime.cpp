#include "bridge/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>

namespace asio = boost::asio;

namespace tovan::bridge {
namespace {
thread_local const BridgeRuntime* current_worker_of = nullptr;
}

base::Result<std::unique_ptr<BridgeRuntime>> BridgeRuntime::create(unsigned workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<BridgeRuntime> runtime(new BridgeRuntime());
  runtime->guard_.emplace(runtime->io_.get_executor());
  try {
    for (unsigned i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([r = runtime.get()] {
        current_worker_of = r;
        r->io_.run();
      });
    }
  } catch (const std::system_error& error) {
    runtime->guard_.reset();
    runtime->io_.stop();
    for (auto& t : runtime->workers_) t.join();
    runtime->workers_.clear();
    return base::fail(error.what());
  }
  return runtime;
}

BridgeRuntime::~BridgeRuntime() {
  guard_.reset();
  // Aborted tasks end quickly; whatever still runs after a while is stopped.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!io_.stopped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  io_.stop();
  for (auto& t : workers_) t.join();
}

bool BridgeRuntime::on_worker_thread() const { return current_worker_of == this; }

TaskHandle TaskHandle::spawn(asio::any_io_executor executor,
                             std::function<asio::awaitable<void>(std::shared_ptr<Liveness>)> body) {
  TaskHandle handle;
  handle.strand_ = asio::make_strand(executor);
  handle.signal_ = std::make_shared<asio::cancellation_signal>();
  handle.liveness_ = std::make_shared<Liveness>();
  asio::co_spawn(handle.strand_, body(handle.liveness_),
                 asio::bind_cancellation_slot(handle.signal_->slot(), [signal = handle.signal_](std::exception_ptr) {}));
  return handle;
}

void TaskHandle::abort() const {
  if (!liveness_) return;
  {
    std::lock_guard lock(liveness_->mutex);
    liveness_->aborted = true;
  }
  // The signal belongs to the task's strand; emit it there.
  asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

}  // namespace tovan::bridge
