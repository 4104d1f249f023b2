// Helpers shared by the logging tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <stdlib.h>

#include "platform/log/log.hpp"
#include "support/temp_dir.hpp"

namespace brivel::logging::testing {

class CaptureWriter final : public platform::Writer {
 public:
  platform::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    data_.append(data);
    return platform::Ok();
  }
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::string data_;
};

using testsupport::TempDir;

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace brivel::logging::testing
