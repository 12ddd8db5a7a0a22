/*
 * Loads NVML at run time with dlopen and implements the GPU backend queries and control writes on
 * top of it. NvmlLibrary resolves the entry points by name and holds the initialised library;
 * NvmlBackend keeps one, or the text explaining why it could not be opened. A typical method goes
 * through nvml_handle, turns an index or UUID into a device handle, and then issues queries
 * through call, which converts a missing symbol or an NVML error code into an error string. Reads
 * a method cannot do without end it with that error, while the rest degrade to an absent or
 * default field. Clock locks written here are remembered in a mutex-guarded table, which
 * locked_sm_clock later consults.
 */
#include "gpu/nvml_backend.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace velmora::gpu {

// Works without a loaded library, so it can describe a failure at any stage, including a failed
// init. The search is linear over a short table, and the returned string is a fresh copy.
std::string nvml_error_text(nvmlReturn_t code) {
  // The array size is spelled out, so adding a row means raising it too: too many rows do not
  // compile, and too large a size pads the table with empty-text pairs.
  static constexpr std::array<std::pair<nvmlReturn_t, std::string_view>, 29> kTexts{{
      {NVML_SUCCESS, "Success"},
      {NVML_ERROR_UNINITIALIZED, "Uninitialized"},
      {NVML_ERROR_INVALID_ARGUMENT, "Invalid Argument"},
      {NVML_ERROR_NOT_SUPPORTED, "Not Supported"},
      {NVML_ERROR_NO_PERMISSION, "Insufficient Permissions"},
      {NVML_ERROR_ALREADY_INITIALIZED, "Already Initialized"},
      {NVML_ERROR_NOT_FOUND, "Not Found"},
      {NVML_ERROR_INSUFFICIENT_SIZE, "Insufficient Size"},
      {NVML_ERROR_INSUFFICIENT_POWER, "Insufficient External Power"},
      {NVML_ERROR_DRIVER_NOT_LOADED, "Driver Not Loaded"},
      {NVML_ERROR_TIMEOUT, "Timeout"},
      {NVML_ERROR_IRQ_ISSUE, "Interrupt Request Issue"},
      {NVML_ERROR_LIBRARY_NOT_FOUND, "NVML Shared Library Not Found"},
      {NVML_ERROR_FUNCTION_NOT_FOUND, "Function Not Found"},
      {NVML_ERROR_CORRUPTED_INFOROM, "Corrupted infoROM"},
      {NVML_ERROR_GPU_IS_LOST, "GPU is lost"},
      {NVML_ERROR_RESET_REQUIRED, "GPU requires restart"},
      {NVML_ERROR_OPERATING_SYSTEM, "The operating system has blocked the request"},
      {NVML_ERROR_LIB_RM_VERSION_MISMATCH, "RM has detected an NVML/RM version mismatch"},
      {NVML_ERROR_IN_USE, "In use by another client"},
      {NVML_ERROR_MEMORY, "Insufficient Memory"},
      {NVML_ERROR_NO_DATA, "No data"},
      {NVML_ERROR_VGPU_ECC_NOT_ENABLED, "The vGPU operation is not available while ECC is enabled"},
      {NVML_ERROR_INSUFFICIENT_RESOURCES, "Ran out of critical resources, other than memory"},
      {NVML_ERROR_FREQ_NOT_SUPPORTED, "Frequency not supported"},
      {NVML_ERROR_ARGUMENT_VERSION_MISMATCH, "Argument version mismatch"},
      {NVML_ERROR_DEPRECATED, "Deprecated"},
      {NVML_ERROR_NOT_READY, "Not ready"},
      {NVML_ERROR_UNKNOWN, "Unknown Error"},
  }};
  for (const auto& [known, text] : kTexts) {
    if (known == code) return std::string(text);
  }
  // Codes newer than the table still keep their number; a code of 9999 gives "Unknown Error (code
  // 9999)".
  return fmt::format("Unknown Error (code {})", static_cast<int>(code));
}

// Every entry point of nvml_api.hpp, resolved by name.
#define VLMR_NVML_ENTRY_POINTS(X)                 \
  X(nvmlInit_v2)                                  \
  X(nvmlShutdown)                                 \
  X(nvmlErrorString)                              \
  X(nvmlSystemGetDriverVersion)                   \
  X(nvmlDeviceGetCount_v2)                        \
  X(nvmlDeviceGetHandleByIndex_v2)                \
  X(nvmlDeviceGetHandleByUUID)                    \
  X(nvmlDeviceGetName)                            \
  X(nvmlDeviceGetUUID)                            \
  X(nvmlDeviceGetSerial)                          \
  X(nvmlDeviceGetPciInfo_v3)                      \
  X(nvmlDeviceGetMemoryInfo_v2)                   \
  X(nvmlDeviceGetUtilizationRates)                \
  X(nvmlDeviceGetTemperature)                     \
  X(nvmlDeviceGetFieldValues)                     \
  X(nvmlDeviceGetPowerUsage)                      \
  X(nvmlDeviceGetEnforcedPowerLimit)              \
  X(nvmlDeviceGetPowerManagementLimit)            \
  X(nvmlDeviceGetPowerManagementLimitConstraints) \
  X(nvmlDeviceGetClockInfo)                       \
  X(nvmlDeviceGetMaxClockInfo)                    \
  X(nvmlDeviceGetApplicationsClock)               \
  X(nvmlDeviceGetCurrentClocksThrottleReasons)    \
  X(nvmlDeviceGetCudaComputeCapability)           \
  X(nvmlDeviceGetCurrPcieLinkGeneration)          \
  X(nvmlDeviceGetMaxPcieLinkGeneration)           \
  X(nvmlDeviceGetCurrPcieLinkWidth)               \
  X(nvmlDeviceGetMaxPcieLinkWidth)                \
  X(nvmlDeviceGetFanSpeed_v2)                     \
  X(nvmlDeviceGetTotalEccErrors)                  \
  X(nvmlDeviceGetRetiredPages)                    \
  X(nvmlDeviceGetRetiredPages_v2)                 \
  X(nvmlDeviceGetRetiredPagesPendingStatus)       \
  X(nvmlDeviceGetPcieReplayCounter)               \
  X(nvmlDeviceGetComputeRunningProcesses_v3)      \
  X(nvmlDeviceIsMigDeviceHandle)                  \
  X(nvmlDeviceGetDeviceHandleFromMigDeviceHandle) \
  X(nvmlDeviceGetNvLinkState)                     \
  X(nvmlDeviceGetNvLinkRemotePciInfo_v2)          \
  X(nvmlDeviceSetPersistenceMode)                 \
  X(nvmlDeviceSetGpuLockedClocks)                 \
  X(nvmlDeviceResetGpuLockedClocks)               \
  X(nvmlDeviceSetPowerManagementLimit)

