/*
 * Runs two kinds of GPU test against ReintegrationSystem. A torture run works its rig in steps and
 * calls tick() between them, which gathers readings into one TortureTracker;
 * compute_torture_verdict judges that tracker both to stop a run early and to fill the result
 * event. The burn-in loop decides afresh before each slice whether the GPU is free, and BurnInHold
 * keeps its rig, registered workload and flag in step. The two meet in TortureGpuSet: burn-in
 * gives up a GPU as soon as it finds it there. ProductionSystem carries the calls to the real
 * backend, journal, registry and driver.
 */
#include "modules/gpu_reintegration/logic.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/log.hpp"
#include "util/text.hpp"
#include "xid_journal.hpp"

namespace velmora::gpu {
namespace {

constexpr std::string_view kBurnInLogTarget = "gpu_reintegration";

using std::chrono::nanoseconds;
constexpr nanoseconds kThermalSamplePeriod = std::chrono::seconds(1);
constexpr nanoseconds kProgressPeriod = std::chrono::seconds(5);
// A running slice is not interrupted, so this is about how late a cancel is noticed in the compute
// phase. It equals the thermal sample period, so roughly one sample follows each slice.
constexpr nanoseconds kTortureSlice = std::chrono::seconds(1);
// Bounds how long a burn-in keeps computing after somebody else turns up, since the loop looks
// around only between slices.
constexpr nanoseconds kBurnSlice = std::chrono::milliseconds(500);
constexpr nanoseconds kYieldPause = std::chrono::milliseconds(250);
constexpr nanoseconds kListFailurePause = std::chrono::seconds(1);
// Wait after a failed open or a failed kernel, so that a broken GPU is not reopened and logged in
// a tight loop.
constexpr nanoseconds kReopenDelay = std::chrono::seconds(30);
// Part of the duration given to the memory phase, counted from the start of the run: a 600 s test
// writes patterns until 240 s and computes until 600 s. Time spent opening the rig comes out of
// the memory phase.
constexpr double kMemoryShare = 0.4;
constexpr double kBytesPerGib = 1073741824.0;

struct PatternPass {
  std::uint32_t mode;
  std::uint32_t pattern;
};
// memory_phase walks this table as a ring: a run with time for eight passes does all six and then
// the first two again.
constexpr std::array<PatternPass, 6> kPatternPasses = {{
    {0, 0x00000000},
    {0, 0xFFFFFFFF},
    {0, 0xAAAAAAAA},
    {0, 0x55555555},
    {1, 0x00000000},
    {1, 0xFFFFFFFF},
}};

// The backend's GPU for a UUID given in any case.
struct ResolvedGpu {
  // The registry and the health query want the index, the other backend queries and the journal
  // want the UUID. Index 0 is a valid GPU, so "not found" is told by an empty optional and not by
  // this default.
  std::uint32_t index = 0;
  std::string uuid;
};

// Shared by several test threads, so the one thing it changes itself, the UUID cache, is guarded
// by mu_. Callers' UUIDs go through resolve() or backend_uuid() first, except for open_cuda_rig,
// which does its own matching in either case.
class ProductionSystem final : public ReintegrationSystem {
 public:
  ProductionSystem(std::shared_ptr<GpuBackend> backend, std::shared_ptr<XidJournalState> journal,
                   std::shared_ptr<GpuWorkloadRegistry> workloads, CudaDriverCell& cuda)
      : backend_(std::move(backend)),
        journal_(std::move(journal)),
        workloads_(std::move(workloads)),
        cuda_(cuda) {}

  std::expected<std::vector<std::uint32_t>, std::string> list_gpu_processes(
      std::string_view gpu_uuid) override {
    return backend_->list_compute_processes(backend_uuid(gpu_uuid));
  }

  std::expected<ThermalSample, std::string> sample_gpu_thermals(
      std::string_view gpu_uuid) override {
    return backend_->sample_thermals(backend_uuid(gpu_uuid));
  }

