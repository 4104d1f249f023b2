// Cancellation and deadlines for every operation that can block.
//
// A Context is a cheap handle. Cancelling a parent cancels its children; a
// child's deadline is never later than its parent's. Deadlines are measured on
// the steady clock. Waits (Sleep, condition waits) wake on cancellation and on
// the deadline, so a deadline needs no timer thread.
//
// A context also carries typed values scoped to one operation (a request's
// identifier, its session). A key is a type that names the value's type:
//
//   struct RequestIdKey { using Type = std::string; };
//   Context ctx = WithValue<RequestIdKey>(parent, "4f1c...");
//   if (const std::string* id = ctx.Value<RequestIdKey>()) ...
//
// Every context made from `ctx` (WithCancel, WithTimeout, WithValue,
// Detached) sees its values; a later WithValue with the same key shadows the
// earlier one for that child only. Values are immutable once stored.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/core/error.hpp"

namespace brivel::platform {

// The error of a cancelled context.
const Error& Cancelled();
// The error of a context whose deadline passed.
const Error& DeadlineExceeded();

using SteadyTime = std::chrono::steady_clock::time_point;

class Context;

namespace context_detail {
// One object per key type; its address identifies the key. Not const, so
// that no linker may fold two keys' objects into one.
template <typename Key>
inline char kKeyTag = 0;
Context WithErasedValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
}  // namespace context_detail

class Context {
 public:
  struct State;  // opaque

  // A context that is never cancelled and has no deadline.
  static Context Background();

  [[nodiscard]] std::stop_token StopToken() const;
  [[nodiscard]] std::optional<SteadyTime> Deadline() const;

  // True once cancelled or past the deadline.
  [[nodiscard]] bool Done() const;
  // Cancelled() or DeadlineExceeded() once done, otherwise nothing.
  [[nodiscard]] std::optional<Error> Err() const;
  // Err() as a Status, for early returns.
  [[nodiscard]] Status Check() const;

  // Time left before the deadline (nothing without a deadline; zero when past).
  [[nodiscard]] std::optional<std::chrono::nanoseconds> Remaining() const;

  // Waits for `d` or until the context is done; returns Err() if it ended
  // early, success after the full wait.
  Status Sleep(std::chrono::nanoseconds d) const;

  // Waits on `cv` (with `lock` held) until `pred` holds or the context is
  // done. Returns pred().
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 const std::function<bool()>& pred) const;

  // The value stored under `Key` by this context or an ancestor (the nearest
  // one wins), or null when none was stored. The pointer stays valid as long
  // as a context that carries the value exists.
  template <typename Key>
  [[nodiscard]] const typename Key::Type* Value() const {
    return static_cast<const typename Key::Type*>(FindValue(&context_detail::kKeyTag<Key>));
  }

 private:
  friend class CancelHandle;
  friend std::pair<Context, class CancelHandle> WithCancel(const Context& parent);
  friend std::pair<Context, class CancelHandle> WithTimeout(const Context& parent,
                                                            std::chrono::nanoseconds timeout);
  friend std::pair<Context, class CancelHandle> WithDeadline(const Context& parent,
                                                             SteadyTime deadline);
  friend Context Detached(const Context& parent);
  friend Context context_detail::WithErasedValue(const Context& parent, const void* key,
                                                 std::shared_ptr<const void> value);

  // The value stored under the key whose tag is `key`; it was stored with
  // the key's own type, so the caller's cast back to that type is exact.
  [[nodiscard]] const void* FindValue(const void* key) const;

  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Cancels the context it was made with. Cancelling is idempotent and safe
// from any thread; the destructor does not cancel (call Cancel explicitly, or
// use a CancelOnExit guard).
class CancelHandle {
 public:
  CancelHandle() = default;
  void Cancel() const;

 private:
  friend std::pair<Context, CancelHandle> WithCancel(const Context& parent);
  friend std::pair<Context, CancelHandle> WithDeadline(const Context& parent, SteadyTime deadline);
  explicit CancelHandle(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Context::State> state_;
};

// Cancels on scope exit, so every way out releases the child context.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelHandle handle) : handle_(std::move(handle)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { handle_.Cancel(); }

 private:
  CancelHandle handle_;
};

std::pair<Context, CancelHandle> WithCancel(const Context& parent);
std::pair<Context, CancelHandle> WithTimeout(const Context& parent,
                                             std::chrono::nanoseconds timeout);
std::pair<Context, CancelHandle> WithDeadline(const Context& parent, SteadyTime deadline);
// A context that is never cancelled by `parent` and has no deadline (for work
// that must finish even when its caller gave up, such as journal clean-up). It
// keeps the parent's values.
Context Detached(const Context& parent);

// A child of `parent` that carries `value` under `Key` (a type with a nested
// `Type`). It is cancelled with its parent and has its parent's deadline; it
// has no cancel handle of its own.
template <typename Key>
Context WithValue(const Context& parent, typename Key::Type value) {
  return context_detail::WithErasedValue(
      parent, &context_detail::kKeyTag<Key>,
      std::make_shared<const typename Key::Type>(std::move(value)));
}

}  // namespace brivel::platform
