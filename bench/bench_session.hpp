// What the link benchmarks share: a real controller session (run_controller_session on its own
// runtime) connected over mutually authenticated TLS to the in-process WebSocket controller
// double, a way to follow the frames the double receives as they arrive, and the resident-set
// reading from /proc.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "connection/session.hpp"
#include "module/host.hpp"
#include "fakes/ws_controller.hpp"
#include "identity.hpp"
#include "module.hpp"
#include "support/engine_peers.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::bench {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to);
// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p);
bool is_type(const json& frame, std::string_view type);

// Skipping a benchmark with an error does not change the exit status; the smoke run needs it to.
extern std::atomic<bool> g_failed;
void fail(benchmark::State& state, const char* why);

// One transfer as curl measured it.
struct CurlTransfer {
  std::string code;  // the HTTP status
  double bytes = 0;  // body bytes received
  double ms = 0;     // the whole transfer
};

// Runs /usr/bin/curl with `args` (each URL preceded by its --output), which must ask for
// `transfers` transfers; each is reported by a --write-out line this adds. Fails with the reason
// when curl fails or reports another number of transfers.
std::expected<std::vector<CurlTransfer>, std::string> run_curl(std::vector<std::string> args,
                                                               std::size_t transfers);

// The body of a benchmark program's main, after its benchmarks are registered: worker log lines
// at WARN and above (SPDLOG_LEVEL still wins), Google Benchmark's own arguments, `before_run`
// (on the calling thread), the run. The exit status is 1 when a benchmark failed.
int run_benchmarks(int argc, char** argv, const std::function<void()>& before_run = {});

// A client certificate issued by the test PKI's intermediate, pinning that intermediate: what a
// worker enrolled with the controller double holds.
link::Identity bench_identity();

// User + system CPU seconds of this process's worker threads so far: the runtime's I/O threads
// and its blocking pool ("vlmr-" names), not the controller double or the benchmark's own.
// Threads that have ended no longer count.
double worker_threads_cpu_seconds();

// VmRSS (or another "<key>:  <n> kB" line) of /proc/<pid>/status in KiB; pid 0 reads this
// process.
std::optional<long> proc_status_kib(pid_t pid, const char* key = "VmRSS");

// Hands every frame that connection `connection` of `controller` receives from construction on
// to `on_frame`, with the time it was seen, until it returns true. It runs on the double's thread
// as the frame is recorded, so following costs the double no scan of what it already holds and
// no lock held against it. One follower per controller at a time.
class FrameFollower {
 public:
  using OnFrame = std::function<bool(const json& frame, Clock::time_point seen)>;

  FrameFollower(testing::WsController& controller, std::size_t connection, OnFrame on_frame);
  ~FrameFollower();  // on_frame is not called once this returns
  FrameFollower(const FrameFollower&) = delete;
  FrameFollower& operator=(const FrameFollower&) = delete;

  // Whether on_frame returned true within `limit`.
  bool wait(std::chrono::milliseconds limit);

 private:
  struct Shared;
  testing::WsController& controller_;
  std::shared_ptr<Shared> shared_;
};

// The test process's dockerd (scripts/engine-peer.sh) with one running container of a test
// image, for the benchmarks that need an engine.
struct BenchContainer {
  testing::EnginePeer* engine = nullptr;
  std::string id;
  std::optional<std::string> skip;   // the engine cannot run on this machine
  std::optional<std::string> error;  // it should have, but did not
};

// Loads `image`, then creates (`host_config` as HostConfig) and starts the container `name` of
// it over API 1.41. Call it from the thread that outlives the benchmarks (the engine is bound to
// that thread's life).
BenchContainer start_bench_container(const std::string& name, const testing::ImageSpec& image,
                                     const json& host_config);

// Whether a benchmark can go on with `container`; a machine without the engine skips without
// failing the run.
bool container_ready(benchmark::State& state, const BenchContainer& container);

// One live session at a time against one controller double.
class BenchSession {
 public:
  // `worker_threads` as VLMR_WORKER_THREADS would give (0: every CPU this process may use).
  explicit BenchSession(std::size_t worker_threads = 0);
  // Before the first connect: the Engine socket the session's docker module opens (default: a
  // missing file) and the module host, for services the modules read.
  void set_docker_socket(std::filesystem::path socket) { docker_socket_ = std::move(socket); }
  core::ModuleHost& host() { return *host_; }
  // Before the first connect: the docker module talks to `container`'s engine at API 1.41, the
  // most the dockerd of the test scripts serves (the worker's own 1.45 is refused there).
  void use_engine(const BenchContainer& container);
  ~BenchSession();
  BenchSession(const BenchSession&) = delete;
  BenchSession& operator=(const BenchSession&) = delete;

  // Starts a session (the runtime is made on the first call, so a caller can measure the process
  // before it) and waits until the controller has its "worker:gpu_inventory". Nullopt on
  // success, else why not.
  std::optional<std::string> connect();
  // Closes the connection from the controller's side and waits for the session to end.
  void end();

  testing::WsController& controller() { return *controller_; }
  std::size_t connection() const { return connection_; }
  // The host's event sink: the current session's outbound channel, as modules send through it.
  core::EventSink& events() { return host_->events(); }
  util::Runtime& runtime() { return *rt_; }

 private:
  using SessionResult = std::expected<link::SessionOutcome, core::WorkerError>;

  link::SessionParams params();

  testing::TempDir dir_;
  std::unique_ptr<testing::WsController> controller_;
  std::unique_ptr<util::Runtime> rt_;
  std::optional<util::TaskHandle<SessionResult>> session_;
  std::size_t threads_ = 1;
  std::size_t connection_ = 0;
  std::shared_ptr<core::ModuleHost> host_;
  std::filesystem::path docker_socket_;
};

}  // namespace velmora::bench
