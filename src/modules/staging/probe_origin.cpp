#include "modules/staging/probe_origin.hpp"

#include <string>

namespace velmora::staging {

util::Task<core::ModuleResult> probe_origin(json::Value, std::shared_ptr<core::ModuleContext>) {
  co_return std::unexpected(
      core::ModuleError::failed(std::string("cmd:probe_origin is not available in this build")));
}

}  // namespace velmora::staging
