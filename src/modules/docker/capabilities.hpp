// The capabilities a worker announces when its docker module holds no Engine client: the engine
// runtime only when it is the process runtime with a command to run, and the image digests the
// operator configured.
#pragma once

#include <memory>

#include "module.hpp"
#include "util/task.hpp"

namespace velmora::docker {

// Reads VLMR_ENGINE_RUNTIME, VLMR_PROCESS_ENGINE_COMMAND, VLMR_FAT_IMAGE_DIGEST and
// VLMR_ENGINE_IMAGE_DIGEST. Never fails.
void add_soft_capabilities(core::RegistrationContributions& registration);

// The registration hook of the docker stand-in.
util::Task<void> contribute_soft_capabilities(core::RegistrationContributions& registration,
                                              std::shared_ptr<core::ModuleContext> context);

}  // namespace velmora::docker
