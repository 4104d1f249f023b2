// An operator's forced deletion of one managed record whose owner was
// retired or disabled (or which is in the Safe Delete lifecycle), without
// waiting for the lifecycle.
#pragma once

#include <string_view>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "service/reconcile/applier.hpp"
#include "service/reconcile/preview.hpp"
#include "service/reconcile/run.hpp"
#include "service/reconcile/state_loader.hpp"
#include "store/repository/managed_record_store.hpp"

namespace brivel::reconcile {

class ForcedDelete {
 public:
  // The collaborators must outlive this one.
  ForcedDelete(const repository::ManagedRecordReader& reader,
               repository::ManagedRecordWriter& managed, const StateLoader& state,
               const Applier& applier, const RunRecorder& recorder)
      : reader_(reader), managed_(managed), state_(state), applier_(applier), recorder_(recorder) {}

  // Deletes the record at the provider (or only retires its ownership when
  // the provider no longer lists it). Refused with a conflict while the
  // record is still wanted, its owner still parses it, or its zone's plan in
  // `plans` is blocked.
  platform::Status Apply(const platform::Context& ctx, std::string_view zone_id,
                         std::string_view record_id, const std::vector<ZonePreview>& plans,
                         RunState& run) const;

 private:
  const repository::ManagedRecordReader& reader_;
  repository::ManagedRecordWriter& managed_;
  const StateLoader& state_;
  const Applier& applier_;
  const RunRecorder& recorder_;
};

}  // namespace brivel::reconcile
