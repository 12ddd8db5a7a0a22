// The description of one cached model snapshot, file by file with sizes and SHA-256 digests, so
// the controller can plan transfers from this node.
#pragma once

#include <memory>

#include "module.hpp"
#include "modules/staging/payloads.hpp"
#include "util/task.hpp"

namespace velmora::staging {

// "cmd:describe_model_files": the snapshot's weights manifest.
util::Task<core::ModuleResult> describe_model_files(DescribeModelFilesPayload payload,
                                                    std::shared_ptr<core::ModuleContext> context);

}  // namespace velmora::staging
