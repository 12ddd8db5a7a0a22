// A ReintegrationSystem for tests: a virtual clock and a scripted GPU, so that an hour-long torture
// test or burn-in runs in milliseconds and every answer the test logic sees is chosen by the test.
//
// Time: monotonic_now starts at zero and moves only when a thread sleeps (sleep_for), a rig works
// (memory_pass advances by the configured pass time, burn_for by exactly its duration) or the test
// calls advance. The wall clock is kEpochBaseMs plus the monotonic time plus an offset the test
// may change (to make the wall clock jump back). Virtual time is one line shared by all threads:
// with several threads sleeping, it runs by the sum of their sleeps, so multi-threaded tests assert
// orderings and bounds rather than exact instants. `real_sleep` adds a real pause to every
// sleep_for and burn so that threads of a module test do not spin.
//
// Scripts: compute processes per GPU (a list, or a function of virtual time that may fail),
// thermal samples, ECC counters (a queue read front first: the first read of a torture run gets
// the first entry; a function overrides it), driver version, boot id, Xid events stamped with a
// virtual epoch ms, the held-by-workload answer per GPU, and the rig: the tested size, the time a
// memory pass takes, the mismatches each pass finds, the process id its context shows in the
// process list, and failures of open/memory_pass/burn_for by call number. A failure script may
// also throw, to test what an exception leaves behind.
//
// Held-by-workload can instead come from a real GpuWorkloadRegistry whose clock is the virtual
// monotonic time (attach_workload_registry), so the 60 s linger of an ended workload runs on
// virtual time; then set_reintegration_workload registers into it as the product does.
//
// Timed actions (at) run on the thread that moved virtual time past their instant, right after
// the move and outside the lock: a test puts a foreign process on the GPU, cancels a run or sets a
// stop flag at a chosen virtual instant, deterministically, even on another thread's timeline.
//
// Records: every rig opening, closing, memory pass and burn, and every workload start and end,
// with the virtual time it happened at; plus the times of the thermal and process queries.
//
// Thread-safe: one mutex guards the state; scripts, actions and the registry are called outside
// it, so they may call back into the system. Rigs point back at their system, which must outlive
// them; the registry's clock points at the system too.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "gpu/records.hpp"
#include "gpu/workloads.hpp"
#include "modules/gpu_reintegration/cuda/rig.hpp"
#include "modules/gpu_reintegration/logic.hpp"

namespace velmora::gpu {

struct VirtualRecord {
  enum class Kind {
    kRigOpened,
    kRigOpenFailed,
    kRigClosed,
    kWorkloadStarted,
    kWorkloadEnded,
    kMemoryPass,
    kMemoryPassFailed,
    kBurn,
    kBurnFailed,
  };
  Kind kind;
  std::chrono::nanoseconds at{0};  // virtual time when the call began
  std::string gpu;
  std::string text;                      // workload name, or the failure text
  bool burn_in = false;                  // rig records
  std::chrono::nanoseconds duration{0};  // burns
  std::uint32_t mode = 0;                // memory passes
  std::uint32_t pattern = 0;
  std::uint64_t mismatches = 0;
};

class VirtualReintegrationSystem : public ReintegrationSystem {
 public:
  using Nanos = std::chrono::nanoseconds;
  using ProcessScript =
      std::function<std::expected<std::vector<std::uint32_t>, std::string>(Nanos now)>;
  using ThermalScript =
      std::function<std::expected<ThermalSample, std::string>(std::string_view gpu, Nanos now)>;
  // `read` counts the ECC reads so far, over all GPUs, from 0.
  using EccScript =
      std::function<std::optional<EccCounters>(std::string_view gpu, std::uint64_t read)>;
  // Asked before every call of one kind (opens, memory passes or burns, over all rigs) with the
  // number of such calls before it: a text fails the call with it.
  using FaultScript = std::function<std::optional<std::string>(std::uint64_t call)>;
  // The mismatching words of memory pass number `pass` (over all rigs, from 0).
  using MismatchScript =
      std::function<std::uint64_t(std::uint64_t pass, std::uint32_t mode, std::uint32_t pattern)>;

