#pragma once
// The coroutine types of the service. DetachedTask starts at once and frees
// its own frame when it ends: a connection's handler or a loop's accept task.
// OwnedTask starts at once too, and its holder owns its frame.
// Async<T> starts when awaited and hands its result back to the awaiting
// coroutine, resuming it directly (symmetric transfer). An exception escaping
// an Async (std::bad_alloc in practice) is kept and rethrown at the awaiting
// co_await, so that it costs the one connection it belongs to. detach() starts
// an Async<void> that nobody awaits: its one frame frees itself at its end.

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

struct DetachedTask {
  struct promise_type {
    DetachedTask get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// Starts at once, as a DetachedTask does, but its frame belongs to whoever
// holds it: destroyed with the holder while it is still suspended, so that it
// can never outlive what it works on; after its end it waits, done, for the
// holder to go or to start another.
class OwnedTask {
 public:
  struct promise_type {
    OwnedTask get_return_object() noexcept {
      return OwnedTask(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };

  OwnedTask() = default;
  OwnedTask(OwnedTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  OwnedTask& operator=(OwnedTask&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  OwnedTask(const OwnedTask&) = delete;
  OwnedTask& operator=(const OwnedTask&) = delete;
  ~OwnedTask() { reset(); }

  bool running() const { return handle_ && !handle_.done(); }
  void reset() {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

 private:
  explicit OwnedTask(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

template <class T>
class Async;

namespace detail {

struct AsyncPromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr escaped;

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      std::coroutine_handle<> next = self.promise().continuation;
      if (next) return next;
      // Detached: nobody takes the result, so the frame goes here.
      if (self.promise().escaped) std::terminate();
      self.destroy();
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { escaped = std::current_exception(); }
  void rethrowEscaped() {
    if (escaped) std::rethrow_exception(escaped);
  }
};

template <class T>
struct AsyncPromise : AsyncPromiseBase {
  std::optional<T> value;

  Async<T> get_return_object() noexcept;
  void return_value(T v) { value.emplace(std::move(v)); }
  T take() {
    rethrowEscaped();
    return std::move(*value);
  }
};

template <>
struct AsyncPromise<void> : AsyncPromiseBase {
  Async<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() { rethrowEscaped(); }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Async {
 public:
  using promise_type = detail::AsyncPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit Async(Handle handle) noexcept : handle_(handle) {}
  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  Async& operator=(Async&&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    handle_.promise().continuation = caller;
    return handle_;
  }
  T await_resume() { return handle_.promise().take(); }

 private:
  friend void detach(Async<void> task) noexcept;
  Handle handle_;
};

// Starts `task` at once with nobody awaiting it; it frees its own frame when it
// ends. An exception must not escape it.
inline void detach(Async<void> task) noexcept {
  std::exchange(task.handle_, {}).resume();
}

namespace detail {

template <class T>
Async<T> AsyncPromise<T>::get_return_object() noexcept {
  return Async<T>{std::coroutine_handle<AsyncPromise<T>>::from_promise(*this)};
}

inline Async<void> AsyncPromise<void>::get_return_object() noexcept {
  return Async<void>{std::coroutine_handle<AsyncPromise<void>>::from_promise(*this)};
}

}  // namespace detail
