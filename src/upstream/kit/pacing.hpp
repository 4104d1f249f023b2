// Request pacing for adapters of services that limit the request rate: a
// token bucket holding one token, refilled once per interval, shared by every
// concurrent call of one adapter instance.
#pragma once

#include <chrono>
#include <mutex>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace brivel::provider {

class RequestPacer {
 public:
  // One request per `interval`; zero or less lets every request through at
  // once.
  explicit RequestPacer(std::chrono::nanoseconds interval);

  RequestPacer(const RequestPacer&) = delete;
  RequestPacer& operator=(const RequestPacer&) = delete;

  // Waits for the next free slot and takes it. Callers are served in the
  // order they asked. When the context ends first, returns its error and
  // gives the slot back when no later caller has taken one after it.
  platform::Status Wait(const platform::Context& ctx);

 private:
  const std::chrono::nanoseconds interval_;
  std::mutex next_mu_;              // guards next_
  platform::SteadyTime next_ = {};  // earliest start of the next slot not yet taken
};

}  // namespace brivel::provider
