// The command task: one per "cmd:" message of the controller, answering it with exactly one
// "worker:command_response" unless the session aborts it first.
#pragma once

#include <memory>
#include <string>

#include "module.hpp"
#include "module/registry.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::core {

inline constexpr std::string_view kHostStatusCommand = "cmd:host_status";
inline constexpr std::string_view kCommandResponseType = "worker:command_response";

// Answers "cmd:host_status" itself; any other type goes to the first module (registry order)
// that lists it, after its status check. The reply is queued with queue_terminal_event, so a
// reply that cannot be queued raises the session's reconnect signal. A module failure is
// answered, never propagated; an exception escaping a module is passed to the panic handler and
// answered as a failure too, so the controller is never left without a reply. Aborting the task
// (session end) drops the module operation where it stands and sends nothing. Run it with
// util::spawn.
util::Task<void> run_controller_command(std::string type, std::string request_id,
                                        json::Value payload,
                                        std::shared_ptr<const ModuleRegistry> registry,
                                        std::shared_ptr<ModuleContext> context);

// The data of "cmd:host_status": available, version, buildInfo, nvmlWriteSupported,
// nvmlWriteBlocker (gpu::nvml_write_blocker, with the status file of the host's
// gpu::WriteAccessOptions when one is provided), manifest (read afresh from the context's
// manifest path) and one "modules" entry per module in registry order. Uses the blocking pool for
// the file and NVML work.
util::Task<json::OJson> host_status_data(std::shared_ptr<const ModuleRegistry> registry,
                                         std::shared_ptr<ModuleContext> context);

}  // namespace velmora::core