  std::optional<EccCounters> read_ecc_counters(std::string_view gpu_uuid) override {
    const std::optional<ResolvedGpu> gpu = resolve(gpu_uuid);
    if (!gpu) return std::nullopt;
    const std::array<std::uint32_t, 1> indices{gpu->index};
    // The query takes a list of indices; with one index asked for, the front entry is the answer,
    // and an empty answer counts as unreadable.
    auto health = backend_->read_gpu_health(indices);
    if (!health || health->empty()) return std::nullopt;
    const GpuHealthCounters& first = health->front();
    return EccCounters{first.ecc_corrected_aggregate, first.ecc_uncorrected_aggregate,
                       first.retired_pages_pending};
  }

  std::optional<std::string> driver_version() override {
    std::optional<std::string> version = backend_->read_driver_version();
    // An empty version is turned into none, so that the result event carries null and not an empty
    // text.
    if (version && version->empty()) return std::nullopt;
    return version;
  }

  std::optional<std::string> current_boot_id() override {
    return journal_ ? journal_->boot_id() : std::nullopt;
  }

  std::vector<std::uint32_t> xid_codes_between(std::string_view gpu_uuid, std::uint64_t from,
                                               std::uint64_t to) override {
    std::vector<std::uint32_t> codes;
    if (!journal_) return codes;
    const std::array<std::string, 1> uuids{backend_uuid(gpu_uuid)};
    // Collection is bounded only from below; the window filter after it applies the upper end
    // `to`.
    const XidJournalReport report =
        collect_xid_events(*journal_, uuids, static_cast<std::int64_t>(from));
    for (const XidJournalEvent& event : xid_journal_events_in_window(
             report, static_cast<std::int64_t>(from), static_cast<std::int64_t>(to))) {
      codes.push_back(static_cast<std::uint32_t>(event.code));
    }
    return codes;
  }

  bool gpu_held_by_workload(std::string_view gpu_uuid) override {
    const std::optional<ResolvedGpu> gpu = resolve(gpu_uuid);
    return gpu && workloads_->gpu_held_by_workload(gpu->index);
  }

  void set_reintegration_workload(std::string_view gpu_uuid, const std::string& name,
                                  bool start) override {
    // Ending goes by name alone and before any lookup, so a workload can still be ended when the
    // GPU no longer resolves.
    if (!start) {
      workloads_->mark_gpu_workload_ended(name);
      return;
    }
    if (const std::optional<ResolvedGpu> gpu = resolve(gpu_uuid)) {
      workloads_->register_gpu_workload(name, {gpu->index}, true);
    }
  }

  std::expected<std::unique_ptr<CudaTestRig>, std::string> open_cuda_rig(std::string_view gpu_uuid,
                                                                         bool burn_in) override {
    return gpu::open_cuda_rig(cuda_, gpu_uuid, burn_in);
  }

  std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }

  std::uint64_t wall_clock_ms() override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock before 1970 gives a negative count, which the cast would turn into a huge time; it
    // becomes 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }

  nanoseconds monotonic_now() override {
    // Set once, by the first call on whichever thread, and then shared, so times taken on
    // different threads can be compared.
    static const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - origin;
  }