namespace {

template <typename T>
using Result = GpuBackend::Result<T>;

// One resolved entry point; `fn` is null when the library lacks the symbol.
template <typename Fn>
struct Entry {
  // Null until the NvmlLibrary constructor resolves it, and still null afterwards if dlsym finds
  // nothing. Code that uses fn directly instead of through call must test it first.
  Fn fn = nullptr;
  // Set from the macro argument even when the lookup fails, which is what lets the error text name
  // the missing symbol.
  const char* name = "";
};

std::string missing_entry_text(const char* name) {
  return fmt::format("NVML entry point {} is missing from the library", name);
}

// Calls an entry point; the failure is NVML's text for the returned code, or names the symbol.
template <typename Fn, typename... Args>
Result<void> call(const Entry<Fn>& entry, Args... args) {
  // An older driver library may lack newer symbols. Checking here turns that into an ordinary
  // error of the one query instead of a failure to open the library.
  if (entry.fn == nullptr) return std::unexpected(missing_entry_text(entry.name));
  // Arguments are passed by value, so outputs are given as pointers; what they point to should be
  // used only after a success result.
  const nvmlReturn_t code = entry.fn(args...);
  if (code != NVML_SUCCESS) return std::unexpected(nvml_error_text(code));
  return {};
}

// Wall-clock milliseconds since the Unix epoch, from system_clock, so the value can jump when the
// system time is adjusted.
std::int64_t now_epoch_ms() {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 would give a negative count; it is reported as 0.
  return std::max<std::int64_t>(since.count(), 0);
}

// Stops at the first NUL or at size, whichever comes first, so a buffer filled to the last byte
// without a terminator is not read past its end.
std::string text_of(const char* buffer, std::size_t size) {
  return std::string(buffer, strnlen(buffer, size));
}

}  // namespace

// The opened and initialised library. Owns the loader handle; shuts NVML down and closes the
// handle on destruction.
class NvmlLibrary {
 public:
  // The only way to obtain an instance. It loads, resolves and initialises in that order, since
  // nvmlInit_v2 is itself one of the resolved entries.
  static Result<std::unique_ptr<NvmlLibrary>> open(const std::string& path) {
    // RTLD_NOW makes unresolved dependencies fail here rather than at a later call, and RTLD_LOCAL
    // keeps the library's symbols from satisfying lookups by other loaded objects.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // dlerror clears its message when read, so it is called once and the result kept. It may
      // also return null, hence the fallback text.
      const char* why = dlerror();
      return std::unexpected(why != nullptr ? std::string(why) : "cannot open " + path);
    }
    // The constructor is private, which rules out make_unique. Ownership is taken before init so
    // that an early return below still closes the handle.
    std::unique_ptr<NvmlLibrary> nvml(new NvmlLibrary(handle));
    if (auto init = call(nvml->nvmlInit_v2); !init) return std::unexpected(init.error());
    // Set only after init succeeded. On a failed init the destructor sees false, skips
    // nvmlShutdown and just closes the handle.
    nvml->initialised_ = true;
    return nvml;
  }

  ~NvmlLibrary() {
    // Shutdown has to come before dlclose, because the function pointer leads into the library
    // that dlclose may unmap.
    if (initialised_ && nvmlShutdown.fn != nullptr) nvmlShutdown.fn();
    dlclose(handle_);
  }
  // A copy would shut NVML down and close the same handle a second time. Declaring these also
  // suppresses the implicit moves, so the object is passed around by unique_ptr.
  NvmlLibrary(const NvmlLibrary&) = delete;
  NvmlLibrary& operator=(const NvmlLibrary&) = delete;

// Declares one member per listed symbol, named like the NVML function. The leading :: is needed in
// decltype because inside the class the plain name means the member.
#define VLMR_NVML_ENTRY_MEMBER(name) Entry<decltype(&::name)> name{nullptr, #name};
  // Adding an entry point takes one line in the list; the member, its name string and its lookup
  // all follow from it.
  VLMR_NVML_ENTRY_POINTS(VLMR_NVML_ENTRY_MEMBER)
