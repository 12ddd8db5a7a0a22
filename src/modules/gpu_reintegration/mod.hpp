// The gpu_reintegration module: the tests with which the controller checks a GPU before it takes
// it back into service. A timed torture test of one GPU reports its verdict as an event; a
// background burn-in keeps the chosen GPUs computing whenever nothing else needs them.
//
// The bookkeeping lives in the module object, so every controller session starts with no test
// and its burn-ins end with it. The tests run on operating-system threads of their own, which
// share with the module only the torture GPU set, their flags and the ReintegrationSystem (by
// reference counting: a thread that outlives its module still finds them). Each thread is also
// watched by a task of the module's gate, so whatever closes the gate tells the thread to stop.
// No thread handle is ever dropped while its thread could still be joined: a finished thread is
// joined, one that outlives the shutdown wait (or the entry that replaced it) is detached.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "module.hpp"
#include "module/command_table.hpp"
#include "modules/gpu_reintegration/logic.hpp"
#include "util/json.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::gpu {

inline constexpr std::string_view kGpuTortureStartCommand = "cmd:gpu_torture_start";
inline constexpr std::string_view kGpuTortureCancelCommand = "cmd:gpu_torture_cancel";
inline constexpr std::string_view kGpuBurnInCommand = "cmd:gpu_burn_in";
inline constexpr std::string_view kGpuReintegrationStatusDetail = "CUDA torture test and burn-in";

inline constexpr std::size_t kMaxGpuUuidBytes = 128;
inline constexpr std::size_t kMaxBurnInGpus = 64;
inline constexpr std::uint64_t kMinTortureSeconds = 60;
inline constexpr std::uint64_t kMaxTortureSeconds = 3600;

struct TortureStartRequest {
  std::string gpu_uuid;
  std::uint64_t duration_sec = 0;
};

// The payload checks, with their own texts (bad payload errors). Pure.
std::expected<TortureStartRequest, core::ModuleError> parse_torture_start(
    const json::Value& payload);
std::expected<std::string, core::ModuleError> parse_torture_cancel(const json::Value& payload);
// The GPUs of a burn-in command, duplicates dropped, first occurrence kept.
std::expected<std::vector<std::string>, core::ModuleError> parse_burn_in(
    const json::Value& payload);

// "vlmr-reintegration-<kind>-<gpu uuid>-<n>".
std::string reintegration_workload_name(std::string_view kind, std::string_view gpu_uuid,
                                        std::uint64_t n);

// Seams of the module, from the host's ReintegrationOptions service; the defaults are the
// product's.
struct ReintegrationOptions {
  // Makes the module's system on its first need. Empty: the product's, over the context's GPU
  // backend, the host's Xid journal and workload registry and the process's CUDA driver.
  std::function<std::shared_ptr<ReintegrationSystem>(const core::ModuleContext&)> make_system;
  std::chrono::milliseconds shutdown_wait{10000};
  std::chrono::milliseconds burn_in_release_wait{3000};
  std::chrono::milliseconds burn_in_release_poll{50};
};

// One test's operating-system thread. Callable from any thread.
class TestThread {
 public:
  // Starts `body` on a thread named `name`. An exception escaping `body` goes to the panic hook
  // and ends only that thread. The error is the system's text when no thread can be made.
  static std::expected<std::shared_ptr<TestThread>, std::string> start(std::string name,
                                                                       std::function<void()> body);
  // Joins a finished thread; detaches one still running (which then ends on its own).
  ~TestThread();
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;

  bool finished() const;
  // Blocks until the thread has finished or `deadline` passed; whether it finished.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // Completes once the thread has finished. Await on the runtime.
  util::Task<void> until_finished() const;

 private:
  struct Completion {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    util::Watch<bool> watch{false};
  };

  TestThread() = default;

  std::shared_ptr<Completion> completion_ = std::make_shared<Completion>();
  std::thread thread_;
};

class GpuReintegrationModule final : public core::Module {
 public:
  explicit GpuReintegrationModule(ReintegrationOptions options = {});

  std::string_view name() const override { return "gpu_reintegration"; }
  std::span<const std::string_view> commands() const override { return table_.types(); }
  // A type outside the table is unavailable "gpu_reintegration owns no command <type>".
  util::Task<core::ModuleResult> handle(
      std::string type, json::Value payload,
      std::shared_ptr<core::ModuleContext> context) const override;
  // Available when the GPU backend can count the GPUs (zero included), else its error.
  core::ModuleStatus status(const core::ModuleContext& context) const override;
  // Cancels every torture, stops every burn-in and waits for their threads on the blocking pool
  // for at most the shutdown wait.
  util::Task<void> shutdown() const override;

 private:
  struct TortureRunEntry {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<TestThread> thread;
  };
  struct BurnInRunEntry {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> holds_gpu;
    std::shared_ptr<TestThread> thread;
  };
  // Each lock guards one member; the burn-in lock may be held while the pending lock is taken,
  // never the other way round.
  struct State {
    std::shared_ptr<TortureGpuSet> torture_gpus = std::make_shared<TortureGpuSet>();
    std::mutex torture_mu;
    std::map<std::string, TortureRunEntry, std::less<>> torture_runs;
    std::mutex burn_in_mu;
    std::map<std::string, BurnInRunEntry, std::less<>> burn_in_runs;
    std::mutex pending_mu;
    std::vector<std::shared_ptr<TestThread>> pending;
    std::atomic<std::uint64_t> name_counter{0};
    std::mutex system_mu;
    std::shared_ptr<ReintegrationSystem> system;
  };

  util::Task<core::ModuleResult> torture_start(json::Value payload,
                                               std::shared_ptr<core::ModuleContext> context) const;
  core::ModuleResult torture_cancel(const json::Value& payload) const;
  core::ModuleResult burn_in(const json::Value& payload,
                             const std::shared_ptr<core::ModuleContext>& context) const;
  std::shared_ptr<ReintegrationSystem> system_for(const core::ModuleContext& context) const;
  std::string workload_name(std::string_view kind, std::string_view gpu_uuid) const;

  ReintegrationOptions options_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  core::CommandTable table_;
};

std::unique_ptr<core::Module> make_gpu_reintegration_module(core::ModuleHost& host);

}  // namespace velmora::gpu
