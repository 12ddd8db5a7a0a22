#include "modules/gpu_reintegration/cuda/driver.hpp"

#include <fmt/format.h>

namespace velmora::gpu {
namespace {

// Stores `name`'s entry point in `into`; the loader's text when the library lacks it.
template <class F>
std::expected<void, std::string> resolve_cuda_entry(const CudaLibrary& library, const char* name,
                                                    F*& into) {
  auto found = library.template entry<F>(name);
  if (!found) return std::unexpected(std::move(found.error()));
  into = *found;
  return {};
}

std::expected<CudaDriver, std::string> open_and_init_cuda_driver(std::string_view library_name) {
  auto library = open_cuda_driver(library_name);
  if (!library) return std::unexpected(std::move(library.error()));
  CudaDriver driver{*library};
  if (void* v2 = library->lookup("cuDeviceGetUuid_v2"); v2 != nullptr) {
    driver.device_get_uuid = reinterpret_cast<decltype(driver.device_get_uuid)>(v2);
  } else if (auto legacy = resolve_cuda_entry(*library, "cuDeviceGetUuid", driver.device_get_uuid);
             !legacy) {
    return std::unexpected(std::move(legacy.error()));
  }
  std::expected<void, std::string> resolved = resolve_cuda_entry(*library, "cuInit", driver.init);
  driver.get_error_string =
      reinterpret_cast<decltype(driver.get_error_string)>(library->lookup("cuGetErrorString"));
  // Resolved in this order so that a library lacking several names reports the first of them.
  const auto next = [&](const char* name, auto& into) {
    if (resolved) resolved = resolve_cuda_entry(*library, name, into);
  };
  next("cuDeviceGetCount", driver.device_get_count);
  next("cuDeviceGet", driver.device_get);
  next("cuDeviceGetAttribute", driver.device_get_attribute);
  next("cuDevicePrimaryCtxRetain", driver.primary_ctx_retain);
  next("cuDevicePrimaryCtxRelease_v2", driver.primary_ctx_release);
  next("cuCtxSetCurrent", driver.ctx_set_current);
  next("cuCtxSynchronize", driver.ctx_synchronize);
  next("cuCtxSetLimit", driver.ctx_set_limit);
  next("cuMemGetInfo_v2", driver.mem_get_info);
  next("cuMemAlloc_v2", driver.mem_alloc);
  next("cuMemFree_v2", driver.mem_free);
  next("cuMemsetD32_v2", driver.memset_d32);
  next("cuMemcpyDtoH_v2", driver.memcpy_dtoh);
  next("cuModuleLoadDataEx", driver.module_load_data_ex);
  next("cuModuleUnload", driver.module_unload);
  next("cuModuleGetFunction", driver.module_get_function);
  next("cuLaunchKernel", driver.launch_kernel);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (const CUresult result = driver.init(0); result != CUDA_SUCCESS) {
    return std::unexpected(cuda_result_text("cuInit", result));
  }
  return driver;
}

}  // namespace

std::expected<void, std::string> cuda_call_error(const CudaDriver& driver, std::string_view call,
                                                 CUresult result) {
  if (result == CUDA_SUCCESS) return {};
  const char* text = nullptr;
  if (driver.get_error_string != nullptr &&
      driver.get_error_string(result, &text) == CUDA_SUCCESS && text != nullptr && *text != '\0') {
    return std::unexpected(fmt::format("{} failed (CUresult {}: {})", call, result, text));
  }
  return std::unexpected(cuda_result_text(call, result));
}

const std::expected<CudaDriver, std::string>& CudaDriverCell::load() {
  std::call_once(once_, [this] { outcome_.emplace(open_and_init_cuda_driver(library_)); });
  return *outcome_;
}

CudaDriverCell& process_cuda_driver() {
  static CudaDriverCell cell;
  return cell;
}

const std::expected<CudaDriver, std::string>& load_cuda_driver() {
  return process_cuda_driver().load();
}

}  // namespace velmora::gpu
