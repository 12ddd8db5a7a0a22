// The monitor's standing cost on an idle GPU host: its per-session tasks (heartbeat, error
// report, GPU timeline sampler) and the live statistics stream, with the Xid listener thread,
// against the fake NVML library, the outbound channel drained and serialised by a reader as the
// session's writer would. Each configuration (8 GPUs, and 0 GPUs as the baseline) runs in a fresh
// child process of this program: the fake library takes its scenario from the environment at
// init, and resident and peak memory are only comparable between processes that measured nothing
// else before. Figures as counters and a side-by-side table; nothing here asserts a speed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_session.hpp"
#include "gpu/backend.hpp"
#include "module/dispatch.hpp"
#include "module/host.hpp"
#include "module/outbound.hpp"
#include "module/registry.hpp"
#include "modules/monitor/monitor.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"
#include "xid_journal.hpp"

extern char** environ;

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kChildFlag = "--monitor-idle-child";
// The project's budget for the monitor on an idle host.
constexpr double kTargetCpuPercent = 2.0;
constexpr double kTargetRssMiB = 64.0;

std::string fake_nvml_library() { return std::string(VLMR_FAKE_NVML_DIR) + "/libnvidia-ml.so.1"; }

// How long each configuration is measured: VLMR_BENCH_MONITOR_SECONDS, else 3 s for the smoke run
// and 120 s otherwise.
long window_seconds() {
  if (const char* value = std::getenv("VLMR_BENCH_MONITOR_SECONDS")) {
    const long seconds = std::strtol(value, nullptr, 10);
    if (seconds > 0) return seconds;
  }
  return std::getenv("VLMR_BENCH_SMOKE") != nullptr ? 3 : 120;
}

double cpu_seconds_of_process() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The backend the monitor is given: the NVML backend, with the wall time of every sample_gpus
// and read_throttle_reasons call added up. A pass is one sample_gpus and the throttle reading
// that follows it (none in a timeline tick that sampled no GPU).
class TimedBackend final : public gpu::GpuBackend {
 public:
  explicit TimedBackend(std::shared_ptr<gpu::GpuBackend> inner) : inner_(std::move(inner)) {}

  std::uint64_t passes() const { return passes_.load(); }
  std::uint64_t pass_nanos() const { return nanos_.load(); }

  std::optional<std::string> init_failure() const override { return inner_->init_failure(); }
  Result<std::uint32_t> count_gpus() const override { return inner_->count_gpus(); }
  std::optional<std::string> read_driver_version() const override {
    return inner_->read_driver_version();
  }
  Result<std::vector<gpu::GpuSample>> sample_gpus() const override {
    const auto from = Clock::now();
    auto samples = inner_->sample_gpus();
    add(Clock::now() - from);
    passes_.fetch_add(1);
    return samples;
  }
  Result<std::vector<gpu::GpuInventoryEntry>> list_gpus() const override {
    return inner_->list_gpus();
  }
  Result<std::vector<gpu::GpuThrottleState>> read_throttle_reasons(
      std::span<const std::uint32_t> indices) const override {
    const auto from = Clock::now();
    auto reasons = inner_->read_throttle_reasons(indices);
    add(Clock::now() - from);
    return reasons;
  }
  Result<std::vector<gpu::GpuHealthCounters>> read_gpu_health(
      std::span<const std::uint32_t> indices) const override {
    return inner_->read_gpu_health(indices);
  }
  Result<std::vector<std::uint32_t>> list_compute_processes(
      std::string_view gpu_uuid) const override {
    return inner_->list_compute_processes(gpu_uuid);
  }
  Result<gpu::ThermalSample> sample_thermals(std::string_view gpu_uuid) const override {
    return inner_->sample_thermals(gpu_uuid);
  }
  Result<std::vector<gpu::GpuDetails>> read_gpu_details() const override {
    return inner_->read_gpu_details();
  }
  std::optional<gpu::PowerClockState> read_power_clock_state(std::uint32_t index) const override {
    return inner_->read_power_clock_state(index);
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> read_pcie_link(
      std::uint32_t index) const override {
    return inner_->read_pcie_link(index);
  }
  Result<void> set_persistence_mode(std::uint32_t index, bool enabled) const override {
    return inner_->set_persistence_mode(index, enabled);
  }
  Result<void> lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz,
                               std::uint32_t max_mhz) const override {
    return inner_->lock_gpu_clocks(index, min_mhz, max_mhz);
  }
  Result<void> reset_gpu_locked_clocks(std::uint32_t index) const override {
    return inner_->reset_gpu_locked_clocks(index);
  }
  Result<void> set_power_limit(std::uint32_t index, std::uint32_t watts) const override {
    return inner_->set_power_limit(index, watts);
  }

 private:
  void add(Clock::duration spent) const {
    nanos_.fetch_add(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()));
  }

  std::shared_ptr<gpu::GpuBackend> inner_;
  mutable std::atomic<std::uint64_t> passes_{0};
  mutable std::atomic<std::uint64_t> nanos_{0};
};

struct Drained {
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> gpu_stats{0};
};