  static constexpr std::uint64_t kEpochBaseMs = 1'750'000'000'000;
  static constexpr std::uint64_t kGiB = 1ULL << 30;

  // Calls number `first` to `first + count - 1` fail with `text`.
  static FaultScript fail_calls(std::uint64_t first, std::string text,
                                std::uint64_t count = UINT64_MAX) {
    return [=](std::uint64_t call) -> std::optional<std::string> {
      if (call >= first && call - first < count) return text;
      return std::nullopt;
    };
  }

  ~VirtualReintegrationSystem() override {
    // The registry's clock reads this system.
    workloads_.reset();
  }

  Nanos now() { return monotonic_now(); }
  std::uint64_t wall_ms_at(Nanos monotonic) const {
    std::lock_guard lock(mu_);
    return wall_at_locked(monotonic);
  }
  // Moves virtual time forward and runs the actions that came due.
  void advance(Nanos by) {
    {
      std::lock_guard lock(mu_);
      now_ += by;
      ++generation_;
    }
    cv_.notify_all();
    run_due_actions();
  }
  void set_wall_offset_ms(std::int64_t offset) {
    std::lock_guard lock(mu_);
    wall_offset_ms_ = offset;
  }
  void set_real_sleep(Nanos pause) {
    std::lock_guard lock(mu_);
    real_sleep_ = pause;
  }
  // Runs `action` once virtual time reaches `when` (at once on the next move if it already has).
  void at(Nanos when, std::function<void()> action) {
    std::lock_guard lock(mu_);
    actions_.emplace(when, std::move(action));
  }
  // Waits (really) until `condition` holds, re-checking it whenever the system changes; false
  // when `hang_guard` passed first. The condition runs outside the lock.
  bool wait_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds hang_guard = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + hang_guard;
    std::unique_lock lock(mu_);
    for (;;) {
      const std::uint64_t seen = generation_;
      lock.unlock();
      if (condition()) return true;
      lock.lock();
      if (!cv_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
        lock.unlock();
        return condition();
      }
    }
  }
  bool wait_until_time(Nanos when) {
    return wait_until([&] { return monotonic_now() >= when; });
  }

