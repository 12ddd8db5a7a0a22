#include "modules/bench/measure.hpp"

#include <algorithm>
#include <expected>
#include <utility>

#include <fmt/format.h>

#include "modules/bench/harness_process.hpp"
#include "util/channel.hpp"

namespace velmora::bench {
namespace {

// Whatever the run leaves when it ends, however it ends (an abort of its task included): the
// tasks beside the harness are stopped and its files deleted.
class RunLeftovers {
 public:
  RunLeftovers() = default;
  RunLeftovers(const RunLeftovers&) = delete;
  RunLeftovers& operator=(const RunLeftovers&) = delete;
  ~RunLeftovers() {
    for (const util::TaskHandle<void>& task : void_tasks) task.abort();
    if (collector) collector->abort();
    if (follower) follower->abort();
    if (!job_path.empty() || !staged_path.empty()) remove_run_files(staged_path, job_path);
  }

  std::filesystem::path job_path;
  std::filesystem::path staged_path;
  std::vector<util::TaskHandle<void>> void_tasks;
  std::optional<util::TaskHandle<std::string>> collector;
  std::optional<util::TaskHandle<std::optional<json::OJson>>> follower;
};

using Clock = std::chrono::steady_clock;

// What may stop a running harness besides its own end: a wake-up of the session's cancel state
// (the run may or may not count as cancelled now), or the engine watcher's message (none: its
// channel closed).
struct CancelWakeup {};
using StopSignal = std::variant<CancelWakeup, std::optional<EngineEndedEvent>>;

util::Task<StopSignal> next_stop_signal(const std::function<util::Task<void>()>& wakeup,
                                        util::Receiver<EngineEndedEvent>* engine_events) {
  if (engine_events == nullptr) {
    auto waking = wakeup();
    co_await std::move(waking);
    co_return CancelWakeup{};
  }
  auto racing = util::race(wakeup(), engine_events->recv());
  auto first = co_await std::move(racing);
  if (first.index() == 0) co_return CancelWakeup{};
  co_return std::get<1>(std::move(first));
}

MeasurementFailure failure(BenchErrorKind kind, std::string message) {
  return MeasurementFailure{kind, std::move(message), std::nullopt};
}

util::Task<std::optional<pcie::AerTotals>> read_counters(
    const std::function<std::optional<pcie::AerTotals>()>& read_aer) {
  if (!read_aer) co_return std::nullopt;
  auto reading = util::spawn_blocking([read_aer] { return read_aer(); });
  co_return co_await std::move(reading);
}

}  // namespace

util::Task<RunMeasurement> measure_run(MeasureInputs in) {
  RunLeftovers leftovers;
  auto writing = util::spawn_blocking([state_dir = in.state_dir, result_id = in.result_id,
                                       job = std::move(in.job)] {
    return write_job_file(state_dir, result_id, job);
  });
  std::expected<std::filesystem::path, std::string> job_path = co_await std::move(writing);
  if (!job_path) {
    co_return MeasurementOutcome(failure(BenchErrorKind::kBenchJobFileError, job_path.error()));
  }
  leftovers.job_path = *job_path;

  auto preparing = prepare_harness(std::move(in.harness));
  std::expected<StagedHarness, std::string> staged = co_await std::move(preparing);
  if (!staged) {
    co_return MeasurementOutcome(failure(BenchErrorKind::kBenchArtifactError, staged.error()));
  }
  leftovers.staged_path = staged->path;

  auto counting = read_counters(in.read_aer);
  const std::optional<pcie::AerTotals> before = co_await std::move(counting);

  std::expected<HarnessProcess, std::string> harness = spawn_harness(*staged, *job_path);
  if (!harness) {
    co_return MeasurementOutcome(failure(BenchErrorKind::kBenchArtifactError, harness.error()));
  }
  leftovers.collector =
      util::spawn(read_harness_output(std::move(harness->stderr_read)), "bench stderr");
  leftovers.follower = util::spawn(
      follow_harness_output(std::move(harness->stdout_read), in.on_progress), "bench stdout");
  std::optional<util::Receiver<EngineEndedEvent>> engine_events;
  if (in.engine) {
    auto [tx, rx] = util::channel<EngineEndedEvent>(1);
    engine_events = std::move(rx);
    leftovers.void_tasks.push_back(util::spawn(
        watch_engine(*in.engine, std::move(tx), in.watch_interval), "bench engine watcher"));
  }

  // Standard output is followed to its end, and then the harness's exit awaited, while a
  // cancellation, the engine's end or the harness's limit may kill its group; once killed, the
  // harness's exit ends the run even if something outside the group still holds a pipe. A harness
  // that closes its output and goes on is still stopped by all three.
  const Clock::time_point deadline = Clock::now() + in.harness_limit;
  bool stopped = false;
  bool timed_out = false;
  std::optional<EngineEndedEvent> ended;
  std::optional<std::optional<json::OJson>> last_result;
  auto on_stop_signal = [&](StopSignal signal) {
    if (std::holds_alternative<CancelWakeup>(signal)) {
      if (!stopped && in.is_cancelled && in.is_cancelled()) {
        stopped = true;
        kill_harness_group(*harness);
      }
      return;
    }
    if (auto& event = std::get<std::optional<EngineEndedEvent>>(signal)) {
      ended = *event;
      kill_harness_group(*harness);
    }
    engine_events.reset();  // one message at most; a closed channel only disables this wait
  };
  auto on_deadline = [&] {
    timed_out = true;
    kill_harness_group(*harness);
  };
  auto killed = [&] { return stopped || ended || timed_out; };
  auto engine_receiver = [&]() -> util::Receiver<EngineEndedEvent>* {
    return engine_events ? &*engine_events : nullptr;
  };

  while (!last_result && !killed()) {
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      on_deadline();
      break;
    }
    auto racing =
        util::with_timeout(left, util::race(leftovers.follower->join(),
                                            next_stop_signal(in.cancel_wakeup, engine_receiver())));
    auto first = co_await std::move(racing);
    if (!first) {
      on_deadline();
    } else if (first->index() == 0) {
      auto& joined = std::get<0>(*first);
      last_result = joined ? std::move(*joined) : std::nullopt;
    } else {
      on_stop_signal(std::get<1>(std::move(*first)));
    }
  }

