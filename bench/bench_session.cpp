/*
 * Runs benchmarks against a live controller session and turns what they observe into numbers.
 * run_benchmarks drives the program, and the flag that fail() sets decides its exit status. A
 * BenchSession owns the controller double, the runtime and the module host. connect() builds fresh
 * parameters, spawns the session on the runtime and waits for the double to see it, while end()
 * must run while both still exist. A FrameFollower taps the double's incoming frames and wakes a
 * waiting benchmark thread through state that it shares with the observer. The remaining helpers
 * start a container, time curl and read /proc.
 */
#include "bench_session.hpp"

#include "modules/manifest.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "fakes/pki.hpp"
#include "gpu/backend.hpp"
#include "lib.hpp"
#include "module/registry.hpp"
#include "modules/docker/docker.hpp"
#include "util/log.hpp"
#include "worker_context.hpp"

namespace velmora::bench {

using namespace std::chrono_literals;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Checks the shape before reading, since get_ref throws on a value that is not a string. A frame
// that is no object or has no string "type" is simply not a match.
bool is_type(const json& frame, std::string_view type) {
  if (!frame.is_object()) return false;
  auto it = frame.find("type");
  return it != frame.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

std::atomic<bool> g_failed{false};

// SkipWithError does not leave the benchmark function, so callers return right after this.
void fail(benchmark::State& state, const char* why) {
  g_failed.store(true);
  state.SkipWithError(why);
}

// Reports every outcome in the result instead of throwing: `skip` when the engine cannot run here,
// `error` when a later stage fails. A name already taken fails the create request and ends up in
// `error` too.
BenchContainer start_bench_container(const std::string& name, const testing::ImageSpec& image,
                                     const json& host_config) {
  BenchContainer c;
  testing::EnginePeer& engine = testing::EnginePeer::docker();
  if (engine.skip_reason()) {
    c.skip = *engine.skip_reason();
    return c;
  }
  if (engine.error()) {
    c.error = *engine.error() + "\n" + engine.log();
    return c;
  }
  try {
    testing::load_test_image(engine, image);
    const auto created =
        testing::engine_request(engine, "POST", "/v1.41/containers/create?name=" + name,
                                json{{"Image", image.name}, {"HostConfig", host_config}}.dump());
    if (created.status != 201) {
      c.error = "creating the container: " + created.body;
      return c;
    }
    c.id = created.json()["Id"].get<std::string>();
    const auto started =
        testing::engine_request(engine, "POST", "/v1.41/containers/" + c.id + "/start");
    if (started.status != 204) {
      c.error = "starting the container: " + started.body;
      return c;
    }
  } catch (const std::exception& e) {
    c.error = e.what();
    return c;
  }
  // Set only after the start succeeded, so a non-null engine means a running container.
  c.engine = &engine;
  return c;
}

// A skip goes straight to SkipWithError and leaves g_failed alone, whereas an error goes through
// fail() and makes the program exit with 1.
bool container_ready(benchmark::State& state, const BenchContainer& container) {
  if (container.skip) {
    state.SkipWithError(("skipped: " + *container.skip).c_str());
    return false;
  }
  if (container.error) {
    fail(state, container.error->c_str());
    return false;
  }
  return true;
}

std::expected<std::vector<CurlTransfer>, std::string> run_curl(std::vector<std::string> args,
                                                               std::size_t transfers) {
  // The doubled backslash passes curl a literal \n, which it expands itself, giving one line per
  // transfer.
  args.insert(args.begin(), {"/usr/bin/curl", "--silent", "--show-error", "--write-out",
                             "%{http_code} %{size_download} %{time_total}\\n"});
  const testing::ProcessResult run = testing::run_process(args, {.timeout_seconds = 120});
  if (run.status != 0) return std::unexpected("curl failed: " + run.err);
  std::vector<CurlTransfer> out;
  std::istringstream lines(run.out);
  CurlTransfer t;
  double seconds = 0;
  while (lines >> t.code >> t.bytes >> seconds) {
    t.ms = seconds * 1000.0;
    out.push_back(t);
  }
  // Parsing stops at the first line that does not fit, so this count also catches malformed
  // output.
  if (out.size() != transfers) {
    return std::unexpected(fmt::format("curl reported {} transfers of {}", out.size(), transfers));
  }
  return out;
}

double worker_threads_cpu_seconds() {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  std::error_code ec;
  // Threads may end while the listing is read. One whose comm can no longer be read, or whose stat
  // comes back empty, is passed over.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with("vlmr-")) continue;
    std::ifstream stat_file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    // The command name stands in parentheses and may itself contain spaces or ')', so fields are
    // counted from the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the command name: state is field 3; utime and stime are fields 14 and 15.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::strtod(field.c_str(), nullptr);
      if (i == 15) stime = std::strtod(field.c_str(), nullptr);
    }
    // Both values are in clock ticks: at 100 ticks a second, utime 250 and stime 50 add 3.0
    // seconds.
    total += (utime + stime) / ticks;
  }
  return total;
}

