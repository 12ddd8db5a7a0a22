/*
 * Runs whole measurements with a fake harness process and checks what comes back when it reports,
 * fails, hangs, is cancelled, is aborted or loses its engine. The fixture installs the signed
 * fake, keeps its directories under a temporary one and wires its flag, notifier and phase list
 * into the callbacks of the inputs. A test writes the harness's script before the run starts, then
 * either blocks on the run or spawns it and interferes while it works. Afterwards the tests look
 * for leftover files and, where the harness started a process of its own, for that process.
 */
#include "modules/bench/measure.hpp"

#include <sys/stat.h>

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_engine.hpp"
#include "support/bench_signing.hpp"
#include "support/process_engines.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

class MeasureRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a signing key no harness could be installed, so the test is skipped instead of
    // failed; GTEST_SKIP returns from SetUp and the test body does not run.
    if (BenchSigningKey::get().error()) GTEST_SKIP() << *BenchSigningKey::get().error();
    // inputs() names the same kBenchFloor as its floor, so the installed harness stands exactly at
    // that bound.
    bench_put_signed(tmp_ / "harness" / std::string(kHarnessName),
                     testing::read_text(testing::fake_program("bench_harness")), kBenchFloor);
  }

  // What the fake harness does (see its main.cpp).
  void script(const nlohmann::json& steps) {
    testing::write_text(tmp_ / "script.json", steps.dump());
    // emplace destroys the earlier setting before it makes the new one, so a test can call
    // script() several times. The variable has to be set before the run starts the harness.
    script_env_.emplace("FAKE_BENCH_HARNESS_SCRIPT", (tmp_ / "script.json").string());
  }

  std::filesystem::path state_dir() const { return tmp_ / "state"; }

  // The callbacks capture `this`, so the fixture must outlive the run that gets these inputs. Each
  // run needs inputs of its own because measure_run takes them by move.
  MeasureInputs inputs() {
    std::filesystem::create_directories(state_dir());
    MeasureInputs in;
    in.result_id = 9;
    in.job.base_url = "http://127.0.0.1:8000";
    in.job.model = "org/model";
    in.job.profile = "chat";
    in.job.gpu_ids = {0};
    in.job.cpu_physical_cores = 4;
    in.state_dir = state_dir();
    in.harness.public_key = BenchSigningKey::get().public_key();
    in.harness.floor_build_id = kBenchFloor;
    in.harness.state_dir = state_dir();
    in.harness.first_stage_dir = tmp_ / "stage";
    in.harness.default_harness_dir = tmp_ / "harness";
    // The flag alone says whether the run is cancelled. The wake-up next to it only prompts
    // another look at the flag.
    in.is_cancelled = [this] { return cancelled_.load(); };
    in.cancel_wakeup = [this] { return wake_.notified(); };
    in.on_progress = [this](const std::string& phase, std::optional<std::uint64_t> concurrency) {
      // A phase with a concurrency is noted as "sweep@8", one without as "warmup". The list has no
      // lock, so it is read only after the run has ended.
      phases_.push_back(phase + (concurrency ? "@" + std::to_string(*concurrency) : ""));
    };
    return in;
  }

  RunMeasurement measure(MeasureInputs in) { return rt_.block_on(measure_run(std::move(in))); }

  // Nothing of the run is left: no job file, no staged copy.
  void expect_no_run_files() {
    for (const auto& dir : {state_dir(), tmp_ / "stage"}) {
      // A run that fails early may never make the staging directory. A missing one counts as
      // empty, whereas directory_iterator would throw on it.
      if (!std::filesystem::exists(dir)) continue;
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        ADD_FAILURE() << "left behind: " << entry.path();
      }
    }
  }

  // These four variables are held without a value during a test, so that settings of the machine
  // cannot point the run at another harness.
  ScopedEnv bin_{"VLMR_BENCH_BIN", std::nullopt};
  ScopedEnv dir_{"VLMR_BENCH_DIR", std::nullopt};
  ScopedEnv sig_{"VLMR_BENCH_SIG", std::nullopt};
  ScopedEnv exec_dir_{"VLMR_BENCH_EXEC_DIR", std::nullopt};
  std::optional<ScopedEnv> script_env_;
  testing::TempDir tmp_;
  std::atomic<bool> cancelled_{false};
  util::Notify wake_;
  std::vector<std::string> phases_;
  // Declared last and therefore destroyed first, while the flag, the notifier and the phase list
  // that its tasks reach through the callbacks still exist.
  util::Runtime rt_{2, 8};
};

