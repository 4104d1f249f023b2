/*
 * Implements contexts as handles to a shared State: a stop source, an optional deadline and a list
 * of values. WithCancel and WithDeadline build a new State through NewChild, linked to the
 * parent's stop state by a callback, while WithErasedValue reuses the parent's stop state itself.
 * A passing deadline requests no stop; Err finds it by reading the steady clock, and the waits add
 * it as a time limit.
 */
#include "platform/core/context.hpp"

#include <algorithm>

namespace brivel::platform {

const Error& Cancelled() {
  static const Error kCancelled = Error::Sentinel("context canceled");
  return kCancelled;
}

const Error& DeadlineExceeded() {
  static const Error kDeadline = Error::Sentinel("context deadline exceeded");
  return kDeadline;
}

namespace {

// One stored value; a context's values form a list, newest first, shared
// with the contexts made from it.
struct ValueNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> next;
};

}  // namespace

struct Context::State {
  std::stop_source source;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<const ValueNode> values;
  // A value-carrying context shares its parent's stop state; it keeps the
  // parent alive so that the parent's link to its own parent lasts as long.
  std::shared_ptr<const State> shares_stop_with;
  // Cancels this context when the parent is cancelled; destroyed with the state.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  State() = default;
  // Makes stop_possible() false, which tells NewChild that there is nothing to link to.
  explicit State(std::nostopstate_t) : source(std::nostopstate) {}
};

Context Context::Background() {
  static const std::shared_ptr<State> kBackground = std::make_shared<State>(std::nostopstate);
  return Context(kBackground);
}

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

bool Context::Done() const { return Err().has_value(); }

// Cancellation is tested first, so a context that is both cancelled and past its deadline reports
// Cancelled(). Code that watches only StopToken() does not notice the deadline.
std::optional<Error> Context::Err() const {
  if (state_->source.stop_possible() && state_->source.stop_requested()) {
    return std::optional<Error>(Cancelled());
  }
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    return std::optional<Error>(DeadlineExceeded());
  }
  return std::nullopt;
}

Status Context::Check() const {
  if (auto err = Err()) return Fail(*err);
  return Ok();
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - std::chrono::steady_clock::now();
  return std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero());
}

// Nothing notifies the local condition variable and the predicate is always false, so only a stop
// request or the time limit ends the wait. If the context is done by the time the wait ends, its
// error wins even when the full `d` has passed.
Status Context::Sleep(std::chrono::nanoseconds d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const auto until = std::chrono::steady_clock::now() + d;
  auto token = StopToken();
  // With `d` of 5 s and a deadline 2 s away, the wait ends after 2 s and Err() reports the
  // deadline.
  const auto wake = state_->deadline ? std::min(until, *state_->deadline) : until;
  cv.wait_until(lock, token, wake, [] { return false; });
  if (auto err = Err()) return Fail(*err);
  if (std::chrono::steady_clock::now() < until) {
    // Woken early without cancellation: only possible at the deadline.
    return Fail(DeadlineExceeded());
  }
  return Ok();
}

// A true result means `pred` holds, even if the context is done as well; false means the context
// ended first. Without a deadline or a possible stop, the wait lasts until `pred` holds, so
// whoever makes it true must notify `cv`.
bool Context::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                        const std::function<bool()>& pred) const {
  auto token = StopToken();
  if (state_->deadline) {
    return cv.wait_until(lock, token, *state_->deadline, pred);
  }
  return cv.wait(lock, token, pred);
}

// Walks from the newest node, which is what makes a later value shadow an earlier one. Keys match
// by address.
const void* Context::FindValue(const void* key) const {
  for (const ValueNode* node = state_->values.get(); node != nullptr; node = node->next.get()) {
    if (node->key == key) return node->value.get();
  }
  return nullptr;
}

void CancelHandle::Cancel() const {
  // A default-made handle has no state and does nothing. The first request runs the linked
  // children's callbacks on the calling thread before it returns.
  if (state_) state_->source.request_stop();
}

namespace {

// A child of `parent` with the given deadline, cancelled with its parent.
std::shared_ptr<Context::State> NewChild(const Context& parent, std::optional<SteadyTime> deadline,
                                         const Context::State& parent_state) {
  const std::stop_source& parent_source = parent_state.source;
  auto state = std::make_shared<Context::State>();
  state->deadline = deadline;
  state->values = parent_state.values;
  if (parent_source.stop_possible()) {
    // The state owns this callback, so a strong pointer here would form a cycle and the state
    // would never be freed. If the parent is already cancelled, emplace runs the callback at once
    // and the child starts out cancelled.
    std::weak_ptr<Context::State> weak = state;
    state->parent_link.emplace(parent.StopToken(), std::function<void()>([weak] {
                                 if (auto s = weak.lock()) s->source.request_stop();
                               }));
  }
  return state;
}

}  // namespace

std::pair<Context, CancelHandle> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto parent_deadline = parent.Deadline();
  // The earlier deadline wins: 10 s asked under a parent with 3 s left gives 3 s.
  auto state = NewChild(parent, parent_deadline ? std::min(*parent_deadline, deadline) : deadline,
                        *parent.state_);
  return {Context(state), CancelHandle(state)};
}

std::pair<Context, CancelHandle> WithCancel(const Context& parent) {
  auto state = NewChild(parent, parent.Deadline(), *parent.state_);
  return {Context(state), CancelHandle(state)};
}

std::pair<Context, CancelHandle> WithTimeout(const Context& parent,
                                             std::chrono::nanoseconds timeout) {
  // A zero or negative timeout gives a context that is already done.
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context Detached(const Context& parent) {
  // Without values to keep, the shared background context already fits, so nothing is allocated.
  if (!parent.state_->values) return Context::Background();
  auto state = std::make_shared<Context::State>(std::nostopstate);
  state->values = parent.state_->values;
  return Context(state);
}

namespace context_detail {

Context WithErasedValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  // Starts without a stop state because the next line replaces the source.
  auto state = std::make_shared<Context::State>(std::nostopstate);
  state->source = parent.state_->source;  // the same stop state, not a linked one
  state->deadline = parent.state_->deadline;
  // The new node points at the parent's list and leaves it unchanged, so the parent and its other
  // children don't see this value.
  state->values =
      std::make_shared<const ValueNode>(ValueNode{key, std::move(value), parent.state_->values});
  state->shares_stop_with = parent.state_;
  return Context(state);
}

}  // namespace context_detail

}  // namespace brivel::platform