int run_benchmarks(int argc, char** argv, const std::function<void()>& before_run) {
  // The worker's own INFO lines would interleave with the report.
  const char* level = std::getenv("SPDLOG_LEVEL");
  log::install(log::settings_from(level != nullptr ? level : "warn", std::nullopt, false));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Runs after the argument check, so a mistyped option exits before any costly setup.
  if (before_run) before_run();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed.load() ? 1 : 0;
}

link::Identity bench_identity() {
  const testing::TestPki& pki = testing::TestPki::shared();
  testing::CertSpec spec;
  spec.common_name = "worker-bench";
  spec.client_auth = true;
  testing::TestCert cert = testing::make_cert(spec, &pki.intermediate);
  link::Identity identity;
  identity.meta = link::IdentityMeta{
      "worker-bench",         "org-bench",          "worker",
      "2099-01-01T00:00:00Z", pki.intermediate.pin, "wss://127.0.0.1:1/ws/worker"};
  identity.key_pem = cert.key_pem;
  identity.cert_pem = cert.cert_pem;
  identity.ca_pem = pki.intermediate.cert_pem;
  return identity;
}

// The colon in the prefix makes the key match whole. "VmRSS:   5120 kB" yields 5120; an unreadable
// file or a missing line yields nullopt.
std::optional<long> proc_status_kib(pid_t pid, const char* key) {
  const std::string path =
      pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status";
  std::ifstream in(path);
  const std::string prefix = std::string(key) + ":";
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    std::istringstream fields(line.substr(prefix.size()));
    long kib = 0;
    if (fields >> kib) return kib;
  }
  return std::nullopt;
}

// Owned jointly by the follower and the observer closure, so a late call of the observer still
// finds a valid mutex after the follower is gone.
struct FrameFollower::Shared {
  std::mutex mu;
  std::condition_variable changed;
  OnFrame on_frame;       // guarded by mu; null once done or detached
  bool complete = false;  // guarded by mu
};

FrameFollower::FrameFollower(testing::WsController& controller, std::size_t connection,
                             OnFrame on_frame)
    : controller_(controller), shared_(std::make_shared<Shared>()) {
  shared_->on_frame = std::move(on_frame);
  controller_.set_frame_observer(
      [shared = shared_, connection](std::size_t from, const json& frame) {
        if (from != connection) return;
        std::lock_guard lock(shared->mu);
        // on_frame runs with mu held, so it must not call wait() or destroy the follower. The null
        // test drops frames that arrive after completion.
        if (!shared->on_frame || !shared->on_frame(frame, Clock::now())) return;
        shared->on_frame = nullptr;
        shared->complete = true;
        shared->changed.notify_all();
      });
}

