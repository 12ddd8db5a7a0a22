// The worker's self-update to whatever build the controller's release serves, as a host service.
//
// "cmd:host_update" on a node without an app container updates the worker itself. That command
// belongs to the appcontainer module, the preparation to the selfupdate module; a module reaches
// another only through a service of the host, so the run body provides this one and the
// appcontainer module looks it up. A host without it (a test's) has no worker self-update.
#pragma once

#include <functional>
#include <memory>

#include "module.hpp"
#include "util/task.hpp"

namespace velmora::core {

struct WorkerSelfUpdateService {
  // Runs the self-update on the runtime for the command whose context is given; its answer or
  // error is the command's.
  std::function<util::Task<ModuleResult>(std::shared_ptr<ModuleContext> context)> from_release;
};

}  // namespace velmora::core