// The session writer's share of the work without a socket: every message is taken off the
// channel and serialised.
util::Task<void> drain(core::OutboundReceiver rx, std::shared_ptr<Drained> drained) {
  for (;;) {
    auto receiving = rx.recv();
    std::optional<core::WsMessage> message = co_await std::move(receiving);
    if (!message) co_return;
    drained->bytes.fetch_add(core::serialize_ws_message(*message).size());
    if (message->type == "worker:gpu_stats") drained->gpu_stats.fetch_add(1);
    drained->messages.fetch_add(1);
  }
}

// The child's body: the monitor of one session against the fake library (FAKE_NVML_SCENARIO as
// the parent set it) for the window, then one JSON line of figures on standard output.
int run_child() {
  const char* level = std::getenv("SPDLOG_LEVEL");
  log::install(log::settings_from(level != nullptr ? level : "warn", std::nullopt, false));
  auto threads = util::worker_threads_from_env();
  if (!threads) {
    std::fprintf(stderr, "monitor idle: %s\n", threads.error().c_str());
    return 1;
  }
  // Declared first so that it outlives every channel end and task below.
  util::Runtime rt(*threads);
  testing::TempDir dir;

  auto backend = std::make_shared<TimedBackend>(gpu::open_gpu_backend(fake_nvml_library()));
  if (auto failure = backend->init_failure()) {
    std::fprintf(stderr, "monitor idle: %s\n", failure->c_str());
    return 1;
  }
  const std::uint32_t gpus = backend->count_gpus().value_or(0);

  auto host = std::make_shared<core::ModuleHost>(
      core::ModuleCatalog{{monitor::kMonitorModuleName, monitor::make_monitor_module}});
  auto options = std::make_shared<monitor::MonitorOptions>();
  options->live_period = 1s;
  options->timeline_period = 1s;
  host->provide<monitor::MonitorOptions>(options);
  auto journal = std::make_shared<gpu::XidJournalState>(gpu::read_boot_id());
  host->provide<gpu::XidJournalState>(journal);
  auto registry = host->build_registry();
  if (!registry) {
    std::fprintf(stderr, "monitor idle: %s\n", registry.error().c_str());
    return 1;
  }

  auto [tx, rx] = core::make_outbound_channel();
  auto drained = std::make_shared<Drained>();
  util::TaskHandle<void> reader = util::spawn(drain(std::move(rx), drained), "reader");
  auto context = std::make_shared<core::ModuleContext>();
  context->node_id = "worker-bench";
  context->outbound = std::move(tx);
  context->gpu = backend;
  context->manifest_path = dir / "manifest.json";
  context->runtime_dir = dir / "run";
  context->docker_socket = dir / "no-docker.sock";
  context->host = host;

  gpu::XidListenerOptions listener_options;
  listener_options.path = gpu::xid_journal_path(context->manifest_path);
  listener_options.library = fake_nvml_library();
  auto listener = gpu::start_xid_journal_listener(journal, std::move(listener_options));
  if (!listener) {
    std::fprintf(stderr, "monitor idle: %s\n", listener.error().c_str());
    return 1;
  }

  const double cpu_from = cpu_seconds_of_process();
  const Clock::time_point from = Clock::now();
  host->open_gates();
  std::vector<util::TaskHandle<void>> tasks;
  for (const auto& module : (*registry)->modules()) {
    for (auto& task : module->start(context)) tasks.push_back(std::move(task));
  }
  rt.block_on(core::run_controller_command("cmd:gpu_live_start", "live", velmora::json::Value(),
                                           *registry, context));
  std::this_thread::sleep_for(std::chrono::seconds(window_seconds()));
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  const double cpu = cpu_seconds_of_process() - cpu_from;
  const long rss = proc_status_kib(0).value_or(0);
  const long hwm = proc_status_kib(0, "VmHWM").value_or(0);
  const std::uint64_t passes = backend->passes();
  const std::uint64_t nanos = backend->pass_nanos();

  json figures = json::object();
  figures["gpus"] = gpus;
  figures["seconds"] = seconds;
  figures["cpu_pct"] = 100.0 * cpu / seconds;
  figures["rss_kib"] = rss;
  figures["hwm_kib"] = hwm;
  figures["passes"] = passes;
  figures["us_per_pass"] =
      passes > 0 ? static_cast<double>(nanos) / 1e3 / static_cast<double>(passes) : 0.0;
  figures["messages"] = drained->messages.load();
  figures["gpu_stats"] = drained->gpu_stats.load();
  figures["bytes"] = drained->bytes.load();
  figures["threads"] = proc_status_kib(0, "Threads").value_or(0);

  for (const auto& task : tasks) task.abort();
  rt.block_on(host->close_gates(1s));
  listener->request_stop();
  listener->join();
  reader.abort();
  std::printf("%s\n", figures.dump().c_str());
  std::fflush(stdout);
  return 0;
}

// ---- the parent ------------------------------------------------------------------------------