// Taking mu waits for a call already in progress, so locals that on_frame captured by reference
// may be destroyed afterwards.
FrameFollower::~FrameFollower() {
  controller_.set_frame_observer({});
  // The double may have taken a copy of the observer just before; it finds nothing to call.
  std::lock_guard lock(shared_->mu);
  shared_->on_frame = nullptr;
}

bool FrameFollower::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mu);
  // The predicate covers completion before the wait began as well as spurious wakeups.
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->complete; });
}

BenchSession::BenchSession(std::size_t worker_threads) {
  // Done before the double and the runtime exist, because unsetenv must not race with getenv on
  // another thread.
  for (const char* name : {"NOTIFY_SOCKET", "VLMR_HANDOVER_GENERATION", "VLMR_HANDOVER_TOKEN"}) {
    ::unsetenv(name);
  }
  controller_ = std::make_unique<testing::WsController>();
  if (worker_threads == 0)
    worker_threads = util::worker_threads_from_env().value_or(util::available_cpus());
  threads_ = worker_threads;
  docker_socket_ = dir_ / "no-docker.sock";
  host_ = std::make_shared<core::ModuleHost>();
  host_->provide<core::ManifestSource>(core::node_manifest_source());
}

BenchSession::~BenchSession() { end(); }

// Needs a container that container_ready accepted, since the engine pointer is null otherwise.
// params() copies the socket path at connect, so a later call does not reach a running session.
void BenchSession::use_engine(const BenchContainer& container) {
  set_docker_socket(container.engine->socket());
  auto options = std::make_shared<docker::DockerOptions>();
  options->api_version = "1.41";
  host_->provide(std::move(options));
}

link::SessionParams BenchSession::params() {
  // Issued once per process and reused by every session; the worker context below is new for each
  // one, while the host carries over.
  static const link::Identity kIdentity = bench_identity();
  auto worker = std::make_shared<core::WorkerContext>();
  worker->config = std::make_shared<core::WorkerConfig>();
  worker->build = core::BuildInfo{"bench",
                                  "release",
                                  "2026-01-01T00:00:00Z",
                                  "bench",
                                  false,
                                  std::string(64, 'f'),
                                  std::string(core::kProtocolRevision)};
  worker->gpu = gpu::GpuBackend::unavailable("NVML init failed: benchmark");
  worker->manifest_path = dir_ / "manifest.json";
  link::SessionParams p;
  p.ws_url = controller_->url();
  p.identity = kIdentity;
  p.worker = std::move(worker);
  p.connect_timeout = 10s;
  p.identity_dir = dir_ / "identity";
  p.machine_id_file = dir_ / "machine-id";
  p.runtime_dir = dir_ / "run";
  p.docker_socket = docker_socket_;
  p.host = host_;
  return p;
}

std::optional<std::string> BenchSession::connect() {
  end();
  if (!rt_) rt_ = std::make_unique<util::Runtime>(threads_, 4);
  // Connections are indexed from 0 in order of arrival: with 2 already made, this waits for a
  // third and follows index 2.
  const std::size_t before = controller_->connection_count();
  session_ = util::spawn(rt_->executor(), link::run_controller_session(params()), "session");
  if (!controller_->wait_connections(before + 1, 15s)) return "the worker did not connect";
  connection_ = before;
  if (!controller_->wait_type(connection_, "worker:gpu_inventory", 15s)) {
    return "no worker:gpu_inventory within 15 s";
  }
  if (!host_->events().attached()) return "the session attached no event sink";
  return std::nullopt;
}

// Does nothing without a session, so connect(), a benchmark and the destructor can each call it. A
// session that has not finished 15 s after the close is aborted.
void BenchSession::end() {
  if (!session_) return;
  if (!controller_->ended(connection_)) controller_->close(connection_, 1000, "bench done");
  auto joined = rt_->block_on(util::with_timeout(15s, session_->join()));
  if (!joined) session_->abort();
  session_.reset();
}

}  // namespace velmora::bench
