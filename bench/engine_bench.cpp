// Whole reconcile runs through the engine against an in-process provider
// that answers at once, with the database in a file on disk:
//   - a run that changes nothing over one zone of n managed records (wall
//     time, and peak resident memory above the size just before the run);
//   - a run that creates n records (the database's cost per created record:
//     wall time minus the time spent inside the provider, divided by n);
//   - what a run that changes nothing leaves behind at 1,000 records: the
//     bytes it adds to the database and the bytes of log it writes at INFO.
//     Counters, not times.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "platform/log/log.hpp"
#include "service/audit/audit.hpp"
#include "service/loader/loader.hpp"
#include "service/reconcile/engine.hpp"
#include "service/reconcile/preview.hpp"
#include "store/database/database.hpp"
#include "store/database/migrate.hpp"
#include "store/repository/audit_store.hpp"
#include "store/repository/managed_record_store.hpp"
#include "store/repository/reconcile_store.hpp"
#include "store/repository/zone_store.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brivel;
using platform::Context;

const Context kCtx = Context::Background();

// Resident memory of the process in KiB: now ("VmRSS") or its peak since the
// last reset ("VmHWM").
std::int64_t StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

// Starts a new peak: the high-water mark drops to the current size.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Throws the log away, counting its bytes.
class CountingWriter final : public platform::Writer {
 public:
  platform::Status Write(std::string_view text) override {
    bytes += static_cast<std::int64_t>(text.size());
    return platform::Ok();
  }
  std::atomic<std::int64_t> bytes{0};
};

// Times every call into the provider, so it can be taken off the run's time.
class TimedProvider final : public provider::Provider {
 public:
  TimedProvider(std::shared_ptr<testsupport::FakeProvider> target,
                std::shared_ptr<std::atomic<std::int64_t>> spent_ns)
      : target_(std::move(target)), spent_ns_(std::move(spent_ns)) {}

  template <typename F>
  auto Timed(F f) -> decltype(f()) {
    const auto start = std::chrono::steady_clock::now();
    auto out = f();
    *spent_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    return out;
  }

  platform::Result<provider::Record> CreateRecord(const Context& ctx, std::string_view zone,
                                                  const provider::Record& record) override {
    return Timed([&] { return target_->CreateRecord(ctx, zone, record); });
  }
  platform::Status DeleteRecord(const Context& ctx, std::string_view zone,
                                const provider::Record& record) override {
    return Timed([&] { return target_->DeleteRecord(ctx, zone, record); });
  }
  platform::Result<std::vector<provider::Record>> ListRecords(const Context& ctx,
                                                              std::string_view zone) override {
    return Timed([&] { return target_->ListRecords(ctx, zone); });
  }
  platform::Status TestConnection(const Context& ctx) override {
    return target_->TestConnection(ctx);
  }
  platform::Result<provider::Record> UpdateRecord(const Context& ctx, std::string_view zone,
                                                  const provider::Record& record) override {
    return Timed([&] { return target_->UpdateRecord(ctx, zone, record); });
  }

 private:
  std::shared_ptr<testsupport::FakeProvider> target_;
  std::shared_ptr<std::atomic<std::int64_t>> spent_ns_;
};

class TimedFactory final : public provider::factory::ProviderFactory {
 public:
  std::shared_ptr<testsupport::FakeProvider> fake = std::make_shared<testsupport::FakeProvider>();
  std::shared_ptr<std::atomic<std::int64_t>> spent_ns =
      std::make_shared<std::atomic<std::int64_t>>(0);

  platform::Result<std::unique_ptr<provider::Provider>> Provider(const Context&,
                                                                 std::string_view) override {
    return std::unique_ptr<provider::Provider>(new TimedProvider(fake, spent_ns));
  }
};

// The owner family of the benchmark: n DDNS records, each wanting one name.
class Owners final : public reconcile::DesiredContributor {
 public:
  platform::Result<dnsrecord::Contributions> BuildDesiredRecords(const Context&) override {
    return contributions;
  }
  dnsrecord::Contributions contributions;
};

std::string OwnerID(std::int64_t i) { return fmt::format("{:032x}", i); }
std::string Name(std::int64_t i) { return fmt::format("host-{}.example.com", i); }
std::string Address(std::int64_t i) {
  return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
}

// A migrated database with one zone and n DDNS record owners, the engine
// and everything it needs, as start-up wires them.
struct World {
  testsupport::TempDir dir;
  std::shared_ptr<database::Database> db;
  std::shared_ptr<TimedFactory> factory = std::make_shared<TimedFactory>();
  std::shared_ptr<Owners> owners = std::make_shared<Owners>();
  std::shared_ptr<reconcile::Engine> engine;
  std::shared_ptr<CountingWriter> log = std::make_shared<CountingWriter>();
  std::int64_t n = 0;

