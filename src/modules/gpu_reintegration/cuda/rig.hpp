// A test rig on one GPU: its primary context, the test kernels and the device memory the torture
// test writes and reads back, or the small buffers of a burn-in.
//
// Threads: open_cuda_rig makes the GPU's primary context current on the calling thread; the rig
// must then be used and dropped on that thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "gpu/cuda_api.hpp"
#include "modules/gpu_reintegration/cuda/driver.hpp"

namespace velmora::gpu {

// Cap on a burn-in rig's buffers: a burn-in holds them while a workload may arrive at any moment,
// and must not be what keeps it from fitting.
inline constexpr std::uint64_t kBurnInVramBytes = 256ULL << 20;  // GPU_BURN_IN_VRAM_MIB
inline constexpr std::uint64_t kTortureHeldBackBytes = 512ULL << 20;
inline constexpr std::uint64_t kTortureLargestChunk = 1ULL << 30;
inline constexpr std::uint64_t kTortureSmallestChunk = 64ULL << 20;
inline constexpr std::uint64_t kTortureLeastFree = 576ULL << 20;

inline constexpr std::uint32_t kBurnIterationsInitial = 256;
inline constexpr std::uint32_t kBurnIterationsMax = 4194304;

class CudaTestRig {
 public:
  virtual ~CudaTestRig() = default;

  // Bytes of device memory the memory passes cover: 0 for a burn-in rig.
  virtual std::uint64_t tested_bytes() const = 0;

  // Fills all test memory with the words of (mode, pattern) (see fill_word), reads it back and
  // answers the number of words that differed; or the failed driver call's text.
  virtual std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t mode,
                                                                std::uint32_t pattern) = 0;

  // Keeps the GPU computing for `duration` (the last launch may run past it by up to about
  // 50 ms); or the failed driver call's text.
  virtual std::expected<void, std::string> burn_for(std::chrono::nanoseconds duration) = 0;
};

// Opens a rig on the GPU whose UUID ("GPU-" and 32 hex digits in groups, either case) is
// `gpu_uuid`, loading the driver from `driver` on first use (which must outlive the rig). A torture
// rig (burn_in false) takes all free memory but 512 MiB; a burn-in rig only its small buffers. On
// failure everything acquired is released and the text says why: the driver's load failure,
// "no CUDA device matches <uuid>", a failed call's cuda_call_error text (a failed JIT adds " / "
// and the compiler's log), "burn-in buffers exceed GPU_BURN_IN_VRAM_MIB", or "only <n> MiB of
// VRAM free — too little to test".
std::expected<std::unique_ptr<CudaTestRig>, std::string> open_cuda_rig(CudaDriverCell& driver,
                                                                       std::string_view gpu_uuid,
                                                                       bool burn_in);

// The same with the process's driver.
std::expected<std::unique_ptr<CudaTestRig>, std::string> open_cuda_rig(std::string_view gpu_uuid,
                                                                       bool burn_in);

// "GPU-" and the UUID's bytes in lower-case hex, grouped 8-4-4-4-12.
std::string cuda_uuid_text(const CUuuid& uuid);

// The burn iteration count for the next launch, after one of `iterations` took `launch_seconds`:
// scaled to aim at 50 ms, by a factor of at most 4 either way, within [1, kBurnIterationsMax].
std::uint32_t next_burn_iterations(std::uint32_t iterations, double launch_seconds);

}  // namespace velmora::gpu
