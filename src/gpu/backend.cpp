/*
 * Both factories return an NvmlBackend, either born failed with a given text or opening the named
 * library itself.
 */
#include "gpu/backend.hpp"

#include "gpu/nvml_backend.hpp"

namespace velmora::gpu {

std::shared_ptr<GpuBackend> GpuBackend::unavailable(std::string init_failure) {
  return std::make_shared<NvmlBackend>(NvmlBackend::FailedTag{}, std::move(init_failure));
}

std::shared_ptr<GpuBackend> open_gpu_backend(std::string library) {
  return std::make_shared<NvmlBackend>(std::move(library));
}

}  // namespace velmora::gpu
