#include "service/ddns/service.hpp"

#include <utility>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "domain/dnsname/dnsname.hpp"
#include "domain/wanip/config.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/try.hpp"

namespace brivel::ddns::service {

namespace {

using platform::Context;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using repository::DDNSRecord;

constexpr std::int64_t kMaxTTL = 2147483647;

platform::Error Validation(std::string message) {
  return apperror::New(apperror::kValidation, std::move(message));
}
platform::Error Validation(const platform::Error& cause) {
  return apperror::New(apperror::kValidation, cause);
}
platform::Error Conflict(std::string message) {
  return apperror::New(apperror::kConflict, std::move(message));
}

bool IsIPv6Type(std::string_view type) { return type == "AAAA"; }

// Which address families a WAN-address source enables.
struct Families {
  bool ipv4 = false;
  bool ipv6 = false;

  [[nodiscard]] bool Enables(std::string_view type) const { return IsIPv6Type(type) ? ipv6 : ipv4; }
};

Result<Families> DecodeSourceConfig(const repository::Source& source) {
  if (source.type != repository::kSourceTypeWanIP) {
    return Fail(Validation("DDNS record requires a wan-ip source"));
  }
  auto decoded = source::wanip::DecodeConfig(source.config);
  if (!decoded) return Fail(Validation("invalid wan-ip source config"));
  auto normalized = source::wanip::NormalizeConfig(*decoded);
  if (!normalized) return Fail(Validation(normalized.error()));
  return Families{.ipv4 = normalized->ipv4.enabled, .ipv6 = normalized->ipv6.enabled};
}

// The full record name within the zone's record base, and the upper-case
// type.
Status NormalizeRecord(DDNSRecord& record, const dnszone::Zone& zone) {
  std::string name(platform::TrimSpace(record.record_name));
  if (name.empty()) return Fail(Validation("record name is required"));
  const std::string base = zone.RecordBase();
  if (name.find('.') == std::string::npos) name += "." + base;
  auto normalized = dnsname::NormalizeFQDN(name);
  if (!normalized) return Fail(Validation(normalized.error().Wrap("invalid record name")));
  if (*normalized != base && !normalized->ends_with("." + base)) {
    return Fail(Validation(fmt::format("record name is outside the DNS zone record prefix {}",
                                       platform::Quote(base))));
  }
  record.record_name = std::move(*normalized);
  const std::string type = platform::ToLowerAscii(platform::TrimSpace(record.record_type));
  if (type == "a") {
    record.record_type = "A";
  } else if (type == "aaaa") {
    record.record_type = "AAAA";
  } else {
    return Fail(Validation("DDNS record type must be A or AAAA"));
  }
  return Ok();
}

// Names compared without letter case and with one trailing dot removed.
std::string ComparableName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return platform::ToLowerAscii(name);
}

}  // namespace

Result<std::shared_ptr<Manager>> Manager::New(Deps deps) {
  if (!deps.records || !deps.snapshots || !deps.sources || !deps.zones || !deps.env) {
    return Fail("DDNS manager dependencies are missing");
  }
  return std::shared_ptr<Manager>(new Manager(std::move(deps)));
}

Result<DDNSRecord> Manager::Prepare(const Context& ctx, DDNSRecord record) const {
  record.source_id = std::string(platform::TrimSpace(record.source_id));
  record.zone_id = std::string(platform::TrimSpace(record.zone_id));
  if (record.source_id.empty() || record.zone_id.empty()) {
    return Fail(Validation("source ID and zone ID are required"));
  }
  BRIVEL_TRY(auto source, deps_.sources->Get(ctx, record.source_id));
  BRIVEL_TRY(auto families, DecodeSourceConfig(source));
  BRIVEL_TRY(auto zone, deps_.zones->Get(ctx, record.zone_id));
  if (Status st = NormalizeRecord(record, zone); !st) return Fail(st.error());
  if (record.enabled && !record.retired_at && !families.Enables(record.record_type)) {
    return Fail(Validation("wan-ip source does not enable " + record.record_type));
  }
  if (record.ttl < 0 || record.ttl > kMaxTTL) return Fail(Validation("DDNS record TTL is invalid"));
  return record;
}

