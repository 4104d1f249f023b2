// The provider record ID a change left behind, shared by the run's changes
// and their recovery.
#pragma once

#include <string>

#include "domain/provider/record.hpp"

namespace brivel::reconcile {

// The provider record ID after an update: the one the provider returned
// (services that build IDs from the value return a new one), else the ID
// the update was sent to.
inline std::string WrittenID(const provider::Record& written, const std::string& sent_to) {
  return written.id.empty() ? sent_to : written.id;
}

}  // namespace brivel::reconcile
