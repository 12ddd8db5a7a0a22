// The docker module's "cmd:docker_" commands when the node runs its engines as supervised
// processes: each command acts on a process workload of the process runtime, whose id stands in
// for the container id.
//
// Called from the module's command task; every operation awaits the process runtime, which takes
// its own locks. Errors the runtime reports reach the controller as their text alone.
#pragma once

#include <memory>
#include <string>

#include "module.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::docker {

// How long "cmd:docker_wait_exit" waits when its payload names no "timeoutMs".
inline constexpr std::uint64_t kProcessWaitDefaultMs = 600000;

// Carries out `type` on the process runtime. A "cmd:docker_" type without a process equivalent
// fails with "process runtime has no equivalent for " and the type.
util::Task<core::ModuleResult> process_runtime_command(
    std::string type, json::Value payload, std::shared_ptr<core::ModuleContext> context);

}  // namespace velmora::docker
