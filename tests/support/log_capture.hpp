// A log handler that keeps every record, for tests that check log lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace brivel::testsupport {

class LogCapture final : public platform::LogHandler {
 public:
  bool Enabled(int /*level*/) const override { return true; }
  platform::Status Handle(const platform::LogRecord& record) override {
    {
      std::lock_guard lock(mu_);
      records_.push_back(record);
    }
    cv_.notify_all();
    return platform::Ok();
  }
  std::shared_ptr<platform::LogHandler> WithAttrs(std::vector<platform::Attr>) override {
    return nullptr;
  }
  std::shared_ptr<platform::LogHandler> WithGroup(std::string) override { return nullptr; }

  std::vector<platform::LogRecord> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The records with this message.
  std::vector<platform::LogRecord> With(std::string_view message) const {
    std::vector<platform::LogRecord> out;
    for (auto& r : Records()) {
      if (r.message == message) out.push_back(std::move(r));
    }
    return out;
  }
  // Waits until `count` records with this message have arrived; false when
  // `timeout` passed first.
  bool WaitFor(std::string_view message, std::size_t count,
               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& r : records_) seen += r.message == message ? 1 : 0;
      return seen >= count;
    });
  }
  // The text of one attribute of a record; empty when it has none.
  static std::string Attr(const platform::LogRecord& record, std::string_view key) {
    for (const auto& a : record.attrs) {
      if (a.key == key) return a.value.Text();
    }
    return {};
  }

 private:
  mutable std::mutex mu_;  // guards records_
  mutable std::condition_variable cv_;
  std::vector<platform::LogRecord> records_;
};

}  // namespace brivel::testsupport