// A run's result is a variant inside a variant: it may be a cancellation, an engine's end or an
// outcome, and only the outcome can hold a failure. Null stands for anything but a failure. The
// pointer leads into `run`, so `run` must outlive it.
const MeasurementFailure* measured_failure(const RunMeasurement& run) {
  const auto* outcome = std::get_if<MeasurementOutcome>(&run);
  return outcome ? std::get_if<MeasurementFailure>(outcome) : nullptr;
}

TEST_F(MeasureRunTest, AHarnessThatReportsGivesItsResultWithTheNewPcieErrors) {
  script({{"stdout",
           {R"({"event":"phase","phase":"warmup"})",
            R"({"event":"point","phase":"sweep","concurrency":8})",
            R"({"event":"result","status":"ok","columns":{"x":1},"metrics":{}})"}}});
  MeasureInputs in = inputs();
  int reads = 0;
  // The first reading gives 5 correctable errors and the second 7, so 7 - 5 = 2 new ones are
  // expected in the metrics. The fatal counter is unknown in both readings and adds nothing.
  in.read_aer = [&reads]() -> std::optional<pcie::AerTotals> {
    return pcie::AerTotals{++reads == 1 ? 5u : 7u, 0u, std::nullopt};
  };
  const RunMeasurement run = measure(std::move(in));
  const auto* outcome = std::get_if<MeasurementOutcome>(&run);
  ASSERT_NE(outcome, nullptr);
  const auto* success = std::get_if<MeasuredSuccess>(outcome);
  ASSERT_NE(success, nullptr);
  EXPECT_EQ(success->columns, nlohmann::ordered_json::parse(R"({"x":1})"));
  EXPECT_EQ(success->metrics["env_quality"]["pcie_new_errors"], 2);
  // One reading before the harness and one after it; a third would make the difference cover
  // another span.
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(phases_, (std::vector<std::string>{"warmup", "sweep@8"}));
  expect_no_run_files();
}

TEST_F(MeasureRunTest, FailuresBeforeAndAfterTheHarnessNameWhatFailed) {
  struct Case {
    const char* name;
    nlohmann::json script;
    BenchErrorKind kind;
    std::string message;
  };
  // The quoted standard error has its "\r\n" turned into "\n". In the second case the exit code is
  // 0, so only the missing result event makes the run a failure.
  const Case cases[] = {
      {"exit 1 quotes standard error",
       {{"stderr", "first\r\nlast words\n"}, {"exitCode", 1}},
       BenchErrorKind::kBenchHarnessError,
       "bench harness failed\n--- bench stderr ---\nfirst\nlast words\n"},
      {"exit 0 without a result",
       {{"stdout", {R"({"event":"phase","phase":"warmup"})"}}},
       BenchErrorKind::kBenchHarnessError,
       std::string(kNoResultEventError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    const RunMeasurement run = measure(inputs());
    const MeasurementFailure* failed = measured_failure(run);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->kind, c.kind);
    EXPECT_EQ(failed->message, c.message);
    expect_no_run_files();
  }

  // No key: the job file written first goes again.
  MeasureInputs keyless = inputs();
  keyless.harness.public_key.reset();
  const RunMeasurement refused = measure(std::move(keyless));
  ASSERT_NE(measured_failure(refused), nullptr);
  // The refusal has a kind of its own, apart from the harness errors above, because no harness was
  // run.
  EXPECT_EQ(measured_failure(refused)->kind, BenchErrorKind::kBenchArtifactError);
  EXPECT_TRUE(measured_failure(refused)->message.starts_with("bench execution refused"))
      << measured_failure(refused)->message;
  expect_no_run_files();

  // A state directory that is a file: no job file, no harness.
  MeasureInputs unwritable = inputs();
  testing::write_text(tmp_ / "not-a-dir", "x");
  // Only the directory of the job file is replaced. The harness keeps its good state directory, so
  // the failure can come from the job file alone.
  unwritable.state_dir = tmp_ / "not-a-dir";
  const RunMeasurement unwritten = measure(std::move(unwritable));
  ASSERT_NE(measured_failure(unwritten), nullptr);
  EXPECT_EQ(measured_failure(unwritten)->kind, BenchErrorKind::kBenchJobFileError);
  EXPECT_TRUE(measured_failure(unwritten)->message.starts_with("cannot write job file: "))
      << measured_failure(unwritten)->message;
}

TEST_F(MeasureRunTest, ACancellationKillsTheHarnessAndWhatItStarted) {
  const std::filesystem::path grandchild_file = tmp_ / "grandchild.pid";
  script({{"grandchildPidFile", grandchild_file.string()}, {"hold", true}});
  util::TaskHandle<RunMeasurement> run = util::spawn(rt_.executor(), measure_run(inputs()));
  // The pid file appears only after the harness has started a process of its own, so the
  // cancellation below meets a run in full swing.
  ASSERT_TRUE(testing::eventually([&] { return testing::pid_in(grandchild_file).has_value(); }));
  const pid_t grandchild = *testing::pid_in(grandchild_file);

  // A wake-up for another run changes nothing.
  wake_.notify_one();
  // The flag is set before the wake-up. In the other order the run could wake, find the flag still
  // false and go back to waiting.
  cancelled_ = true;
  wake_.notify_one();
  auto joined = rt_.block_on(run.join());
  ASSERT_TRUE(joined);
  EXPECT_TRUE(std::holds_alternative<RunCancelled>(*joined));
  // Polled, because the run may end a moment before the killed grandchild has left the process
  // table.
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild); }));
  expect_no_run_files();
}

