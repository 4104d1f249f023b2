// HTTP messages shared by the client and the server.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/strings.hpp"

namespace brivel::platform {

// Header fields in order; names compare case-insensitively.
class HttpHeaders {
 public:
  // The first value of `name`, or empty.
  [[nodiscard]] std::string Get(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& Fields() const {
    return fields_;
  }
  [[nodiscard]] bool Empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace brivel::platform
