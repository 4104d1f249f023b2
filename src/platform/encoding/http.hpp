// HTTP messages shared by the client and the server.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/strings.hpp"

namespace brivel::platform {

// Header fields in order; names compare case-insensitively.
//
// Values often carry credentials (an API token in Authorization), so every
// value is wiped before its memory goes back to the allocator: when the
// headers are destroyed or assigned over, when Set or Remove drops a field,
// and when the storage grows.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(const HttpHeaders& other) = default;
  HttpHeaders(HttpHeaders&& other) noexcept = default;
  HttpHeaders& operator=(const HttpHeaders& other);
  HttpHeaders& operator=(HttpHeaders&& other) noexcept;
  ~HttpHeaders();

  // The first value of `name`, or empty.
  [[nodiscard]] std::string Get(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);
  [[nodiscard]] const std::vector<Field>& Fields() const { return fields_; }
  [[nodiscard]] bool Empty() const { return fields_.empty(); }

 private:
  // Takes `next` as the fields, wiping every value of the old storage (the
  // fields dropped and those left behind by moves) before it is freed.
  void Replace(std::vector<Field> next);

  std::vector<Field> fields_;
};

}  // namespace brivel::platform
