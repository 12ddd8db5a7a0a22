// The capabilities a worker announces for its container engine: whether the docker module holds
// an Engine client, the engine runtime, and the image digests the operator configured.
#pragma once

#include "module.hpp"

namespace velmora::docker {

// "docker" = `client_held`; "engineRuntime": in the process runtime "process" when
// VLMR_PROCESS_ENGINE_COMMAND is set and not blank, in the Docker runtime "docker" when a client
// is held; VLMR_FAT_IMAGE_DIGEST and VLMR_ENGINE_IMAGE_DIGEST when not blank. Never fails.
void add_soft_capabilities(core::RegistrationContributions& registration, bool client_held);

}  // namespace velmora::docker
