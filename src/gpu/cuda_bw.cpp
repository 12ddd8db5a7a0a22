/*
 * Times pinned host-to-device and device-to-host copies on chosen GPUs through the CUDA driver
 * library. The task wrapper moves the blocking work off the runtime; the blocking function opens
 * the library, binds its entry points, initialises the driver and maps normalised PCI bus ids to
 * CUDA devices. Targets are then measured one after another, each under a lease that owns the
 * context reference and both buffers. A failure before the first target fails the whole call,
 * while a failure on one target lands in its own result and the rest still run.
 */
#include "gpu/cuda_bw.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "gpu/backend.hpp"
#include "gpu/cuda_api.hpp"
#include "gpu/cuda_driver.hpp"
#include "util/text.hpp"

namespace velmora::gpu {
namespace {

// GB moved by one direction's timed copies.
constexpr double kTimedGigabytes =
    static_cast<double>(kBandwidthTimedCopies * kBandwidthCopyBytes) / 1e9;
// Passed to the driver as the buffer length and reused as the bound when the terminator is
// searched.
constexpr int kBusIdBytes = 32;

// The entry points this measurement uses, resolved on every call.
struct BandwidthDriver {
  // decltype uses each declaration for its type alone, so these slots add no link-time dependency
  // on the driver library.
  decltype(&::cuInit) init;
  decltype(&::cuDeviceGetCount) device_get_count;
  decltype(&::cuDeviceGet) device_get;
  decltype(&::cuDeviceGetPCIBusId) device_get_pci_bus_id;
  decltype(&::cuDevicePrimaryCtxRetain) primary_ctx_retain;
  decltype(&::cuDevicePrimaryCtxRelease_v2) primary_ctx_release;
  decltype(&::cuCtxSetCurrent) ctx_set_current;
  decltype(&::cuCtxSynchronize) ctx_synchronize;
  decltype(&::cuMemAlloc_v2) mem_alloc;
  decltype(&::cuMemAllocHost_v2) mem_alloc_host;
  decltype(&::cuMemFree_v2) mem_free;
  decltype(&::cuMemFreeHost) mem_free_host;
  decltype(&::cuMemcpyHtoD_v2) memcpy_htod;
  decltype(&::cuMemcpyDtoH_v2) memcpy_dtoh;
};

// The struct is handed out only when every slot was filled, so later code calls the pointers
// without null checks.
std::expected<BandwidthDriver, std::string> bind_bandwidth_driver(const CudaLibrary& library) {
  BandwidthDriver d{};
  CudaEntryResolver resolve(library);
  resolve("cuInit", d.init);
  resolve("cuDeviceGetCount", d.device_get_count);
  resolve("cuDeviceGet", d.device_get);
  resolve("cuDeviceGetPCIBusId", d.device_get_pci_bus_id);
  resolve("cuDevicePrimaryCtxRetain", d.primary_ctx_retain);
  // The string must be the exported symbol, version suffix included, and match the declaration
  // behind the slot's type; the cast in the resolver checks neither.
  resolve("cuDevicePrimaryCtxRelease_v2", d.primary_ctx_release);
  resolve("cuCtxSetCurrent", d.ctx_set_current);
  resolve("cuCtxSynchronize", d.ctx_synchronize);
  resolve("cuMemAlloc_v2", d.mem_alloc);
  resolve("cuMemAllocHost_v2", d.mem_alloc_host);
  resolve("cuMemFree_v2", d.mem_free);
  resolve("cuMemFreeHost", d.mem_free_host);
  resolve("cuMemcpyHtoD_v2", d.memcpy_htod);
  resolve("cuMemcpyDtoH_v2", d.memcpy_dtoh);
  if (resolve.error()) return std::unexpected(*resolve.error());
  return d;
}

// What one GPU's measurement holds; released in reverse on every path.
class GpuLease {
 public:
  // Acquires nothing yet. The driver table is held by reference and must outlive the lease.
  GpuLease(const BandwidthDriver& driver, CUdevice device) : driver_(driver), device_(device) {}
  GpuLease(const GpuLease&) = delete;
  GpuLease& operator=(const GpuLease&) = delete;
  // Buffers go before the context reference, because they belong to that context. Each guard tests
  // what open() really obtained, so a lease that failed half way gives back only that much.
  ~GpuLease() {
    if (host_buffer_ != nullptr) driver_.mem_free_host(host_buffer_);
    if (device_buffer_ != 0) driver_.mem_free(device_buffer_);
    if (retained_) driver_.primary_ctx_release(device_);
  }

