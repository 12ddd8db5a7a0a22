#include "modules/bench/measure.hpp"

#include <expected>
#include <utility>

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
  if (in.container_id) {
    auto [tx, rx] = util::channel<EngineEndedEvent>(1);
    engine_events = std::move(rx);
    leftovers.void_tasks.push_back(
        util::spawn(supervise_engine_session(*in.container_id, std::move(tx), in.watch_interval,
                                             in.docker_api),
                    "bench engine watcher"));
  }

  // Standard output is followed to its end while a cancellation or the engine's end may kill the
  // harness's group; once killed, the harness's exit ends the run even if something outside the
  // group still holds the pipe.
  bool stopped = false;
  std::optional<EngineEndedEvent> ended;
  std::optional<std::optional<json::OJson>> last_result;
  auto take_followed = [&](std::expected<std::optional<json::OJson>, util::JoinError> joined) {
    last_result = joined ? std::move(*joined) : std::nullopt;
  };
  auto on_wakeup = [&] {
    if (!stopped && in.is_cancelled && in.is_cancelled()) {
      stopped = true;
      kill_harness_group(*harness);
    }
  };
  auto on_engine_event = [&](std::optional<EngineEndedEvent> event) {
    if (event) {
      ended = *event;
      kill_harness_group(*harness);
    }
    engine_events.reset();  // one message at most; a closed channel only disables this wait
  };
  while (!last_result && !stopped && !ended) {
    if (engine_events) {
      auto racing = util::race(leftovers.follower->join(),
                               util::race(in.cancel_wakeup(), engine_events->recv()));
      auto first = co_await std::move(racing);
      if (first.index() == 0) {
        take_followed(std::get<0>(std::move(first)));
      } else if (auto& other = std::get<1>(first); other.index() == 0) {
        on_wakeup();
      } else {
        on_engine_event(std::get<1>(std::move(other)));
      }
    } else {
      auto racing = util::race(leftovers.follower->join(), in.cancel_wakeup());
      auto first = co_await std::move(racing);
      if (first.index() == 0) {
        take_followed(std::get<0>(std::move(first)));
      } else {
        on_wakeup();
      }
    }
  }

  auto waiting = harness->wait();
  const util::ExitStatus status = co_await std::move(waiting);
  for (const util::TaskHandle<void>& task : leftovers.void_tasks) task.abort();
  std::string stderr_tail;
  if (stopped || ended) {
    // The outcome is the stop's; nothing the harness said is needed any more.
    leftovers.follower->abort();
    leftovers.collector->abort();
  } else {
    auto collecting = leftovers.collector->join();
    std::expected<std::string, util::JoinError> text = co_await std::move(collecting);
    if (text) stderr_tail = std::move(*text);
  }
  auto recounting = read_counters(in.read_aer);
  const std::optional<pcie::AerTotals> after = co_await std::move(recounting);
  auto removing = util::spawn_blocking(
      [staged_path = std::exchange(leftovers.staged_path, {}),
       job = std::exchange(leftovers.job_path, {})] { remove_run_files(staged_path, job); });
  co_await std::move(removing);

  if (ended) co_return *ended;
  if (stopped) co_return RunCancelled{};
  if (status.code != 0) {
    co_return MeasurementOutcome(
        failure(BenchErrorKind::kBenchHarnessError, harness_failed_error(stderr_tail)));
  }
  co_return decide_outcome_after_clean_exit(std::move(*last_result), before, after);
}

}  // namespace velmora::bench
