// Ending a store's own transaction on every way out (internal to the stores).
#pragma once

#include <string_view>
#include <utility>

#include "database/database.hpp"
#include "platform/core/error.hpp"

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

}  // namespace brivel::repository::internal