  void sleep_for(nanoseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  // Finds the GPU in the cache or in a fresh inventory. The lock is not held during list_gpus, so
  // a slow backend does not block threads whose GPU is cached. Failures are not cached: a GPU that
  // is missing now is looked for again on the next call.
  std::optional<ResolvedGpu> resolve(std::string_view gpu_uuid) {
    {
      std::lock_guard lock(mu_);
      if (auto it = cache_.find(gpu_uuid); it != cache_.end()) return it->second;
    }
    auto gpus = backend_->list_gpus();
    if (!gpus) return std::nullopt;
    for (const GpuInventoryEntry& entry : *gpus) {
      // A MIG entry or one without a UUID cannot stand for the whole GPU that the caller names.
      if (entry.kind == "mig" || !entry.gpu_uuid) continue;
      if (!util::iequals_ascii(*entry.gpu_uuid, gpu_uuid)) continue;
      ResolvedGpu found{entry.index, *entry.gpu_uuid};
      std::lock_guard lock(mu_);
      // The key is the caller's spelling, so two spellings of one UUID get an entry each. If
      // another thread stored the same key in the meantime, emplace leaves that entry in place.
      cache_.emplace(std::string(gpu_uuid), found);
      return found;
    }
    return std::nullopt;
  }

  // The backend's spelling of the UUID; the caller's when no GPU matches.
  std::string backend_uuid(std::string_view gpu_uuid) {
    const std::optional<ResolvedGpu> gpu = resolve(gpu_uuid);
    return gpu ? gpu->uuid : std::string(gpu_uuid);
  }

  std::shared_ptr<GpuBackend> backend_;
  std::shared_ptr<XidJournalState> journal_;
  std::shared_ptr<GpuWorkloadRegistry> workloads_;
  CudaDriverCell& cuda_;
  std::mutex mu_;
  std::map<std::string, ResolvedGpu, std::less<>> cache_;
};

// Binary gibibytes: 23622320128 bytes give 22.0.
double gib_of(std::uint64_t bytes) { return static_cast<double>(bytes) / kBytesPerGib; }

std::string join_ids(const std::vector<std::uint32_t>& ids) {
  return fmt::format("{}", fmt::join(ids, ", "));
}

// The ids of `listed` other than the worker's own and those of the given context.
std::vector<std::uint32_t> foreign_ids(const std::vector<std::uint32_t>& listed, std::uint32_t own,
                                       const std::set<std::uint32_t>& own_context) {
  std::vector<std::uint32_t> foreign;
  for (std::uint32_t pid : listed) {
    // Both exclusions are needed: the driver may list the worker under an id that differs from
    // getpid, for example inside a PID namespace, and only own_context catches that one.
    if (pid != own && !own_context.contains(pid)) foreign.push_back(pid);
  }
  return foreign;
}

// The processes that appeared since `before`: the CUDA context the rig just created.
std::set<std::uint32_t> new_context_ids(ReintegrationSystem& system, std::string_view gpu_uuid,
                                        const std::vector<std::uint32_t>& before) {
  std::set<std::uint32_t> own;
  auto after = system.list_gpu_processes(gpu_uuid);
  // With no second listing nothing can be attributed to the rig, and foreign_ids then leaves out
  // only the worker's own pid.
  if (!after) return own;
  for (std::uint32_t pid : *after) {
    if (std::ranges::find(before, pid) == before.end()) own.insert(pid);
  }
  return own;
}

// Null as a whole means the counters could not be read; null in one field means that the GPU gave
// no value for that counter.
json::OJson ecc_json(const std::optional<EccCounters>& ecc) {
  if (!ecc) return nullptr;
  json::OJson out = json::OJson::object();
  out["corrected"] = ecc->corrected ? json::OJson(*ecc->corrected) : json::OJson(nullptr);
  out["uncorrected"] = ecc->uncorrected ? json::OJson(*ecc->uncorrected) : json::OJson(nullptr);
  out["retiredPending"] =
      ecc->retired_pending ? json::OJson(*ecc->retired_pending) : json::OJson(nullptr);
  return out;
}

json::OJson text_or_null(const std::optional<std::string>& text) {
  return text ? json::OJson(*text) : json::OJson(nullptr);
}

void send_event(const TestEvents& events, std::string_view type, json::OJson fields) {
  json::OJson payload = json::OJson::object();
  payload["nodeId"] = events.node_id;
  for (auto& [key, value] : fields.items()) payload[key] = std::move(value);
  core::send_worker_event(events.outbound,
                          core::worker_message(std::string(type), std::move(payload)));
}

// Ends the workload and releases the GPU when the run leaves its scope by any road.
class TortureRun {
 public:
  TortureRun(const std::string& gpu_uuid, std::uint64_t duration_sec,
             const std::atomic<bool>& cancel, const std::string& workload_name,
             ReintegrationSystem& system, TortureGpuSet& torture_gpus, const TestEvents& events)
      : cancel_(cancel), system_(system), torture_gpus_(torture_gpus), events_(events) {
    t_.gpu_uuid = gpu_uuid;
    t_.workload_name = workload_name;
    // At least one second, which also keeps the progress fraction from dividing by zero.
    t_.duration = std::chrono::seconds(std::max<std::uint64_t>(duration_sec, 1));
  }
  ~TortureRun() {
    close_rig();
    // Only for a run that did not get as far as the erase in finish(). After that erase a new test
    // may already have been admitted for this GPU, and a second erase would drop its entry.
    if (!released_) torture_gpus_.erase(t_.gpu_uuid);
  }
  TortureRun(const TortureRun&) = delete;
  TortureRun& operator=(const TortureRun&) = delete;

