// "cmd:seed_model_to_origin": publishes a model this node holds completely into the shared origin
// (a mounted path or an NFS export), so other nodes can fetch it from there. Readers never see a
// half-written repository: the copy fills a staging place and one rename moves it into place.
#pragma once

#include <memory>

#include "module.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::cache {

util::Task<core::ModuleResult> seed_model_to_origin(json::Value payload,
                                                    std::shared_ptr<core::ModuleContext> context);

}  // namespace velmora::cache
