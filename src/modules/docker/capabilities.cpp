#include "modules/docker/capabilities.hpp"

#include "config.hpp"
#include "util/text.hpp"

namespace velmora::docker {

void add_soft_capabilities(core::RegistrationContributions& registration) {
  registration.docker = false;
  if (auto runtime = core::env_string("VLMR_ENGINE_RUNTIME");
      runtime && util::iequals_ascii(*runtime, "process") &&
      core::env_non_blank("VLMR_PROCESS_ENGINE_COMMAND")) {
    registration.engine_runtime = "process";
  }
  registration.fat_image_digest = core::env_non_blank("VLMR_FAT_IMAGE_DIGEST");
  registration.engine_image_digest = core::env_non_blank("VLMR_ENGINE_IMAGE_DIGEST");
}

util::Task<void> contribute_soft_capabilities(core::RegistrationContributions& registration,
                                              std::shared_ptr<core::ModuleContext>) {
  add_soft_capabilities(registration);
  co_return;
}

}  // namespace velmora::docker