  void run() {
    t_.started_at = system_.wall_clock_ms();
    t_.start = system_.monotonic_now();
    t_.ecc_before = system_.read_ecc_counters(t_.gpu_uuid);

    // A failed listing counts as empty and the test goes ahead; sample() looks for other processes
    // again during the run. The worker's own pid is taken out because it is no reason to refuse
    // the GPU.
    std::vector<std::uint32_t> initial =
        system_.list_gpu_processes(t_.gpu_uuid).value_or(std::vector<std::uint32_t>{});
    const std::uint32_t own = system_.own_pid();
    std::erase(initial, own);
    // With another process on the GPU no rig is opened at all: finish() then reports "gpu_busy"
    // with these pids.
    if (!initial.empty()) {
      t_.foreign_pids = initial;
    } else {
      test_gpu(initial);
    }
    finish();
  }

 private:
  void test_gpu(const std::vector<std::uint32_t>& initial) {
    auto opened = system_.open_cuda_rig(t_.gpu_uuid, false);
    if (!opened) {
      t_.cuda_error = std::move(opened.error());
      return;
    }
    rig_ = std::move(*opened);
    system_.set_reintegration_workload(t_.gpu_uuid, t_.workload_name, true);
    workload_registered_ = true;
    // Must come before the first tick: sample() would otherwise take the rig's own context for a
    // foreign process and end the run as "gpu_busy".
    t_.own_context_pids = new_context_ids(system_, t_.gpu_uuid, initial);
    t_.tested_bytes = rig_->tested_bytes();
    if (memory_phase()) compute_phase();
    close_rig();
  }

  // False when the run must stop.
  bool memory_phase() {
    // Nothing has been sampled or sent yet, so this tick does both at once, and a GPU that is
    // already throttling ends the run before the first pass.
    if (tick("memory")) return false;
    const nanoseconds budget = std::chrono::duration_cast<nanoseconds>(t_.duration * kMemoryShare);
    std::size_t next = 0;
    // Checked only between passes: one begun just before the budget ends runs to its end, and a
    // very short test may do no pass at all.
    while (elapsed() < budget) {
      const PatternPass pass = kPatternPasses[next];
      next = (next + 1) % kPatternPasses.size();
      auto mismatches = rig_->memory_pass(pass.mode, pass.pattern);
      if (!mismatches) {
        t_.cuda_error = std::move(mismatches.error());
        return false;
      }
      // The tick below sees any mismatch through the verdict, so the first bad pass is also the
      // last.
      t_.pattern_errors += *mismatches;
      ++t_.memory_passes;
      if (tick("memory")) return false;
    }
    return true;
  }

  void compute_phase() {
    // Announces the new phase at once; the tick alone could leave "memory" showing for up to
    // another 5 s.
    send_progress("compute");
    while (elapsed() < t_.duration) {
      // The last slice is cut to what remains: at 9.7 s of a 10 s test it asks for 0.3 s.
      const nanoseconds slice = std::min(t_.duration - elapsed(), kTortureSlice);
      if (auto burned = rig_->burn_for(slice); !burned) {
        t_.cuda_error = std::move(burned.error());
        return;
      }
      if (tick("compute")) return;
    }
  }