#undef VLMR_NVML_ENTRY_MEMBER

 private:
  // Looks up each listed symbol without reporting failures. A symbol that is absent leaves a null
  // fn, which call reports when that entry is first used.
  explicit NvmlLibrary(void* handle) : handle_(handle) {
#define VLMR_NVML_RESOLVE(name) \
  name.fn = reinterpret_cast<decltype(&::name)>(dlsym(handle_, #name));
    VLMR_NVML_ENTRY_POINTS(VLMR_NVML_RESOLVE)
#undef VLMR_NVML_RESOLVE
  }

  // Set once at construction and not null, since open returns before constructing when dlopen
  // fails.
  void* handle_;
  bool initialised_ = false;
};

namespace {

// Shown when NVML cannot give a device name, so that a failed name query does not fail a whole
// listing.
constexpr const char* kDefaultName = "NVIDIA GPU";

// A second handle on the library, shared by the whole process and never closed, through which
// memory is read first; the backend's own handle is the fallback.
decltype(&::nvmlDeviceGetMemoryInfo_v2) process_memory_entry() {
  // The lookup runs once per process, and concurrent first callers wait for it. A failed lookup is
  // remembered as well: entry stays null and no later call retries.
  static std::once_flag once;
  static decltype(&::nvmlDeviceGetMemoryInfo_v2) entry = nullptr;
  std::call_once(once, [] {
    void* handle = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    // The versioned name is tried first; the unversioned one is usually just a link that
    // development packages install.
    if (handle == nullptr) handle = dlopen("libnvidia-ml.so", RTLD_NOW | RTLD_LOCAL);
    // Leaves entry null, which sends read_memory_info straight to the backend's own handle.
    if (handle == nullptr) return;
    entry = reinterpret_cast<decltype(&::nvmlDeviceGetMemoryInfo_v2)>(
        dlsym(handle, "nvmlDeviceGetMemoryInfo_v2"));
  });
  return entry;
}

// Tries the process-wide entry first and the backend's entry second. An error from the first
// attempt is dropped, so the caller sees only the text of the second.
Result<nvmlMemory_v2_t> read_memory_info(const NvmlLibrary& nvml, nvmlDevice_t device) {
  nvmlMemory_v2_t memory{};
  // NVML's versioned structs carry their version on input, and the call rejects a struct whose
  // version field was not filled in.
  memory.version = nvmlMemory_v2;
  if (auto shared = process_memory_entry(); shared != nullptr) {
    if (shared(device, &memory) == NVML_SUCCESS) return memory;
    // The failed attempt may have written part of the struct, so it is cleared before the
    // fallback, which also means setting the version again.
    memory = nvmlMemory_v2_t{};
    memory.version = nvmlMemory_v2;
  }
  if (auto ok = call(nvml.nvmlDeviceGetMemoryInfo_v2, device, &memory); !ok) {
    return std::unexpected(ok.error());
  }
  return memory;
}

// Adds a prefix to the error, because the bare NVML text would not tell a caller that the
// enumeration itself failed.
Result<std::uint32_t> device_count(const NvmlLibrary& nvml) {
  unsigned int count = 0;
  if (auto ok = call(nvml.nvmlDeviceGetCount_v2, &count); !ok) {
    return std::unexpected("NVML device_count failed: " + ok.error());
  }
  return count;
}

// Turns an index into the handle the other queries take. Handles are looked up afresh by each
// method and not cached between calls.
Result<nvmlDevice_t> device_at(const NvmlLibrary& nvml, std::uint32_t index) {
  nvmlDevice_t device = nullptr;
  if (auto ok = call(nvml.nvmlDeviceGetHandleByIndex_v2, index, &device); !ok) {
    return std::unexpected(ok.error());
  }
  return device;
}

Result<nvmlDevice_t> device_of(const NvmlLibrary& nvml, std::string_view uuid) {
  nvmlDevice_t device = nullptr;
  // A string_view need not end in a NUL, while NVML expects a C string, so the text is copied
  // first.
  const std::string text(uuid);
  if (auto ok = call(nvml.nvmlDeviceGetHandleByUUID, text.c_str(), &device); !ok) {
    return std::unexpected(ok.error());
  }
  return device;
}

// A text query (name, UUID, serial) into a buffer of `Size` bytes.
template <std::size_t Size, typename Fn>
std::optional<std::string> read_text(const Entry<Fn>& entry, nvmlDevice_t device) {
  std::array<char, Size> buffer{};
  // Size is both the buffer's length and the limit told to NVML, so the two cannot drift apart.
  // Callers pass the NVML constant that belongs to the query.
  if (!call(entry, device, buffer.data(), static_cast<unsigned int>(Size))) return std::nullopt;
  return text_of(buffer.data(), Size);
}

// An unsigned query of one device, absent on failure.
template <typename Fn, typename... Args>
std::optional<std::uint32_t> read_uint(const Entry<Fn>& entry, nvmlDevice_t device, Args... args) {
  unsigned int value = 0;
  if (!call(entry, device, args..., &value)) return std::nullopt;
  return value;
}

// The text is used as the key that links a GPU to its NVLink neighbours, so it must be extracted
// the same way as in nvlink_peers.
std::optional<std::string> read_bus_id(const NvmlLibrary& nvml, nvmlDevice_t device) {
  nvmlPciInfo_t pci{};
  if (!call(nvml.nvmlDeviceGetPciInfo_v3, device, &pci)) return std::nullopt;
  return text_of(pci.busId, sizeof pci.busId);
}

// Enforced limit, else the management limit, in mW; the failure is the second read's.
Result<std::uint32_t> read_power_limit_mw(const NvmlLibrary& nvml, nvmlDevice_t device) {
  unsigned int limit = 0;
  if (call(nvml.nvmlDeviceGetEnforcedPowerLimit, device, &limit)) return limit;
  if (auto ok = call(nvml.nvmlDeviceGetPowerManagementLimit, device, &limit); !ok) {
    return std::unexpected(ok.error());
  }
  return limit;
}

// Minimum first, maximum second, both in milliwatts. One call supplies both, so there is no state
// in which just one is known.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_power_constraints(
    const NvmlLibrary& nvml, nvmlDevice_t device) {
  unsigned int min_mw = 0;
  unsigned int max_mw = 0;
  if (!call(nvml.nvmlDeviceGetPowerManagementLimitConstraints, device, &min_mw, &max_mw)) {
    return std::nullopt;
  }
  return std::pair<std::uint32_t, std::uint32_t>{min_mw, max_mw};
}

// Both numbers come from the same call and are handed to compute_capability_text; on failure the
// result is absent rather than a text built from zeros.
std::optional<std::string> read_compute_capability(const NvmlLibrary& nvml, nvmlDevice_t device) {
  int major = 0;
  int minor = 0;
  if (!call(nvml.nvmlDeviceGetCudaComputeCapability, device, &major, &minor)) return std::nullopt;
  return compute_capability_text(major, minor);
}

// A failed read gives 0, the same value as having no throttle reasons, so callers cannot tell the
// two apart.
std::uint64_t read_throttle_bits(const NvmlLibrary& nvml, nvmlDevice_t device) {
  unsigned long long bits = 0;
  if (!call(nvml.nvmlDeviceGetCurrentClocksThrottleReasons, device, &bits)) return 0;
  return bits;
}

using BusIdIndexMap = std::map<std::string, std::uint32_t>;

// Bus id to index for every GPU whose handle and PCI info can be read.
BusIdIndexMap bus_id_index_map(const NvmlLibrary& nvml, std::uint32_t count) {
  BusIdIndexMap map;
  for (std::uint32_t index = 0; index < count; ++index) {
    auto device = device_at(nvml, index);
    // An unreadable GPU is left out instead of failing the map; links leading to it are then
    // ignored by nvlink_peers.
    if (!device) continue;
    // emplace does not overwrite, so if two indices reported the same bus id the lower one would
    // be kept.
    if (auto bus_id = read_bus_id(nvml, *device)) map.emplace(std::move(*bus_id), index);
  }
  return map;
}

// Indices of the other GPUs reached over active links, ascending. The scan ends at the first
// link NVML cannot answer for, or whose state is neither active nor inactive.
std::vector<std::uint32_t> nvlink_peers(const NvmlLibrary& nvml, nvmlDevice_t device,
                                        std::uint32_t index, const BusIdIndexMap& map) {
  std::vector<std::uint32_t> peers;
  for (unsigned int link = 0; link < NVML_NVLINK_MAX_LINKS; ++link) {
    nvmlEnableState_t state = NVML_FEATURE_DISABLED;
    // A failed query ends the scan, which is also how a device with fewer links than
    // NVML_NVLINK_MAX_LINKS stops early. Peers found so far are kept.
    if (!call(nvml.nvmlDeviceGetNvLinkState, device, link, &state)) break;
    if (state != NVML_FEATURE_ENABLED && state != NVML_FEATURE_DISABLED) break;
    // An inactive link says nothing about the ones after it, so the scan goes on.
    if (state != NVML_FEATURE_ENABLED) continue;
    nvmlPciInfo_t remote{};
    if (!call(nvml.nvmlDeviceGetNvLinkRemotePciInfo_v2, device, link, &remote)) continue;
    const auto found = map.find(text_of(remote.busId, sizeof remote.busId));
    // A remote end that is not in the map, such as a device that is not an enumerated GPU, is
    // skipped, as is a link that leads back to the queried GPU.
    if (found == map.end() || found->second == index) continue;
    // Two GPUs are often joined by several links, and each peer is listed once. Links leading to
    // GPUs 2, 2 and 1 give {1, 2} after the sort.
    if (std::find(peers.begin(), peers.end(), found->second) == peers.end()) {
      peers.push_back(found->second);
    }
  }
  std::sort(peers.begin(), peers.end());
  return peers;
}

// Number of pages retired for `cause`; the v1 entry point stands in when v2 is missing.
std::optional<std::uint64_t> read_retired_pages(const NvmlLibrary& nvml, nvmlDevice_t device,
                                                nvmlPageRetirementCause_t cause) {
  unsigned int count = 0;
  nvmlReturn_t code = NVML_SUCCESS;
  // The entries are called directly because call would turn NVML_ERROR_INSUFFICIENT_SIZE into an
  // error, and here that code is a valid answer. The older entry is chosen only if the newer
  // symbol is absent, not if it returns an error.
  if (nvml.nvmlDeviceGetRetiredPages_v2.fn != nullptr) {
    // The v2 entry takes one more output pointer than v1. Passing a count of 0 and null buffers
    // asks for the number of pages alone.
    code = nvml.nvmlDeviceGetRetiredPages_v2.fn(device, cause, &count, nullptr, nullptr);
  } else if (nvml.nvmlDeviceGetRetiredPages.fn != nullptr) {
    code = nvml.nvmlDeviceGetRetiredPages.fn(device, cause, &count, nullptr);
  } else {
    return std::nullopt;
  }
  // Asked with no buffer, NVML reports the count either as success or as "buffer too small".
  if (code != NVML_SUCCESS && code != NVML_ERROR_INSUFFICIENT_SIZE) return std::nullopt;
  return count;
}

// Memory temperature is read through the generic field interface, so two results must be checked:
// that of the call, and that of the single field requested.
std::optional<double> memory_temperature(const NvmlLibrary& nvml, nvmlDevice_t device) {
  nvmlFieldValue_t field{};
  field.fieldId = NVML_FI_DEV_MEMORY_TEMP;
  if (!call(nvml.nvmlDeviceGetFieldValues, device, 1, &field)) return std::nullopt;
  if (field.nvmlReturn != NVML_SUCCESS) return std::nullopt;
  double value = 0;
  // NVML tags the union with the type it stored. Only the matching member may be read, and a type
  // not listed here yields no value.
  switch (field.valueType) {
    case NVML_VALUE_TYPE_DOUBLE:
      value = field.value.dVal;
      break;
    case NVML_VALUE_TYPE_UNSIGNED_INT:
      value = static_cast<double>(field.value.uiVal);
      break;
    case NVML_VALUE_TYPE_UNSIGNED_LONG:
      value = static_cast<double>(field.value.ulVal);
      break;
    case NVML_VALUE_TYPE_UNSIGNED_LONG_LONG:
      value = static_cast<double>(field.value.ullVal);
      break;
    case NVML_VALUE_TYPE_SIGNED_LONG_LONG:
      value = static_cast<double>(field.value.sllVal);
      break;
    case NVML_VALUE_TYPE_SIGNED_INT:
      value = static_cast<double>(field.value.siVal);
      break;
    default:
      return std::nullopt;
  }
  // Zero and negative readings count as no reading. Written as a negated comparison, the test also
  // rejects NaN, which value <= 0 would let through.
  if (!(value > 0)) return std::nullopt;
  return value;
}

// Keeps an absent value distinct from zero in text fields: 4 becomes "4" and a failed read becomes
// an empty string.
std::string decimal_or_empty(std::optional<std::uint32_t> value) {
  return value ? std::to_string(*value) : std::string();
}

}  // namespace

