/*
 * Checks JSON commands that test GPUs, admits or refuses them, and runs each test on an
 * operating-system thread of its own. A command enters through handle() and the command table, is
 * parsed into plain values and then works on the shared State, whose run lists sit behind separate
 * mutexes. A torture start reserves the GPU in the torture set, waits for a burn-in to let go and
 * looks for foreign compute processes before its thread starts. Tests are asked to stop through
 * shared atomic flags, set by a cancel command, a new burn-in list, the closing gate or
 * shutdown(), which also waits for the threads.
 */
#include "modules/gpu_reintegration/mod.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "module/gate.hpp"
#include "module/host.hpp"
#include "util/log.hpp"
#include "xid_journal.hpp"

namespace velmora::gpu {
namespace {

constexpr std::string_view kShutdownLogTarget = "gpu_reintegration";
constexpr std::array<std::string_view, 2> kTortureStartKeys = {"gpuUuid", "durationSec"};
constexpr std::array<std::string_view, 1> kTortureCancelKeys = {"gpuUuid"};
constexpr std::array<std::string_view, 1> kBurnInKeys = {"gpuUuids"};

core::ModuleError bad_payload(std::string text) {
  return core::ModuleError::bad_payload(std::move(text));
}

// Marks refusals caused by a GPU in use, so the caller can tell them from other failures by the
// "gpu_busy: " prefix.
core::ModuleError busy_error(std::string_view reason) {
  return core::ModuleError::failed(fmt::format("gpu_busy: {}", reason));
}

// Rejects members outside the list but does not notice absent ones. A missing field is caught
// later, when find() yields null and the check of that value fails.
std::expected<void, core::ModuleError> require_payload_keys(
    const json::Value& payload, std::span<const std::string_view> keys) {
  const json::Value::Object* members = payload.if_object();
  if (members == nullptr) return std::unexpected(bad_payload("payload must be an object"));
  for (const json::Member& member : *members) {
    if (std::ranges::find(keys, member.key) == keys.end()) {
      return std::unexpected(bad_payload(fmt::format("unexpected field {}", member.key)));
    }
  }
  return {};
}

// Null stands for an absent member and gets the same error as a wrong type, an empty text or one
// of more than 128 bytes. The size is counted in bytes, not in characters.
std::expected<std::string, core::ModuleError> require_gpu_uuid(const json::Value* value,
                                                               std::string_view field) {
  const std::string* text = value ? value->if_string() : nullptr;
  if (text == nullptr || text->empty() || text->size() > kMaxGpuUuidBytes) {
    return std::unexpected(bad_payload(
        fmt::format("{} must be a GPU UUID of 1..={} characters", field, kMaxGpuUuidBytes)));
  }
  return *text;
}

// Takes the GPU back out of the torture set unless the test thread took over the admission.
class Admission {
 public:
  Admission(std::shared_ptr<TortureGpuSet> gpus, std::string gpu_uuid)
      : gpus_(std::move(gpus)), gpu_uuid_(std::move(gpu_uuid)) {}
  // An empty gpus_ means the reservation was handed over, so every early return before hand_over()
  // frees the GPU again and a later return leaves it reserved.
  ~Admission() {
    if (gpus_) gpus_->erase(gpu_uuid_);
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  void hand_over() { gpus_.reset(); }

 private:
  std::shared_ptr<TortureGpuSet> gpus_;
  std::string gpu_uuid_;
};

// Tells the test to stop when the module's gate closes first; ends with the thread otherwise.
util::Task<void> watch_test_thread(std::shared_ptr<core::ModuleHost> host,
                                   std::shared_ptr<TestThread> thread,
                                   std::shared_ptr<std::atomic<bool>> stop) {
  core::Gate& gate = host->gate("gpu_reintegration");
  auto first = co_await util::race(gate.closing(), thread->until_finished());
  // Index 0 is the closing gate. When the thread finishes first the flag is left as it was.
  if (first.index() == 0) stop->store(true);
}

// Without a host there is no gate to follow, and the test then stops only through its flag being
// set by a command or by shutdown(), or by ending itself.
void watch(const core::ModuleContext& context, const std::shared_ptr<TestThread>& thread,
           const std::shared_ptr<std::atomic<bool>>& stop, std::string name) {
  if (!context.host) return;
  core::Gate& gate = context.host->gate("gpu_reintegration");
  if (!gate.spawn(watch_test_thread(context.host, thread, stop), std::move(name))) {
    // The session is already ending: the test must not outlive it.
    stop->store(true);
  }
}

}  // namespace

std::expected<TortureStartRequest, core::ModuleError> parse_torture_start(
    const json::Value& payload) {
  if (auto keys = require_payload_keys(payload, kTortureStartKeys); !keys) {
    return std::unexpected(std::move(keys.error()));
  }
  auto uuid = require_gpu_uuid(payload.find("gpuUuid"), "gpuUuid");
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  const json::Value* duration = payload.find("durationSec");
  const std::optional<std::uint64_t> seconds = duration ? duration->as_u64() : std::nullopt;
  // Both bounds are inclusive: 60 and 3600 pass, 59 and 3601 are refused. An absent or unusable
  // value arrives here as an empty optional.
  if (!seconds || *seconds < kMinTortureSeconds || *seconds > kMaxTortureSeconds) {
    return std::unexpected(bad_payload(fmt::format("durationSec must be an integer in {}..={}",
                                                   kMinTortureSeconds, kMaxTortureSeconds)));
  }
  return TortureStartRequest{std::move(*uuid), *seconds};
}

std::expected<std::string, core::ModuleError> parse_torture_cancel(const json::Value& payload) {
  if (auto keys = require_payload_keys(payload, kTortureCancelKeys); !keys) {
    return std::unexpected(std::move(keys.error()));
  }
  return require_gpu_uuid(payload.find("gpuUuid"), "gpuUuid");
}

// An empty array is valid and yields an empty list, which burn_in() takes as the order to stop
// every burn-in.
std::expected<std::vector<std::string>, core::ModuleError> parse_burn_in(
    const json::Value& payload) {
  if (auto keys = require_payload_keys(payload, kBurnInKeys); !keys) {
    return std::unexpected(std::move(keys.error()));
  }
  const json::Value* listed = payload.find("gpuUuids");
  const json::Value::Array* items = listed ? listed->if_array() : nullptr;
  if (items == nullptr) return std::unexpected(bad_payload("gpuUuids must be an array"));
  // The limit applies to the entries as sent, before duplicates are dropped: 65 copies of one UUID
  // are refused although they name a single GPU.
  if (items->size() > kMaxBurnInGpus) {
    return std::unexpected(
        bad_payload(fmt::format("gpuUuids holds at most {} entries", kMaxBurnInGpus)));
  }
  std::vector<std::string> gpus;
  for (const json::Value& item : *items) {
    auto uuid = require_gpu_uuid(&item, "gpuUuids[]");
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    if (std::ranges::find(gpus, *uuid) == gpus.end()) gpus.push_back(std::move(*uuid));
  }
  return gpus;
}

std::string reintegration_workload_name(std::string_view kind, std::string_view gpu_uuid,
                                        std::uint64_t n) {
  return fmt::format("{}{}-{}-{}", kReintegrationWorkloadPrefix, kind, gpu_uuid, n);
}

// The thread captures the shared completion and never the TestThread itself, so it can go on
// running and report its end after the TestThread is destroyed.
std::expected<std::shared_ptr<TestThread>, std::string> TestThread::start(
    std::string name, std::function<void()> body) {
  std::shared_ptr<TestThread> thread(new TestThread());
  try {
    thread->thread_ = std::thread(
        [completion = thread->completion_, name = std::move(name), body = std::move(body)] {
          // Linux allows 16 bytes for a thread name including the final NUL and refuses longer
          // ones, hence the cut to 15. Both names used here, "gpu-torture" and "gpu-burn-in", have
          // 11 and fit whole.
          pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
          try {
            body();
          } catch (...) {
            util::report_panic(name, util::describe_exception(std::current_exception()));
          }
          {
            // The flag changes under the mutex so that a waiter in wait_until() cannot test it,
            // miss the notification and then sleep on. The condition variable serves blocking
            // waiters, the watch serves coroutines.
            std::lock_guard lock(completion->mu);
            completion->done = true;
          }
          completion->cv.notify_all();
          completion->watch.set(true);
        });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return thread;
}

TestThread::~TestThread() {
  if (!thread_.joinable()) return;
  // A finished thread has at most its last notifications left, so the join is short. The identity
  // check covers the last reference being dropped on the test thread itself, where a join would
  // wait for itself.
  if (finished() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool TestThread::finished() const {
  std::lock_guard lock(completion_->mu);
  return completion_->done;
}

bool TestThread::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(completion_->mu);
  // Returns the state of the flag, not the reason for waking: a thread that finishes right at the
  // deadline still counts as finished, and a deadline already past just reads the flag.
  return completion_->cv.wait_until(lock, deadline, [this] { return completion_->done; });
}

util::Task<void> TestThread::until_finished() const {
  // Holding the completion in the coroutine frame keeps the watch alive across the suspensions
  // below, whatever becomes of the TestThread.
  std::shared_ptr<Completion> completion = completion_;
  auto [done, version] = completion->watch.snapshot();
  while (!done) {
    done = co_await completion->watch.changed(version);
    version = completion->watch.version();
  }
}

// The handlers capture `this`, so the module must stay in place and outlive each command still in
// progress. The torture start in particular uses options_ and the system after it has been
// suspended.
GpuReintegrationModule::GpuReintegrationModule(ReintegrationOptions options)
    : options_(std::move(options)) {
  table_
      .on<json::Value>(kGpuTortureStartCommand,
                       [this](json::Value payload, std::shared_ptr<core::ModuleContext> context) {
                         return torture_start(std::move(payload), std::move(context));
                       })
      .on<json::Value>(kGpuTortureCancelCommand,
                       [this](json::Value payload, std::shared_ptr<core::ModuleContext>) {
                         return core::CommandTable::ready(torture_cancel(payload));
                       })
      .on<json::Value>(kGpuBurnInCommand,
                       [this](json::Value payload, std::shared_ptr<core::ModuleContext> context) {
                         return core::CommandTable::ready(burn_in(payload, context));
                       });
}

util::Task<core::ModuleResult> GpuReintegrationModule::handle(
    std::string type, json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  if (table_.owns(type)) return table_.handle(type, std::move(payload), std::move(context));
  return core::CommandTable::ready(
      std::unexpected(core::ModuleError::unavailable("gpu_reintegration owns no command " + type)));
}

core::ModuleStatus GpuReintegrationModule::status(const core::ModuleContext& context) const {
  GpuBackend::Result<std::uint32_t> count = core::gpu_backend_of(context)->count_gpus();
  if (!count) return core::ModuleStatus{name(), false, count.error()};
  return core::ModuleStatus{name(), true, std::string(kGpuReintegrationStatusDetail)};
}

std::shared_ptr<ReintegrationSystem> GpuReintegrationModule::system_for(
    const core::ModuleContext& context) const {
  // The lock is held while the system is built, so two first commands arriving together share one.
  // The first context decides how it is made; later contexts are ignored.
  std::lock_guard lock(state_->system_mu);
  if (!state_->system) {
    if (options_.make_system) {
      state_->system = options_.make_system(context);
    } else {
      // Without a host the journal is null and the registry is a fresh one that only this system
      // knows.
      std::shared_ptr<XidJournalState> journal =
          context.host ? xid_journal_of(*context.host) : nullptr;
      std::shared_ptr<GpuWorkloadRegistry> workloads =
          context.host ? context.host->service_or_default<GpuWorkloadRegistry>()
                       : std::make_shared<GpuWorkloadRegistry>();
      state_->system = make_reintegration_system(core::gpu_backend_of(context), std::move(journal),
                                                 std::move(workloads), process_cuda_driver());
    }
  }
  return state_->system;
}

std::string GpuReintegrationModule::workload_name(std::string_view kind,
                                                  std::string_view gpu_uuid) const {
  // One counter serves both kinds and all GPUs, so names do not repeat within this module: a
  // torture numbered 0 may be followed by a burn-in numbered 1.
  return reintegration_workload_name(kind, gpu_uuid, state_->name_counter.fetch_add(1));
}

util::Task<core::ModuleResult> GpuReintegrationModule::torture_start(
    json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  auto request = parse_torture_start(payload);
  if (!request) co_return std::unexpected(std::move(request.error()));
  const std::string gpu_uuid = std::move(request->gpu_uuid);
  // This reference keeps the sets and run lists alive through the suspensions below.
  const std::shared_ptr<State> state = state_;

  // The reservation comes before any waiting, so a second start for the same GPU is refused at
  // once instead of passing the same checks in parallel. The burn-in threads are given this same
  // set.
  if (!state->torture_gpus->insert(gpu_uuid)) {
    co_return std::unexpected(busy_error("a torture test already runs on this GPU"));
  }
  Admission admission(state->torture_gpus, gpu_uuid);

  // Only the flag is copied out under the lock. The mutex is released before the coroutine
  // suspends, and the flag stays valid even if a burn-in command removes the entry meanwhile.
  std::shared_ptr<std::atomic<bool>> burn_in_holds;
  {
    std::lock_guard lock(state->burn_in_mu);
    if (auto it = state->burn_in_runs.find(gpu_uuid); it != state->burn_in_runs.end()) {
      burn_in_holds = it->second.holds_gpu;
    }
  }
  if (burn_in_holds) {
    // With the defaults this polls every 50 ms for up to 3000 ms, about 60 times. A burn-in that
    // does not hold the GPU costs no pause at all.
    const auto deadline = std::chrono::steady_clock::now() + options_.burn_in_release_wait;
    while (burn_in_holds->load() && std::chrono::steady_clock::now() < deadline) {
      auto pausing = util::sleep_for(options_.burn_in_release_poll);
      co_await std::move(pausing);
    }
    // The loop ends on release or on timeout, and only this second look tells which. A release
    // during the last pause still counts.
    if (burn_in_holds->load()) {
      co_return std::unexpected(busy_error("the burn-in did not release the GPU in time"));
    }
  }

  std::shared_ptr<ReintegrationSystem> system = system_for(*context);
  struct Occupancy {
    bool held = false;
    std::expected<std::vector<std::uint32_t>, std::string> processes;
    std::uint32_t own_pid = 0;
  };
  // The queries run on the blocking pool so that they do not stall the runtime. The process list
  // is skipped when a workload holds the GPU; `processes` then stays an empty list that nobody
  // reads, because `held` is tested first.
  auto checking = util::spawn_blocking([system, gpu_uuid] {
    Occupancy occupancy;
    occupancy.held = system->gpu_held_by_workload(gpu_uuid);
    if (!occupancy.held) {
      occupancy.processes = system->list_gpu_processes(gpu_uuid);
      occupancy.own_pid = system->own_pid();
    }
    return occupancy;
  });
  Occupancy occupancy = co_await std::move(checking);
  if (occupancy.held)
    co_return std::unexpected(busy_error("a GPU Velmora workload holds this GPU"));
  if (!occupancy.processes) {
    co_return std::unexpected(core::ModuleError::failed(fmt::format(
        "cannot list the compute processes of {}: {}", gpu_uuid, occupancy.processes.error())));
  }
  std::vector<std::uint32_t> others = std::move(*occupancy.processes);
  // The tests are threads of this process, so its own PID may be listed without meaning a
  // conflict. With own PID 812, the list {812, 4021} leaves 4021 and the start is refused, while
  // {812} alone passes.
  std::erase(others, occupancy.own_pid);
  if (!others.empty()) {
    co_return std::unexpected(
        busy_error(fmt::format("compute process(es) PID {} on this GPU", fmt::join(others, ", "))));
  }

  // One flag is shared by the test, its entry in torture_runs and the gate's watcher, so whichever
  // side sets it reaches the running test.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  TestEvents events{context->node_id, context->outbound};
  // Everything is captured by value or by shared pointer because the thread may outlive both this
  // coroutine and the module.
  auto body = [gpu_uuid, duration = request->duration_sec, cancel,
               name = workload_name("torture", gpu_uuid), system, gpus = state->torture_gpus,
               events = std::move(events)] {
    run_torture_test(gpu_uuid, duration, *cancel, name, *system, *gpus, events);
  };
  auto thread = TestThread::start("gpu-torture", std::move(body));
  if (!thread) {
    co_return std::unexpected(
        core::ModuleError::failed(fmt::format("cannot spawn the test: {}", thread.error())));
  }
  // From here the test thread answers for the reservation. Doing this before the start was known
  // to succeed would leave the GPU reserved for good after a failed spawn.
  admission.hand_over();

  // Declared outside the lock's scope so that the earlier entry for this GPU, and the join its
  // thread may need, goes only after torture_mu is released.
  TortureRunEntry replaced;
  {
    std::lock_guard lock(state->torture_mu);
    replaced = std::exchange(state->torture_runs[gpu_uuid], TortureRunEntry{cancel, *thread});
  }
  watch(*context, *thread, cancel, "gpu-torture");
  json::OJson answer = json::OJson::object();
  answer["started"] = true;
  co_return answer;
}

// Only raises the flag and does not wait for the test to end. A finished run keeps its entry until
// the next start or shutdown, so `finished()` is needed to answer false for it, as for an unknown
// GPU.
core::ModuleResult GpuReintegrationModule::torture_cancel(const json::Value& payload) const {
  auto gpu_uuid = parse_torture_cancel(payload);
  if (!gpu_uuid) return std::unexpected(std::move(gpu_uuid.error()));
  bool cancelled = false;
  {
    std::lock_guard lock(state_->torture_mu);
    auto it = state_->torture_runs.find(*gpu_uuid);
    if (it != state_->torture_runs.end() && !it->second.thread->finished()) {
      it->second.cancel->store(true);
      cancelled = true;
    }
  }
  json::OJson answer = json::OJson::object();
  answer["cancelled"] = cancelled;
  return answer;
}

// Treats the list as the complete set wanted. With A and B running, a command for B and C tells A
// to stop, leaves B untouched and starts C.
core::ModuleResult GpuReintegrationModule::burn_in(
    const json::Value& payload, const std::shared_ptr<core::ModuleContext>& context) const {
  auto gpus = parse_burn_in(payload);
  if (!gpus) return std::unexpected(std::move(gpus.error()));
  const std::shared_ptr<State>& state = state_;

  // Threads that have finished are joined here, outside the locks, when these go.
  std::vector<std::shared_ptr<TestThread>> finished;
  std::vector<BurnInRunEntry> started;
  std::optional<core::ModuleError> failure;
  {
    // Held through both the stopping and the starting, so two burn-in commands cannot interleave
    // and start the same GPU twice.
    std::lock_guard lock(state->burn_in_mu);
    std::vector<std::shared_ptr<TestThread>> stopped;
    for (auto it = state->burn_in_runs.begin(); it != state->burn_in_runs.end();) {
      // A listed GPU whose thread has already finished falls through and loses its entry, which
      // lets the loop further down start it anew.
      if (std::ranges::find(*gpus, it->first) != gpus->end() && !it->second.thread->finished()) {
        ++it;
        continue;
      }
      it->second.stop->store(true);
      stopped.push_back(std::move(it->second.thread));
      it = state->burn_in_runs.erase(it);
    }
    {
      // The sweep runs before the newly stopped threads are added, so these stay pending until a
      // later burn-in command finds them finished or shutdown() collects them. Nothing waits for
      // them here.
      std::lock_guard pending_lock(state->pending_mu);
      auto& pending = state->pending;
      for (auto it = pending.begin(); it != pending.end();) {
        if ((*it)->finished()) {
          finished.push_back(std::move(*it));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& thread : stopped) pending.push_back(std::move(thread));
    }
    for (const std::string& gpu_uuid : *gpus) {
      if (state->burn_in_runs.contains(gpu_uuid)) continue;
      std::shared_ptr<ReintegrationSystem> system = system_for(*context);
      auto stop = std::make_shared<std::atomic<bool>>(false);
      // The thread reports through this flag whether it has the GPU; torture_start() polls it
      // before it goes on.
      auto holds = std::make_shared<std::atomic<bool>>(false);
      auto body = [gpu_uuid, stop, holds, name = workload_name("burn-in", gpu_uuid), system,
                   gpus = state->torture_gpus] {
        run_burn_in_thread(gpu_uuid, *stop, *holds, name, *system, *gpus);
      };
      auto thread = TestThread::start("gpu-burn-in", std::move(body));
      if (!thread) {
        // Burn-ins started earlier in this loop keep running and are still watched although the
        // command answers with an error. If the second of three GPUs fails, the first runs on and
        // the third is not tried.
        failure =
            core::ModuleError::failed(fmt::format("cannot spawn the burn-in: {}", thread.error()));
        break;
      }
      BurnInRunEntry entry{stop, holds, *thread};
      state->burn_in_runs.emplace(gpu_uuid, entry);
      started.push_back(std::move(entry));
    }
  }
  for (const BurnInRunEntry& entry : started)
    watch(*context, entry.thread, entry.stop, "gpu-burn-in");
  if (failure) return std::unexpected(std::move(*failure));
  json::OJson answer = json::OJson::object();
  // Echoes the list without duplicates, including GPUs whose burn-in was already running.
  answer["gpuUuids"] = *gpus;
  return answer;
}

// Takes the three locks one after another, never nested, and moves the threads out so that the
// waiting happens without any lock. A second call finds the lists empty and returns at once,
// unless new tests were started in between.
util::Task<void> GpuReintegrationModule::shutdown() const {
  std::vector<std::shared_ptr<TestThread>> threads;
  {
    std::lock_guard lock(state_->torture_mu);
    for (auto& [gpu, run] : state_->torture_runs) {
      run.cancel->store(true);
      threads.push_back(std::move(run.thread));
    }
    state_->torture_runs.clear();
  }
  {
    std::lock_guard lock(state_->burn_in_mu);
    for (auto& [gpu, run] : state_->burn_in_runs) {
      run.stop->store(true);
      threads.push_back(std::move(run.thread));
    }
    state_->burn_in_runs.clear();
  }
  {
    std::lock_guard lock(state_->pending_mu);
    for (auto& thread : state_->pending) threads.push_back(std::move(thread));
    state_->pending.clear();
  }
  if (threads.empty()) co_return;
  // One deadline covers all threads together: with the default 10000 ms, three stuck threads delay
  // the end by 10 seconds, not 30.
  const auto deadline = std::chrono::steady_clock::now() + options_.shutdown_wait;
  // The waits block on condition variables, so they run off the runtime's own threads. The copied
  // list keeps every TestThread alive until the count is done.
  auto joining = util::spawn_blocking([threads, deadline] {
    std::size_t running = 0;
    for (const auto& thread : threads) {
      if (!thread->wait_until(deadline)) ++running;
    }
    return running;
  });
  const std::size_t running = co_await std::move(joining);
  if (running > 0) {
    // Most likely stuck in the driver; each still ends on its own once the driver returns.
    log::warn(kShutdownLogTarget, "GPU test threads still running at session end — left to finish",
              {{"threads", running}});
  }
}

// The options are copied into the module, so changing the host's service object afterwards has no
// effect on it.
std::unique_ptr<core::Module> make_gpu_reintegration_module(core::ModuleHost& host) {
  std::shared_ptr<ReintegrationOptions> options = host.service<ReintegrationOptions>();
  return std::make_unique<GpuReintegrationModule>(options ? *options : ReintegrationOptions{});
}

}  // namespace velmora::gpu