  // Samples what may end the run early; true when it must stop.
  bool tick(std::string_view phase) {
    if (cancel_.load()) {
      t_.cancelled = true;
      return true;
    }
    const nanoseconds now = system_.monotonic_now();
    if (!t_.last_thermal_sample || now - *t_.last_thermal_sample >= kThermalSamplePeriod) {
      t_.last_thermal_sample = now;
      sample();
    }
    // Reads the clock again because sample() may have taken a while. The first tick always sends,
    // as there is no earlier progress to measure from.
    if (!t_.last_progress || system_.monotonic_now() - *t_.last_progress >= kProgressPeriod) {
      send_progress(phase);
    }
    // Applies the same rules as the final result, so whatever would fail the test also ends it.
    // ecc_after is still unset here, so the ECC and page retirement checks take effect only in
    // finish().
    return compute_torture_verdict(t_).has_value();
  }

  // A query that fails is skipped and leaves the earlier readings as they are; it does not fail
  // the test.
  void sample() {
    if (auto thermals = system_.sample_gpu_thermals(t_.gpu_uuid)) {
      // fmax ignores a NaN operand.
      t_.max_core_c = std::fmax(t_.max_core_c, std::fmax(thermals->temperature, 0.0));
      t_.max_power_w = std::fmax(t_.max_power_w, std::fmax(thermals->power_draw, 0.0));
      if (thermals->memory_temperature && !std::isnan(*thermals->memory_temperature)) {
        t_.max_memory_c = std::fmax(t_.max_memory_c.value_or(0.0), *thermals->memory_temperature);
      }
      // Only the first sighting counts, so the reported temperature is the one at which throttling
      // was first seen, not a later peak. A reading that is not finite leaves the detail without a
      // temperature.
      if ((thermals->throttle_bits & kHwThermalSlowdownBit) != 0 && !t_.hw_thermal_slowdown) {
        t_.hw_thermal_slowdown = true;
        if (std::isfinite(thermals->temperature)) t_.slowdown_core_c = thermals->temperature;
      }
    }
    if (auto listed = system_.list_gpu_processes(t_.gpu_uuid)) {
      std::vector<std::uint32_t> foreign =
          foreign_ids(*listed, system_.own_pid(), t_.own_context_pids);
      // An empty list does not overwrite an earlier find, so a process once seen stays in the
      // verdict even if it has since exited.
      if (!foreign.empty()) t_.foreign_pids = std::move(foreign);
    }
    // Asks for the whole run each time, not just the time since the last sample, so an entry that
    // reaches the journal late is still found. add_xid_codes drops the repeats.
    add_xid_codes(system_.xid_codes_between(t_.gpu_uuid, t_.started_at, system_.wall_clock_ms()));
  }

  void add_xid_codes(const std::vector<std::uint32_t>& codes) {
    for (std::uint32_t code : codes) {
      if (t_.xid_codes.size() >= kMaxTortureXidCodes) return;
      if (std::ranges::find(t_.xid_codes, code) == t_.xid_codes.end()) {
        t_.xid_codes.push_back(code);
      }
    }
  }

  void send_progress(std::string_view phase) {
    const nanoseconds now = system_.monotonic_now();
    t_.last_progress = now;
    const nanoseconds elapsed = now - t_.start;
    json::OJson fields = json::OJson::object();
    fields["gpuUuid"] = t_.gpu_uuid;
    fields["phase"] = phase;
    // Capped because the last slice may overrun the duration: 150 s of 600 s gives 0.25, 601 s
    // gives 1.0.
    fields["progress"] = std::min(
        std::chrono::duration<double>(elapsed) / std::chrono::duration<double>(t_.duration), 1.0);
    fields["elapsedSec"] = static_cast<std::uint64_t>(std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 0));
    fields["at"] = system_.wall_clock_ms();
    send_event(events_, kTortureProgressEvent, std::move(fields));
  }

  nanoseconds elapsed() { return system_.monotonic_now() - t_.start; }

  // May be called repeatedly: test_gpu calls it on its normal way out and the destructor calls it
  // again. The rig goes before the workload is ended, so the registry does not show the GPU as
  // free while the rig still holds its memory.
  void close_rig() {
    rig_.reset();
    if (workload_registered_) {
      workload_registered_ = false;
      system_.set_reintegration_workload(t_.gpu_uuid, t_.workload_name, false);
    }
  }