// Runs this program as a child with FAKE_NVML_SCENARIO set to `scenario`; its figures, or why
// there are none.
std::expected<json, std::string> run_configuration(const std::string& scenario) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("FAKE_NVML_SCENARIO=")) env_strings.emplace_back(*e);
  }
  env_strings.push_back("FAKE_NVML_SCENARIO=" + scenario);
  std::vector<char*> envp;
  for (auto& kv : env_strings) envp.push_back(kv.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  std::string exe = "/proc/self/exe";
  std::string flag(kChildFlag);
  std::vector<char*> argv = {exe.data(), flag.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::unexpected("cannot start the child");
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(fmt::format("the child failed (wait status {})", status));
  }
  json figures = json::parse(text, nullptr, false);
  if (!figures.is_object()) return std::unexpected("the child printed no figures: " + text);
  return figures;
}

// Each configuration's figures by GPU count, for the table after the run.
std::map<std::uint64_t, json> g_results;

void BM_MonitorIdle(benchmark::State& state, const std::string& scenario, std::uint64_t gpus) {
  std::expected<json, std::string> figures;
  for (auto _ : state) figures = run_configuration(scenario);
  if (!figures) {
    fail(state, figures.error().c_str());
    return;
  }
  const json& f = *figures;
  if (f["gpus"].get<std::uint64_t>() != gpus) {
    fail(state, ("the scenario did not give the GPUs expected: " + f.dump()).c_str());
    return;
  }
  // The smoke run's one check: the monitor ran and its messages went through the channel.
  if (f["messages"].get<std::uint64_t>() == 0 || f["gpu_stats"].get<std::uint64_t>() == 0 ||
      f["passes"].get<std::uint64_t>() == 0) {
    fail(state, ("the monitor sent nothing: " + f.dump()).c_str());
    return;
  }
  for (const char* key : {"gpus", "cpu_pct", "rss_kib", "hwm_kib", "us_per_pass", "passes",
                          "messages", "bytes", "threads"}) {
    state.counters[key] = f[key].get<double>();
  }
  g_results[f["gpus"].get<std::uint64_t>()] = f;
}

std::string ratio(double value, double of) {
  return of > 0 ? fmt::format("{:.2f}x", value / of) : std::string("-");
}

// Both configurations side by side, with the loaded one over the baseline and over the target.
void print_table() {
  if (g_results.size() < 2) return;
  const json& base = g_results.begin()->second;
  const json& load = g_results.rbegin()->second;
  const auto gpus = load["gpus"].get<std::uint64_t>();
  std::printf("\nmonitor idle, %.0f s window per configuration, %zu CPU(s) allowed\n",
              load["seconds"].get<double>(), util::available_cpus());
  std::printf("%-24s %12s %12s %12s %12s %12s\n", "", "0 GPUs",
              fmt::format("{} GPUs", gpus).c_str(), "ratio", "target", "of target");
  auto row = [&](const char* name, double b, double l, const char* format, double target) {
    const std::string target_text = target > 0 ? fmt::format("{:g}", target) : "-";
    std::printf("%-24s %12s %12s %12s %12s %12s\n", name,
                fmt::format(fmt::runtime(format), b).c_str(),
                fmt::format(fmt::runtime(format), l).c_str(), ratio(l, b).c_str(),
                target_text.c_str(), target > 0 ? ratio(l, target).c_str() : "-");
  };
  auto mib = [](const json& f, const char* key) { return f[key].get<double>() / 1024.0; };
  row("CPU (% of one core)", base["cpu_pct"].get<double>(), load["cpu_pct"].get<double>(), "{:.3f}",
      kTargetCpuPercent);
  row("resident VmRSS (MiB)", mib(base, "rss_kib"), mib(load, "rss_kib"), "{:.1f}", kTargetRssMiB);
  row("peak VmHWM (MiB)", mib(base, "hwm_kib"), mib(load, "hwm_kib"), "{:.1f}", kTargetRssMiB);
  row("us per pass", base["us_per_pass"].get<double>(), load["us_per_pass"].get<double>(), "{:.1f}",
      0);
  row("passes", base["passes"].get<double>(), load["passes"].get<double>(), "{:.0f}", 0);
  row("messages", base["messages"].get<double>(), load["messages"].get<double>(), "{:.0f}", 0);
  row("bytes serialised", base["bytes"].get<double>(), load["bytes"].get<double>(), "{:.0f}", 0);
  row("threads", base["threads"].get<double>(), load["threads"].get<double>(), "{:.0f}", 0);
}

void register_benchmarks() {
  const std::string scenarios = VLMR_NVML_SCENARIOS_DIR;
  struct Configuration {
    const char* name;
    std::string scenario;
    std::uint64_t gpus;
  };
  // The baseline first: the table's ratios are over it.
  for (const Configuration& c :
       {Configuration{"BM_MonitorIdle/gpus:0", scenarios + "/no-gpus.json", 0},
        Configuration{"BM_MonitorIdle/gpus:8", scenarios + "/eight-gpus.json", 8}}) {
    benchmark::RegisterBenchmark(c.name, BM_MonitorIdle, c.scenario, c.gpus)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  }
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == velmora::bench::kChildFlag) {
    return velmora::bench::run_child();
  }
  velmora::bench::register_benchmarks();
  const int status = velmora::bench::run_benchmarks(argc, argv);
  velmora::bench::print_table();
  return status;
}
