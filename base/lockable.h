#pragma once
// A value guarded by a mutex. When an exception leaves a locked section the
// value may be half changed, so the Lockable marks itself broken and every
// later access fails with its "<thing> unavailable" text instead of showing
// that value.
//
//   base::Lockable<ViewState> view_{"View state unavailable"};
//   auto guard = view_.lock();
//   if (!guard) return guard.failure();
//   (*guard)->selected_room = id;
//
//   auto count = view_.with([](ViewState& v) { return v.rooms.size(); });

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace tovan::base {

namespace detail {
template <typename T> struct IsResult : std::false_type {};
template <typename T> struct IsResult<Result<T>> : std::true_type {};
}  // namespace detail

template <typename T>
class Lockable {
 public:
  // Holds the lock while alive. An exception unwinding past it marks the
  // Lockable broken.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->broken_.store(true);
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Lockable;
    Guard(Lockable* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Lockable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <typename... Args>
  explicit Lockable(std::string unavailable_text, Args&&... args)
      : unavailable_text_(std::move(unavailable_text)), value_(std::forward<Args>(args)...) {}
  Lockable(const Lockable&) = delete;
  Lockable& operator=(const Lockable&) = delete;

  // Waits for the lock; fails with the unavailable text when broken.
  Result<Guard> lock() { return lock(unavailable_text_); }
  Result<Guard> lock(std::string_view unavailable_text) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (broken_.load()) return fail(std::string(unavailable_text));
    return Guard(this, std::move(lock));
  }

  // One attempt: nullopt when another holder has it.
  Result<std::optional<Guard>> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::optional<Guard>();
    if (broken_.load()) return fail(unavailable_text_);
    return std::optional<Guard>(Guard(this, std::move(lock)));
  }

  // Runs f(T&) under the lock. Returns Result<R> (Status for void; a
  // Result returned by f is passed through, not nested). An exception from f
  // marks the Lockable broken and propagates.
  template <typename F>
  auto with(F&& f) {
    using R = std::invoke_result_t<F, T&>;
    using Out = std::conditional_t<std::is_void_v<R>, Status,
                                   std::conditional_t<detail::IsResult<R>::value, R, Result<R>>>;
    auto guard = lock();
    if (!guard) return Out(guard.failure());
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)(**guard);
      return Out();
    } else {
      return Out(std::forward<F>(f)(**guard));
    }
  }

  bool broken() const { return broken_.load(); }
  const std::string& unavailable_text() const { return unavailable_text_; }

 private:
  std::string unavailable_text_;
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace tovan::base