  void finish() {
    // The wall clock can be set back during a test; the end is never placed before the start.
    const std::uint64_t ended_at = std::max(system_.wall_clock_ms(), t_.started_at);
    // These last readings can still fail a run that had looked good until now, so they must be
    // taken before the payload is built.
    t_.ecc_after = system_.read_ecc_counters(t_.gpu_uuid);
    add_xid_codes(system_.xid_codes_between(t_.gpu_uuid, t_.started_at, ended_at));
    json::OJson payload =
        torture_result_payload(t_, ended_at, system_.current_boot_id(), system_.driver_version());
    // Erased before the event goes out, so that whoever answers the result with a new test finds
    // the GPU already out of the set.
    torture_gpus_.erase(t_.gpu_uuid);
    released_ = true;
    send_event(events_, kTortureResultEvent, std::move(payload));
  }

  TortureTracker t_;
  const std::atomic<bool>& cancel_;
  ReintegrationSystem& system_;
  TortureGpuSet& torture_gpus_;
  const TestEvents& events_;
  std::unique_ptr<CudaTestRig> rig_;
  bool workload_registered_ = false;
  bool released_ = false;
};

// The burn-in's hold on the GPU: its rig, the registered workload and the holds-GPU flag.
class BurnInHold {
 public:
  BurnInHold(const std::string& gpu_uuid, std::atomic<bool>& holds_gpu,
             const std::string& workload_name, ReintegrationSystem& system)
      : gpu_uuid_(gpu_uuid),
        holds_gpu_(holds_gpu),
        workload_name_(workload_name),
        system_(system) {}
  ~BurnInHold() { release(); }
  BurnInHold(const BurnInHold&) = delete;
  BurnInHold& operator=(const BurnInHold&) = delete;

  // The rig pointer is the single sign of a hold; release() does nothing without it, and burn()
  // must not be called without it.
  bool open() const { return rig_ != nullptr; }
  const std::set<std::uint32_t>& own_context() const { return own_context_; }

  // Opens the rig and takes the GPU; the open's error otherwise.
  std::expected<void, std::string> take(const std::vector<std::uint32_t>& listed) {
    auto opened = system_.open_cuda_rig(gpu_uuid_, true);
    if (!opened) return std::unexpected(std::move(opened.error()));
    rig_ = std::move(*opened);
    system_.set_reintegration_workload(gpu_uuid_, workload_name_, true);
    holds_gpu_.store(true);
    // `listed` must have been read before the rig was opened, since the rig's context is known
    // only by what is new compared with it.
    own_context_ = new_context_ids(system_, gpu_uuid_, listed);
    return {};
  }

  std::expected<void, std::string> burn() { return rig_->burn_for(kBurnSlice); }

  // The loop calls this on each round in which it yields, hence the early return. The flag is
  // cleared last and with release ordering, so a thread that reads false with acquire ordering
  // knows that the rig is closed and the workload ended.
  void release() {
    if (!rig_) return;
    rig_.reset();
    system_.set_reintegration_workload(gpu_uuid_, workload_name_, false);
    own_context_.clear();
    holds_gpu_.store(false, std::memory_order_release);
  }

 private:
  const std::string& gpu_uuid_;
  std::atomic<bool>& holds_gpu_;
  const std::string& workload_name_;
  ReintegrationSystem& system_;
  std::unique_ptr<CudaTestRig> rig_;
  std::set<std::uint32_t> own_context_;
};

}  // namespace

std::shared_ptr<ReintegrationSystem> make_reintegration_system(
    std::shared_ptr<GpuBackend> backend, std::shared_ptr<XidJournalState> journal,
    std::shared_ptr<GpuWorkloadRegistry> workloads, CudaDriverCell& cuda) {
  return std::make_shared<ProductionSystem>(std::move(backend), std::move(journal),
                                            std::move(workloads), cuda);
}

bool TortureGpuSet::insert(const std::string& gpu_uuid) {
  std::lock_guard lock(mu_);
  // Test and insertion share one lock, so of two simultaneous requests for a GPU exactly one gets
  // true. UUIDs are compared exactly here, case included, so callers must agree on the spelling.
  return gpus_.insert(gpu_uuid).second;
}

