// The first apply of a zone through the Cloudflare adapter: the zone is
// listed once, then n records are created, each with its mutation marker (as
// the reconcile engine creates them). The service is the shared fake, called
// in process, so what is measured is the adapter's request count and the
// cost of the answers it reads. Reported per run:
//   - requests: requests the service answered in all;
//   - requests_per_create: requests divided by n (2 is one marker look-up
//     and one create);
//   - wall time of the whole apply.
// A count that grows with n per create means each create reads the zone.
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/encoding/url.hpp"
#include "platform/httpclient/http_client.hpp"
#include "support/fake_cloudflare.hpp"
#include "upstream/dns/cloudflare/cloudflare.hpp"

namespace {

using namespace brivel;

constexpr const char* kToken = "bench-token";

// Hands each request to the fake as the loopback server would, without a
// socket.
class InProcessCloudflare final : public platform::HttpClient {
 public:
  explicit InProcessCloudflare(testsupport::FakeCloudflare& service) : service_(service) {}

  platform::Result<platform::HttpResponse> Do(const platform::Context&,
                                              const platform::HttpRequest& request) override {
    auto url = platform::ParseUrl(request.url);
    if (!url) return platform::Fail(url.error());
    testsupport::LoopbackRequest in;
    in.method = request.method;
    in.target = url->raw_query.empty() ? url->path : url->path + "?" + url->raw_query;
    in.headers = request.headers;
    in.body = request.body;
    testsupport::LoopbackReply reply = service_.Handle(in);
    platform::HttpResponse out;
    out.status = reply.status;
    out.headers = std::move(reply.headers);
    out.body = std::move(reply.body);
    out.url = request.url;
    return out;
  }

 private:
  testsupport::FakeCloudflare& service_;
};

void BM_FirstApplyCloudflare(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::int64_t requests = 0;
  for (auto _ : state) {
    testsupport::FakeCloudflare service(kToken, {});
    auto client = std::make_shared<InProcessCloudflare>(service);
    provider::cloudflare::Options options;
    options.clock = &platform::RealClock();
    auto provider = provider::cloudflare::CloudflareProvider::New(
        "http://cloudflare.bench/client/v4", kToken, client, options);
    if (!provider) {
      state.SkipWithError(provider.error().Message().c_str());
      return;
    }
    const platform::Context ctx = platform::Context::Background();
    if (auto listed = (*provider)->ListRecords(ctx, "example.com"); !listed) {
      state.SkipWithError(listed.error().Message().c_str());
      return;
    }
    for (std::int64_t i = 0; i < n; ++i) {
      provider::Record record;
      record.name = fmt::format("host-{}.example.com", i);
      record.type = "A";
      record.value = fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
      record.ttl = 300;
      record.marker = fmt::format("m-{}", i);
      if (auto created = (*provider)->CreateRecord(ctx, "example.com", record); !created) {
        state.SkipWithError(created.error().Message().c_str());
        return;
      }
    }
    requests = service.RequestCount();
  }
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["requests_per_create"] = static_cast<double>(requests) / static_cast<double>(n);
}

// One run each: the slow case takes long enough that a single run is the
// measurement.
BENCHMARK(BM_FirstApplyCloudflare)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