  void set_processes(const std::string& gpu, std::vector<std::uint32_t> pids) {
    set_process_script(gpu, [pids = std::move(pids)](Nanos) { return pids; });
  }
  void set_process_script(const std::string& gpu, ProcessScript script) {
    {
      std::lock_guard lock(mu_);
      processes_[gpu] = std::move(script);
      ++generation_;
    }
    cv_.notify_all();
  }
  void set_thermals(ThermalSample sample) {
    set_thermal_script([sample](std::string_view, Nanos) { return sample; });
  }
  void set_thermal_script(ThermalScript script) {
    std::lock_guard lock(mu_);
    thermals_ = std::move(script);
  }
  void push_ecc(std::optional<EccCounters> counters) {
    std::lock_guard lock(mu_);
    ecc_queue_.push_back(counters);
  }
  // What a read answers once the queue is empty.
  void set_ecc_fallback(std::optional<EccCounters> counters) {
    std::lock_guard lock(mu_);
    ecc_fallback_ = counters;
  }
  void set_ecc_script(EccScript script) {
    std::lock_guard lock(mu_);
    ecc_script_ = std::move(script);
  }
  void set_driver_version(std::optional<std::string> version) {
    std::lock_guard lock(mu_);
    driver_version_ = std::move(version);
  }
  void set_boot_id(std::optional<std::string> boot_id) {
    std::lock_guard lock(mu_);
    boot_id_ = std::move(boot_id);
  }
  void set_own_pid(std::uint32_t pid) {
    std::lock_guard lock(mu_);
    own_pid_ = pid;
  }
  void add_xid(const std::string& gpu, std::uint32_t code, std::uint64_t at_epoch_ms) {
    std::lock_guard lock(mu_);
    xids_.push_back(Xid{gpu, code, at_epoch_ms, xids_.size()});
  }
  // An Xid stamped with the wall clock of virtual instant `at`.
  void add_xid_at(const std::string& gpu, std::uint32_t code, Nanos at) {
    add_xid(gpu, code, wall_ms_at(at));
  }
  void set_held_by_workload(const std::string& gpu, bool held) {
    {
      std::lock_guard lock(mu_);
      held_[gpu] = held;
      ++generation_;
    }
    cv_.notify_all();
  }
  // The GPU index the registry knows `gpu` by; a GPU without one is unknown to the registry.
  void set_gpu_index(const std::string& gpu, std::uint32_t index) {
    std::lock_guard lock(mu_);
    indices_[gpu] = index;
  }
  // From now on the held answer and the workload calls go through this registry.
  std::shared_ptr<GpuWorkloadRegistry> attach_workload_registry() {
    auto registry = std::make_shared<GpuWorkloadRegistry>([this] {
      return std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(monotonic_now()));
    });
    std::lock_guard lock(mu_);
    workloads_ = registry;
    return registry;
  }

  void set_tested_bytes(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    tested_bytes_ = bytes;
  }
  void set_pass_time(Nanos pass_time) {
    std::lock_guard lock(mu_);
    pass_time_ = pass_time;
  }
  void set_mismatch_script(MismatchScript script) {
    std::lock_guard lock(mu_);
    mismatches_ = std::move(script);
  }
  // While a rig is open on a GPU, its process list also shows `pid` (the rig's context as the
  // driver reports it).
  void set_rig_context_pid(std::optional<std::uint32_t> pid) {
    std::lock_guard lock(mu_);
    context_pid_ = pid;
  }
  void set_open_fault(FaultScript script) {
    std::lock_guard lock(mu_);
    open_fault_ = std::move(script);
  }
  void set_memory_pass_fault(FaultScript script) {
    std::lock_guard lock(mu_);
    pass_fault_ = std::move(script);
  }
  void set_burn_fault(FaultScript script) {
    std::lock_guard lock(mu_);
    burn_fault_ = std::move(script);
  }

  std::vector<VirtualRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<VirtualRecord> records(VirtualRecord::Kind kind) const {
    std::lock_guard lock(mu_);
    std::vector<VirtualRecord> out;
    for (const auto& r : records_) {
      if (r.kind == kind) out.push_back(r);
    }
    return out;
  }
  std::uint64_t open_calls() const {
    std::lock_guard lock(mu_);
    return open_calls_;
  }
  std::uint64_t open_rigs() const {
    std::lock_guard lock(mu_);
    return open_rigs_;
  }
  std::uint64_t workload_calls() const {
    std::lock_guard lock(mu_);
    std::uint64_t n = 0;
    for (const auto& r : records_) {
      if (r.kind == VirtualRecord::Kind::kWorkloadStarted ||
          r.kind == VirtualRecord::Kind::kWorkloadEnded) {
        ++n;
      }
    }
    return n;
  }
  std::vector<Nanos> thermal_query_times() const {
    std::lock_guard lock(mu_);
    return thermal_queries_;
  }
  std::vector<Nanos> process_query_times() const {
    std::lock_guard lock(mu_);
    return process_queries_;
  }
  std::uint64_t ecc_reads() const {
    std::lock_guard lock(mu_);
    return ecc_reads_;
  }

  std::expected<std::vector<std::uint32_t>, std::string> list_gpu_processes(
      std::string_view gpu_uuid) override {
    ProcessScript script;
    Nanos at;
    std::optional<std::uint32_t> context;
    {
      std::lock_guard lock(mu_);
      at = now_;
      process_queries_.push_back(at);
      if (auto it = processes_.find(gpu_uuid); it != processes_.end()) script = it->second;
      if (context_pid_ && open_rigs_on(gpu_uuid) > 0) context = context_pid_;
    }
    std::expected<std::vector<std::uint32_t>, std::string> pids = std::vector<std::uint32_t>{};
    if (script) pids = script(at);
    if (pids && context) pids->push_back(*context);
    return pids;
  }

  std::expected<ThermalSample, std::string> sample_gpu_thermals(
      std::string_view gpu_uuid) override {
    ThermalScript script;
    Nanos at;
    {
      std::lock_guard lock(mu_);
      at = now_;
      thermal_queries_.push_back(at);
      script = thermals_;
    }
    if (!script) return ThermalSample{};
    return script(gpu_uuid, at);
  }

  std::optional<EccCounters> read_ecc_counters(std::string_view gpu_uuid) override {
    EccScript script;
    std::uint64_t read;
    std::optional<EccCounters> answer;
    {
      std::lock_guard lock(mu_);
      read = ecc_reads_++;
      script = ecc_script_;
      if (!script) {
        if (ecc_queue_.empty()) {
          answer = ecc_fallback_;
        } else {
          answer = ecc_queue_.front();
          ecc_queue_.pop_front();
        }
      }
    }
    if (script) return script(gpu_uuid, read);
    return answer;
  }

  std::optional<std::string> driver_version() override {
    std::lock_guard lock(mu_);
    return driver_version_;
  }

  std::optional<std::string> current_boot_id() override {
    std::lock_guard lock(mu_);
    return boot_id_;
  }

  std::vector<std::uint32_t> xid_codes_between(std::string_view gpu_uuid, std::uint64_t from,
                                               std::uint64_t to) override {
    std::vector<Xid> hits;
    {
      std::lock_guard lock(mu_);
      for (const auto& x : xids_) {
        if (x.gpu == gpu_uuid && x.at_ms >= from && x.at_ms <= to) hits.push_back(x);
      }
    }
    std::sort(hits.begin(), hits.end(), [](const Xid& a, const Xid& b) {
      return std::tie(a.at_ms, a.seq) < std::tie(b.at_ms, b.seq);
    });
    std::vector<std::uint32_t> codes;
    for (const auto& x : hits) codes.push_back(x.code);
    return codes;
  }

  bool gpu_held_by_workload(std::string_view gpu_uuid) override {
    std::shared_ptr<GpuWorkloadRegistry> registry;
    std::optional<std::uint32_t> index;
    {
      std::lock_guard lock(mu_);
      if (!workloads_) {
        auto it = held_.find(gpu_uuid);
        return it != held_.end() && it->second;
      }
      registry = workloads_;
      if (auto it = indices_.find(gpu_uuid); it != indices_.end()) index = it->second;
    }
    return index && registry->gpu_held_by_workload(*index);
  }

  void set_reintegration_workload(std::string_view gpu_uuid, const std::string& name,
                                  bool start) override {
    std::shared_ptr<GpuWorkloadRegistry> registry;
    std::optional<std::uint32_t> index;
    {
      std::lock_guard lock(mu_);
      records_.push_back(VirtualRecord{
          .kind =
              start ? VirtualRecord::Kind::kWorkloadStarted : VirtualRecord::Kind::kWorkloadEnded,
          .at = now_,
          .gpu = std::string(gpu_uuid),
          .text = name,
      });
      ++generation_;
      registry = workloads_;
      if (auto it = indices_.find(gpu_uuid); it != indices_.end()) index = it->second;
    }
    cv_.notify_all();
    if (!registry) return;
    if (!start) {
      registry->mark_gpu_workload_ended(name);
    } else if (index) {
      registry->register_gpu_workload(name, {*index}, true);
    }
  }

  std::expected<std::unique_ptr<CudaTestRig>, std::string> open_cuda_rig(std::string_view gpu_uuid,
                                                                         bool burn_in) override {
    FaultScript fault;
    std::uint64_t call;
    {
      std::lock_guard lock(mu_);
      call = open_calls_++;
      fault = open_fault_;
    }
    std::optional<std::string> failure;
    if (fault) failure = fault(call);
    std::unique_ptr<CudaTestRig> rig;
    {
      std::lock_guard lock(mu_);
      VirtualRecord record{
          .kind = failure ? VirtualRecord::Kind::kRigOpenFailed : VirtualRecord::Kind::kRigOpened,
          .at = now_,
          .gpu = std::string(gpu_uuid),
          .text = failure.value_or(""),
          .burn_in = burn_in};
      records_.push_back(record);
      ++generation_;
      if (!failure) {
        ++open_rigs_;
        open_gpus_.emplace_back(gpu_uuid);
        rig = std::make_unique<VirtualRig>(*this, std::string(gpu_uuid), burn_in,
                                           burn_in ? 0 : tested_bytes_);
      }
    }
    cv_.notify_all();
    if (failure) return std::unexpected(*failure);
    return rig;
  }

  std::uint32_t own_pid() override {
    std::lock_guard lock(mu_);
    return own_pid_;
  }

  std::uint64_t wall_clock_ms() override {
    std::lock_guard lock(mu_);
    return wall_at_locked(now_);
  }

  Nanos monotonic_now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void sleep_for(Nanos duration) override {
    advance(duration);
    pause();
  }

 private:
  struct Xid {
    std::string gpu;
    std::uint32_t code;
    std::uint64_t at_ms;
    std::size_t seq;  // ties of at_ms keep the order they were added in
  };

  class VirtualRig : public CudaTestRig {
   public:
    VirtualRig(VirtualReintegrationSystem& system, std::string gpu, bool burn_in,
               std::uint64_t tested_bytes)
        : system_(system), gpu_(std::move(gpu)), burn_in_(burn_in), tested_bytes_(tested_bytes) {}
    ~VirtualRig() override { system_.rig_closed(gpu_, burn_in_); }

    std::uint64_t tested_bytes() const override { return tested_bytes_; }
    std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t mode,
                                                          std::uint32_t pattern) override {
      return system_.rig_memory_pass(gpu_, mode, pattern);
    }
    std::expected<void, std::string> burn_for(Nanos duration) override {
      return system_.rig_burn(gpu_, burn_in_, duration);
    }

   private:
    VirtualReintegrationSystem& system_;
    std::string gpu_;
    bool burn_in_;
    std::uint64_t tested_bytes_;
  };

  std::uint64_t wall_at_locked(Nanos monotonic) const {
    const std::int64_t ms =
        static_cast<std::int64_t>(kEpochBaseMs) +
        std::chrono::duration_cast<std::chrono::milliseconds>(monotonic).count() + wall_offset_ms_;
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }

  std::uint64_t open_rigs_on(std::string_view gpu) const {
    std::uint64_t n = 0;
    for (const auto& g : open_gpus_) {
      if (g == gpu) ++n;
    }
    return n;
  }

  void rig_closed(const std::string& gpu, bool burn_in) {
    {
      std::lock_guard lock(mu_);
      --open_rigs_;
      if (auto it = std::find(open_gpus_.begin(), open_gpus_.end(), gpu); it != open_gpus_.end()) {
        open_gpus_.erase(it);
      }
      records_.push_back(VirtualRecord{
          .kind = VirtualRecord::Kind::kRigClosed, .at = now_, .gpu = gpu, .burn_in = burn_in});
      ++generation_;
    }
    cv_.notify_all();
  }

  std::expected<std::uint64_t, std::string> rig_memory_pass(const std::string& gpu,
                                                            std::uint32_t mode,
                                                            std::uint32_t pattern) {
    FaultScript fault;
    MismatchScript mismatches;
    std::uint64_t call;
    Nanos pass_time;
    {
      std::lock_guard lock(mu_);
      call = pass_calls_++;
      fault = pass_fault_;
      mismatches = mismatches_;
      pass_time = pass_time_;
    }
    std::optional<std::string> failure;
    if (fault) failure = fault(call);
    const std::uint64_t found = !failure && mismatches ? mismatches(call, mode, pattern) : 0;
    {
      std::lock_guard lock(mu_);
      records_.push_back(VirtualRecord{.kind = failure ? VirtualRecord::Kind::kMemoryPassFailed
                                                       : VirtualRecord::Kind::kMemoryPass,
                                       .at = now_,
                                       .gpu = gpu,
                                       .text = failure.value_or(""),
                                       .duration = failure ? Nanos::zero() : pass_time,
                                       .mode = mode,
                                       .pattern = pattern,
                                       .mismatches = found});
      ++generation_;
    }
    cv_.notify_all();
    if (failure) return std::unexpected(*failure);
    advance(pass_time);
    return found;
  }

  std::expected<void, std::string> rig_burn(const std::string& gpu, bool burn_in, Nanos duration) {
    FaultScript fault;
    std::uint64_t call;
    {
      std::lock_guard lock(mu_);
      call = burn_calls_++;
      fault = burn_fault_;
    }
    std::optional<std::string> failure;
    if (fault) failure = fault(call);
    {
      std::lock_guard lock(mu_);
      records_.push_back(VirtualRecord{
          .kind = failure ? VirtualRecord::Kind::kBurnFailed : VirtualRecord::Kind::kBurn,
          .at = now_,
          .gpu = gpu,
          .text = failure.value_or(""),
          .burn_in = burn_in,
          .duration = duration});
      ++generation_;
    }
    cv_.notify_all();
    if (failure) return std::unexpected(*failure);
    advance(duration);
    pause();
    return {};
  }

  // The real pause that keeps threads of a module test from spinning.
  void pause() {
    Nanos pause;
    {
      std::lock_guard lock(mu_);
      pause = real_sleep_;
    }
    if (pause > Nanos::zero()) std::this_thread::sleep_for(pause);
  }

  void run_due_actions() {
    for (;;) {
      std::function<void()> action;
      {
        std::lock_guard lock(mu_);
        auto it = actions_.begin();
        if (it == actions_.end() || it->first > now_) return;
        action = std::move(it->second);
        actions_.erase(it);
      }
      action();
      {
        std::lock_guard lock(mu_);
        ++generation_;
      }
      cv_.notify_all();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;

  Nanos now_{0};
  std::int64_t wall_offset_ms_ = 0;
  Nanos real_sleep_{0};
  std::multimap<Nanos, std::function<void()>> actions_;

  std::map<std::string, ProcessScript, std::less<>> processes_;
  ThermalScript thermals_;
  std::deque<std::optional<EccCounters>> ecc_queue_;
  std::optional<EccCounters> ecc_fallback_;
  EccScript ecc_script_;
  std::optional<std::string> driver_version_ = "550.90.07";
  std::optional<std::string> boot_id_ = "8d1f0c9e-3a52-4c1b-9f0e-2b7a6d5c4e31";
  std::uint32_t own_pid_ = 1000;
  std::vector<Xid> xids_;
  std::map<std::string, bool, std::less<>> held_;
  std::map<std::string, std::uint32_t, std::less<>> indices_;
  std::shared_ptr<GpuWorkloadRegistry> workloads_;

  std::uint64_t tested_bytes_ = 12 * kGiB + kGiB / 2;
  Nanos pass_time_ = std::chrono::seconds(2);
  MismatchScript mismatches_;
  std::optional<std::uint32_t> context_pid_;
  FaultScript open_fault_;
  FaultScript pass_fault_;
  FaultScript burn_fault_;

  std::vector<VirtualRecord> records_;
  std::vector<Nanos> thermal_queries_;
  std::vector<Nanos> process_queries_;
  std::uint64_t open_calls_ = 0;
  std::uint64_t open_rigs_ = 0;
  std::vector<std::string> open_gpus_;
  std::uint64_t pass_calls_ = 0;
  std::uint64_t burn_calls_ = 0;
  std::uint64_t ecc_reads_ = 0;
};

}  // namespace velmora::gpu