void TortureGpuSet::erase(const std::string& gpu_uuid) {
  std::lock_guard lock(mu_);
  gpus_.erase(gpu_uuid);
}

bool TortureGpuSet::contains(const std::string& gpu_uuid) const {
  std::lock_guard lock(mu_);
  return gpus_.contains(gpu_uuid);
}

// The order of the checks is the precedence: a run with both a foreign process and a failed driver
// call is reported as "gpu_busy", not "cuda_error". tick() calls this on half-filled trackers, so
// an unset field must mean "no failure".
std::optional<TortureVerdict> compute_torture_verdict(const TortureTracker& t) {
  if (t.cancelled) return TortureVerdict{"cancelled", "cancelled"};
  if (!t.foreign_pids.empty()) {
    return TortureVerdict{"gpu_busy", fmt::format("another process started computing on the GPU "
                                                  "(PID {})",
                                                  join_ids(t.foreign_pids))};
  }
  if (t.cuda_error) return TortureVerdict{"cuda_error", *t.cuda_error};
  if (!t.xid_codes.empty()) {
    return TortureVerdict{"xid",
                          fmt::format("Xid {} reported during the test", join_ids(t.xid_codes))};
  }
  if (t.pattern_errors > 0) {
    return TortureVerdict{"pattern_mismatch",
                          fmt::format("{} memory word(s) read back wrong over {:.1f} GiB",
                                      t.pattern_errors, gib_of(t.tested_bytes))};
  }
  // The counters are lifetime totals, so only a rise counts: 3 before and 5 after fails, 3 and 3
  // passes. If either reading is missing the check is skipped.
  if (t.ecc_before && t.ecc_after && t.ecc_before->uncorrected && t.ecc_after->uncorrected &&
      *t.ecc_after->uncorrected > *t.ecc_before->uncorrected) {
    return TortureVerdict{"ecc_uncorrected",
                          fmt::format("uncorrectable ECC errors rose from {} to {}",
                                      *t.ecc_before->uncorrected, *t.ecc_after->uncorrected)};
  }
  // Looks at the state after the run only, so pages that were already pending before the test fail
  // it too.
  if (t.ecc_after && t.ecc_after->retired_pending.value_or(false)) {
    return TortureVerdict{"retirement_pending",
                          "memory pages are pending retirement: reboot the node before retrying"};
  }
  if (t.hw_thermal_slowdown) {
    const std::string at =
        t.slowdown_core_c ? fmt::format(" at {:.0f} °C", *t.slowdown_core_c) : std::string();
    return TortureVerdict{"thermal_slowdown", "HW thermal slowdown asserted" + at};
  }
  return std::nullopt;
}

