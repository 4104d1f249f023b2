// Start-up steps: each evaluates one fallible expression and stops start-up
// with its error, wrapped in what the step was doing.
#pragma once

#include <string_view>
#include <utility>

#include "platform/core/error.hpp"

namespace brivel::app {

inline platform::Error WrapStep(const platform::Error& err, std::string_view context) {
  return context.empty() ? err : err.Wrap(context);
}

}  // namespace brivel::app

#define BRIVEL_CONCAT_INNER(a, b) a##b
#define BRIVEL_CONCAT(a, b) BRIVEL_CONCAT_INNER(a, b)
// One start-up step: evaluate `expr` (a Result), return its error wrapped in
// `context` (empty: unwrapped), or bind the value to `lhs`.
#define BRIVEL_STEP(lhs, expr, context)                                                      \
  auto BRIVEL_CONCAT(step_result_, __LINE__) = (expr);                                       \
  if (!BRIVEL_CONCAT(step_result_, __LINE__)) {                                              \
    return platform::Fail(WrapStep(BRIVEL_CONCAT(step_result_, __LINE__).error(), context)); \
  }                                                                                          \
  lhs = std::move(*BRIVEL_CONCAT(step_result_, __LINE__))

// A start-up step that yields nothing but success or an error.
#define BRIVEL_CHECK_STEP(expr, context)                                                     \
  if (platform::Status BRIVEL_CONCAT(step_status_, __LINE__) = (expr);                       \
      !BRIVEL_CONCAT(step_status_, __LINE__)) {                                              \
    return platform::Fail(WrapStep(BRIVEL_CONCAT(step_status_, __LINE__).error(), context)); \
  }
