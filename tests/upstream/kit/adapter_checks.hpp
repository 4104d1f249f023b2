// What the adapter tests check alike: the cause an API client sees, how a
// classified failure names its kind and the answer it came from, and a
// fixture around one fake service that records what the adapter sent and
// how long it asked to wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "domain/provider/record.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "support/fake_dns_service.hpp"
#include "upstream/kit/retry.hpp"

namespace brivel::provider::checks {

inline const platform::Context& Ctx() {
  static const platform::Context ctx = platform::Context::Background();
  return ctx;
}

// The cause as the API shows it: the message without the kind.
inline std::string Cause(const platform::Error& err) {
  const auto detail = apperror::DetailOf(err);
  return detail ? detail->cause : err.Message();
}

// `err` has `kind` and shows `cause` as an application error.
inline void ExpectError(const platform::Error& err, std::string_view kind, std::string_view cause) {
  EXPECT_EQ(apperror::KindOf(err), kind) << err.Message();
  const auto detail = apperror::DetailOf(err);
  ASSERT_TRUE(detail) << err.Message();
  EXPECT_EQ(detail->cause, cause) << err.Message();
}

// `err` has `kind`, shows `cause` and carries the service's answer.
inline void ExpectClassified(const platform::Error& err, apperror::Kind kind,
                             std::string_view cause, std::string_view service, int http_status) {
  ExpectError(err, kind, cause);
  const auto upstream = err.FindUpstream();
  ASSERT_TRUE(upstream) << err.Message();
  EXPECT_EQ(upstream->detail.service, service);
  EXPECT_EQ(upstream->detail.http_status, http_status);
}

// An answer of the service and how the adapter must classify it.
struct AnswerCase {
  testsupport::FakeDnsService::Answer answer;
  apperror::Kind kind;
  std::string cause;
};

// For each case, `call(answer)` (a call to a service that gives that answer)
// fails, classified as the case says with `service` and the answer's status.
template <typename Call>
void ExpectAnswerCases(std::string_view service, const std::vector<AnswerCase>& cases, Call call) {
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.cause);
    const auto outcome = call(c.answer);
    ASSERT_FALSE(outcome);
    ExpectClassified(outcome.error(), c.kind, c.cause, service, c.answer.status);
  }
}

// An error answer (status and body) and how the adapter must classify it.
struct StatusCase {
  int status;
  std::string body;
  apperror::Kind kind;
  std::string cause;
};

inline Record Rec(std::string id, std::string name, std::string type, std::string value,
                  std::int64_t ttl = 0, std::string marker = {}) {
  return Record{std::move(id), std::move(name),  std::move(type), std::move(value),
                ttl,           std::move(marker)};
}

// An A record to create or to compare with.
inline Record A(std::string name, std::string value, std::string marker = {}, std::int64_t ttl = 0,
                std::string id = {}) {
  return {.id = std::move(id),
          .name = std::move(name),
          .type = "A",
          .value = std::move(value),
          .ttl = ttl,
          .marker = std::move(marker)};
}

// Adds `count` A records "h0.<zone>", "h1.<zone>", ... with `ttl` to
// `zone`: enough to fill several pages of a listing. With an `id_prefix`
// their IDs are "<id_prefix>0", "<id_prefix>1", ...; otherwise the service's.
inline void AddHosts(testsupport::FakeDnsService& service, std::string_view zone, int count,
                     std::int64_t ttl = 600, std::string_view id_prefix = {}) {
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    service.AddRecord(zone, {.id = id_prefix.empty() ? std::string() : std::string(id_prefix) + n,
                             .name = "h" + n + "." + std::string(zone),
                             .type = "A",
                             .value = "192.0.2.1",
                             .ttl = ttl,
                             .comment = {}});
  }
}

// A fixture around one fake service. Adapters built with RecordingWait()
// return from every retry wait at once and leave the delay in Waits().
class FakeServiceTest : public ::testing::Test {
 protected:
  using Request = testsupport::FakeDnsService::Request;
  using Stored = testsupport::FakeDnsService::StoredRecord;

  RetryWait RecordingWait() {
    return [this](const platform::Context& ctx, std::chrono::nanoseconds delay) {
      std::lock_guard lock(waits_mu_);
      waits_.push_back(delay);
      return ctx.Check();
    };
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard lock(waits_mu_);
    return waits_;
  }
  // Forgets the requests received and the waits asked for.
  void Restart() {
    service_->ClearRequests();
    std::lock_guard lock(waits_mu_);
    waits_.clear();
  }
  // Every wait asked for lies between `least` and its jitter bound (half as
  // much again).
  void ExpectWaitsFrom(std::chrono::nanoseconds least) {
    for (std::chrono::nanoseconds wait : Waits()) {
      EXPECT_GE(wait, least);
      EXPECT_LE(wait, least * 3 / 2);
    }
  }

  // Each of `cases` in turn answers every request to `route` (any method):
  // `call` fails after exactly one request, classified as the case says with
  // `service` and the status.
  template <typename Call>
  void ExpectStatusCases(std::string_view route, std::string_view service,
                         const std::vector<StatusCase>& cases, Call call) {
    std::vector<AnswerCase> answers;
    for (const StatusCase& c : cases) {
      answers.push_back({testsupport::FakeDnsService::Json(c.status, c.body), c.kind, c.cause});
    }
    ExpectAnswerCases(service, answers, [&](const testsupport::FakeDnsService::Answer& answer) {
      service_->ClearRequests();
      service_->Inject("*", std::string(route), answer);
      auto outcome = call();
      EXPECT_EQ(service_->Requests().size(), 1u);
      return outcome;
    });
  }

  // The records of `zone` as "type name value ttl", sorted.
  std::vector<std::string> Rows(std::string_view zone) const {
    std::vector<std::string> rows;
    for (const Stored& r : service_->Records(zone)) {
      rows.push_back(r.type + " " + r.name + " " + r.value + " " + std::to_string(r.ttl));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // "METHOD path", one per request received.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const Request& r : service_->Requests()) calls.push_back(r.method + " " + r.path);
    return calls;
  }
  // The JSON bodies of the requests with `method`, in order.
  std::vector<nlohmann::json> Bodies(std::string_view method) const {
    std::vector<nlohmann::json> bodies;
    for (const Request& r : service_->Requests()) {
      if (r.method == method) bodies.push_back(nlohmann::json::parse(r.body));
    }
    return bodies;
  }

  const platform::Context ctx_ = platform::Context::Background();
  std::shared_ptr<testsupport::FakeDnsService> service_ =
      std::make_shared<testsupport::FakeDnsService>();
  // What the adapters read Retry-After dates against.
  platform::FakeClock adapter_clock_{std::chrono::system_clock::now()};

 private:
  std::mutex waits_mu_;  // guards waits_
  std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace brivel::provider::checks
