#include "modules/staging/deletions.hpp"

#include <string>

namespace velmora::staging {

namespace {

core::ModuleResult not_built(std::string type) {
  return std::unexpected(core::ModuleError::failed(type + " is not available in this build"));
}

}  // namespace

util::Task<core::ModuleResult> list_unowned_models(json::Value,
                                                   std::shared_ptr<core::ModuleContext>) {
  co_return not_built("cmd:list_unowned_models");
}

util::Task<core::ModuleResult> delete_unowned_model(json::Value,
                                                    std::shared_ptr<core::ModuleContext>) {
  co_return not_built("cmd:delete_unowned_model");
}

util::Task<core::ModuleResult> delete_cached_model(json::Value,
                                                   std::shared_ptr<core::ModuleContext>) {
  co_return not_built("cmd:delete_cached_model");
}

util::Task<core::ModuleResult> delete_cached_model_files(json::Value,
                                                         std::shared_ptr<core::ModuleContext>) {
  co_return not_built("cmd:delete_cached_model_files");
}

util::Task<core::ModuleResult> delete_origin_model(json::Value,
                                                   std::shared_ptr<core::ModuleContext>) {
  co_return not_built("cmd:delete_origin_model");
}

}  // namespace velmora::staging
