#include "platform/log/log.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/core/duration.hpp"
#include "platform/core/time_text.hpp"
#include "platform/log/log_internal.hpp"

namespace brivel::platform {

namespace {

std::string LevelWithOffset(std::string_view base, int offset) {
  if (offset == 0) return std::string(base);
  return fmt::format("{}{:+d}", base, offset);
}

// Splits the shortest scientific form of a finite value into its digits
// (without the point) and its decimal exponent.
void ShortestDigits(double value, std::string& digits, int& exponent, bool& negative) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp_text = text.substr(e + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  }
}

// Writes digits d1d2d3… with decimal exponent `exponent` (value d1.d2d3… ×
// 10^exponent) in plain decimal notation.
std::string PlainDecimal(bool negative, const std::string& digits, int exponent) {
  std::string out = negative ? "-" : "";
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// d1.d2d3…e±XX with at least `min_exp_digits` exponent digits.
std::string ExponentForm(bool negative, const std::string& digits, int exponent,
                         int min_exp_digits) {
  std::string out = negative ? "-" : "";
  out += digits.front();
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  std::string exp = std::to_string(exponent < 0 ? -exponent : exponent);
  if (static_cast<int>(exp.size()) < min_exp_digits) {
    exp.insert(0, static_cast<std::size_t>(min_exp_digits) - exp.size(), '0');
  }
  return out + exp;
}

}  // namespace

namespace log_internal {

std::string FormatFloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string digits;
  int exponent = 0;
  bool negative = false;
  ShortestDigits(value, digits, exponent, negative);
  if (value == 0) return negative ? "-0" : "0";
  if (exponent < -4 || exponent >= 6) return ExponentForm(negative, digits, exponent, 2);
  return PlainDecimal(negative, digits, exponent);
}

std::string FormatFloatJson(double value) {
  std::string digits;
  int exponent = 0;
  bool negative = false;
  ShortestDigits(value, digits, exponent, negative);
  if (value == 0) return negative ? "-0" : "0";
  const double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21) return ExponentForm(negative, digits, exponent, 1);
  return PlainDecimal(negative, digits, exponent);
}

}  // namespace log_internal

std::string LogLevelName(int level) {
  if (level < static_cast<int>(LogLevel::Info)) {
    return LevelWithOffset("DEBUG", level - static_cast<int>(LogLevel::Debug));
  }
  if (level < static_cast<int>(LogLevel::Warn)) {
    return LevelWithOffset("INFO", level - static_cast<int>(LogLevel::Info));
  }
  if (level < static_cast<int>(LogLevel::Error)) {
    return LevelWithOffset("WARN", level - static_cast<int>(LogLevel::Warn));
  }
  return LevelWithOffset("ERROR", level - static_cast<int>(LogLevel::Error));
}

LogValue LogValue::Group(std::vector<Attr> attrs) {
  LogValue v;
  v.v_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

const std::vector<Attr>& LogValue::AsGroup() const { return *std::get<GroupPtr>(v_); }

std::string LogValue::Text() const {
  switch (kind()) {
    case Kind::String:
      return AsString();
    case Kind::Int:
      return std::to_string(AsInt());
    case Kind::Uint:
      return std::to_string(AsUint());
    case Kind::Double:
      return log_internal::FormatFloatText(AsDouble());
    case Kind::Bool:
      return AsBool() ? "true" : "false";
    case Kind::Time:
      return FormatTimeLocal(AsTime());
    case Kind::Duration:
      return FormatDuration(AsDuration());
    case Kind::Error:
      return AsError().Message();
    case Kind::Group: {
      std::string out = "[";
      bool first = true;
      for (const Attr& a : AsGroup()) {
        if (!first) out += ' ';
        first = false;
        out += a.key;
        out += '=';
        out += a.value.Text();
      }
      out += ']';
      return out;
    }
  }
  return {};
}

void Logger::Log(LogLevel level, std::string_view message,
                 std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  Log(level, message, std::vector<Attr>(attrs));
}

void Logger::Log(LogLevel level, std::string_view message, std::vector<Attr> attrs) const {
  if (!Enabled(level)) return;
  LogRecord record{clock_->Now(), static_cast<int>(level), std::string(message), std::move(attrs)};
  // Logging never stops the program: a failing handler loses this record.
  (void)handler_->Handle(record);
}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (!handler_ || attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)), *clock_);
}

Logger Logger::WithGroup(std::string name) const {
  if (!handler_ || name.empty()) return *this;
  return Logger(handler_->WithGroup(std::move(name)), *clock_);
}

Status FdWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write fd {}: {}", fd_,
                              std::error_code(errno, std::generic_category()).message()));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

std::shared_ptr<Writer> StderrWriter() {
  static const std::shared_ptr<Writer> kStderr = std::make_shared<FdWriter>(STDERR_FILENO);
  return kStderr;
}

}  // namespace brivel::platform
