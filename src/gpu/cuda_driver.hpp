// The CUDA driver library, opened at run time: the worker carries no CUDA toolkit and runs on
// nodes without one. The library is opened once per process and never closed: an initialised
// driver keeps threads of its own running in its code, and unloading it under them could crash
// the process long after the measurement that loaded it ended.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::gpu {

inline constexpr std::string_view kCudaDriverLibrary = "libcuda.so.1";

// The opened driver library. A value: copies share the one process-wide handle.
class CudaLibrary {
 public:
  explicit CudaLibrary(void* handle) : handle_(handle) {}

  // The entry point `name` as a pointer to `F` (declared in cuda_api.hpp), or the text "libcuda
  // missing <name>: <loader's error>".
  template <class F>
  std::expected<F*, std::string> entry(const char* name) const {
    void* found = lookup(name);
    if (found == nullptr) return std::unexpected(missing_text(name));
    return reinterpret_cast<F*>(found);
  }

  // The entry point, or null when the library has none of that name.
  void* lookup(const char* name) const;

 private:
  std::string missing_text(const char* name) const;
  void* handle_;
};

// Resolves entry points one after another into their slots; after the first missing one the
// rest are skipped, so the failure names the first entry point the library lacks.
class CudaEntryResolver {
 public:
  explicit CudaEntryResolver(const CudaLibrary& library) : library_(library) {}

  template <class F>
  void operator()(const char* name, F*& slot) {
    if (error_) return;
    auto found = library_.entry<F>(name);
    if (found) {
      slot = *found;
    } else {
      error_ = std::move(found.error());
    }
  }

  // "libcuda missing <name>: ..." of the first entry point not found.
  const std::optional<std::string>& error() const { return error_; }

 private:
  const CudaLibrary& library_;
  std::optional<std::string> error_;
};

// Opens `library` with the dynamic loader; once opened, later calls answer the same handle. Its failure: "CUDA driver library (<library>) not
// available: <loader's error> — the worker needs NVIDIA_DRIVER_CAPABILITIES to include
// 'compute'". Thread-safe.
std::expected<CudaLibrary, std::string> open_cuda_driver(
    std::string_view library = kCudaDriverLibrary);

// "<call> failed (CUresult <code>)", the driver call's failure without the driver's own text.
std::string cuda_result_text(std::string_view call, int result);

}  // namespace velmora::gpu
