#pragma once

// Work that waits without holding a thread: a coroutine that suspends where
// it would block and is resumed by whoever ends the wait. Task<T> is lazy
// (it runs when awaited, or when started) and hands its result to the one
// coroutine awaiting it. Coroutines here take only references, pointers
// and trivial values, and await named tasks and awaiters: g++ 12 may
// destroy twice a temporary of a co_await's operand or a by-value
// parameter's copy. Suspended() turns a callback-taking start
// into an awaitable; Resume says on which thread the coroutine goes on.

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace tf {

// Runs `resume` on the thread the coroutine is to go on (a worker, say).
// Must not run it inline when the caller holds locks the coroutine takes.
using Resume = std::function<void(std::function<void()> resume)>;

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> continuation;
    // Set by Start: called at the end instead of resuming an awaiting
    // coroutine; the frame is freed after it.
    std::function<void(promise_type&)> on_done;

    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(
          std::coroutine_handle<promise_type> done) noexcept {
        promise_type& p = done.promise();
        if (p.continuation) return p.continuation;
        if (p.on_done) {
          std::function<void(promise_type&)> then = std::move(p.on_done);
          then(p);
          done.destroy();
        }
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
    void unhandled_exception() { error = std::current_exception(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // Awaited: runs until its first wait, and resumes the awaiting coroutine
  // with its result once it ends.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) {
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  T await_resume() {
    promise_type& p = handle_.promise();
    if (p.error) std::rethrow_exception(p.error);
    return std::move(*p.value);
  }

  // Runs the task on this thread until its first wait; `done(result,
  // error)` gets its result (nullopt and the exception when it threw) on
  // the thread where it ends, and the task's frame is freed then.
  template <class Done>
  void Start(Done done) && {
    std::coroutine_handle<promise_type> h = std::exchange(handle_, {});
    h.promise().on_done = [done = std::move(done)](promise_type& p) mutable {
      done(std::move(p.value), p.error);
    };
    h.resume();
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

// Awaitable of a wait started by `start(deliver)`: the coroutine suspends,
// and `deliver(value)` (called once, on any thread, even before `start`
// returns) resumes it through `resume` with `value`.
template <class R>
class Suspended {
 public:
  using Deliver = std::function<void(R)>;
  Suspended(std::function<void(Deliver)> start, Resume resume)
      : start_(std::move(start)), resume_(std::move(resume)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    // Once deliver runs the coroutine may go on, and this awaiter with it:
    // nothing of it is touched after the start.
    std::function<void(Deliver)> start = std::move(start_);
    start([this, h, resume = resume_](R value) {
      result_.emplace(std::move(value));
      resume([h] { h.resume(); });
    });
  }
  R await_resume() { return std::move(*result_); }

 private:
  std::function<void(Deliver)> start_;
  Resume resume_;
  std::optional<R> result_;
};

}  // namespace tf
