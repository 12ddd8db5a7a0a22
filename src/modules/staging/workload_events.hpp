// What staging offers the docker events watcher when a worker-managed container changes state:
// the "worker:container_event" to the controller, and the clean-up of staging's own records of
// the container.
//
// Both are callable from any thread and never wait.
#pragma once

#include <string_view>

#include "module.hpp"
#include "module/host.hpp"

namespace velmora::staging {

// Offers "worker:container_event" {nodeId, event, containerId, containerName} to the session's
// outbound channel without waiting (dropped with the channel's warning when it is full).
void emit_container_event(const core::ModuleContext& context, std::string_view event,
                          std::string_view container_id, std::string_view container_name);

// The same event through the host's event sink, for work that outlives the command (and the
// session) that started it: it goes to the session current when it is sent, or nowhere between
// sessions.
void emit_container_event(core::EventSink& events, std::string_view node_id, std::string_view event,
                          std::string_view container_id, std::string_view container_name);

// Drops the engine launcher's record of `workload_id`: the engine whose metrics the monitor
// scrapes, inserted when the launch recipe started it. An unknown id is ignored.
void forget_launched_workload(core::ModuleHost& host, std::string_view workload_id);

}  // namespace velmora::staging
