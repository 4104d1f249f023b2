// Handlers that combine others: the file-closing wrapper and the fan-out.
#include "logging/handlers.hpp"

#include <memory>
#include <string>
#include <vector>

namespace brivel::logging {

namespace {

using platform::Attr;
using platform::LogHandler;

// Gives a handler chain a Close that reaches its file. Handlers derived through WithAttrs or
// WithGroup share the same writer, so closing one closes the file for all of them, and a later
// record through any of them reopens it.
class RotatingCloserHandler final : public LogHandler {
 public:
  RotatingCloserHandler(std::shared_ptr<LogHandler> inner,
                        std::shared_ptr<RotatingFileWriter> writer)
      : inner_(std::move(inner)), writer_(std::move(writer)) {}

  [[nodiscard]] bool Enabled(int level) const override { return inner_->Enabled(level); }
  platform::Status Handle(const platform::LogRecord& record) override {
    return inner_->Handle(record);
  }
  [[nodiscard]] std::shared_ptr<LogHandler> WithAttrs(std::vector<Attr> attrs) override {
    // The derived handler is wrapped again; returning the inner one alone would lose the link to
    // the writer, and Close on the derived logger would no longer reach the file.
    return std::make_shared<RotatingCloserHandler>(inner_->WithAttrs(std::move(attrs)), writer_);
  }
  [[nodiscard]] std::shared_ptr<LogHandler> WithGroup(std::string name) override {
    return std::make_shared<RotatingCloserHandler>(inner_->WithGroup(std::move(name)), writer_);
  }
  platform::Status Close() override { return writer_->Close(); }

 private:
  std::shared_ptr<LogHandler> inner_;
  std::shared_ptr<RotatingFileWriter> writer_;
};

// No errors give success, a single error is passed on unchanged, and two or more are joined in the
// order the members reported them.
platform::Status Joined(std::vector<platform::Error> errors) {
  if (errors.empty()) return platform::Ok();
  if (errors.size() == 1) return platform::Fail(std::move(errors.front()));
  return platform::Fail(platform::Error::Join(std::move(errors)));
}

class FanOutHandler final : public LogHandler {
 public:
  explicit FanOutHandler(std::vector<std::shared_ptr<LogHandler>> members)
      : members_(std::move(members)) {}

  // One willing member is enough, so a true answer does not mean that each member wants the level.
  [[nodiscard]] bool Enabled(int level) const override {
    for (const auto& m : members_) {
      if (m->Enabled(level)) return true;
    }
    return false;
  }

  platform::Status Handle(const platform::LogRecord& record) override {
    // Members get the record read-only, so none can disturb another; a
    // failing member does not stop the others.
    std::vector<platform::Error> errors;
    for (const auto& m : members_) {
      // Asked again per member: with one member at Debug and another at Error, an Info record
      // passes Enabled above but must reach only the first.
      if (!m->Enabled(record.level)) continue;
      if (auto st = m->Handle(record); !st) errors.push_back(st.error());
    }
    return Joined(std::move(errors));
  }

  [[nodiscard]] std::shared_ptr<LogHandler> WithAttrs(std::vector<Attr> attrs) override {
    std::vector<std::shared_ptr<LogHandler>> next;
    next.reserve(members_.size());
    // The attributes are passed without a move because the next member needs them too. Each member
    // derives its own handler, and this fan-out keeps its old members.
    for (const auto& m : members_) next.push_back(m->WithAttrs(attrs));
    return std::make_shared<FanOutHandler>(std::move(next));
  }

  [[nodiscard]] std::shared_ptr<LogHandler> WithGroup(std::string name) override {
    std::vector<std::shared_ptr<LogHandler>> next;
    next.reserve(members_.size());
    for (const auto& m : members_) next.push_back(m->WithGroup(name));
    return std::make_shared<FanOutHandler>(std::move(next));
  }

  platform::Status Close() override {
    std::vector<platform::Error> errors;
    for (const auto& m : members_) {
      // A failed close is recorded and the loop goes on, so the remaining members still get
      // closed.
      if (auto st = m->Close(); !st) errors.push_back(st.error());
    }
    return Joined(std::move(errors));
  }

 private:
  std::vector<std::shared_ptr<LogHandler>> members_;
};

}  // namespace

std::shared_ptr<LogHandler> NewRotatingCloserHandler(std::shared_ptr<LogHandler> inner,
                                                     std::shared_ptr<RotatingFileWriter> writer) {
  return std::make_shared<RotatingCloserHandler>(std::move(inner), std::move(writer));
}

std::shared_ptr<LogHandler> NewFanOutHandler(std::vector<std::shared_ptr<LogHandler>> members) {
  return std::make_shared<FanOutHandler>(std::move(members));
}

}  // namespace brivel::logging
