#include "app/service_seam.hpp"

namespace brivel::app {

platform::Status RunServiceCommand(const std::vector<std::string>& /*args*/) {
  return platform::Fail("service commands are not available in this build");
}

platform::Result<bool> StartedByServiceManager() { return false; }

}  // namespace brivel::app
