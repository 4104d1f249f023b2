// The JSON log handler: one object per line, in the layout operators and log
// shippers expect ({"time":…,"level":…,"msg":…, attributes…}).
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/time_text.hpp"
#include "platform/encoding/json.hpp"
#include "platform/log/log.hpp"
#include "platform/log/log_internal.hpp"

namespace brivel::platform {

namespace {

void AppendString(std::string& out, std::string_view text) {
  out += EncodeJson(nlohmann::ordered_json(std::string(text)));
}

void AppendValue(std::string& out, const LogValue& value);
bool AppendAttrs(std::string& out, const std::vector<Attr>& attrs);

// Appends `"key":value` (after a comma when `out` already holds members);
// false when the attribute adds nothing (an empty key, or a group without
// members).
bool AppendAttr(std::string& out, const Attr& attr) {
  if (attr.value.kind() == LogValue::Kind::Group) {
    std::string members;
    if (!AppendAttrs(members, attr.value.AsGroup())) return false;
    if (!out.empty()) out += ',';
    if (attr.key.empty()) {
      out += members;  // a group without a name is inlined
    } else {
      AppendString(out, attr.key);
      out += ":{";
      out += members;
      out += '}';
    }
    return true;
  }
  if (attr.key.empty()) return false;
  if (!out.empty()) out += ',';
  AppendString(out, attr.key);
  out += ':';
  AppendValue(out, attr.value);
  return true;
}

bool AppendAttrs(std::string& out, const std::vector<Attr>& attrs) {
  bool any = false;
  for (const Attr& a : attrs) any = AppendAttr(out, a) || any;
  return any;
}

void AppendValue(std::string& out, const LogValue& value) {
  switch (value.kind()) {
    case LogValue::Kind::String:
      AppendString(out, value.AsString());
      return;
    case LogValue::Kind::Int:
      out += std::to_string(value.AsInt());
      return;
    case LogValue::Kind::Uint:
      out += std::to_string(value.AsUint());
      return;
    case LogValue::Kind::Double: {
      const double d = value.AsDouble();
      if (std::isfinite(d)) {
        out += log_internal::FormatFloatJson(d);
      } else {
        // JSON has no such numbers; say so in place of the value.
        AppendString(out, "!ERROR:json: unsupported value: " + log_internal::FormatFloatText(d));
      }
      return;
    }
    case LogValue::Kind::Bool:
      out += value.AsBool() ? "true" : "false";
      return;
    case LogValue::Kind::Time:
      AppendString(out, FormatTimeLocal(value.AsTime()));
      return;
    case LogValue::Kind::Duration:
      out += std::to_string(value.AsDuration().count());
      return;
    case LogValue::Kind::Error:
      AppendString(out, value.AsError().Message());
      return;
    case LogValue::Kind::Group: {
      // Only reached for a group nested as a plain value; written as an object.
      std::string members;
      AppendAttrs(members, value.AsGroup());
      out += '{';
      out += members;
      out += '}';
      return;
    }
  }
}

class JsonLogHandler final : public LogHandler {
 public:
  JsonLogHandler(std::shared_ptr<Writer> out, int level)
      : out_(std::move(out)), level_(level), write_mu_(std::make_shared<std::mutex>()) {}

  [[nodiscard]] bool Enabled(int level) const override { return level >= level_; }

  Status Handle(const LogRecord& record) override {
    std::string line;
    line.reserve(256);
    line += "{\"time\":";
    AppendString(line, FormatTimeLocal(record.time));
    line += ",\"level\":";
    AppendString(line, LogLevelName(record.level));
    line += ",\"msg\":";
    AppendString(line, record.message);
    std::string members = Members(0, record.attrs);
    if (!members.empty()) {
      line += ',';
      line += members;
    }
    line += "}\n";
    std::lock_guard lock(*write_mu_);
    return out_->Write(line);
  }

  [[nodiscard]] std::shared_ptr<LogHandler> WithAttrs(std::vector<Attr> attrs) override {
    auto next = std::make_shared<JsonLogHandler>(*this);
    AppendAttrs(next->preset_.back(), attrs);
    return next;
  }

  [[nodiscard]] std::shared_ptr<LogHandler> WithGroup(std::string name) override {
    auto next = std::make_shared<JsonLogHandler>(*this);
    if (name.empty()) return next;
    next->groups_.push_back(std::move(name));
    next->preset_.emplace_back();
    return next;
  }

 private:
  // The members at nesting depth `depth`: the attributes added there, then the
  // next open group (left out when it holds nothing), and at the innermost
  // depth the record's own attributes.
  [[nodiscard]] std::string Members(std::size_t depth, const std::vector<Attr>& record) const {
    std::string out = preset_[depth];
    if (depth == groups_.size()) {
      AppendAttrs(out, record);
      return out;
    }
    std::string inner = Members(depth + 1, record);
    if (!inner.empty()) {
      if (!out.empty()) out += ',';
      AppendString(out, groups_[depth]);
      out += ":{";
      out += inner;
      out += '}';
    }
    return out;
  }

  std::shared_ptr<Writer> out_;
  int level_;
  std::shared_ptr<std::mutex> write_mu_;  // guards whole-line writes to out_
  std::vector<std::string> groups_;       // groups opened by WithGroup, outermost first
  // Pre-rendered members added by WithAttrs, one entry per depth (0 = top).
  std::vector<std::string> preset_ = {std::string()};
};

}  // namespace

std::shared_ptr<LogHandler> NewJsonLogHandler(std::shared_ptr<Writer> out, int level) {
  return std::make_shared<JsonLogHandler>(std::move(out), level);
}

}  // namespace brivel::platform
