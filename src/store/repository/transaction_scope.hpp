// Ending a store's own transaction on every way out (internal to the stores).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/error.hpp"
#include "store/database/database.hpp"

namespace brivel::repository::internal {

// Rolls `tx` back unless it has already ended (committed or rolled back: that
// answer is ignored). Another rollback failure, wrapped in `context`, is
// returned only when `result` is a success, so the first error wins.
inline platform::Status RollbackUnlessDone(database::Transaction& tx, platform::Status result,
                                           std::string_view context) {
  platform::Status rolled = tx.Rollback();
  if (!rolled && !rolled.error().Is(database::TxDone()) && result) {
    return platform::Fail(rolled.error().Wrap(context));
  }
  return result;
}

// Runs `fn` inside a new transaction and commits when it succeeds; every
// other way out rolls back. A failure to begin, commit or roll back is
// wrapped in a text that names the step and `what`; `fn`'s own error is
// returned unchanged.
inline platform::Status InTransaction(
    database::Database& db, const platform::Context& ctx,
    const std::function<platform::Status(database::Transaction&)>& fn, std::string_view what) {
  auto tx = db.Begin(ctx);
  if (!tx) return platform::Fail(tx.error().Wrap("begin " + std::string(what) + " transaction"));
  platform::Status result = fn(*tx);
  if (result) {
    if (platform::Status committed = tx->Commit(); !committed) {
      result =
          platform::Fail(committed.error().Wrap("commit " + std::string(what) + " transaction"));
    }
  }
  return RollbackUnlessDone(*tx, std::move(result),
                            "rollback " + std::string(what) + " transaction");
}

}  // namespace brivel::repository::internal
