/*
 * Opens the CUDA library, turns its exported names into typed function pointers and initialises
 * the driver, then words the errors of later calls. The work happens in one function that is run
 * through a cell, so callers of load_cuda_driver share one outcome, good or bad. Steps run in a
 * fixed order: open, look up, check for missing names, then cuInit, as the last goes through a
 * pointer the look-ups filled.
 */
#include "modules/gpu_reintegration/cuda/driver.hpp"

#include <fmt/format.h>

namespace velmora::gpu {
namespace {

std::expected<CudaDriver, std::string> open_and_init_cuda_driver(std::string_view library_name) {
  auto library = open_cuda_driver(library_name);
  if (!library) return std::unexpected(std::move(library.error()));
  CudaDriver driver{*library};
  if (void* v2 = library->lookup("cuDeviceGetUuid_v2"); v2 != nullptr) {
    driver.device_get_uuid = reinterpret_cast<decltype(driver.device_get_uuid)>(v2);
  }
  // Resolved in this order so that a library lacking several names reports the first of them.
  CudaEntryResolver resolve(*library);
  // The older name is required only where the _v2 look-up found nothing.
  if (driver.device_get_uuid == nullptr) resolve("cuDeviceGetUuid", driver.device_get_uuid);
  resolve("cuInit", driver.init);
  // Looked up directly, not through the resolver, so that its absence does not count as an error.
  driver.get_error_string =
      reinterpret_cast<decltype(driver.get_error_string)>(library->lookup("cuGetErrorString"));
  resolve("cuDeviceGetCount", driver.device_get_count);
  resolve("cuDeviceGet", driver.device_get);
  resolve("cuDeviceGetAttribute", driver.device_get_attribute);
  resolve("cuDevicePrimaryCtxRetain", driver.primary_ctx_retain);
  resolve("cuDevicePrimaryCtxRelease_v2", driver.primary_ctx_release);
  resolve("cuCtxSetCurrent", driver.ctx_set_current);
  resolve("cuCtxSynchronize", driver.ctx_synchronize);
  resolve("cuCtxSetLimit", driver.ctx_set_limit);
  resolve("cuMemGetInfo_v2", driver.mem_get_info);
  resolve("cuMemAlloc_v2", driver.mem_alloc);
  resolve("cuMemFree_v2", driver.mem_free);
  resolve("cuMemsetD32_v2", driver.memset_d32);
  resolve("cuMemcpyDtoH_v2", driver.memcpy_dtoh);
  resolve("cuModuleLoadDataEx", driver.module_load_data_ex);
  resolve("cuModuleUnload", driver.module_unload);
  resolve("cuModuleGetFunction", driver.module_get_function);
  resolve("cuLaunchKernel", driver.launch_kernel);
  // Must come before the cuInit call: after a failed look-up driver.init itself may be null.
  if (resolve.error()) return std::unexpected(*resolve.error());
  if (const CUresult result = driver.init(0); result != CUDA_SUCCESS) {
    return std::unexpected(cuda_result_text("cuInit", result));
  }
  return driver;
}

}  // namespace

std::expected<void, std::string> cuda_call_error(const CudaDriver& driver, std::string_view call,
                                                 CUresult result) {
  if (result == CUDA_SUCCESS) return {};
  // The code-only text is used when the driver has no such entry, does not know the code, or gives
  // a null or empty text.
  const char* text = nullptr;
  if (driver.get_error_string != nullptr &&
      driver.get_error_string(result, &text) == CUDA_SUCCESS && text != nullptr && *text != '\0') {
    return std::unexpected(fmt::format("{} failed (CUresult {}: {})", call, result, text));
  }
  return std::unexpected(cuda_result_text(call, result));
}

const std::expected<CudaDriver, std::string>& CudaDriverCell::load() {
  // A returned error completes the once flag as a success does. Only an exception would leave it
  // unset and let a later call try again.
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
