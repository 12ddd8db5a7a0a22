/*
 * Runs the memory and burn tests on one GPU, chosen by its UUID. open_cuda_rig loads the driver,
 * finds the device and opens a rig, which retains the primary context, compiles the kernels and
 * allocates buffers; only then may passes run. A memory pass fills every chunk, checks every chunk
 * and reads back one mismatch counter, while a burn repeats launches whose length is tuned from
 * the time the last one took. The rig's handles record how far opening got, and its destructor
 * releases just those.
 */
#include "modules/gpu_reintegration/cuda/rig.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "modules/gpu_reintegration/cuda/kernels.hpp"
#include "util/text.hpp"

namespace velmora::gpu {
namespace {

constexpr unsigned kThreadsPerBlock = 256;
// Each burn thread stores one float, so a block needs 256 * 4 = 1024 bytes.
constexpr std::uint64_t kBurnBytesPerBlock = kThreadsPerBlock * sizeof(float);
constexpr std::size_t kJitLogBytes = 4096;
constexpr std::uint64_t kBytesPerMiB = 1ULL << 20;

// A launch grid of `blocks`; beyond what a launch can express the grid-stride loops cover the
// rest, and a burn grid only ever writes inside its buffer.
unsigned grid_of(std::uint64_t blocks) {
  return static_cast<unsigned>(std::min<std::uint64_t>(blocks, std::numeric_limits<int>::max()));
}

// Owns the context reference, module and device buffers of one test. It keeps a reference to the
// CudaDriver, so the cell holding that driver must outlive the rig. It cannot be copied, as a copy
// would release the same handles twice.
class DriverTestRig final : public CudaTestRig {
 public:
  DriverTestRig(const CudaDriver& driver, CUdevice device) : driver_(driver), device_(device) {}

  // Also cleans up after an open that stopped half-way: null, zero or false marks what was never
  // obtained. The context goes last because the buffers and the module belong to it. Results are
  // ignored, as a destructor has no way to report them.
  ~DriverTestRig() override {
    for (const auto& [pointer, bytes] : chunks_) driver_.mem_free(pointer);
    if (counter_ != 0) driver_.mem_free(counter_);
    if (burn_out_ != 0) driver_.mem_free(burn_out_);
    if (module_ != nullptr) driver_.module_unload(module_);
    if (context_retained_) driver_.primary_ctx_release(device_);
  }
  DriverTestRig(const DriverTestRig&) = delete;
  DriverTestRig& operator=(const DriverTestRig&) = delete;

  std::expected<void, std::string> open(bool burn_in);

  // Stays 0 for a burn-in rig, which allocates no chunks.
  std::uint64_t tested_bytes() const override {
    std::uint64_t total = 0;
    for (const auto& [pointer, bytes] : chunks_) total += bytes;
    return total;
  }

  std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t mode,
                                                        std::uint32_t pattern) override;
  std::expected<void, std::string> burn_for(std::chrono::nanoseconds duration) override;

 private:
  std::expected<void, std::string> check(std::string_view call, CUresult result) const {
    return cuda_call_error(driver_, call, result);
  }
  // Launches on the default stream and returns without waiting for the kernel, so a success here
  // says only that the launch was accepted. Callers synchronize to learn of failures while it
  // runs.
  std::expected<void, std::string> launch(CUfunction function, std::uint64_t blocks,
                                          void** parameters) const {
    return check("cuLaunchKernel",
                 driver_.launch_kernel(function, grid_of(blocks), 1, 1, kThreadsPerBlock, 1, 1, 0,
                                       nullptr, parameters, nullptr));
  }
  std::expected<void, std::string> load_kernels();
  std::expected<void, std::string> allocate_torture_chunks();

