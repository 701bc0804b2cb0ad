/*
 * Runs an io_context on a pool of worker threads and starts cancellable coroutines on it. A task's
 * handles and handlers share one Control block, whose strand orders start and cancellation.
 * Aborting has two parts: a flag that blocks publishing at once, and a signal that reaches the
 * coroutine later.
 */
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
  // Without this guard run() returns as soon as no work is left, and the workers would end before
  // the first task.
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
    // The runtime's destructor runs on this return and would otherwise join the same threads a
    // second time.
    runtime->workers_.clear();
    return base::fail(error.what());
  }
  return runtime;
}

BridgeRuntime::~BridgeRuntime() {
  guard_.reset();
  // Aborted tasks end quickly; whatever still runs after a while is stopped.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // With the guard gone, the context stops by itself once its work runs out, so an idle runtime
  // leaves this loop early.
  while (!io_.stopped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  io_.stop();
  for (auto& t : workers_) t.join();
}

bool BridgeRuntime::on_worker_thread() const { return current_worker_of == this; }

struct TaskHandle::Control {
  explicit Control(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();
  std::atomic<bool> finished{false};
};

TaskHandle TaskHandle::spawn(asio::any_io_executor executor,
                             std::function<asio::awaitable<void>(std::shared_ptr<Liveness>)> body) {
  TaskHandle handle;
  handle.control_ = std::make_shared<Control>(executor);
  auto control = handle.control_;
  // The spawn happens on the strand, so the signal is only ever touched there.
  // The body lives as long as the task, so a coroutine lambda's captures stay valid.
  auto kept = std::make_shared<std::function<asio::awaitable<void>(std::shared_ptr<Liveness>)>>(std::move(body));
  // Strand order also puts this start ahead of the signal from an abort() made right after spawn()
  // returns, so the slot is connected by then.
  asio::post(control->strand, [control, kept] {
    asio::co_spawn(control->strand, (*kept)(control->liveness),
                   asio::bind_cancellation_slot(control->signal.slot(), [control, kept](std::exception_ptr) {
                     control->finished.store(true);
                   }));
  });
  return handle;
}

bool TaskHandle::finished() const { return control_ && control_->finished.load(); }

void TaskHandle::abort() const {
  if (!control_) return;
  {
    // Must not be reached from inside a publish of the same task, which already holds this mutex.
    std::lock_guard lock(control_->liveness->mutex);
    control_->liveness->aborted = true;
  }
  asio::post(control_->strand, [control = control_] { control->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace tovan::bridge