std::string cut_torture_detail(std::string detail) {
  std::size_t chars = 0;
  std::size_t cut = 0;  // byte offset after the 499th character
  for (std::size_t i = 0; i < detail.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts characters and lets
    // `cut` fall only where a character begins.
    if ((static_cast<unsigned char>(detail[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxTortureDetailChars - 1) cut = i;
    ++chars;
  }
  // Exactly 500 characters stay whole. 600 ASCII characters are cut at byte 499 and, with the
  // ellipsis, come to 500 characters again, or 502 bytes.
  if (chars <= kMaxTortureDetailChars) return detail;
  detail.resize(cut);
  detail += "…";
  return detail;
}

json::OJson torture_result_payload(const TortureTracker& t, std::uint64_t ended_at,
                                   const std::optional<std::string>& boot_id,
                                   const std::optional<std::string>& driver_version) {
  const std::optional<TortureVerdict> verdict = compute_torture_verdict(t);
  std::string detail =
      verdict ? verdict->detail
              : fmt::format("{:.1f} GiB tested over {} memory pass(es), then sustained compute",
                            gib_of(t.tested_bytes), t.memory_passes);
  json::OJson out = json::OJson::object();
  out["gpuUuid"] = t.gpu_uuid;
  out["passed"] = !verdict.has_value();
  out["failure"] = verdict ? json::OJson(verdict->failure) : json::OJson(nullptr);
  out["detail"] = cut_torture_detail(std::move(detail));
  out["startedAt"] = t.started_at;
  out["endedAt"] = std::max(ended_at, t.started_at);
  out["bootId"] = text_or_null(boot_id);
  out["driverVersion"] = text_or_null(driver_version);
  out["eccBefore"] = ecc_json(t.ecc_before);
  out["eccAfter"] = ecc_json(t.ecc_after);
  json::OJson thermal = json::OJson::object();
  // Stays 0 when no thermal sample succeeded, whereas the memory temperature is null in that case.
  thermal["maxCoreC"] = t.max_core_c;
  thermal["maxMemoryC"] = t.max_memory_c ? json::OJson(*t.max_memory_c) : json::OJson(nullptr);
  thermal["maxPowerW"] = t.max_power_w;
  thermal["hwThermalSlowdown"] = t.hw_thermal_slowdown;
  out["thermal"] = std::move(thermal);
  out["xidCodes"] = t.xid_codes;
  out["patternErrors"] = t.pattern_errors;
  return out;
}

void run_torture_test(const std::string& gpu_uuid, std::uint64_t duration_sec,
                      const std::atomic<bool>& cancel, const std::string& workload_name,
                      ReintegrationSystem& system, TortureGpuSet& torture_gpus,
                      const TestEvents& events) {
  TortureRun run(gpu_uuid, duration_sec, cancel, workload_name, system, torture_gpus, events);
  run.run();
}

void run_burn_in_thread(const std::string& gpu_uuid, const std::atomic<bool>& stop,
                        std::atomic<bool>& holds_gpu, const std::string& workload_name,
                        ReintegrationSystem& system, const TortureGpuSet& torture_gpus) {
  BurnInHold hold(gpu_uuid, holds_gpu, workload_name, system);
  std::optional<nanoseconds> reopen_at;
  const auto burn = [&] {
    if (auto burned = hold.burn(); !burned) {
      log::warn(kBurnInLogTarget, "burn-in kernel failed",
                {{"gpu_uuid", gpu_uuid}, {"error", burned.error()}});
      hold.release();
      reopen_at = system.monotonic_now() + kReopenDelay;
    }
  };
  // `stop` is read once per round, so the thread may end only after the current slice or pause is
  // over.
  while (!stop.load()) {
    // The registry check does not count reintegration tests; otherwise the burn-in would yield to
    // its own registered workload.
    if (torture_gpus.contains(gpu_uuid) || system.gpu_held_by_workload(gpu_uuid)) {
      hold.release();
      system.sleep_for(kYieldPause);
      continue;
    }
    auto listed = system.list_gpu_processes(gpu_uuid);
    // Without a listing nobody can tell whether another process needs the GPU, so it is given up
    // as if one did.
    if (!listed) {
      hold.release();
      system.sleep_for(kListFailurePause);
      continue;
    }
    const std::uint32_t own = system.own_pid();
    if (hold.open()) {
      if (!foreign_ids(*listed, own, hold.own_context()).empty()) {
        hold.release();
        // No pause is needed: the next round finds the hold closed and, while the other process
        // remains, sleeps in the branch below.
        continue;
      }
      burn();
      continue;
    }
    // With no rig open there is no context of its own to leave out. The reopen delay is waited out
    // in 250 ms steps, not in one sleep, so that `stop` is still noticed quickly.
    if (!foreign_ids(*listed, own, {}).empty() ||
        (reopen_at && system.monotonic_now() < *reopen_at)) {
      system.sleep_for(kYieldPause);
      continue;
    }
    if (auto taken = hold.take(*listed); !taken) {
      log::warn(kBurnInLogTarget, "burn-in could not open the GPU",
                {{"gpu_uuid", gpu_uuid}, {"error", taken.error()}});
      reopen_at = system.monotonic_now() + kReopenDelay;
      continue;
    }
    // Must come before burn(), which sets a new delay if the first kernel fails; cleared
    // afterwards, that delay would be lost.
    reopen_at.reset();
    burn();
  }
  hold.release();
}

}  // namespace velmora::gpu