Result<View> Manager::ViewOf(const Context& ctx, const DDNSRecord& r) const {
  BRIVEL_TRY(auto source, deps_.sources->Get(ctx, r.source_id));
  BRIVEL_TRY(auto zone, deps_.zones->Get(ctx, r.zone_id));
  BRIVEL_TRY(auto state, deps_.records->ManagedState(ctx, r.id));
  View view{.id = r.id,
            .source_id = r.source_id,
            .source_name = source.name,
            .zone_id = r.zone_id,
            .zone_name = zone.name,
            .provider_id = zone.provider_id,
            .record_name = r.record_name,
            .record_type = r.record_type,
            .ttl = r.ttl,
            .enabled = r.enabled && !r.retired_at,
            .retired_at = r.retired_at,
            .last_sync_at = source.last_sync_at,
            .last_sync_status = source.last_sync_status,
            .last_error = source.last_error,
            .read_status = source.last_sync_status,
            .read_error = source.last_error,
            .created_at = r.created_at,
            .updated_at = r.updated_at};
  repository::ShowManagedState(view, state, deps_.grace);
  auto snapshot = deps_.snapshots->Get(ctx, r.source_id);
  if (snapshot) {
    if (snapshot->ipv4) view.current_ipv4 = snapshot->ipv4->String();
    if (snapshot->ipv6) view.current_ipv6 = snapshot->ipv6->String();
    view.current_ip = IsIPv6Type(r.record_type) ? view.current_ipv6 : view.current_ipv4;
    view.last_read_at = snapshot->captured_at;
  } else if (!apperror::IsKind(snapshot.error(), apperror::kNotFound)) {
    return Fail(snapshot.error());
  }
  if (r.retired_at) {
    view.status = "retired";
  } else if (state.safe_delete) {
    view.status = "safe_delete";
  } else {
    view.status = r.enabled ? "enabled" : "disabled";
  }
  return view;
}

Result<View> Manager::Create(const Context& ctx, const CreateRequest& request) const {
  BRIVEL_TRY(auto prepared, Prepare(ctx, DDNSRecord{.id = deps_.env->NewID(),
                                                    .source_id = request.source_id,
                                                    .zone_id = request.zone_id,
                                                    .record_name = request.record_name,
                                                    .record_type = request.record_type,
                                                    .ttl = request.ttl,
                                                    .enabled = request.enabled}));
  if (Status st = deps_.records->Create(ctx, prepared); !st) return Fail(st.error());
  return Get(ctx, prepared.id);
}

Result<View> Manager::Get(const Context& ctx, std::string_view id) const {
  BRIVEL_TRY(auto record, deps_.records->Get(ctx, id));
  return ViewOf(ctx, record);
}

Result<std::vector<View>> Manager::List(const Context& ctx) const {
  return repository::ListOwnerViews<View>(ctx, *deps_.records,
                                          [&](const DDNSRecord& r) { return ViewOf(ctx, r); });
}

Result<View> Manager::Update(const Context& ctx, std::string_view id,
                             const UpdateRequest& request) const {
  if (!request.record_name && !request.record_type && !request.ttl && !request.enabled) {
    return Fail(Validation("DDNS record update must include at least one field"));
  }
  BRIVEL_TRY(auto record, deps_.records->Get(ctx, id));
  if (record.retired_at) return Fail(Conflict("cannot update a retired DDNS record"));
  if (request.record_name) record.record_name = *request.record_name;
  if (request.record_type) record.record_type = *request.record_type;
  if (request.ttl) record.ttl = *request.ttl;
  if (request.enabled) record.enabled = *request.enabled;
  BRIVEL_TRY(auto prepared, Prepare(ctx, std::move(record)));
  if (Status st = deps_.records->Update(ctx, prepared); !st) return Fail(st.error());
  return Get(ctx, prepared.id);
}

Result<View> Manager::Restore(const Context& ctx, std::string_view id) const {
  BRIVEL_TRY(auto record, deps_.records->Get(ctx, id));
  DDNSRecord copy = record;
  copy.enabled = true;
  copy.retired_at.reset();
  BRIVEL_TRY(auto prepared, Prepare(ctx, std::move(copy)));
  if (record.retired_at) {
    if (Status st = deps_.records->Restore(ctx, record.id); !st) return Fail(st.error());
  } else if (!record.enabled) {
    if (Status st = deps_.records->Update(ctx, prepared); !st) return Fail(st.error());
  }
  return Get(ctx, record.id);
}

Status Manager::Retire(const Context& ctx, std::string_view id) const {
  return deps_.records->Retire(ctx, id);
}

Status Manager::Delete(const Context& ctx, std::string_view id) const {
  return repository::DeleteRetiredOwner(ctx, *deps_.records, id, "DDNS record");
}