  // Call once, before the buffers are used. Each step records its success at once, which leaves
  // the clean-up after an early return to the destructor.
  std::expected<void, std::string> open() {
    CUcontext context = nullptr;
    if (CUresult r = driver_.primary_ctx_retain(&context, device_); r != CUDA_SUCCESS)
      return std::unexpected(cuda_result_text("cuDevicePrimaryCtxRetain", r));
    retained_ = true;
    // The allocations and copies that follow act on the calling thread's current context, so this
    // must precede them.
    if (CUresult r = driver_.ctx_set_current(context); r != CUDA_SUCCESS)
      return std::unexpected(cuda_result_text("cuCtxSetCurrent", r));
    if (CUresult r = driver_.mem_alloc(&device_buffer_, kBandwidthCopyBytes); r != CUDA_SUCCESS) {
      // Whatever the failed call left in the slot must not reach the free in the destructor.
      device_buffer_ = 0;
      return std::unexpected(cuda_result_text("cuMemAlloc", r));
    }
    // Page-locked memory lets the GPU transfer directly; with pageable memory the driver's staging
    // copies would be timed too.
    if (CUresult r = driver_.mem_alloc_host(&host_buffer_, kBandwidthCopyBytes);
        r != CUDA_SUCCESS) {
      host_buffer_ = nullptr;
      return std::unexpected(cuda_result_text("cuMemAllocHost", r));
    }
    return {};
  }

  // Both buffers are usable only after open() succeeded and while the lease lives.
  CUdeviceptr device_buffer() const { return device_buffer_; }
  void* host_buffer() const { return host_buffer_; }

 private:
  const BandwidthDriver& driver_;
  CUdevice device_;
  bool retained_ = false;
  CUdeviceptr device_buffer_ = 0;
  void* host_buffer_ = nullptr;
};

// Highest generation and width seen, each on its own.
void sample_link_under_load(const GpuBackend& backend, std::uint64_t index,
                            std::optional<std::pair<std::uint32_t, std::uint32_t>>& seen) {
  // Without this check the cast would wrap: index 4294967296 would become 0 and sample another
  // GPU.
  if (index > std::numeric_limits<std::uint32_t>::max()) return;  // no GPU has such an index
  auto link = backend.read_pcie_link(static_cast<std::uint32_t>(index));
  if (!link) return;
  if (!seen) {
    seen = link;
    return;
  }
  // Samples (4, 8) and then (3, 16) leave (4, 16), a pair that no single sample showed.
  seen->first = std::max(seen->first, link->first);
  seen->second = std::max(seen->second, link->second);
}

// Runs the warm-up, then times the copies between two synchronisations. `copy` performs one
// full-buffer transfer and returns its CUresult; the first failing call ends the direction.
template <class Copy>
std::expected<double, std::string> measure_direction(
    const BandwidthDriver& driver, Copy copy, const GpuBackend& backend, std::uint64_t index,
    const BandwidthOptions& options, std::optional<std::pair<std::uint32_t, std::uint32_t>>& link) {
  // The link is sampled here and not in the timed loop, so the backend's queries add nothing to
  // the measured time.
  for (int i = 0; i < kBandwidthWarmupCopies; ++i) {
    if (CUresult r = copy(); r != CUDA_SUCCESS)
      return std::unexpected(cuda_result_text("warmup memcpy", r));
    sample_link_under_load(backend, index, link);
  }
  // Drains the warm-up work, which would otherwise be charged to the timed copies.
  if (CUresult r = driver.ctx_synchronize(); r != CUDA_SUCCESS)
    return std::unexpected(cuda_result_text("cuCtxSynchronize", r));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBandwidthTimedCopies; ++i) {
    if (CUresult r = copy(); r != CUDA_SUCCESS)
      return std::unexpected(cuda_result_text("timed memcpy", r));
  }
  // The clock is read only after the context is idle, so a copy still in flight counts in full.
  if (CUresult r = driver.ctx_synchronize(); r != CUDA_SUCCESS)
    return std::unexpected(cuda_result_text("cuCtxSynchronize", r));
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (options.elapsed) elapsed = options.elapsed(elapsed);
  // Written as a negation so that NaN is refused along with zero and negative times, all of which
  // could come from the replacement hook.
  if (!(elapsed.count() > 0)) return std::unexpected(std::string("non-positive elapsed time"));
  return bandwidth_gbps(elapsed.count());
}

BandwidthResult measure_target(const BandwidthDriver& driver,
                               const std::map<std::string, CUdevice>& devices,
                               const BandwidthTarget& target, const GpuBackend& backend,
                               const BandwidthOptions& options) {
  BandwidthResult result{.index = target.index};
  // Moves the result out, so it must be the last use of it. Link samples gathered before the
  // failure stay in the result.
  auto fail = [&result](std::string error) {
    result.error = std::move(error);
    return std::move(result);
  };
  // Both sides of the lookup go through the same normalisation, since NVML and CUDA may write the
  // domain with different widths.
  auto found = devices.find(normalize_bus_id(target.pci_bus_id));
  if (found == devices.end())
    return fail(fmt::format("no CUDA device matches PCI {}", target.pci_bus_id));
  GpuLease lease(driver, found->second);
  if (auto opened = lease.open(); !opened) return fail(std::move(opened.error()));
  const CUdeviceptr device_buffer = lease.device_buffer();
  void* host_buffer = lease.host_buffer();
  // Both directions update the same link pair, so it ends as the highest seen over the two
  // warm-ups.
  auto h2d = measure_direction(
      driver, [&] { return driver.memcpy_htod(device_buffer, host_buffer, kBandwidthCopyBytes); },
      backend, target.index, options, result.link_under_load);
  if (!h2d) return fail(std::move(h2d.error()));
  auto d2h = measure_direction(
      driver, [&] { return driver.memcpy_dtoh(host_buffer, device_buffer, kBandwidthCopyBytes); },
      backend, target.index, options, result.link_under_load);
  if (!d2h) return fail(std::move(d2h.error()));
  // Rates are stored only once both directions succeeded; a failed second direction therefore
  // leaves neither set.
  result.h2d_gbps = *h2d;
  result.d2h_gbps = *d2h;
  return result;
}

}  // namespace

