// Planning runs for every zone on every scheduler tick and preview; its cost
// must grow linearly with the zone (desired and actual records alike).
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "domain/dnsrecord/dnsrecord.hpp"
#include "domain/plan/plan.hpp"

namespace {

using brivel::dnsrecord::ActualState;
using brivel::dnsrecord::Contributions;
using brivel::dnsrecord::DesiredRecord;
using brivel::dnsrecord::DesiredState;
using brivel::dnsrecord::ManagedRecord;
using brivel::dnsrecord::OwnerRef;
using brivel::provider::Record;

OwnerRef OwnerOf(std::int64_t i) {
  return {i % 2 == 0 ? brivel::dnsrecord::OwnerKind::kNodePublication
                     : brivel::dnsrecord::OwnerKind::kDDNSRecord,
          fmt::format("{:032x}", static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ULL)};
}

std::string Address(std::int64_t i) {
  return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
}

// A zone of n owners: most records already match, one in ten differs, one in
// ten is absent (its place taken by an unmanaged record under another name),
// so the zone holds n desired and n provider records. Inputs come shuffled.
struct Zone {
  std::vector<DesiredRecord> desired;
  std::vector<Record> listed;
  std::vector<ManagedRecord> managed;
};

Zone MakeZone(std::int64_t n) {
  Zone z;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string name = fmt::format("host-{}.example.com", i);
    const OwnerRef owner = OwnerOf(i);
    z.desired.push_back({owner, "provider-1", "zone-1", name, "A", Address(i), 300});
    const std::string id = fmt::format("rec-{}", i);
    if (i % 10 == 0) {
      z.listed.push_back({id, fmt::format("manual-{}.example.com", i), "A", Address(i), 600, ""});
      continue;
    }
    const std::string value = i % 10 == 1 ? Address(i + 1) : Address(i);
    z.listed.push_back({id, name, "A", value, 300, ""});
    ManagedRecord m;
    m.id = fmt::format("managed-{}", i);
    m.owner = owner;
    m.zone_id = "zone-1";
    m.provider_record_id = id;
    m.name = name;
    m.type = "A";
    m.value = value;
    z.managed.push_back(std::move(m));
  }
  std::mt19937 rng(42);
  std::shuffle(z.desired.begin(), z.desired.end(), rng);
  std::shuffle(z.listed.begin(), z.listed.end(), rng);
  std::shuffle(z.managed.begin(), z.managed.end(), rng);
  return z;
}

void BM_Aggregate(benchmark::State& state) {
  const Zone z = MakeZone(state.range(0));
  // Two owner families, as the application wires them.
  std::vector<Contributions> input(2);
  for (const auto& r : z.desired) {
    input[r.owner.kind == brivel::dnsrecord::OwnerKind::kNodePublication ? 0 : 1].records.push_back(
        r);
  }
  for (auto _ : state) {
    auto desired = brivel::dnsrecord::Aggregate(input);
    if (!desired || !desired->conflicts.empty()) state.SkipWithError("aggregate failed");
    benchmark::DoNotOptimize(desired);
  }
  state.SetComplexityN(state.range(0));
}

void BM_BuildActualState(benchmark::State& state) {
  const Zone z = MakeZone(state.range(0));
  for (auto _ : state) {
    auto actual = brivel::dnsrecord::BuildActualState("zone-1", z.listed, z.managed);
    if (!actual) state.SkipWithError("build actual state failed");
    benchmark::DoNotOptimize(actual);
  }
  state.SetComplexityN(state.range(0));
}

void BM_Diff(benchmark::State& state) {
  const Zone z = MakeZone(state.range(0));
  auto desired = brivel::dnsrecord::Aggregate({{z.desired, {}}});
  auto actual = brivel::dnsrecord::BuildActualState("zone-1", z.listed, z.managed);
  if (!desired || !actual) {
    state.SkipWithError("inputs failed");
    return;
  }
  for (auto _ : state) {
    auto plan = brivel::reconcile::Diff(*desired, *actual);
    if (!plan || plan->blocked) state.SkipWithError("diff failed");
    benchmark::DoNotOptimize(plan);
  }
  state.SetComplexityN(state.range(0));
}

// Reference: only copying a zone's desired and actual states, which every
// plan does once for the records its actions carry.
void BM_CopyStates(benchmark::State& state) {
  const Zone z = MakeZone(state.range(0));
  auto desired = brivel::dnsrecord::Aggregate({{z.desired, {}}});
  auto actual = brivel::dnsrecord::BuildActualState("zone-1", z.listed, z.managed);
  for (auto _ : state) {
    auto d = desired->records;
    auto a = actual->records;
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(a);
  }
  state.SetComplexityN(state.range(0));
}

// 1k to 16k records, plus the 10,000-record zone of the target.
#define ZONE_SIZES RangeMultiplier(2)->Range(1 << 10, 1 << 14)->Arg(10000)

BENCHMARK(BM_Aggregate)->ZONE_SIZES->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildActualState)
    ->ZONE_SIZES->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyStates)->ZONE_SIZES->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Diff)->ZONE_SIZES->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace
