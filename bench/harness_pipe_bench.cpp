// One benchmark run's harness side from the command line: the job file written, PROGRAM run as the
// harness through an opened descriptor of a private copy (no signature: the program is the
// caller's), its standard output followed and its standard error collected as the pipeline does,
// and with a container the engine watcher beside it. bench/harness_pipe_compare.sh uses it to
// weigh the worker's CPU time on a chatty harness against cat's on the same stream.
//
//   bench_harness_pipe --state-dir D --result-id N --job JSON
//                      [--container ID --docker-host unix://S [--docker-api V]] -- PROGRAM [ARGS]
//
// JSON is the job as the file holds it; PROGRAM runs as "PROGRAM ARGS --job <file>". V is the
// Engine API version of the requests (the worker's own by default). Prints one line on standard
// output, facts that do not apply as null:
//   {"jobFile","exitCode","outcome","error","stderrTail","engineEnded","oomKilled","logTail",
//    "cpuSeconds"}
// "outcome" is "success", "disqualified", "dominated" or "failed"; "cpuSeconds" is this process's
// user and system time from the harness's start to the clean-up. Exit status 0 once the line is
// printed, 1 when the run could not start (the line says why), 2 on bad usage.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bench_env.hpp"
#include "modules/bench/engine_session.hpp"
#include "modules/bench/file_names.hpp"
#include "modules/bench/harness.hpp"
#include "modules/bench/harness_process.hpp"
#include "modules/bench/job.hpp"
#include "modules/bench/output.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kUsage = 2;

constexpr std::string_view kUsageText =
    "usage: bench_harness_pipe --state-dir D --result-id N --job JSON\n"
    "           [--container ID --docker-host unix://S [--docker-api V]] -- PROGRAM [ARGS]\n";

struct CommandLine {
  fs::path state_dir;
  std::int64_t result_id = 0;
  BenchJob job;
  std::optional<std::string> container;
  std::optional<std::string> docker_host;
  std::string docker_api = std::string(docker::kEngineApiVersion);
  std::string program;
  std::vector<std::string> args;
};

std::expected<CommandLine, std::string> parse(int argc, char** argv) {
  std::map<std::string, std::string, std::less<>> options;
  int i = 1;
  for (; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view arg = argv[i];
    static constexpr std::string_view kKnown[] = {"--state-dir", "--result-id", "--job",
                                                  "--container", "--docker-host", "--docker-api"};
    if (std::find(std::begin(kKnown), std::end(kKnown), arg) == std::end(kKnown)) {
      return std::unexpected(fmt::format("unknown option {}", arg));
    }
    if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", arg));
    if (!options.emplace(std::string(arg.substr(2)), argv[++i]).second) {
      return std::unexpected(fmt::format("{} given twice", arg));
    }
  }
  if (i + 1 >= argc) return std::unexpected("no PROGRAM after --");
  for (std::string_view name : {"state-dir", "result-id", "job"}) {
    if (!options.contains(name)) return std::unexpected(fmt::format("--{} is required", name));
  }
  CommandLine line;
  line.state_dir = options["state-dir"];
  const std::string& id = options["result-id"];
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), line.result_id);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) {
    return std::unexpected(fmt::format("--result-id {} is not a whole number", id));
  }
  std::expected<BenchJob, json::BindError> job = json::from_text<BenchJob>(options["job"]);
  if (!job) return std::unexpected(fmt::format("bad --job: {}", job.error().to_string()));
  line.job = std::move(*job);
  if (options.contains("container") != options.contains("docker-host")) {
    return std::unexpected("--container and --docker-host go together");
  }
  if (options.contains("docker-api") && !options.contains("container")) {
    return std::unexpected("--docker-api needs --container");
  }
  if (options.contains("container")) {
    line.container = options["container"];
    line.docker_host = options["docker-host"];
    if (!line.docker_host->starts_with("unix://")) {
      return std::unexpected("--docker-host must name a Unix socket (unix://PATH)");
    }
  }
  if (options.contains("docker-api")) line.docker_api = options["docker-api"];
  line.program = argv[i + 1];
  line.args.assign(argv + i + 2, argv + argc);
  return line;
}

// What the line reports; empty optionals print as null.
struct Report {
  std::optional<std::string> job_file;
  std::optional<int> exit_code;
  std::string outcome = "failed";
  std::optional<std::string> error;
  std::optional<std::string> stderr_tail;
  std::optional<bool> engine_ended;
  std::optional<bool> oom_killed;
  std::optional<std::string> log_tail;
  std::optional<double> cpu_seconds;
};


void print(const Report& report) {
  json::OJson line = json::OJson::object();
  line["jobFile"] = json::or_null(report.job_file);
  line["exitCode"] = json::or_null(report.exit_code);
  line["outcome"] = report.outcome;
  line["error"] = json::or_null(report.error);
  line["stderrTail"] = json::or_null(report.stderr_tail);
  line["engineEnded"] = json::or_null(report.engine_ended);
  line["oomKilled"] = json::or_null(report.oom_killed);
  line["logTail"] = json::or_null(report.log_tail);
  line["cpuSeconds"] = json::or_null(report.cpu_seconds);
  std::printf("%s\n", json::dump_compact(line).c_str());
}

// The harness runs from a private executable copy as the pipeline's verified one does, so that
// the clean-up deletes the copy and never the caller's program.
std::expected<StagedHarness, std::string> stage_program(const fs::path& program,
                                                        const fs::path& state_dir) {
  const fs::path path =
      state_dir / fmt::format("{}.bench.{}", kHarnessName, unique_file_suffix());
  std::error_code ec;
  if (!fs::copy_file(program, path, ec) ||
      (fs::permissions(path, fs::perms::owner_all, ec), ec)) {
    fs::remove(path, ec);
    return std::unexpected(fmt::format("cannot stage {} in {}: {}", program.string(),
                                       state_dir.string(), ec.message()));
  }
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const std::string why = util::errno_message();
    fs::remove(path, ec);
    return std::unexpected(fmt::format("cannot open {}: {}", path.string(), why));
  }
  return StagedHarness{path, std::move(fd), {}};
}

struct Measured {
  util::ExitStatus status;
  std::optional<json::OJson> last_result;
  std::string stderr_tail;
  std::optional<EngineEndedEvent> ended;
};

// The pipeline's measurement without cancellation: standard output followed to its end while
// the watcher may report the engine's end, which kills the harness's group.
util::Task<Measured> measure(HarnessProcess harness, std::optional<std::string> container,
                             std::string docker_api) {
  util::TaskHandle<std::string> errors =
      util::spawn(read_harness_output(std::move(harness.stderr_read)), "bench stderr");
  // As the pipeline keeps its progress record: every phase and point line updates it.
  auto progress = std::make_shared<std::pair<std::string, std::optional<std::uint64_t>>>();
  HarnessProgress on_progress = [progress](const std::string& phase,
                                           std::optional<std::uint64_t> concurrency) {
    progress->first = phase;
    progress->second = concurrency;
  };
  util::TaskHandle<std::optional<json::OJson>> following = util::spawn(
      follow_harness_output(std::move(harness.stdout_read), std::move(on_progress)),
      "bench stdout");
  std::optional<util::Receiver<EngineEndedEvent>> events;
  std::optional<util::TaskHandle<void>> watcher;
  if (container) {
    auto [tx, rx] = util::channel<EngineEndedEvent>(1);
    events = std::move(rx);
    watcher = util::spawn(supervise_engine_session(*container, std::move(tx),
                                                   kEngineWatchInterval, std::move(docker_api)),
                          "bench engine watcher");
  }
  Measured measured;
  std::optional<std::expected<std::optional<json::OJson>, util::JoinError>> followed;
  while (events && !followed) {
    auto raced = util::race(following.join(), events->recv());
    auto first = co_await std::move(raced);
    if (first.index() == 0) {
      followed = std::get<0>(std::move(first));
    } else if (std::optional<EngineEndedEvent> ended = std::get<1>(std::move(first))) {
      measured.ended = *ended;
      kill_harness_group(harness);
      events.reset();
    } else {
      events.reset();  // the watcher ended without a word: no engine to watch
    }
  }
  if (!followed) {
    auto joining = following.join();
    followed = co_await std::move(joining);
  }
  if (*followed) measured.last_result = std::move(**followed);
  auto waiting = harness.wait();
  measured.status = co_await std::move(waiting);
  if (watcher) watcher->abort();
  auto collecting = errors.join();
  auto tail = co_await std::move(collecting);
  if (tail) measured.stderr_tail = std::move(*tail);
  co_return measured;
}