Status Manager::Adopt(const Context& ctx, std::string_view id) const {
  BRIVEL_TRY(auto record, deps_.records->Get(ctx, id));
  if (record.retired_at) return Fail(Conflict("cannot adopt a retired DDNS record"));
  if (!record.enabled) return Fail(Conflict("cannot adopt a disabled DDNS record"));
  BRIVEL_TRY(auto source, deps_.sources->Get(ctx, record.source_id));
  BRIVEL_TRY(auto families, DecodeSourceConfig(source));
  if (!source.enabled || !families.Enables(record.record_type)) {
    return Fail(Conflict("DDNS source address family is not enabled"));
  }
  auto snapshot = deps_.snapshots->Get(ctx, record.source_id);
  if (!snapshot) {
    if (apperror::IsKind(snapshot.error(), apperror::kNotFound)) {
      return Fail(Conflict("DDNS source has no complete public address snapshot"));
    }
    return Fail(snapshot.error());
  }
  if (!(IsIPv6Type(record.record_type) ? snapshot->ipv6 : snapshot->ipv4)) {
    return Fail(Conflict("DDNS snapshot does not contain the required address family"));
  }
  if (!deps_.providers || !deps_.managed) {
    return Fail("DDNS adoption dependencies are not configured");
  }
  BRIVEL_TRY(auto state, deps_.records->ManagedState(ctx, record.id));
  if (state.managed) return Fail(Conflict("DDNS record is already managed"));

  BRIVEL_TRY(auto zone, deps_.zones->Get(ctx, record.zone_id));
  BRIVEL_TRY(auto adapter, deps_.providers->Provider(ctx, zone.provider_id));
  BRIVEL_TRY(auto listed, adapter->ListRecords(ctx, zone.name));
  const std::string wanted = ComparableName(record.record_name);
  std::vector<const provider::Record*> kept;
  for (const provider::Record& r : listed) {
    if (ComparableName(r.name) == wanted && platform::EqualFoldAscii(r.type, record.record_type)) {
      kept.push_back(&r);
    }
  }
  if (kept.size() != 1) {
    return Fail(Conflict(
        fmt::format("expected exactly one provider record to adopt, found {}", kept.size())));
  }

  BRIVEL_TRY(auto again, deps_.records->Get(ctx, record.id));
  if (again.source_id != record.source_id || again.zone_id != record.zone_id ||
      again.record_name != record.record_name || again.record_type != record.record_type ||
      !again.enabled || again.retired_at) {
    return Fail(Conflict("DDNS record changed during adoption"));
  }
  const provider::Record& chosen = *kept.front();
  dnsrecord::ManagedRecord managed;
  managed.id = deps_.env->NewID();
  managed.owner = {.kind = dnsrecord::OwnerKind::kDDNSRecord, .id = record.id};
  managed.zone_id = record.zone_id;
  managed.provider_record_id = chosen.id;
  managed.name = chosen.name;
  managed.type = chosen.type;
  managed.value = chosen.value;
  managed.last_seen_at = deps_.env->Now();
  return deps_.managed->Ensure(ctx, managed);
}

Result<dnsrecord::Contributions> Manager::BuildDesiredRecords(const Context& ctx) {
  auto records = deps_.records->List(ctx);
  if (!records) return Fail(records.error());
  dnsrecord::Contributions out;
  for (const DDNSRecord& r : *records) {
    if (r.retired_at) continue;
    BRIVEL_TRY(auto zone, deps_.zones->Get(ctx, r.zone_id));
    if (!zone.enabled) continue;
    const dnsrecord::OwnerRef owner{.kind = dnsrecord::OwnerKind::kDDNSRecord, .id = r.id};
    const auto hold = [&](std::string reason) {
      out.holds.push_back(dnsrecord::Hold{.owner = owner,
                                          .zone_id = r.zone_id,
                                          .type = r.record_type,
                                          .name = r.record_name,
                                          .reason = std::move(reason)});
    };
    if (!r.enabled) {
      hold("DDNS record is disabled");
      continue;
    }
    BRIVEL_TRY(auto source, deps_.sources->Get(ctx, r.source_id));
    if (!source.enabled) {
      hold("DDNS source is disabled");
      continue;
    }
    BRIVEL_TRY(auto families, DecodeSourceConfig(source));
    if (!families.Enables(r.record_type)) {
      hold("DDNS source address family is disabled");
      continue;
    }
    auto snapshot = deps_.snapshots->Get(ctx, r.source_id);
    if (!snapshot) {
      if (!apperror::IsKind(snapshot.error(), apperror::kNotFound)) {
        return Fail(snapshot.error());
      }
      hold("DDNS source has no complete public address snapshot");
      continue;
    }
    const auto& address = IsIPv6Type(r.record_type) ? snapshot->ipv6 : snapshot->ipv4;
    if (!address) {
      hold("DDNS snapshot does not contain the required address family");
      continue;
    }
    out.records.push_back(dnsrecord::DesiredRecord{.owner = owner,
                                                   .provider_id = zone.provider_id,
                                                   .zone_id = r.zone_id,
                                                   .name = r.record_name,
                                                   .type = r.record_type,
                                                   .value = address->String(),
                                                   .ttl = r.ttl == 0 ? zone.default_ttl : r.ttl});
  }
  return out;
}

}  // namespace brivel::ddns::service