  const CudaDriver& driver_;
  CUdevice device_;
  bool context_retained_ = false;
  CUmodule module_ = nullptr;
  CUfunction fill_ = nullptr;
  CUfunction check_ = nullptr;
  CUfunction burn_ = nullptr;
  std::uint32_t sm_count_ = 1;
  std::uint64_t burn_grid_ = 8;
  // Kept between burn_for calls, so a later burn starts from the length already tuned.
  std::uint32_t burn_iterations_ = kBurnIterationsInitial;
  CUdeviceptr burn_out_ = 0;
  CUdeviceptr counter_ = 0;
  // Device address and size in bytes of each torture buffer. The order matters: memory_pass
  // derives each chunk's base from the sizes before it.
  std::vector<std::pair<CUdeviceptr, std::uint64_t>> chunks_;
};

// Returns at the first failure and leaves the release of what it already holds to the destructor.
std::expected<void, std::string> DriverTestRig::open(bool burn_in) {
  CUcontext context = nullptr;
  if (auto retained =
          check("cuDevicePrimaryCtxRetain", driver_.primary_ctx_retain(&context, device_));
      !retained) {
    return retained;
  }
  context_retained_ = true;
  // Current for the calling thread only. Later allocations, launches and synchronizing rely on it
  // and do not set it again, so they must run on a thread where this context is current.
  if (auto current = check("cuCtxSetCurrent", driver_.ctx_set_current(context)); !current) {
    return current;
  }
  // The kernels need no stack, printf or heap to speak of: the driver's defaults would reserve
  // device memory per thread that the torture test wants to cover.
  driver_.ctx_set_limit(CU_LIMIT_STACK_SIZE, 256);
  // The results of these calls are not checked: a refused limit does not stop the test.
  driver_.ctx_set_limit(CU_LIMIT_PRINTF_FIFO_SIZE, 4096);
  driver_.ctx_set_limit(CU_LIMIT_MALLOC_HEAP_SIZE, 4096);
  if (auto loaded = load_kernels(); !loaded) return loaded;

  int sm_count = 0;
  if (auto read = check("cuDeviceGetAttribute",
                        driver_.device_get_attribute(
                            &sm_count, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, device_));
      !read) {
    return read;
  }
  // At least 1, since a launch with a grid of 0 blocks is invalid.
  sm_count_ = static_cast<std::uint32_t>(std::max(sm_count, 1));
  // With 10 multiprocessors this gives 80 blocks, 20480 threads and a burn buffer of 81920 bytes.
  // Buffer and grid come from the same number, so each thread's float has its place.
  burn_grid_ = std::uint64_t{sm_count_} * 8;
  const std::uint64_t burn_bytes = burn_grid_ * kBurnBytesPerBlock;
  if (burn_in && burn_bytes >= kBurnInVramBytes) {
    return std::unexpected(std::string("burn-in buffers exceed GPU_BURN_IN_VRAM_MIB"));
  }
  if (auto allocated = check("cuMemAlloc", driver_.mem_alloc(&burn_out_, burn_bytes)); !allocated) {
    return allocated;
  }
  if (auto allocated = check("cuMemAlloc", driver_.mem_alloc(&counter_, sizeof(std::uint64_t)));
      !allocated) {
    return allocated;
  }
  // The burn needs no chunks. A memory_pass on such a rig would launch nothing and answer 0.
  if (burn_in) return {};
  return allocate_torture_chunks();
}

std::expected<void, std::string> DriverTestRig::load_kernels() {
  std::array<char, kJitLogBytes> log{};
  std::array<CUjit_option, 2> options{CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES};
  // The driver takes the size option by value in the pointer slot, so the number itself is cast,
  // not its address.
  std::array<void*, 2> values{log.data(), reinterpret_cast<void*>(std::uintptr_t{kJitLogBytes})};
  const CUresult loaded = driver_.module_load_data_ex(&module_, test_kernels_ptx().data(),
                                                      static_cast<unsigned>(options.size()),
                                                      options.data(), values.data());
  if (auto ok = check("cuModuleLoadDataEx", loaded); !ok) {
    // Keeps the destructor from unloading a module that did not load.
    module_ = nullptr;
    // strnlen stops at the end of the array should the log fill it without a NUL.
    const std::string text =
        util::utf8_lossy(std::string_view(log.data(), ::strnlen(log.data(), log.size())));
    return std::unexpected(fmt::format("{} / {}", ok.error(), util::trim_unicode(text)));
  }
  for (auto [name, function] : {std::pair{kFillKernel, &fill_}, std::pair{kCheckKernel, &check_},
                                std::pair{kBurnKernel, &burn_}}) {
    if (auto found =
            check("cuModuleGetFunction", driver_.module_get_function(function, module_, name));
        !found) {
      return found;
    }
  }
  return {};
}

// Takes the free VRAM in pieces, as one allocation of nearly all of it may fail. Must run after
// the module and the small buffers exist, so that the free size read here already accounts for
// them.
std::expected<void, std::string> DriverTestRig::allocate_torture_chunks() {
  std::size_t free_bytes = 0;
  std::size_t total_bytes = 0;
  if (auto read = check("cuMemGetInfo", driver_.mem_get_info(&free_bytes, &total_bytes)); !read) {
    return read;
  }
  if (free_bytes < kTortureLeastFree) {
    return std::unexpected(
        fmt::format("only {} MiB of VRAM free — too little to test", free_bytes / kBytesPerMiB));
  }
  // Rounded down to whole MiB: 1000.7 MiB becomes 1000. kTortureLeastFree must not be below
  // kTortureHeldBackBytes, or this unsigned subtraction could wrap.
  std::uint64_t target = (free_bytes - kTortureHeldBackBytes) / kBytesPerMiB * kBytesPerMiB;
  std::uint64_t chunk = kTortureLargestChunk;
  CUresult last_failure = CUDA_SUCCESS;
  while (target >= kTortureSmallestChunk) {
    const std::uint64_t bytes = std::min(target, chunk);
    CUdeviceptr pointer = 0;
    last_failure = driver_.mem_alloc(&pointer, bytes);
    if (last_failure == CUDA_SUCCESS) {
      chunks_.emplace_back(pointer, bytes);
      target -= bytes;
    } else if (chunk <= kTortureSmallestChunk) {
      break;
    } else {
      // The smaller size stays the upper limit for the remaining chunks: if 1024 MiB fails and 512
      // MiB works, later requests ask for at most 512 MiB.
      chunk /= 2;
    }
  }
  // Once a chunk is held, a later failure is not an error; the test just covers less, as
  // tested_bytes shows.
  if (chunks_.empty()) return check("cuMemAlloc", last_failure);
  return {};
}

// Answers the number of 32-bit words that read back wrong, 0 when all match. An error means that
// the pass could not be completed, not that memory is bad.
std::expected<std::uint64_t, std::string> DriverTestRig::memory_pass(std::uint32_t mode,
                                                                     std::uint32_t pattern) {
  // Two 32-bit words clear the 64-bit counter; without this the count of the previous pass would
  // be added in.
  if (auto cleared = check("cuMemsetD32", driver_.memset_d32(counter_, 0, 2)); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  const std::uint64_t blocks = std::uint64_t{sm_count_} * 16;
  // All chunks are filled before the first is checked, so a write that lands in another chunk is
  // still there to be found. Launches on the default stream run in order, so no wait is needed
  // between the two kernels.
  for (const CUfunction kernel : {fill_, check_}) {
    // Starts again at 0 for the check, which must see the same bases as the fill. After a first
    // chunk of 1 GiB the second has base 268435456, so in the position modes chunks do not repeat
    // each other's words.
    std::uint64_t base = 0;
    for (auto [pointer, bytes] : chunks_) {
      std::uint64_t words = bytes / 4;
      // Addresses of local copies are enough, because the driver copies the values during the
      // launch call. Fill declares five parameters and so does not read the sixth, the counter.
      std::array<void*, 6> parameters{&pointer, &words, &base, &pattern, &mode, &counter_};
      if (auto launched = launch(kernel, blocks, parameters.data()); !launched) {
        return std::unexpected(std::move(launched.error()));
      }
      base += words;
    }
  }
  if (auto synced = check("cuCtxSynchronize", driver_.ctx_synchronize()); !synced) {
    return std::unexpected(std::move(synced.error()));
  }
  std::uint64_t mismatches = 0;
  if (auto copied =
          check("cuMemcpyDtoH", driver_.memcpy_dtoh(&mismatches, counter_, sizeof(mismatches)));
      !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  return mismatches;
}

// Checks the time only between launches, so the last one may run past the duration; a duration of
// 0 launches nothing.
std::expected<void, std::string> DriverTestRig::burn_for(std::chrono::nanoseconds duration) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < duration) {
    const Clock::time_point launched_at = Clock::now();
    std::array<void*, 2> parameters{&burn_out_, &burn_iterations_};
    if (auto launched = launch(burn_, burn_grid_, parameters.data()); !launched) return launched;
    // The time taken must include this wait: the launch returns early, and timing it alone would
    // make the iterations grow on every round.
    if (auto synced = check("cuCtxSynchronize", driver_.ctx_synchronize()); !synced) {
      return synced;
    }
    const std::chrono::duration<double> took = Clock::now() - launched_at;
    burn_iterations_ = next_burn_iterations(burn_iterations_, took.count());
  }
  return {};
}

// Device UUIDs that the driver cannot read are skipped: such a device is not one the caller can
// have named.
std::expected<CUdevice, std::string> find_cuda_device(const CudaDriver& driver,
                                                      std::string_view gpu_uuid) {
  int count = 0;
  if (auto counted = cuda_call_error(driver, "cuDeviceGetCount", driver.device_get_count(&count));
      !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    CUdevice device = 0;
    CUuuid uuid{};
    if (driver.device_get(&device, ordinal) != CUDA_SUCCESS) continue;
    if (driver.device_get_uuid(&uuid, device) != CUDA_SUCCESS) continue;
    // Ignores the case of letters, but the caller's text must have the full "GPU-" form with
    // dashes.
    if (util::iequals_ascii(cuda_uuid_text(uuid), gpu_uuid)) return device;
  }
  return std::unexpected(fmt::format("no CUDA device matches {}", gpu_uuid));
}

}  // namespace

