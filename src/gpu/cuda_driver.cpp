#include "gpu/cuda_driver.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace velmora::gpu {
namespace {

struct Opened {
  void* handle = nullptr;
  std::string error;
};

}  // namespace

void* CudaLibrary::lookup(const char* name) const {
  ::dlerror();
  return ::dlsym(handle_, name);
}

std::string CudaLibrary::missing_text(const char* name) const {
  const char* why = ::dlerror();
  return fmt::format("libcuda missing {}: {}", name, why != nullptr ? why : "symbol not found");
}

std::expected<CudaLibrary, std::string> open_cuda_driver(std::string_view library) {
  // Never closed, and failures are kept too: the loader's answer does not change within a
  // process, and dlopen is not cheap to ask again per command.
  static std::mutex mutex;
  static std::map<std::string, Opened, std::less<>> opened;
  std::lock_guard lock(mutex);
  auto found = opened.find(library);
  if (found == opened.end()) {
    Opened result;
    const std::string name(library);
    result.handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (result.handle == nullptr) {
      const char* why = ::dlerror();
      result.error = why != nullptr ? why : "unknown loader error";
    }
    found = opened.emplace(name, std::move(result)).first;
  }
  if (found->second.handle == nullptr) {
    return std::unexpected(fmt::format(
        "CUDA driver library ({}) not available: {} — the worker needs "
        "NVIDIA_DRIVER_CAPABILITIES to include 'compute'",
        library, found->second.error));
  }
  return CudaLibrary(found->second.handle);
}

std::string cuda_result_text(std::string_view call, int result) {
  return fmt::format("{} failed (CUresult {})", call, result);
}

}  // namespace velmora::gpu
