// The CUDA driver entry points the GPU tests run their kernels through, resolved once per process.
//
// Threads: a loaded `CudaDriver` is immutable and may be used from any thread; the driver itself
// is thread-safe. The cell's first load runs once; threads that ask meanwhile wait for it.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gpu/cuda_api.hpp"
#include "gpu/cuda_driver.hpp"

namespace velmora::gpu {

struct CudaDriver {
  CudaLibrary library;  // never closed
  // cuDeviceGetUuid_v2 where the driver has it, else cuDeviceGetUuid (same signature).
  decltype(&::cuDeviceGetUuid) device_get_uuid = nullptr;
  decltype(&::cuInit) init = nullptr;
  // Null when the driver has none: error texts then carry only the code.
  decltype(&::cuGetErrorString) get_error_string = nullptr;
  decltype(&::cuDeviceGetCount) device_get_count = nullptr;
  decltype(&::cuDeviceGet) device_get = nullptr;
  decltype(&::cuDeviceGetAttribute) device_get_attribute = nullptr;
  decltype(&::cuDevicePrimaryCtxRetain) primary_ctx_retain = nullptr;
  decltype(&::cuDevicePrimaryCtxRelease_v2) primary_ctx_release = nullptr;
  decltype(&::cuCtxSetCurrent) ctx_set_current = nullptr;
  decltype(&::cuCtxSynchronize) ctx_synchronize = nullptr;
  decltype(&::cuCtxSetLimit) ctx_set_limit = nullptr;
  decltype(&::cuMemGetInfo_v2) mem_get_info = nullptr;
  decltype(&::cuMemAlloc_v2) mem_alloc = nullptr;
  decltype(&::cuMemFree_v2) mem_free = nullptr;
  decltype(&::cuMemsetD32_v2) memset_d32 = nullptr;
  decltype(&::cuMemcpyDtoH_v2) memcpy_dtoh = nullptr;
  decltype(&::cuModuleLoadDataEx) module_load_data_ex = nullptr;
  decltype(&::cuModuleUnload) module_unload = nullptr;
  decltype(&::cuModuleGetFunction) module_get_function = nullptr;
  decltype(&::cuLaunchKernel) launch_kernel = nullptr;
};

// Success for a result of 0; otherwise "<call> failed (CUresult <code>: <driver's text>)", or
// "<call> failed (CUresult <code>)" when the driver has no text for it.
std::expected<void, std::string> cuda_call_error(const CudaDriver& driver, std::string_view call,
                                                 CUresult result);

// The outcome of loading the driver from one library, kept once it is known. A failed load is not
// retried: the driver answers a repeated cuInit with the first one's failure, so another attempt
// could only repeat the first one's text. The product uses the one process-wide cell
// (`process_cuda_driver`); tests make their own for other libraries.
class CudaDriverCell {
 public:
  explicit CudaDriverCell(std::string library = std::string(kCudaDriverLibrary))
      : library_(std::move(library)) {}
  CudaDriverCell(const CudaDriverCell&) = delete;
  CudaDriverCell& operator=(const CudaDriverCell&) = delete;

  // Opens the library, resolves the entry points and calls cuInit(0) on the first call; every
  // call answers that outcome. Errors: the text of open_cuda_driver, "libcuda missing <entry>:
  // <loader's error>", or "cuInit failed (CUresult <code>)". The reference lives as long as the
  // cell.
  const std::expected<CudaDriver, std::string>& load();

 private:
  std::string library_;
  std::once_flag once_;
  std::optional<std::expected<CudaDriver, std::string>> outcome_;
};

// The cell of "libcuda.so.1", for the life of the process.
CudaDriverCell& process_cuda_driver();

// process_cuda_driver().load().
const std::expected<CudaDriver, std::string>& load_cuda_driver();

}  // namespace velmora::gpu
