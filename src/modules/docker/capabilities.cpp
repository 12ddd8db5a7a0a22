/*
 * Fills the optional engine fields of a worker's registration from the configured runtime, the
 * environment and the presence of a Docker client.
 */
#include "modules/docker/capabilities.hpp"

#include "config.hpp"
#include "modules/staging/engine_env.hpp"

namespace velmora::docker {

void add_soft_capabilities(core::RegistrationContributions& registration, bool client_held) {
  registration.docker = client_held;
  // In the process runtime a held client does not select "docker"; without a command,
  // engine_runtime keeps the value it came with.
  if (staging::configured_engine_runtime() == staging::EngineRuntime::kProcess) {
    if (core::env_non_blank("VLMR_PROCESS_ENGINE_COMMAND")) registration.engine_runtime = "process";
  } else if (client_held) {
    registration.engine_runtime = "docker";
  }
  registration.fat_image_digest = core::env_non_blank("VLMR_FAT_IMAGE_DIGEST");
  registration.engine_image_digest = core::env_non_blank("VLMR_ENGINE_IMAGE_DIGEST");
}

}  // namespace velmora::docker