// "00000000:3B:00.0" is lowered and split into "00000000", "3b" and "00.0"; the domain shrinks to
// "0000" and the parts are joined again. The parts are views into `lowered`, which must stay
// unchanged meanwhile.
std::string normalize_bus_id(std::string_view bus_id) {
  const std::string lowered = util::to_lower_ascii(util::trim(bus_id));
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t colon = lowered.find(':', from);
    // For the last part `colon` is npos and the length is huge; substr cuts it to the text's end.
    parts.push_back(std::string_view(lowered).substr(from, colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  if (parts.size() < 3) return lowered;
  std::string_view domain = parts[0];
  if (domain.size() > 4) domain.remove_prefix(domain.size() - 4);
  // A domain of "1" gets three zeros and becomes "0001"; one of four characters gets none.
  std::string out(4 - domain.size(), '0');
  out += domain;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    out += ':';
    out += parts[i];
  }
  return out;
}

// The timed copies move 20 x 268435456 bytes, about 5.369 GB. Over 0.25 s that is 21.47, scaled to
// 214.7, rounded to 215 and returned as 21.5. The time must be above zero, which measure_direction
// checks.
double bandwidth_gbps(double elapsed_seconds) {
  return std::round(10 * kTimedGigabytes / elapsed_seconds) / 10;
}

std::expected<std::vector<BandwidthResult>, std::string> measure_host_device_bandwidth(
    const std::vector<BandwidthTarget>& targets, const GpuBackend& backend,
    const BandwidthOptions& options) {
  // The library stays loaded once opened (see open_cuda_driver): it is never closed here.
  auto library = open_cuda_driver(options.library);
  if (!library) return std::unexpected(std::move(library.error()));
  auto bound = bind_bandwidth_driver(*library);
  if (!bound) return std::unexpected(std::move(bound.error()));
  const BandwidthDriver& driver = *bound;
  // The driver must be initialised before its device calls; they would fail otherwise.
  if (CUresult r = driver.init(0); r != CUDA_SUCCESS)
    return std::unexpected(fmt::format("cuInit failed (CUresult {})", r));
  int count = 0;
  if (driver.device_get_count(&count) != CUDA_SUCCESS)
    return std::unexpected(std::string("cuDeviceGetCount failed"));

  std::map<std::string, CUdevice> devices;
  // A device that cannot be opened or named is left out, so only a target asking for it fails.
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    CUdevice device = 0;
    if (driver.device_get(&device, ordinal) != CUDA_SUCCESS) continue;
    char bus_id[kBusIdBytes] = {};
    if (driver.device_get_pci_bus_id(bus_id, kBusIdBytes, device) != CUDA_SUCCESS) continue;
    // The search stops at the buffer's end, so a text without a terminator is not read past it.
    const std::string_view text(bus_id, std::find(bus_id, bus_id + kBusIdBytes, '\0'));
    if (!util::is_utf8(text)) continue;
    // emplace keeps the first device if two normalise to the same id.
    devices.emplace(normalize_bus_id(text), device);
  }

  std::vector<BandwidthResult> results;
  results.reserve(targets.size());
  // One target at a time, so the GPUs do not compete for host memory bandwidth.
  for (const BandwidthTarget& target : targets)
    results.push_back(measure_target(driver, devices, target, backend, options));
  return results;
}

util::Task<std::expected<std::vector<BandwidthResult>, std::string>> measure_pcie_bandwidth(
    std::vector<BandwidthTarget> targets, std::shared_ptr<const GpuBackend> backend,
    BandwidthOptions options) {
  // The job owns its targets, options and a share of the backend, so it does not depend on the
  // awaiting coroutine's frame.
  auto job = [targets = std::move(targets), backend = std::move(backend),
              options = std::move(options)]() {
    return measure_host_device_bandwidth(targets, *backend, options);
  };
  std::expected<std::vector<BandwidthResult>, std::string> results;
  // The system_error handler must come first: it derives from std::exception, and the general
  // handler would turn an abort into an ordinary error text.
  try {
    auto measuring = util::spawn_blocking(std::move(job));
    results = co_await std::move(measuring);
  } catch (const boost::system::system_error& e) {
    // An abort of the awaiting task is not a failed measurement: it keeps unwinding.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    results = std::unexpected(fmt::format("bandwidth measurement task failed: {}", e.what()));
  } catch (const std::exception& e) {
    results = std::unexpected(fmt::format("bandwidth measurement task failed: {}", e.what()));
  }
  co_return results;
}

}  // namespace velmora::gpu