  std::optional<util::ExitStatus> status;
  while (!status) {
    if (killed()) {
      auto waiting = harness->wait();
      status = co_await std::move(waiting);
      break;
    }
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      on_deadline();
      continue;
    }
    auto racing = util::with_timeout(
        left, util::race(harness->wait(), next_stop_signal(in.cancel_wakeup, engine_receiver())));
    auto first = co_await std::move(racing);
    if (!first) {
      on_deadline();
    } else if (first->index() == 0) {
      status = std::get<0>(std::move(*first));
    } else {
      on_stop_signal(std::get<1>(std::move(*first)));
    }
  }
  for (const util::TaskHandle<void>& task : leftovers.void_tasks) task.abort();
  std::string stderr_tail;
  if (killed()) {
    // The outcome is the stop's; nothing the harness said is needed any more.
    leftovers.follower->abort();
    leftovers.collector->abort();
  } else {
    // A process the harness left outside its group may hold the pipe: the limit bounds this too.
    const Clock::duration left = std::max(deadline - Clock::now(), Clock::duration::zero());
    auto collecting = util::with_timeout(left, leftovers.collector->join());
    std::optional<std::expected<std::string, util::JoinError>> text =
        co_await std::move(collecting);
    if (text && *text) stderr_tail = std::move(**text);
  }
  auto recounting = read_counters(in.read_aer);
  const std::optional<pcie::AerTotals> after = co_await std::move(recounting);
  auto removing = util::spawn_blocking(
      [staged_path = std::exchange(leftovers.staged_path, {}),
       job = std::exchange(leftovers.job_path, {})] { remove_run_files(staged_path, job); });
  co_await std::move(removing);

  if (ended) co_return *ended;
  if (stopped) co_return RunCancelled{};
  if (timed_out) {
    co_return MeasurementOutcome(failure(
        BenchErrorKind::kBenchHarnessError,
        fmt::format("bench harness killed after its limit of {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(in.harness_limit).count())));
  }
  if (status->code != 0) {
    co_return MeasurementOutcome(
        failure(BenchErrorKind::kBenchHarnessError, harness_failed_error(stderr_tail)));
  }
  co_return decide_outcome_after_clean_exit(std::move(*last_result), before, after);
}

}  // namespace velmora::bench
