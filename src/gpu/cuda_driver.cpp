/*
 * Opens the CUDA driver library on first use, shares its handle across the process and words the
 * failures.
 */
#include "gpu/cuda_driver.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

namespace velmora::gpu {
// The dlerror call drops any older message, so that missing_text reports this lookup's own error.
void* CudaLibrary::lookup(const char* name) const {
  ::dlerror();
  return ::dlsym(handle_, name);
}

// Call right after the failed lookup on the same thread; dlerror state is per thread and cleared
// by reading.
std::string CudaLibrary::missing_text(const char* name) const {
  const char* why = ::dlerror();
  return fmt::format("libcuda missing {}: {}", name, why != nullptr ? why : "symbol not found");
}

std::expected<CudaLibrary, std::string> open_cuda_driver(std::string_view library) {
  // Opened handles are kept and never closed; a failure is asked again next time, so a driver
  // installed later is found without a restart.
  static std::mutex mutex;
  // std::less<> allows searching by string_view without building a string.
  static std::map<std::string, void*, std::less<>> opened;
  std::lock_guard lock(mutex);
  if (auto found = opened.find(library); found != opened.end()) return CudaLibrary(found->second);
  const std::string name(library);
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format(
        "CUDA driver library ({}) not available: {} — the worker needs "
        "NVIDIA_DRIVER_CAPABILITIES to include 'compute'",
        library, why != nullptr ? why : "unknown loader error"));
  }
  opened.emplace(name, handle);
  return CudaLibrary(handle);
}

std::string cuda_result_text(std::string_view call, int result) {
  return fmt::format("{} failed (CUresult {})", call, result);
}

}  // namespace velmora::gpu
