/*
 * Builds audit events and hands them to the audit store, and collects what went wrong after a
 * change was already stored. The named methods fix the action and resource strings, and most pass
 * through Succeeded; all of them end in Record, which adds the ID, time and actor. ChangeReport
 * keeps audit failures apart from failed follow-up steps, so a caller can report either without
 * calling the change itself a failure.
 */
#include "service/audit/audit.hpp"

#include <utility>

#include "platform/core/ids.hpp"

namespace brivel::audit {

// Appends each failure, so a workflow that records two events can report both.
void ChangeReport::Audited(const platform::Status& recorded) {
  if (!recorded) audit_failures.push_back(recorded.error());
}

// Returns whether the step succeeded, for callers that want to stop at the first failure.
bool ChangeReport::Step(const platform::Status& step, std::string_view stored) {
  if (step) return true;
  // Only the first failed step is kept. If two steps fail, the second still returns false but its
  // text and error are dropped.
  if (!incomplete) incomplete = Incomplete{std::string(stored), step.error()};
  return false;
}

namespace {

using platform::Context;
using platform::Fail;
using platform::Result;
using platform::Status;

constexpr std::string_view kSucceeded = "succeeded";

}  // namespace

Result<std::shared_ptr<Recorder>> Recorder::New(std::shared_ptr<repository::AuditStore> store,
                                                std::string actor, const platform::Clock& clock) {
  if (!store) return Fail("audit recorder store is missing");
  return std::shared_ptr<Recorder>(new Recorder(std::move(store), std::move(actor), clock));
}

platform::Result<repository::AuditPage> Recorder::List(
    const Context& ctx, const repository::AuditFilter& filter) const {
  return store_->List(ctx, filter);
}

Status Recorder::Record(const Context& ctx, const Event& event) const {
  repository::AuditEvent stored;
  // The ID and time are set here and are not taken from the event, so two calls with the same
  // event give two entries.
  stored.id = platform::NewID();
  stored.occurred_at = clock_.Now();
  // The event's own actor wins; an empty one falls back to the actor given to New. The events
  // built in this file leave it empty and so use the fallback.
  stored.actor = event.actor.empty() ? actor_ : event.actor;
  stored.action = event.action;
  stored.resource = event.resource;
  stored.resource_id = event.resource_id;
  stored.result = event.result;
  stored.detail = event.detail;
  stored.metadata = event.metadata;
  stored.run_id = event.run_id;
  stored.action_id = event.action_id;
  return store_->Record(ctx, stored);
}

Status Recorder::Succeeded(const Context& ctx, std::string_view action, std::string_view resource,
                           std::string_view resource_id) const {
  Event event;
  event.action = std::string(action);
  event.resource = std::string(resource);
  event.resource_id = std::string(resource_id);
  event.result = std::string(kSucceeded);
  return Record(ctx, event);
}

// There is no separate ID for the credential, so this event and the login, logout and password
// events name the local administrator as the resource.
Status Recorder::AdminSetup(const Context& ctx) const {
  return Succeeded(ctx, "admin.setup", "credential", kLocalAdmin);
}
Status Recorder::Login(const Context& ctx) const {
  return Succeeded(ctx, "login", "credential", kLocalAdmin);
}
Status Recorder::Logout(const Context& ctx) const {
  return Succeeded(ctx, "logout", "credential", kLocalAdmin);
}
Status Recorder::AdminPasswordChange(const Context& ctx) const {
  return Succeeded(ctx, "admin.password_change", "credential", kLocalAdmin);
}

Status Recorder::SourceCreate(const Context& ctx, std::string_view source_id) const {
  return Succeeded(ctx, "source.create", "source", source_id);
}
Status Recorder::SourceUpdate(const Context& ctx, std::string_view source_id,
                              bool credential_changed) const {
  // A changed credential is recorded in place of the plain update, under the resource "credential"
  // but still with the source's ID.
  if (credential_changed) return Succeeded(ctx, "credential.update", "credential", source_id);
  return Succeeded(ctx, "source.update", "source", source_id);
}
Status Recorder::SourceDelete(const Context& ctx, std::string_view source_id) const {
  return Succeeded(ctx, "source.delete", "source", source_id);
}

Status Recorder::ProviderCreate(const Context& ctx, std::string_view provider_id) const {
  return Succeeded(ctx, "provider.create", "provider", provider_id);
}
Status Recorder::ProviderUpdate(const Context& ctx, std::string_view provider_id,
                                bool credential_changed) const {
  if (credential_changed) {
    // A changed credential gives two events, credential.update and then provider.update. If the
    // first cannot be recorded, its error is returned and the second is not tried.
    if (Status st = Succeeded(ctx, "credential.update", "credential", provider_id); !st) return st;
  }
  return Succeeded(ctx, "provider.update", "provider", provider_id);
}
Status Recorder::ProviderDelete(const Context& ctx, std::string_view provider_id) const {
  return Succeeded(ctx, "provider.delete", "provider", provider_id);
}

// One action covers creation, update and deletion, so the entry alone does not tell which of them
// took place.
Status Recorder::ZoneChange(const Context& ctx, std::string_view zone_id) const {
  return Succeeded(ctx, "zone.change", "zone", zone_id);
}
Status Recorder::NodePublicationChange(const Context& ctx, std::string_view publication_id) const {
  return Succeeded(ctx, "node_publication.change", "node_publication", publication_id);
}
Status Recorder::DDNSRecordChange(const Context& ctx, std::string_view record_id) const {
  return Succeeded(ctx, "ddns_record.change", "ddns_record", record_id);
}

// Bypasses Succeeded because the result is the status passed in, which need not be a success. The
// run ID is stored both as the resource ID and as run_id.
Status Recorder::Reconcile(const Context& ctx, std::string_view run_id,
                           std::string_view status) const {
  Event event;
  event.action = "reconcile";
  event.resource = "reconcile";
  event.resource_id = std::string(run_id);
  event.result = std::string(status);
  event.run_id = std::string(run_id);
  return Record(ctx, event);
}

}  // namespace brivel::audit
