#include "modules/cache/origin/seed_model.hpp"

#include <string>

namespace velmora::cache {

util::Task<core::ModuleResult> seed_model_to_origin(json::Value,
                                                    std::shared_ptr<core::ModuleContext>) {
  co_return std::unexpected(core::ModuleError::failed(
      std::string("cmd:seed_model_to_origin is not available in this build")));
}

}  // namespace velmora::cache
