// A container writing its log flat out, followed for a fixed window two ways: through a live
// controller session's "cmd:log_stream_start" (the docker module's stream, its chunks counted as
// the controller double receives them) and by `docker logs -f` (Debian's docker.io client) on the
// same engine. Rates and CPU are reported as counters; nothing here asserts a speed. See
// README.md.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_session.hpp"
#include "modules/docker/docker.hpp"
#include "support/engine_peers.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"

extern char** environ;

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kImage = "vlmr-bench/writer:1";
constexpr const char* kDockerCli = "/usr/bin/docker";

bool smoke() { return std::getenv("VLMR_BENCH_SMOKE") != nullptr; }
Clock::duration window() { return smoke() ? Clock::duration(1s) : Clock::duration(10s); }
double window_seconds() { return std::chrono::duration<double>(window()).count(); }

// Lines of 1 KiB as fast as the engine takes them; the log file is rotated so that a long run
// does not fill the disk.
testing::ImageSpec writer_image() {
  testing::ImageSpec image{std::string(kImage), {"sh", "-c"}, {}, {}};
  std::string line = "busybox yes ";
  line.append(1023, 'x');
  image.cmd.push_back(std::move(line));
  return image;
}

BenchContainer& fixture() {
  static BenchContainer c = start_bench_container(
      "vlmr-bench-logs", writer_image(),
      json{{"NetworkMode", "none"},
           {"LogConfig",
            {{"Type", "json-file"}, {"Config", {{"max-size", "64m"}, {"max-file", "2"}}}}}});
  return c;
}

bool ready(benchmark::State& state) { return container_ready(state, fixture()); }

double cpu_seconds(const rusage& usage) {
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

// The stream through a live session for one window: bytes of `data` and chunks the controller
// double received, and this process's CPU time over the window (the session runs in-process).
void BM_LogStream(benchmark::State& state) {
  if (!ready(state)) return;
  BenchSession s;
  s.use_engine(fixture());
  if (auto error = s.connect()) {
    fail(state, error->c_str());
    return;
  }
  testing::WsController& controller = s.controller();
  const std::size_t conn = s.connection();
  double bytes = 0;
  double events = 0;
  double cpu = 0;
  double worker_cpu = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    const std::string stream = "bench-" + std::to_string(round++);
    std::atomic<std::uint64_t> seen_bytes{0};
    std::atomic<std::uint64_t> seen_events{0};
    std::atomic<bool> ended{false};
    FrameFollower follower(controller, conn, [&](const json& frame, Clock::time_point) {
      if (!is_type(frame, "worker:log_chunk") || frame["payload"]["streamId"] != stream) {
        return false;
      }
      seen_bytes += frame["payload"]["data"].get_ref<const std::string&>().size();
      ++seen_events;
      if (frame["payload"].contains("eof")) ended = true;
      return false;
    });
    const std::string started =
        controller.send_command(conn, "cmd:log_stream_start",
                                {{"containerId", fixture().id}, {"streamId", stream}, {"tail", 1}});
    auto answer = controller.wait_reply(conn, started, 10s);
    if (!answer || !answer->value("success", false)) {
      fail(state, ("cmd:log_stream_start: " + (answer ? answer->dump() : "no answer")).c_str());
      return;
    }
    const double cpu_before = process_cpu_seconds();
    const double worker_cpu_before = worker_threads_cpu_seconds();
    const std::uint64_t bytes_before = seen_bytes;
    const std::uint64_t events_before = seen_events;
    std::this_thread::sleep_for(window());
    const std::uint64_t bytes_after = seen_bytes;
    const std::uint64_t events_after = seen_events;
    cpu += process_cpu_seconds() - cpu_before;
    worker_cpu += worker_threads_cpu_seconds() - worker_cpu_before;
    const std::string stopped =
        controller.send_command(conn, "cmd:log_stream_stop", {{"streamId", stream}});
    auto stop_answer = controller.wait_reply(conn, stopped, 10s);
    if (ended || !stop_answer || (*stop_answer)["data"] != json{{"stopped", true}}) {
      fail(state, "the stream ended before it was stopped");
      return;
    }
    bytes += static_cast<double>(bytes_after - bytes_before);
    events += static_cast<double>(events_after - events_before);
  }
  const double seconds = window_seconds() * static_cast<double>(state.iterations());
  state.counters["mib_per_s"] = bytes / seconds / (1024 * 1024);
  state.counters["events_per_s"] = events / seconds;
  state.counters["cpu_pct"] = 100.0 * cpu / seconds;
  state.counters["worker_cpu_pct"] = 100.0 * worker_cpu / seconds;
  s.end();
}

// `docker logs -f` of the same container for one window: the bytes it wrote to its standard
// output, and its own CPU time (from its rusage once it has been stopped).
void BM_DockerCliLogs(benchmark::State& state) {
  if (!ready(state)) return;
  if (access(kDockerCli, X_OK) != 0) {
    state.SkipWithError("skipped: no docker command-line client at /usr/bin/docker");
    return;
  }
  const std::string host = "unix://" + fixture().engine->socket();
  double bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      fail(state, "pipe2");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {kDockerCli, "-H",     host, "logs",
                                     "-f",       "--tail", "1",  fixture().id};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, kDockerCli, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      fail(state, "starting docker logs -f");
      return;
    }
    std::vector<char> buffer(1 << 16);
    const auto until = Clock::now() + window();
    std::uint64_t read_bytes = 0;
    while (Clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
      const ssize_t n = read(out[0], buffer.data(), buffer.size());
      if (n <= 0) break;
      read_bytes += static_cast<std::uint64_t>(n);
    }
    kill(pid, SIGTERM);
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    bytes += static_cast<double>(read_bytes);
    cpu += cpu_seconds(usage);
  }
  const double seconds = window_seconds() * static_cast<double>(state.iterations());
  state.counters["mib_per_s"] = bytes / seconds / (1024 * 1024);
  state.counters["cpu_pct"] = 100.0 * cpu / seconds;
}

void register_benchmarks() {
  for (auto* bench : {benchmark::RegisterBenchmark("BM_LogStream", BM_LogStream),
                      benchmark::RegisterBenchmark("BM_DockerCliLogs", BM_DockerCliLogs)}) {
    bench->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  velmora::bench::register_benchmarks();
  // The engine is bound to the life of the thread that starts it: this one.
  return velmora::bench::run_benchmarks(argc, argv, [] { velmora::bench::fixture(); });
}
