// Early return for errors as values. In a function that returns a Result or
// a Status:
//
//   BRIVEL_TRY(auto zone, store.Get(ctx, id));            // binds the value
//   BRIVEL_TRY(zone_, store.Get(ctx, id), "load zone");   // or assigns it
//   BRIVEL_TRY_STATUS(tx.Commit());
//   BRIVEL_TRY_STATUS(tx.Commit(), fmt::format("commit {}", name));
//
// Each evaluates the expression once and, when it failed, returns its error;
// with a context, wrapped in it ("<context>: <cause>"). The context is
// evaluated only on failure.
#pragma once

#include <utility>

#include "platform/core/error.hpp"

#define BRIVEL_TRY_CONCAT_INNER(a, b) a##b
#define BRIVEL_TRY_CONCAT(a, b) BRIVEL_TRY_CONCAT_INNER(a, b)
#define BRIVEL_TRY_NAME BRIVEL_TRY_CONCAT(brivel_try_, __LINE__)

// Binds (or assigns) the value of `expr`, a Result, to `lhs`, or returns its
// error, wrapped in the optional context.
#define BRIVEL_TRY(lhs, expr, ...)                                          \
  auto BRIVEL_TRY_NAME = (expr);                                            \
  if (!BRIVEL_TRY_NAME) {                                                   \
    return ::brivel::platform::Fail(                                        \
        std::move(BRIVEL_TRY_NAME).error() __VA_OPT__(.Wrap(__VA_ARGS__))); \
  }                                                                         \
  lhs = std::move(*BRIVEL_TRY_NAME)

// Returns the error of `expr`, a Status, wrapped in the optional context.
#define BRIVEL_TRY_STATUS(expr, ...)                                           \
  if (::brivel::platform::Status BRIVEL_TRY_NAME = (expr); !BRIVEL_TRY_NAME) { \
    return ::brivel::platform::Fail(                                           \
        std::move(BRIVEL_TRY_NAME).error() __VA_OPT__(.Wrap(__VA_ARGS__)));    \
  }