std::expected<std::unique_ptr<CudaTestRig>, std::string> open_cuda_rig(CudaDriverCell& driver,
                                                                       std::string_view gpu_uuid,
                                                                       bool burn_in) {
  const auto& loaded = driver.load();
  // Copied, not moved: the outcome belongs to the cell and answers later calls too.
  if (!loaded) return std::unexpected(loaded.error());
  auto device = find_cuda_device(*loaded, gpu_uuid);
  if (!device) return std::unexpected(std::move(device.error()));
  auto rig = std::make_unique<DriverTestRig>(*loaded, *device);
  // On failure the rig is destroyed on return, which releases whatever open obtained.
  if (auto opened = rig->open(burn_in); !opened) return std::unexpected(std::move(opened.error()));
  return rig;
}

std::expected<std::unique_ptr<CudaTestRig>, std::string> open_cuda_rig(std::string_view gpu_uuid,
                                                                       bool burn_in) {
  return open_cuda_rig(process_cuda_driver(), gpu_uuid, burn_in);
}

// Writes the 16 bytes as lower-case hex in groups of 8, 4, 4, 4 and 12 digits: bytes 00, 01, ...
// 0f give GPU-00010203-0405-0607-0809-0a0b0c0d0e0f.
std::string cuda_uuid_text(const CUuuid& uuid) {
  const auto byte = [&](int i) { return static_cast<unsigned char>(uuid.bytes[i]); };
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += fmt::format("{:02x}", byte(i));
  return fmt::format("GPU-{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

// Scales the count towards launches of 0.05 s, by at most four times up or down per step. From
// 1000 iterations, a launch of 0.1 s gives 500, one of 0.001 s gives 4000 and one of 1 s gives
// 250.
std::uint32_t next_burn_iterations(std::uint32_t iterations, double launch_seconds) {
  // Also catches a NaN: it compares false and is taken as the shortest launch.
  const double seconds = launch_seconds > 0.000001 ? launch_seconds : 0.000001;
  const double factor = std::clamp(0.05 / seconds, 0.25, 4.0);
  const double next = std::round(factor * static_cast<double>(iterations));
  // Clamped before the cast, as converting a double too large for the type is undefined. The lower
  // bound matters too: 1 * 0.25 rounds to 0, and 0 times any factor would stay 0.
  return static_cast<std::uint32_t>(std::clamp(next, 1.0, static_cast<double>(kBurnIterationsMax)));
}

}  // namespace velmora::gpu
