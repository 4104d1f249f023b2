// JSON forms of the two kinds of record owners: node publications and DDNS
// records.
#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/clock.hpp"
#include "service/ddns/service.hpp"
#include "service/nodepublication/service.hpp"

namespace brivel::api::json {

// Address, sync and read members left out when empty; every other time is
// null when unset.
void ToJson(nlohmann::ordered_json& out, const ddns::service::View& view);
// Every member always present; an unset time is null.
void ToJson(nlohmann::ordered_json& out, const nodepublication::service::View& view);

// A time as text, or null when unset.
nlohmann::ordered_json TimeOrNull(const std::optional<platform::Time>& t);

}  // namespace brivel::api::json