void NvmlBackend::LockedClockTable::record(std::uint32_t index, std::uint32_t min_mhz,
                                           std::uint32_t max_mhz) {
  std::lock_guard lock(mutex_);
  // A second lock of the same GPU replaces the first, so the table holds the latest range per
  // index.
  pairs_[index] = {min_mhz, max_mhz};
}

void NvmlBackend::LockedClockTable::forget(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  // Erasing an index that was never recorded does nothing, so resetting a GPU that was not locked
  // through this backend is fine.
  pairs_.erase(index);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> NvmlBackend::LockedClockTable::find(
    std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  const auto found = pairs_.find(index);
  if (found == pairs_.end()) return std::nullopt;
  // The pair is copied out while the mutex is held, so the caller's result stays valid if another
  // thread then records or forgets the same index.
  return found->second;
}

// A failed open does not throw. The object is still constructed, and its methods report the stored
// text when they ask for the handle.
NvmlBackend::NvmlBackend(std::string library) {
  auto opened = NvmlLibrary::open(library);
  if (opened) {
    nvml_ = std::move(*opened);
  } else {
    init_failure_ = "NVML init failed: " + opened.error();
  }
}

// Builds a backend that is already in the failed state without touching any library. The text is
// stored as given, without the prefix the other constructor adds.
NvmlBackend::NvmlBackend(FailedTag, std::string init_failure)
    : init_failure_(std::move(init_failure)) {}

// Defined here because NvmlLibrary is a complete type at this point, which destroying the owned
// library requires.
NvmlBackend::~NvmlBackend() = default;

// The common gate of the public methods. The pointer is borrowed from nvml_ and must not outlive
// the backend.
GpuBackend::Result<const NvmlLibrary*> NvmlBackend::nvml_handle() const {
  if (nvml_) return nvml_.get();
  return std::unexpected(init_failure_.value_or("NVML unavailable"));
}

GpuBackend::Result<std::uint32_t> NvmlBackend::count_gpus() const {
  auto nvml = nvml_handle();
  if (!nvml) return std::unexpected(nvml.error());
  return device_count(**nvml);
}

std::optional<std::string> NvmlBackend::read_driver_version() const {
  auto nvml = nvml_handle();
  if (!nvml) return std::nullopt;
  std::array<char, NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE> buffer{};
  if (!call((*nvml)->nvmlSystemGetDriverVersion, buffer.data(),
            static_cast<unsigned int>(buffer.size()))) {
    return std::nullopt;
  }
  return text_of(buffer.data(), buffer.size());
}

// All or nothing: one GPU failing a required read discards the samples already collected. Handle,
// memory, utilization, temperature, power draw and power limit are required; the SM clock and the
// name are not.
GpuBackend::Result<std::vector<GpuSample>> NvmlBackend::sample_gpus() const {
  auto handle = nvml_handle();
  if (!handle) return std::unexpected(handle.error());
  const NvmlLibrary& nvml = **handle;
  auto count = device_count(nvml);
  if (!count) return std::unexpected(count.error());
  std::vector<GpuSample> samples;
  for (std::uint32_t index = 0; index < *count; ++index) {
    auto device = device_at(nvml, index);
    if (!device) return std::unexpected(device.error());
    auto memory = read_memory_info(nvml, *device);
    if (!memory) return std::unexpected(memory.error());
    nvmlUtilization_t utilization{};
    if (auto ok = call(nvml.nvmlDeviceGetUtilizationRates, *device, &utilization); !ok) {
      return std::unexpected(ok.error());
    }
    unsigned int temperature = 0;
    if (auto ok = call(nvml.nvmlDeviceGetTemperature, *device, NVML_TEMPERATURE_GPU, &temperature);
        !ok) {
      return std::unexpected(ok.error());
    }
    unsigned int power = 0;
    if (auto ok = call(nvml.nvmlDeviceGetPowerUsage, *device, &power); !ok) {
      return std::unexpected(ok.error());
    }
    auto limit = read_power_limit_mw(nvml, *device);
    if (!limit) return std::unexpected(limit.error());

    GpuSample sample;
    sample.index = index;
    sample.clock_sm_mhz = read_uint(nvml.nvmlDeviceGetClockInfo, *device, NVML_CLOCK_SM);
    sample.name = read_text<NVML_DEVICE_NAME_V2_BUFFER_SIZE>(nvml.nvmlDeviceGetName, *device)
                      .value_or(kDefaultName);
    sample.vram_total = mib_of(memory->total);
    sample.vram_used = mib_of(memory->used);
    sample.vram_free = mib_of(memory->free);
    sample.utilization = utilization.gpu;
    sample.utilization_memory = utilization.memory;
    sample.temperature = temperature;
    // NVML reports milliwatts. Dividing by a double keeps the fraction, so 71250 becomes 71.25 W.
    sample.power_draw = power / 1000.0;
    sample.power_limit = *limit / 1000.0;
    samples.push_back(std::move(sample));
  }
  return samples;
}

// Device handle and memory are required for each GPU, and a failure of either ends the listing.
// The remaining properties are optional and end up absent or replaced by a default.
GpuBackend::Result<std::vector<GpuInventoryEntry>> NvmlBackend::list_gpus() const {
  auto handle = nvml_handle();
  if (!handle) return std::unexpected(handle.error());
  const NvmlLibrary& nvml = **handle;
  auto count = device_count(nvml);
  if (!count) return std::unexpected(count.error());
  // Built once before the loop and covering all GPUs, because a peer of GPU 0 may have an index
  // the loop has not reached yet.
  const BusIdIndexMap bus_ids = bus_id_index_map(nvml, *count);
  std::vector<GpuInventoryEntry> entries;
  for (std::uint32_t index = 0; index < *count; ++index) {
    auto device = device_at(nvml, index);
    if (!device) return std::unexpected(device.error());
    auto memory = read_memory_info(nvml, *device);
    if (!memory) return std::unexpected(memory.error());

    GpuInventoryEntry entry;
    entry.index = index;
    entry.vram_gb = vram_gb(memory->total);
    entry.pci_bus_id = read_bus_id(nvml, *device);
    entry.clock_max_mhz = read_uint(nvml.nvmlDeviceGetMaxClockInfo, *device, NVML_CLOCK_SM);
    entry.compute_capability = read_compute_capability(nvml, *device);
    if (auto constraints = read_power_constraints(nvml, *device)) {
      // Only the upper bound is used here; when the query fails the field keeps its default.
      entry.power_max_limit_w = round_tenth_watts(constraints->second);
    }
    entry.gpu_uuid = read_text<NVML_DEVICE_UUID_V2_BUFFER_SIZE>(nvml.nvmlDeviceGetUUID, *device);
    unsigned int is_mig = 0;
    // A library without this symbol, or a failed query, counts as not MIG, so the entry is then
    // listed as physical.
    const bool mig = call(nvml.nvmlDeviceIsMigDeviceHandle, *device, &is_mig) && is_mig != 0;
    entry.kind = mig ? "mig" : "physical";
    if (mig) {
      nvmlDevice_t parent = nullptr;
      // Asked only for MIG handles. If the parent or its UUID cannot be read, the entry is still
      // listed, without a parent UUID.
      if (call(nvml.nvmlDeviceGetDeviceHandleFromMigDeviceHandle, *device, &parent)) {
        entry.parent_gpu_uuid =
            read_text<NVML_DEVICE_UUID_V2_BUFFER_SIZE>(nvml.nvmlDeviceGetUUID, parent);
      }
    }
    entry.name = read_text<NVML_DEVICE_NAME_V2_BUFFER_SIZE>(nvml.nvmlDeviceGetName, *device)
                     .value_or(kDefaultName);
    entry.nvlink_peers = nvlink_peers(nvml, *device, index, bus_ids);
    entries.push_back(std::move(entry));
  }
  return entries;
}

GpuBackend::Result<std::vector<GpuThrottleState>> NvmlBackend::read_throttle_reasons(
    std::span<const std::uint32_t> indices) const {
  auto handle = nvml_handle();
  if (!handle) return std::unexpected(handle.error());
  const NvmlLibrary& nvml = **handle;
  // Taken once before the loop, so the states of one call share a timestamp and can be grouped by
  // it.
  const std::int64_t sampled_at = now_epoch_ms();
  std::vector<GpuThrottleState> states;
  // Results follow the order of the indices given, repeats included, and an empty span gives an
  // empty list. One index without a handle fails the whole call.
  for (std::uint32_t index : indices) {
    auto device = device_at(nvml, index);
    if (!device) return std::unexpected(device.error());
    GpuThrottleState state;
    state.index = index;
    state.reasons = throttle_reason_names(read_throttle_bits(nvml, *device));
    state.clock_sm_mhz = read_uint(nvml.nvmlDeviceGetClockInfo, *device, NVML_CLOCK_SM);
    state.sampled_at = sampled_at;
    states.push_back(std::move(state));
  }
  return states;
}

// Only the device handle is required. Each counter stands alone, so a card without ECC support,
// for instance, still reports its PCIe replay count.
GpuBackend::Result<std::vector<GpuHealthCounters>> NvmlBackend::read_gpu_health(
    std::span<const std::uint32_t> indices) const {
  auto handle = nvml_handle();
  if (!handle) return std::unexpected(handle.error());
  const NvmlLibrary& nvml = **handle;
  const std::int64_t sampled_at = now_epoch_ms();
  std::vector<GpuHealthCounters> counters;
  for (std::uint32_t index : indices) {
    auto device = device_at(nvml, index);
    if (!device) return std::unexpected(device.error());
    GpuHealthCounters health;
    health.index = index;
    health.sampled_at = sampled_at;
    // Shared by the two ECC reads below. Each result is stored only after its own call succeeds,
    // so the corrected count cannot end up in the uncorrected field.
    unsigned long long ecc = 0;
    if (call(nvml.nvmlDeviceGetTotalEccErrors, *device, NVML_MEMORY_ERROR_TYPE_CORRECTED,
             NVML_AGGREGATE_ECC, &ecc)) {
      health.ecc_corrected_aggregate = ecc;
    }
    if (call(nvml.nvmlDeviceGetTotalEccErrors, *device, NVML_MEMORY_ERROR_TYPE_UNCORRECTED,
             NVML_AGGREGATE_ECC, &ecc)) {
      health.ecc_uncorrected_aggregate = ecc;
    }
    health.retired_pages_single_bit = read_retired_pages(
        nvml, *device, NVML_PAGE_RETIREMENT_CAUSE_MULTIPLE_SINGLE_BIT_ECC_ERRORS);
    health.retired_pages_double_bit =
        read_retired_pages(nvml, *device, NVML_PAGE_RETIREMENT_CAUSE_DOUBLE_BIT_ECC_ERROR);
    nvmlEnableState_t pending = NVML_FEATURE_DISABLED;
    // The two tests leave the flag at its default if NVML returns some other state, so an unclear
    // answer is not reported as false.
    if (call(nvml.nvmlDeviceGetRetiredPagesPendingStatus, *device, &pending)) {
      if (pending == NVML_FEATURE_ENABLED) health.retired_pages_pending = true;
      if (pending == NVML_FEATURE_DISABLED) health.retired_pages_pending = false;
    }
    health.pcie_replay_counter = read_uint(nvml.nvmlDeviceGetPcieReplayCounter, *device);
    counters.push_back(std::move(health));
  }
  return counters;
}

GpuBackend::Result<std::vector<std::uint32_t>> NvmlBackend::list_compute_processes(
    std::string_view gpu_uuid) const {
  auto handle = nvml_handle();
  if (!handle) return std::unexpected(handle.error());
  const NvmlLibrary& nvml = **handle;
  auto device = device_of(nvml, gpu_uuid);
  if (!device) return std::unexpected(device.error());
  const auto& query = nvml.nvmlDeviceGetComputeRunningProcesses_v3;
  // This entry is first called directly, to see the raw return code, so the null test that call
  // would perform is done by hand.
  if (query.fn == nullptr) return std::unexpected(missing_entry_text(query.name));
  unsigned int count = 0;
  // With a count of 0 and no buffer this asks only for the size. Success means that zero entries
  // were enough, so no compute process is running.
  const nvmlReturn_t first = query.fn(*device, &count, nullptr);
  if (first == NVML_SUCCESS) return std::vector<std::uint32_t>{};
  if (first != NVML_ERROR_INSUFFICIENT_SIZE) return std::unexpected(nvml_error_text(first));
  // Processes may start between the two calls: leave room for a few.
  std::vector<nvmlProcessInfo_t> infos(static_cast<std::size_t>(count) + 5);
  // The count is both input and output: it must hold the buffer's capacity going in, and holds the
  // number of entries written coming out.
  count = static_cast<unsigned int>(infos.size());
  if (auto ok = call(query, *device, &count, infos.data()); !ok) {
    return std::unexpected(ok.error());
  }
  // Drops the unused slots, which would otherwise show up as process id 0. The min keeps resize
  // from growing the vector should the returned count exceed the capacity.
  infos.resize(std::min<std::size_t>(count, infos.size()));
  std::vector<std::uint32_t> pids;
  pids.reserve(infos.size());
  for (const auto& info : infos) pids.push_back(info.pid);
  return pids;
}

// GPU temperature and power draw are required. Memory temperature is optional, and throttle bits
// fall back to 0.
GpuBackend::Result<ThermalSample> NvmlBackend::sample_thermals(std::string_view gpu_uuid) const {
  auto handle = nvml_handle();
  if (!handle) return std::unexpected(handle.error());
  const NvmlLibrary& nvml = **handle;
  auto device = device_of(nvml, gpu_uuid);
  if (!device) return std::unexpected(device.error());
  unsigned int temperature = 0;
  if (auto ok = call(nvml.nvmlDeviceGetTemperature, *device, NVML_TEMPERATURE_GPU, &temperature);
      !ok) {
    return std::unexpected(ok.error());
  }
  ThermalSample sample;
  sample.temperature = temperature;
  sample.memory_temperature = memory_temperature(nvml, *device);
  unsigned int power = 0;
  if (auto ok = call(nvml.nvmlDeviceGetPowerUsage, *device, &power); !ok) {
    return std::unexpected(ok.error());
  }
  sample.power_draw = power / 1000.0;
  sample.throttle_bits = read_throttle_bits(nvml, *device);
  return sample;
}

// More tolerant than sample_gpus: only the device handle and memory must be readable. For other
// failed reads, numbers fall back to 0 or the field's default, and texts to an empty string or the
// default name.
GpuBackend::Result<std::vector<GpuDetails>> NvmlBackend::read_gpu_details() const {
  auto handle = nvml_handle();
  if (!handle) return std::unexpected(handle.error());
  const NvmlLibrary& nvml = **handle;
  auto count = device_count(nvml);
  if (!count) return std::unexpected(count.error());
  const BusIdIndexMap bus_ids = bus_id_index_map(nvml, *count);
  std::vector<GpuDetails> all;
  for (std::uint32_t index = 0; index < *count; ++index) {
    auto device = device_at(nvml, index);
    if (!device) return std::unexpected(device.error());
    auto memory = read_memory_info(nvml, *device);
    if (!memory) return std::unexpected(memory.error());

    GpuDetails details;
    details.index = index;
    details.vram_total = mib_of(memory->total);
    details.vram_used = mib_of(memory->used);
    details.vram_free = mib_of(memory->free);
    details.vram_physical_gb = vram_physical_gb(memory->total);
    if (auto constraints = read_power_constraints(nvml, *device)) {
      details.power_min_limit = round_tenth_watts(constraints->first);
      details.power_max_limit = round_tenth_watts(constraints->second);
    }
    details.compute_capability = read_compute_capability(nvml, *device).value_or("");
    details.name = read_text<NVML_DEVICE_NAME_V2_BUFFER_SIZE>(nvml.nvmlDeviceGetName, *device)
                       .value_or(kDefaultName);
    details.pci_bus_id = read_bus_id(nvml, *device).value_or("");
    details.serial =
        read_text<NVML_DEVICE_SERIAL_BUFFER_SIZE>(nvml.nvmlDeviceGetSerial, *device).value_or("");
    nvmlUtilization_t utilization{};
    if (call(nvml.nvmlDeviceGetUtilizationRates, *device, &utilization)) {
      details.utilization = utilization.gpu;
    }
    details.temperature =
        read_uint(nvml.nvmlDeviceGetTemperature, *device, NVML_TEMPERATURE_GPU).value_or(0);
    if (auto power = read_uint(nvml.nvmlDeviceGetPowerUsage, *device)) {
      details.power_draw = round_tenth_watts(*power);
    }
    if (auto limit = read_power_limit_mw(nvml, *device)) {
      details.power_limit = round_tenth_watts(*limit);
    }
    details.clock_graphics_mhz =
        read_uint(nvml.nvmlDeviceGetClockInfo, *device, NVML_CLOCK_GRAPHICS).value_or(0);
    details.clock_graphics_max_mhz =
        read_uint(nvml.nvmlDeviceGetMaxClockInfo, *device, NVML_CLOCK_GRAPHICS).value_or(0);
    details.clock_memory_mhz =
        read_uint(nvml.nvmlDeviceGetClockInfo, *device, NVML_CLOCK_MEM).value_or(0);
    details.clock_memory_max_mhz =
        read_uint(nvml.nvmlDeviceGetMaxClockInfo, *device, NVML_CLOCK_MEM).value_or(0);
    details.pcie_gen =
        decimal_or_empty(read_uint(nvml.nvmlDeviceGetCurrPcieLinkGeneration, *device));
    details.pcie_gen_max =
        decimal_or_empty(read_uint(nvml.nvmlDeviceGetMaxPcieLinkGeneration, *device));
    details.pcie_width = decimal_or_empty(read_uint(nvml.nvmlDeviceGetCurrPcieLinkWidth, *device));
    details.pcie_width_max =
        decimal_or_empty(read_uint(nvml.nvmlDeviceGetMaxPcieLinkWidth, *device));
    // The extra argument is the fan index, so only the first fan is read. The result stays absent
    // on cards without one, which keeps that apart from a fan at 0 percent.
    details.fan_speed = read_uint(nvml.nvmlDeviceGetFanSpeed_v2, *device, 0U);
    details.interconnect_peers = nvlink_peers(nvml, *device, index, bus_ids);
    all.push_back(std::move(details));
  }
  return all;
}

// Prefers the application clock reported by NVML and turns to the remembered lock only when that
// query fails. The table knows just the locks set through this backend object, not those made by
// other processes.
std::optional<std::uint32_t> NvmlBackend::locked_sm_clock(const NvmlLibrary& nvml,
                                                          std::uint32_t index,
                                                          nvmlDevice_t device) const {
  if (auto application =
          read_uint(nvml.nvmlDeviceGetApplicationsClock, device, NVML_CLOCK_GRAPHICS)) {
    return application;
  }
  const auto pair = locked_clocks_.find(index);
  // A range counts as a fixed clock only if both ends agree and are not zero: a lock of 1400 to
  // 1400 gives 1400, while 600 to 1400 gives nothing.
  if (pair && pair->first != 0 && pair->first == pair->second) return pair->first;
  return std::nullopt;
}

// Absent only when the library or the device handle is unavailable; individual reads that fail
// leave their own field empty or at a default.
std::optional<PowerClockState> NvmlBackend::read_power_clock_state(std::uint32_t index) const {
  auto handle = nvml_handle();
  if (!handle) return std::nullopt;
  const NvmlLibrary& nvml = **handle;
  auto device = device_at(nvml, index);
  if (!device) return std::nullopt;
  PowerClockState state;
  if (auto limit = read_power_limit_mw(nvml, *device)) {
    state.power_limit_w = round_tenth_watts(*limit);
  }
  if (auto constraints = read_power_constraints(nvml, *device)) {
    state.power_max_limit_w = round_tenth_watts(constraints->second);
  }
  state.driver_version = read_driver_version().value_or("");
  state.sm_clock_locked_mhz = locked_sm_clock(nvml, index, *device);
  state.sm_clock_max_mhz =
      read_uint(nvml.nvmlDeviceGetMaxClockInfo, *device, NVML_CLOCK_GRAPHICS).value_or(0);
  state.mem_clock_locked_mhz =
      read_uint(nvml.nvmlDeviceGetApplicationsClock, *device, NVML_CLOCK_MEM);
  if (auto count = device_count(nvml)) {
    // True only if an active link leads to another GPU that could be mapped to an index. If the
    // device count cannot be read, the field keeps its default.
    state.nvlink_present =
        !nvlink_peers(nvml, *device, index, bus_id_index_map(nvml, *count)).empty();
  }
  return state;
}

// Generation first, width second. Both must be readable, since neither describes the link's speed
// without the other.
std::optional<std::pair<std::uint32_t, std::uint32_t>> NvmlBackend::read_pcie_link(
    std::uint32_t index) const {
  auto handle = nvml_handle();
  if (!handle) return std::nullopt;
  const NvmlLibrary& nvml = **handle;
  auto device = device_at(nvml, index);
  if (!device) return std::nullopt;
  auto generation = read_uint(nvml.nvmlDeviceGetCurrPcieLinkGeneration, *device);
  if (!generation) return std::nullopt;
  auto width = read_uint(nvml.nvmlDeviceGetCurrPcieLinkWidth, *device);
  if (!width) return std::nullopt;
  return std::pair{*generation, *width};
}

GpuBackend::Result<void> NvmlBackend::set_persistence_mode(std::uint32_t index,
                                                           bool enabled) const {
  auto handle = nvml_handle();
  if (!handle) return std::unexpected(handle.error());
  auto device = device_at(**handle, index);
  if (!device) return std::unexpected(device.error());
  return call((*handle)->nvmlDeviceSetPersistenceMode, *device,
              enabled ? NVML_FEATURE_ENABLED : NVML_FEATURE_DISABLED);
}

GpuBackend::Result<void> NvmlBackend::lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                                      std::uint32_t max_mhz) const {
  auto handle = nvml_handle();
  if (!handle) return std::unexpected(handle.error());
  auto device = device_at(**handle, index);
  if (!device) return std::unexpected(device.error());
  auto written = call((*handle)->nvmlDeviceSetGpuLockedClocks, *device, min_mhz, max_mhz);
  // Recorded only after NVML accepted the write, so a refused request leaves the previously
  // remembered range in place.
  if (written) locked_clocks_.record(index, min_mhz, max_mhz);
  return written;
}

