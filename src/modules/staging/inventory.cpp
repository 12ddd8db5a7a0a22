#include "modules/staging/inventory.hpp"

#include <string>

namespace velmora::staging {

namespace {

core::ModuleResult not_built(std::string type) {
  return std::unexpected(core::ModuleError::failed(type + " is not available in this build"));
}

}  // namespace

util::Task<core::ModuleResult> refresh_cache_status(json::Value,
                                                    std::shared_ptr<core::ModuleContext>) {
  co_return not_built("cmd:refresh_cache_status");
}

util::Task<core::ModuleResult> pull_inventory(json::Value, std::shared_ptr<core::ModuleContext>) {
  co_return not_built("cmd:pull_inventory");
}

util::Task<core::ModuleResult> scan_model_caches(json::Value,
                                                 std::shared_ptr<core::ModuleContext>) {
  co_return not_built("cmd:scan_model_caches");
}

}  // namespace velmora::staging
