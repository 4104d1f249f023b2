// The abstract DNS provider: five operations in one record shape, the marker
// that tags records created by the reconcile engine, and the shared error of
// adapters that cannot test a connection without a zone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/provider/record.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace brivel::provider {

// One configured provider account at one DNS hosting service. Every operation
// takes the caller's context first and returns errors carrying an
// application-error kind and, where the service answered, upstream detail;
// callers pass them on unchanged. An instance keeps no state between calls
// (zone-ID caches and request pacing aside) and may serve several tasks at
// once.
class Provider {
 public:
  virtual ~Provider() = default;

  // Creates one record in `zone`. The result carries the service's record ID
  // and the effective TTL. `record.marker`, when not empty, is stored with the
  // record where the service has a comment field. A service that reports
  // success without a record ID fails with kind permanent_provider naming the
  // adapter type.
  virtual platform::Result<Record> CreateRecord(const platform::Context& ctx, std::string_view zone,
                                                const Record& record) = 0;

  // Deletes the record named by `record.id`. An empty ID is a validation
  // error. A record the service reports as absent fails with kind not_found;
  // callers treat that as already deleted, so a repeated delete settles.
  virtual platform::Status DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                        const Record& record) = 0;

  // Every record of `zone` that the service reports (all pages), each with
  // the marker read from its comment field, else an empty marker. Paged
  // listings stop with an error beyond 1,000 pages and when a page adds no
  // record ID not seen before.
  virtual platform::Result<std::vector<Record>> ListRecords(const platform::Context& ctx,
                                                            std::string_view zone) = 0;

  // One cheap authenticated request that proves credentials and endpoint.
  // Adapters that cannot test without a zone fail with
  // ConnectionTestRequiresZoneError().
  virtual platform::Status TestConnection(const platform::Context& ctx) = 0;

  // Replaces name, type, value and TTL of the record named by `record.id`.
  // Returns the record as written, with its ID: services whose IDs are built
  // from the value return the new ID; the others return the same one. Callers
  // store the returned ID.
  virtual platform::Result<Record> UpdateRecord(const platform::Context& ctx, std::string_view zone,
                                                const Record& record) = 0;

  // Whether the service stores a created record's marker and reports it when
  // listing. Services without a comment field answer false; recovery then
  // recognises a create that reached the service by its name, type and value.
  virtual bool KeepsMarkers() const { return true; }

  // The TTL the service stores when asked for `ttl` (0: the adapter's
  // default), or kind validation when the service cannot take it. Adapters
  // send what this returns, and the planner compares it, not the requested
  // TTL, with the listed one, so a service minimum never causes an update on
  // every run. The default keeps every TTL as it is.
  virtual platform::Result<std::int64_t> EffectiveTTL(std::int64_t ttl) const;
};

// Records created with a marker carry "brivel:<marker>" in the service's
// comment field.
inline constexpr std::string_view kMarkerPrefix = "brivel:";

// The comment that stores `marker`: the prefix and the marker, or an empty
// text for an empty marker (adapters then leave the comment out).
std::string MarkerComment(std::string_view marker);

// The marker stored in a listed comment: the text after the prefix when the
// comment begins with exactly "brivel:" (case-sensitive, nothing before it),
// else an empty marker.
std::string MarkerFromComment(std::string_view comment);

// The shared sentinel of a connection test that needs a DNS zone; recognise
// it with err.Is(ConnectionTestRequiresZone()) through any wrapping.
const platform::Error& ConnectionTestRequiresZone();

// What TestConnection of an adapter without a zone-free test returns: kind
// validation, naming `service`, saying that the test needs a zone, with the
// sentinel in its chain.
platform::Error ConnectionTestRequiresZoneError(std::string_view service);

}  // namespace brivel::provider
