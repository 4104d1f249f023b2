/*
 * Drives Safe Delete over hand-made retained actions and compares what it returns with what it
 * writes. Retained builds a managed record with chosen marks, Advance moves it by one step of
 * stale, pending and delete, and MarkLog stands in for the store and keeps each mark as text. The
 * clock is fixed at kNow, so the grace period is tested to the second. Each case runs once with
 * marks written and once without: the resulting action must be the same, and only the stored marks
 * may differ.
 */
#include "service/reconcile/safe_delete.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/core/time_text.hpp"

namespace brivel::reconcile {
namespace {

using namespace std::chrono_literals;
using platform::Status;
using platform::Time;

const Time kNow = *platform::ParseTime("2026-05-08T12:00:00Z");
const platform::Context kCtx = platform::Context::Background();

// Records the marks written; the other writes are not Safe Delete's.
class MarkLog final : public repository::ManagedRecordWriter {
 public:
  // Safe Delete may do no more than set marks here. The other writes return an error, so they
  // leave no entry in the log.
  Status Ensure(const platform::Context&, const dnsrecord::ManagedRecord&) const override {
    return Unexpected();
  }
  Status Update(const platform::Context&, const dnsrecord::ManagedRecord&) const override {
    return Unexpected();
  }
  Status SetSafeDeleteState(const platform::Context&, std::string_view id, Time stale_at,
                            std::optional<Time> pending_delete_at) const override {
    // A missing pending time is printed as "-", so a first mark reads "m1 stale
    // 2026-05-08T12:00:00Z pending -" and differs from one that also starts the pending step.
    marks.push_back(fmt::format(
        "{} stale {} pending {}", id, platform::FormatTime(stale_at),
        pending_delete_at ? platform::FormatTime(*pending_delete_at) : std::string("-")));
    return platform::Ok();
  }
  Status ClearSafeDeleteState(const platform::Context&, std::string_view) const override {
    return Unexpected();
  }
  Status Delete(const platform::Context&, std::string_view) const override { return Unexpected(); }
  Status DeleteIfExists(const platform::Context&, std::string_view) const override {
    return Unexpected();
  }

  // Mutable because the writer interface declares its methods const.
  mutable std::vector<std::string> marks;

