#include "modules/staging/describe.hpp"

#include <string>

namespace velmora::staging {

util::Task<core::ModuleResult> describe_model_files(DescribeModelFilesPayload,
                                                    std::shared_ptr<core::ModuleContext>) {
  co_return std::unexpected(core::ModuleError::failed(
      std::string("cmd:describe_model_files is not available in this build")));
}

}  // namespace velmora::staging
