/*
 * Gives the process one shared SystemClock, built on first call.
 */
#include "platform/core/clock.hpp"

namespace brivel::platform {

const Clock& RealClock() {
  static const SystemClock kClock;
  return kClock;
}

}  // namespace brivel::platform
