// The audit recorder: stamps every event of the audit trail with an
// identifier, the time and the actor and stores it. Every administrative
// change, sign-in and sign-out, reconcile run and DNS change at a provider
// leaves one event. Recording never decides the outcome of the operation that
// caused it: callers log a failure and carry on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "store/repository/audit_store.hpp"

namespace brivel::audit {

// The administrator's identifier, and the actor of every event.
inline constexpr std::string_view kLocalAdmin = "local-admin";

// An event before it is stamped; an empty actor becomes the recorder's.
struct Event {
  std::string actor{};
  std::string action{};
  std::string resource{};
  std::string resource_id{};
  std::string result{};
  std::string detail{};
  std::string metadata{};
  std::string run_id{};
  std::string action_id{};
};

// What a change reports once it is stored: the audit events that could not
// be recorded (the change stands regardless; the caller logs them), and the
// first later step of the same change that failed.
struct ChangeReport {
  struct Incomplete {
    std::string stored;  // what stands and what did not happen
    platform::Error error;
  };
  std::vector<platform::Error> audit_failures;
  std::optional<Incomplete> incomplete;

  // Keeps the failure of recording an event.
  void Audited(const platform::Status& recorded);
  // Keeps the failure of a later step under `stored`; false when it failed.
  bool Step(const platform::Status& step, std::string_view stored);
};

// A change's value (or why it failed) with its report. A failure before
// anything was stored comes with an empty report.
template <typename T>
struct Changed {
  platform::Result<T> value;
  ChangeReport report{};
};

class Recorder {
 public:
  // Fails, without a kind, when the store is missing. `clock` must outlive
  // the recorder.
  static platform::Result<std::shared_ptr<Recorder>> New(
      std::shared_ptr<repository::AuditStore> store, std::string actor,
      const platform::Clock& clock);

  // One page of the matching events and how many match in all.
  platform::Result<repository::AuditPage> List(const platform::Context& ctx,
                                               const repository::AuditFilter& filter) const;

  // Stamps the event with a fresh ID and the clock's time and stores it.
  platform::Status Record(const platform::Context& ctx, const Event& event) const;

  // The fixed events of the trail, each on resource "credential" for
  // "local-admin" with result "succeeded".
  platform::Status AdminSetup(const platform::Context& ctx) const;
  platform::Status Login(const platform::Context& ctx) const;
  platform::Status Logout(const platform::Context& ctx) const;
  platform::Status AdminPasswordChange(const platform::Context& ctx) const;

  // One event per resource change, result "succeeded".
  platform::Status SourceCreate(const platform::Context& ctx, std::string_view source_id) const;
  // "credential.update" on the credential when the API key changed, else
  // "source.update" on the source.
  platform::Status SourceUpdate(const platform::Context& ctx, std::string_view source_id,
                                bool credential_changed) const;
  platform::Status SourceDelete(const platform::Context& ctx, std::string_view source_id) const;
  platform::Status ProviderCreate(const platform::Context& ctx, std::string_view provider_id) const;
  // "credential.update" first when the credential changed (its failure stops
  // here), then "provider.update".
  platform::Status ProviderUpdate(const platform::Context& ctx, std::string_view provider_id,
                                  bool credential_changed) const;
  platform::Status ProviderDelete(const platform::Context& ctx, std::string_view provider_id) const;
  platform::Status ZoneChange(const platform::Context& ctx, std::string_view zone_id) const;
  platform::Status NodePublicationChange(const platform::Context& ctx,
                                         std::string_view publication_id) const;
  platform::Status DDNSRecordChange(const platform::Context& ctx, std::string_view record_id) const;

  // The end of a reconcile run: "reconcile" on resource "reconcile" with the
  // run's ID as resource and run ID, and its final status as the result.
  platform::Status Reconcile(const platform::Context& ctx, std::string_view run_id,
                             std::string_view status) const;

 private:
  Recorder(std::shared_ptr<repository::AuditStore> store, std::string actor,
           const platform::Clock& clock)
      : store_(std::move(store)), actor_(std::move(actor)), clock_(clock) {}

  platform::Status Succeeded(const platform::Context& ctx, std::string_view action,
                             std::string_view resource, std::string_view resource_id) const;

  const std::shared_ptr<repository::AuditStore> store_;
  const std::string actor_;
  const platform::Clock& clock_;
};

}  // namespace brivel::audit
