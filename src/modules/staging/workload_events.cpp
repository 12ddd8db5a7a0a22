/*
 * Builds one JSON message for a container's state change and hands it to either of two routes: the
 * outbound channel of a module context, or the host's event sink. Both routes share one builder,
 * so the controller gets the same shape from either. A separate call drops the engine metrics
 * record of a workload and sends nothing.
 */
#include "modules/staging/workload_events.hpp"

#include <string>

#include "engine_metrics.hpp"
#include "module/outbound.hpp"

namespace velmora::staging {

namespace {

// The views are copied into strings, so the payload does not depend on the caller's buffers.
core::WsMessage container_event(std::string_view node_id, std::string_view event,
                                std::string_view container_id, std::string_view container_name) {
  json::OJson payload = json::OJson::object();
  payload["nodeId"] = std::string(node_id);
  payload["event"] = std::string(event);
  payload["containerId"] = std::string(container_id);
  payload["containerName"] = std::string(container_name);
  return core::worker_message("worker:container_event", std::move(payload));
}

}  // namespace

void emit_container_event(const core::ModuleContext& context, std::string_view event,
                          std::string_view container_id, std::string_view container_name) {
  core::send_worker_event(context.outbound,
                          container_event(context.node_id, event, container_id, container_name));
}

void emit_container_event(core::EventSink& events, std::string_view node_id, std::string_view event,
                          std::string_view container_id, std::string_view container_name) {
  events.send(container_event(node_id, event, container_id, container_name));
}

void forget_launched_workload(core::ModuleHost& host, std::string_view workload_id) {
  // The metrics service is made if the host has none yet.
  host.service_or_default<metrics::EngineMetrics>()->forget_target(workload_id);
}

}  // namespace velmora::staging