GpuBackend::Result<void> NvmlBackend::reset_gpu_locked_clocks(std::uint32_t index) const {
  auto handle = nvml_handle();
  if (!handle) return std::unexpected(handle.error());
  auto device = device_at(**handle, index);
  if (!device) return std::unexpected(device.error());
  auto written = call((*handle)->nvmlDeviceResetGpuLockedClocks, *device);
  // A failed reset keeps the record, since the lock may still be in force on the card.
  if (written) locked_clocks_.forget(index);
  return written;
}

// Success means that the limit read back lies close to the requested one, not merely that NVML
// accepted the write. An error after the write does not undo it, so the card may already be
// running with a changed limit.
GpuBackend::Result<void> NvmlBackend::set_power_limit(std::uint32_t index,
                                                      std::uint32_t watts) const {
  auto handle = nvml_handle();
  if (!handle) return std::unexpected(handle.error());
  const NvmlLibrary& nvml = **handle;
  auto device = device_at(nvml, index);
  if (!device) return std::unexpected(device.error());
  // The product is computed in 64 bits and then capped. 250 W becomes 250000 mW, while 5000000 W
  // would need 5000000000 mW, more than 32 bits hold, and is cut to 4294967295 instead of wrapping
  // to a small limit.
  const auto milliwatts = static_cast<unsigned int>(std::min<std::uint64_t>(
      std::uint64_t{watts} * 1000, std::numeric_limits<std::uint32_t>::max()));
  if (auto ok = call(nvml.nvmlDeviceSetPowerManagementLimit, *device, milliwatts); !ok) return ok;
  // The card may clamp a limit it accepted; only a read-back tells.
  auto limit = read_power_limit_mw(nvml, *device);
  if (!limit) {
    return std::unexpected("write accepted but the limit could not be read back: " + limit.error());
  }
  // Rounded to whole watts before comparing, so 247600 mW counts as 248 W.
  const auto enforced_w = static_cast<std::int64_t>(std::llround(*limit / 1000.0));
  // Differences of up to 2 W are accepted. For a request of 250 W, an enforced 248 W passes and
  // 247 W is reported as an error. Signed 64-bit values keep the subtraction from wrapping when
  // the card enforces less than was asked.
  if (std::llabs(enforced_w - static_cast<std::int64_t>(watts)) < 3) return {};
  return std::unexpected(
      fmt::format("write accepted but the card enforces {} W, not {} W", enforced_w, watts));
}

}  // namespace velmora::gpu