  explicit World(std::int64_t count) : n(count) {
    db = *database::Open(kCtx, dir.File("brivel.db"));
    if (auto st = database::Migrate(kCtx, db.get()); !st) std::abort();
    Exec("INSERT INTO sources (id, name, type) VALUES ('src', 'wan', 'wan-ip')");
    Exec(
        "INSERT INTO dns_providers (id, name, type, config, enabled) "
        "VALUES ('p1', 'p1', 'cloudflare', '{}', 1)");
    Exec(
        "INSERT INTO dns_zones (id, provider_id, zone_name, record_prefix, default_ttl, enabled) "
        "VALUES ('z1', 'p1', 'example.com', '', 300, 1)");
    auto tx = db->Begin(kCtx);
    for (std::int64_t i = 0; i < n; ++i) {
      if (!tx->Exec(kCtx,
                    "INSERT INTO ddns_records (id, source_id, zone_id, record_name, record_type, "
                    "created_at, updated_at) VALUES (?, 'src', 'z1', ?, 'A', "
                    "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                    {OwnerID(i), Name(i)})) {
        std::abort();
      }
      owners->contributions.records.push_back({{dnsrecord::OwnerKind::kDDNSRecord, OwnerID(i)},
                                               "p1",
                                               "z1",
                                               Name(i),
                                               "A",
                                               Address(i),
                                               300});
    }
    if (!tx->Commit()) std::abort();

    auto zones = *repository::ZoneStore::New(db);
    auto managed = *repository::ManagedRecordStore::New(db);
    auto runs = *repository::ReconcileStore::New(db);
    auto desired = *reconcile::DesiredStateService::New({owners});
    auto loader = *dnsrecord::loader::Loader::New(factory, managed, zones);
    auto preview = *reconcile::PreviewService::New(loader, desired, zones);
    auto recorder = *audit::Recorder::New(*repository::AuditStore::New(db), "local-admin",
                                          platform::RealClock());
    reconcile::EngineOptions options;
    options.logger = platform::Logger(
        platform::NewJsonLogHandler(log, static_cast<int>(platform::LogLevel::Info)),
        platform::RealClock());
    engine = *reconcile::Engine::New(reconcile::EngineDeps{factory, managed, preview, runs, zones,
                                                           &platform::RealClock(), recorder},
                                     options);
  }

  ~World() {
    engine->Shutdown();
    (void)db->Close();
  }

  void Exec(std::string_view sql) {
    if (!db->Exec(kCtx, sql)) std::abort();
  }

  // Every owner's record exists at the provider and is managed.
  void Converge() {
    const auto outcome = engine->RunAfterSourceSync(kCtx, {});
    if (!outcome.ok() || outcome.result.created_count != n) std::abort();
  }

  // The bytes of the database's pages in use.
  std::int64_t UsedBytes() {
    auto row = db->QueryOne(kCtx,
                            "SELECT (SELECT page_count FROM pragma_page_count()) - "
                            "(SELECT freelist_count FROM pragma_freelist_count()), "
                            "(SELECT page_size FROM pragma_page_size())");
    if (!row) std::abort();
    return row->Int64(0) * row->Int64(1);
  }

  // Back to before the first run: nothing at the provider, nothing managed.
  void Reset() {
    Exec("DELETE FROM managed_dns_records");
    Exec("DELETE FROM reconcile_mutations");
    Exec("DELETE FROM reconcile_actions");
    Exec("DELETE FROM audit_events");
    factory->fake = std::make_shared<testsupport::FakeProvider>();
  }
};

void BM_NoChangeRun(benchmark::State& state) {
  World world(state.range(0));
  // The first run creates every record, in a process that has not run yet.
  const std::int64_t fresh_kib = StatusKiB("VmRSS");
  ResetPeak();
  world.Converge();
  state.counters["first_run_peak_above_idle_MiB"] =
      static_cast<double>(StatusKiB("VmHWM") - fresh_kib) / 1024.0;
  std::int64_t idle_kib = 0;
  std::int64_t peak_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    idle_kib = StatusKiB("VmRSS");
    ResetPeak();
    state.ResumeTiming();
    const auto outcome = world.engine->RunAfterSourceSync(kCtx, {});
    state.PauseTiming();
    peak_kib = std::max(peak_kib, StatusKiB("VmHWM") - idle_kib);
    if (!outcome.ok() || outcome.result.noop_count != world.n) {
      state.SkipWithError("run did not converge to noops");
    }
    state.ResumeTiming();
  }
  state.counters["peak_rss_above_idle_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["idle_rss_MiB"] = static_cast<double>(idle_kib) / 1024.0;
}

void BM_NoChangeRunFootprint(benchmark::State& state) {
  World world(state.range(0));
  world.Converge();
  std::int64_t db_bytes = 0;
  std::int64_t log_bytes = 0;
  for (auto _ : state) {
    const std::int64_t used = world.UsedBytes();
    world.log->bytes = 0;
    const auto outcome = world.engine->RunAfterSourceSync(kCtx, {});
    if (!outcome.ok() || outcome.result.noop_count != world.n) {
      state.SkipWithError("run did not converge to noops");
    }
    db_bytes = world.UsedBytes() - used;
    log_bytes = world.log->bytes;
  }
  state.counters["db_bytes_per_run"] = static_cast<double>(db_bytes);
  state.counters["log_bytes_per_run"] = static_cast<double>(log_bytes);
}

void BM_CreateRun(benchmark::State& state) {
  World world(state.range(0));
  double db_ns_per_record = 0;
  for (auto _ : state) {
    state.PauseTiming();
    world.Reset();
    world.factory->spent_ns->store(0);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = world.engine->RunAfterSourceSync(kCtx, {});
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    state.PauseTiming();
    if (!outcome.ok() || outcome.result.created_count != world.n) {
      state.SkipWithError("run did not create every record");
    }
    db_ns_per_record =
        static_cast<double>(wall - world.factory->spent_ns->load()) / static_cast<double>(world.n);
    state.ResumeTiming();
  }
  state.counters["db_ms_per_created_record"] = db_ns_per_record / 1e6;
}

}  // namespace

BENCHMARK(BM_NoChangeRun)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_NoChangeRunFootprint)->Arg(1000)->Iterations(3);
BENCHMARK(BM_CreateRun)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
