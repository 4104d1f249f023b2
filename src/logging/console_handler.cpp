// The human-readable line written to standard error.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/handlers.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/time_text.hpp"

namespace brivel::logging {

namespace {

using platform::Attr;
using platform::LogValue;

std::string LevelLabel(int level) {
  switch (level) {
    case static_cast<int>(platform::LogLevel::Debug):
      return "DEBUG";
    case static_cast<int>(platform::LogLevel::Info):
      return "INFO ";
    case static_cast<int>(platform::LogLevel::Warn):
      return "WARN ";
    case static_cast<int>(platform::LogLevel::Error):
      return "ERROR";
    default:
      return platform::LogLevelName(level);
  }
}

// Bare when the text has no blank, control character, "=" or double quote;
// otherwise double-quoted with escapes.
std::string ConsoleQuoteValue(const std::string& text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || c == '=' || c == '"') return platform::Quote(text);
  }
  return text;
}

// The text of one attribute: "key=value" (keys inside groups as dotted
// paths), or nothing for an empty key or an empty string value.
std::string ConsoleAttrText(const std::string& prefix, const Attr& attr) {
  if (attr.key.empty()) return "";
  std::string key = prefix.empty() ? attr.key : prefix + "." + attr.key;
  if (attr.value.kind() == LogValue::Kind::Group) {
    std::string out;
    for (const Attr& member : attr.value.AsGroup()) {
      std::string text = ConsoleAttrText(key, member);
      if (text.empty()) continue;
      if (!out.empty()) out += ' ';
      out += text;
    }
    return out;
  }
  if (attr.value.kind() == LogValue::Kind::String && attr.value.AsString().empty()) return "";
  return key + "=" + ConsoleQuoteValue(attr.value.Text());
}

class ConsoleHandler final : public platform::LogHandler {
 public:
  ConsoleHandler(std::shared_ptr<platform::Writer> out, int level)
      : out_(std::move(out)), mu_(std::make_shared<std::mutex>()), level_(level) {}

  [[nodiscard]] bool Enabled(int level) const override { return level >= level_; }

  platform::Status Handle(const platform::LogRecord& record) override {
    std::string line;
    line.reserve(256);
    line += platform::FormatTimeLocalPlain(record.time);
    line += ' ';
    line += LevelLabel(record.level);
    line += ' ';
    line += record.message.empty() ? std::string("-") : record.message;
    for (const std::string& text : preset_) {
      line += ' ';
      line += text;
    }
    for (const Attr& attr : record.attrs) {
      std::string text = ConsoleAttrText(group_, attr);
      if (text.empty()) continue;
      line += ' ';
      line += text;
    }
    line += '\n';
    std::lock_guard lock(*mu_);
    return out_->Write(line);
  }

  [[nodiscard]] std::shared_ptr<platform::LogHandler> WithAttrs(std::vector<Attr> attrs) override {
    auto next = std::make_shared<ConsoleHandler>(*this);
    // Rendered now, under the groups open now.
    for (const Attr& attr : attrs) {
      std::string text = ConsoleAttrText(group_, attr);
      if (!text.empty()) next->preset_.push_back(std::move(text));
    }
    return next;
  }

  [[nodiscard]] std::shared_ptr<platform::LogHandler> WithGroup(std::string name) override {
    auto next = std::make_shared<ConsoleHandler>(*this);
    if (!name.empty()) next->group_ = group_.empty() ? name : group_ + "." + name;
    return next;
  }

 private:
  std::shared_ptr<platform::Writer> out_;
  std::shared_ptr<std::mutex> mu_;  // shared by every derived handler; guards whole lines
  int level_;
  std::string group_;                // dotted prefix of groups opened by WithGroup
  std::vector<std::string> preset_;  // rendered attributes added by WithAttrs
};

}  // namespace

std::shared_ptr<platform::LogHandler> NewConsoleHandler(std::shared_ptr<platform::Writer> out,
                                                        int level) {
  return std::make_shared<ConsoleHandler>(std::move(out), level);
}

}  // namespace brivel::logging
