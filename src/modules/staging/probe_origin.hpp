// "cmd:probe_origin": what this node sees of the shared model origin (configured, readable, how
// fast, whether it holds a repository). Changes nothing and never fails.
#pragma once

#include <memory>

#include "module.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::staging {

util::Task<core::ModuleResult> probe_origin(json::Value payload,
                                            std::shared_ptr<core::ModuleContext> context);

}  // namespace velmora::staging
