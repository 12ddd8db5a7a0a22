#include "modules/staging/workload_events.hpp"

#include <string>

#include "module/outbound.hpp"

namespace velmora::staging {

void emit_container_event(const core::ModuleContext& context, std::string_view event,
                          std::string_view container_id, std::string_view container_name) {
  json::OJson payload = json::OJson::object();
  payload["nodeId"] = context.node_id;
  payload["event"] = std::string(event);
  payload["containerId"] = std::string(container_id);
  payload["containerName"] = std::string(container_name);
  core::send_worker_event(context.outbound,
                          core::worker_message("worker:container_event", std::move(payload)));
}

void forget_launched_workload(std::string_view) {}

}  // namespace velmora::staging
