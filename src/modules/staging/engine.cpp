#include "modules/staging/engine.hpp"

namespace velmora::staging {

json::OJson engine_create_body(const EngineLaunchSpec&, std::string_view,
                               const std::optional<std::string>&) {
  return json::OJson::object();
}

util::Task<EngineLaunchResult> launch_engine_container(docker::EngineClient, EngineLaunchSpec,
                                                       std::shared_ptr<core::ModuleContext>,
                                                       ContainerLaunchTimes) {
  co_return std::unexpected(EngineLaunchError::failed("not built yet"));
}

}  // namespace velmora::staging