TEST_F(MeasureRunTest, TheEngineEndingKillsTheHarnessAndNamesTheEnd) {
  // The engine knows no such container until the harness runs (the watcher looks again after a
  // failed inspection), then reports it ended.
  testing::FakeEngine engine(tmp_ / "docker.sock");
  ScopedEnv host("DOCKER_HOST", "unix://" + engine.socket().string());
  const std::filesystem::path grandchild_file = tmp_ / "grandchild.pid";
  script({{"grandchildPidFile", grandchild_file.string()}, {"hold", true}});
  MeasureInputs in = inputs();
  // The version given here forms the path of the inspection request, "/v1.41/...", which the fake
  // engine answers below.
  in.engine = BenchEngine{"engine-1", staging::EngineRuntime::kDocker, nullptr, "1.41"};
  // A short interval, so that the look which finds the container ended comes soon after the answer
  // is put in place.
  in.watch_interval = 20ms;
  util::TaskHandle<RunMeasurement> run = util::spawn(rt_.executor(), measure_run(std::move(in)));
  ASSERT_TRUE(testing::eventually([&] { return testing::pid_in(grandchild_file).has_value(); }));
  const pid_t grandchild = *testing::pid_in(grandchild_file);
  engine.on("GET", "/v1.41/containers/engine-1/json",
            testing::EngineReply::json(
                200, R"({"State":{"Running":false,"ExitCode":137,"OOMKilled":true}})"));

  auto joined = rt_.block_on(run.join());
  ASSERT_TRUE(joined);
  ASSERT_TRUE(std::holds_alternative<EngineEndedEvent>(*joined));
  // The exit code 137 and the out-of-memory flag must both come through from the engine's answer.
  EXPECT_EQ(std::get<EngineEndedEvent>(*joined), (EngineEndedEvent{137, true}));
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild); }));
  expect_no_run_files();
}

// The harness's pid once it has closed its standard output (its report says which it is).
std::optional<pid_t> closed_its_output(const std::filesystem::path& report) {
  std::optional<pid_t> pid;
  testing::eventually([&] {
    if (!std::filesystem::exists(report)) return false;
    pid = nlohmann::json::parse(testing::read_text(report))["pid"].get<pid_t>();
    struct stat st {};
    const std::string fd = "/proc/" + std::to_string(*pid) + "/fd/1";
    // /proc lists an entry "1" for as long as the process holds its standard output open. lstat
    // asks about this entry itself and not about the pipe it leads to, so its failure means that
    // the descriptor is gone.
    return ::lstat(fd.c_str(), &st) != 0;
  });
  return pid;
}