// The outcome as the pipeline decides it, less cancellation and the PCIe counters.
void decide(const Measured& measured, Report& report) {
  if (measured.ended) {
    report.error = engine_ended_error(*measured.ended);
    return;
  }
  if (measured.status.code != 0) {
    report.error = harness_failed_error(measured.stderr_tail);
    return;
  }
  MeasurementOutcome outcome =
      decide_outcome_after_clean_exit(measured.last_result, std::nullopt, std::nullopt);
  if (std::holds_alternative<MeasuredSuccess>(outcome)) {
    report.outcome = "success";
  } else if (const auto* disqualified = std::get_if<MeasuredDisqualified>(&outcome)) {
    report.outcome = "disqualified";
    report.error = disqualified->reason;
  } else if (std::holds_alternative<MeasuredDominated>(outcome)) {
    report.outcome = "dominated";
  } else {
    report.error = std::get<MeasurementFailure>(outcome).message;
  }
}

int run(CommandLine line) {
  if (line.docker_host) ::setenv("DOCKER_HOST", line.docker_host->c_str(), 1);
  Report report;
  if (std::expected<void, util::IoError> made = util::create_directories(line.state_dir); !made) {
    report.error = fmt::format("cannot create {}: {}", line.state_dir.string(),
                               made.error().system_message());
    print(report);
    return 1;
  }
  std::expected<fs::path, std::string> job_path =
      write_job_file(line.state_dir, line.result_id, line.job);
  if (!job_path) {
    report.error = std::move(job_path.error());
    print(report);
    return 1;
  }
  report.job_file = job_path->string();
  std::expected<StagedHarness, std::string> staged = stage_program(line.program, line.state_dir);
  if (!staged) {
    remove_run_files({}, *job_path);
    report.error = std::move(staged.error());
    print(report);
    return 1;
  }

  util::Runtime runtime(util::worker_threads_from_env().value_or(util::available_cpus()));
  const double cpu_before = cpu_seconds();
  std::expected<HarnessProcess, std::string> harness =
      spawn_harness(*staged, *job_path, line.args);
  if (!harness) {
    report.error = std::move(harness.error());
    print(report);
    return 1;
  }
  Measured measured =
      runtime.block_on(measure(std::move(*harness), line.container, line.docker_api));
  remove_run_files(staged->path, *job_path);
  report.cpu_seconds = cpu_seconds() - cpu_before;

  report.exit_code = measured.status.code;
  report.stderr_tail = measured.stderr_tail;
  decide(measured, report);
  if (line.container) {
    report.engine_ended = measured.ended.has_value();
    if (measured.ended) report.oom_killed = measured.ended->oom_killed;
    if (report.outcome == "failed") {
      report.log_tail = runtime.block_on(collect_engine_logs(*line.container, line.docker_api));
    }
  }
  print(report);
  return 0;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  std::expected<velmora::bench::CommandLine, std::string> line =
      velmora::bench::parse(argc, argv);
  if (!line) {
    std::fprintf(stderr, "bench_harness_pipe: %s\n%.*s", line.error().c_str(),
                 static_cast<int>(velmora::bench::kUsageText.size()),
                 velmora::bench::kUsageText.data());
    return velmora::bench::kUsage;
  }
  return velmora::bench::run(std::move(*line));
}
