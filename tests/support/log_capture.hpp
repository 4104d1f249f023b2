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
  LogCapture() : store_(std::make_shared<Store>()) {}

  bool Enabled(int /*level*/) const override { return true; }
  platform::Status Handle(const platform::LogRecord& record) override {
    platform::LogRecord kept = record;
    kept.attrs.insert(kept.attrs.begin(), attrs_.begin(), attrs_.end());
    {
      std::lock_guard lock(store_->mu);
      store_->records.push_back(std::move(kept));
    }
    store_->cv.notify_all();
    return platform::Ok();
  }
  // A handler whose records carry `attrs` first and land in this capture.
  std::shared_ptr<platform::LogHandler> WithAttrs(std::vector<platform::Attr> attrs) override {
    std::vector<platform::Attr> all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::shared_ptr<LogCapture>(new LogCapture(store_, std::move(all)));
  }
  std::shared_ptr<platform::LogHandler> WithGroup(std::string) override { return nullptr; }

  std::vector<platform::LogRecord> Records() const {
    std::lock_guard lock(store_->mu);
    return store_->records;
  }
  void Clear() {
    std::lock_guard lock(store_->mu);
    store_->records.clear();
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
    std::unique_lock lock(store_->mu);
    return store_->cv.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& r : store_->records) seen += r.message == message ? 1 : 0;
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
  // The attributes of a record as "key=text", in order.
  static std::vector<std::string> AttrTexts(const platform::LogRecord& record) {
    std::vector<std::string> out;
    for (const auto& a : record.attrs) out.push_back(a.key + "=" + a.value.Text());
    return out;
  }

 private:
  // What a capture and the handlers made from it with WithAttrs share.
  struct Store {
    std::mutex mu;  // guards records
    std::condition_variable cv;
    std::vector<platform::LogRecord> records;
  };

  LogCapture(std::shared_ptr<Store> store, std::vector<platform::Attr> attrs)
      : store_(std::move(store)), attrs_(std::move(attrs)) {}

  std::shared_ptr<Store> store_;
  std::vector<platform::Attr> attrs_;  // put before the attributes of every record
};

}  // namespace brivel::testsupport