 private:
  static Status Unexpected() { return platform::Fail("not a Safe Delete write"); }
};

// A retained noop of the planner for managed record "m1".
Action Retained(std::optional<Time> stale_at, std::optional<Time> pending_delete_at) {
  dnsrecord::ActualRecord actual;
  actual.record = provider::Record{"r1", "a.example.com", "A", "192.0.2.1", 300, ""};
  actual.managed = true;
  actual.managed_record_id = "m1";
  actual.owner = dnsrecord::OwnerRef{dnsrecord::OwnerKind::kDDNSRecord, "d1"};
  actual.stale_at = stale_at;
  actual.pending_delete_at = pending_delete_at;
  Action action;
  // A record kept only because of Safe Delete arrives as a noop without a desired record; Advance
  // turns it into a delete when its time has come.
  action.kind = ActionKind::kNoop;
  action.actual = std::move(actual);
  return action;
}

// Each step of the lifecycle, with and without writing its marks: the
// action that comes out and the marks that were stored.
TEST(SafeDeleteTest, AdvancesEachRetainedRecordOneStep) {
  // Three hours before kNow, so 09:00. The case with a synced source expects this as the stale
  // time instead of 12:00, the time of the run.
  const Time missing = kNow - 3h;
  Action from_source = Retained(std::nullopt, std::nullopt);
  from_source.actual->requires_source_verification = true;
  from_source.actual->source_id = "s1";
  from_source.actual->owner_missing_since = missing;
  Action wanted = Retained(std::nullopt, std::nullopt);
  // An empty desired record is enough: its presence, not its content, keeps the record out of the
  // lifecycle.
  wanted.desired = dnsrecord::DesiredRecord{};
  struct Case {
    const char* name;
    Action action;
    std::vector<std::string> verified;
    std::string want;  // kind, eligible, reason
    std::string mark;  // written with write_marks; empty: none
  };
  // With a grace period of seven days, a record stale for one second less is still within it, and
  // one stale for exactly seven days is over it. Moving to pending keeps the old stale time and
  // adds kNow. Where a source is not synced or the record is wanted, the reason stays empty, hence
  // the trailing space in the expected text.
  const Case cases[] = {
      {"unmarked becomes stale",
       Retained(std::nullopt, std::nullopt),
       {},
       "noop 0 managed record is stale after removal from desired state",
       "m1 stale 2026-05-08T12:00:00Z pending -"},
      {"within the grace period",
       Retained(kNow - 24h * 7 + 1s, std::nullopt),
       {},
       "noop 0 managed record is within the Safe Delete grace period",
       ""},
      {"grace period over",
       Retained(kNow - 24h * 7, std::nullopt),
       {},
       "noop 0 managed record is pending deletion after the Safe Delete grace period",
       "m1 stale 2026-05-01T12:00:00Z pending 2026-05-08T12:00:00Z"},
      {"pending and over",
       Retained(kNow - 24h * 8, kNow - 1h),
       {},
       "delete 1 managed record completed the Safe Delete lifecycle",
       ""},
      {"source not synced", from_source, {"s2"}, "noop 0 ", ""},
      {"source synced: stale since the node went missing",
       from_source,
       {"s1"},
       "noop 0 managed record is stale after removal from desired state",
       "m1 stale 2026-05-08T09:00:00Z pending -"},
      {"still wanted", wanted, {}, "noop 0 ", ""},
  };
  for (bool write_marks : {true, false}) {
    for (const Case& c : cases) {
      // A new log for each pass, so that a mark from one case cannot satisfy the next.
      MarkLog log;
      platform::FakeClock clock(kNow);
      const SafeDelete safe_delete(log, clock, 24h * 7);
      std::vector<ZonePreview> zones(1);
      zones[0].plan.actions = {c.action};
      auto advanced = safe_delete.Advance(kCtx, zones, c.verified, write_marks);
      ASSERT_TRUE(advanced) << c.name << ": " << advanced.error().Message();
      const Action& out = advanced->zones.at(0).plan.actions.at(0);
      EXPECT_EQ(
          fmt::format("{} {} {}", ToString(out.kind), out.delete_eligible ? 1 : 0, out.reason),
          c.want)
          << c.name;
      // `marked` must tell whether something was stored, so it stays false in a pass without
      // writing even when the action itself advanced.
      const bool marks = write_marks && !c.mark.empty();
      EXPECT_EQ(log.marks, marks ? std::vector<std::string>{c.mark} : std::vector<std::string>{})
          << c.name << " write_marks=" << write_marks;
      EXPECT_EQ(advanced->marked, marks) << c.name << " write_marks=" << write_marks;
    }
  }
}

TEST(SafeDeleteTest, RefusesASourceVerifiedRecordWithoutSourceState) {
  MarkLog log;
  platform::FakeClock clock(kNow);
  const SafeDelete safe_delete(log, clock, 24h);
  Action action = Retained(std::nullopt, std::nullopt);
  // Neither source_id nor owner_missing_since is set. Naming "s1" as verified does not help,
  // because the record cannot be tied to it: Advance must fail as a whole and leave no mark.
  action.actual->requires_source_verification = true;
  std::vector<ZonePreview> zones(1);
  zones[0].plan.actions = {action};
  auto advanced = safe_delete.Advance(kCtx, zones, {"s1"}, /*write_marks=*/true);
  ASSERT_FALSE(advanced);
  EXPECT_EQ(advanced.error().Message(), "source-verified removal lacks source state");
  EXPECT_TRUE(log.marks.empty());
}

}  // namespace
}  // namespace brivel::reconcile