// The end of the output is not the end of the harness. A run that stopped watching for
// cancellation and for the limit once the output had closed would wait forever on the held
// process.
TEST_F(MeasureRunTest, AHarnessThatClosesItsOutputAndHangsIsStillStopped) {
  struct Case {
    const char* name;
    bool cancel;
    std::chrono::seconds limit;
    std::optional<std::string> failure;  // none: the run counts as cancelled
  };
  // The limit of one hour in the first case rules it out as the cause of the end; in the second
  // nobody cancels, so only the limit of 1 s can end the run.
  const Case cases[] = {
      {"cancelled", true, std::chrono::hours(1), std::nullopt},
      {"at its limit", false, 1s, "bench harness killed after its limit of 1 s"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path report = tmp_ / (std::string("report-") + (c.cancel ? "c" : "l"));
    script({{"report", report.string()}, {"closeStdout", true}, {"hold", true}});
    // The first case leaves the flag true, which would cancel the second run at its start.
    cancelled_ = false;
    MeasureInputs in = inputs();
    in.harness_limit = c.limit;
    util::TaskHandle<RunMeasurement> run = util::spawn(rt_.executor(), measure_run(std::move(in)));
    std::optional<pid_t> harness;
    if (c.cancel) {
      // Waiting for the closed output makes sure that the cancellation comes after it and not
      // while lines are still being read.
      harness = closed_its_output(report);
      ASSERT_TRUE(harness) << c.name;
      cancelled_ = true;
      wake_.notify_one();
    }
    // The bound only keeps a harness that is never stopped from hanging the test.
    auto waited = rt_.block_on(util::with_timeout(60s, run.join()));
    // Two layers are checked: `waited` is empty when the 60 s ran out, `joined` when the task
    // ended without a result.
    ASSERT_TRUE(waited) << c.name << ": the run did not end";
    auto& joined = *waited;
    ASSERT_TRUE(joined) << c.name;
    if (c.failure) {
      ASSERT_NE(measured_failure(*joined), nullptr) << c.name;
      EXPECT_EQ(measured_failure(*joined)->kind, BenchErrorKind::kBenchHarnessError);
      EXPECT_EQ(measured_failure(*joined)->message, *c.failure);
    } else {
      EXPECT_TRUE(std::holds_alternative<RunCancelled>(*joined)) << c.name;
    }
    // At its limit a loaded machine may have killed the harness before it could report.
    if (!harness && std::filesystem::exists(report)) {
      // With exceptions turned off, a half-written report parses to a discarded value. That is not
      // an object, so the pid is left unknown and the check on the process is passed over.
      const nlohmann::json said = nlohmann::json::parse(testing::read_text(report), nullptr, false);
      if (said.is_object() && said.contains("pid")) harness = said["pid"].get<pid_t>();
    }
    // Checked at once and not polled: the harness is the run's direct child and must be gone by
    // the time the run ends.
    if (harness) EXPECT_FALSE(testing::process_alive(*harness)) << c.name;
    std::filesystem::remove(report);
    expect_no_run_files();
  }
}

TEST_F(MeasureRunTest, AnAbortedRunLeavesNoHarnessAndNoFiles) {
  const std::filesystem::path grandchild_file = tmp_ / "grandchild.pid";
  script({{"grandchildPidFile", grandchild_file.string()}, {"hold", true}});
  util::TaskHandle<RunMeasurement> run = util::spawn(rt_.executor(), measure_run(inputs()));
  ASSERT_TRUE(testing::eventually([&] { return testing::pid_in(grandchild_file).has_value(); }));
  const pid_t grandchild = *testing::pid_in(grandchild_file);
  run.abort();
  // An aborted task has no measurement to give. What it cleaned up shows only in the processes and
  // files checked next.
  EXPECT_FALSE(rt_.block_on(run.join()).has_value());
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild); }));
  expect_no_run_files();
}

}  // namespace
}  // namespace velmora::bench
