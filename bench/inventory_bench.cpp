// The model inventory against `du -sb`, run by bench/inventory_compare.sh, which builds the hub
// and starts the NFS origin:
//
//   VLMR_BENCH_CACHE_ROOT  a cache root whose hub/ holds the repositories (required)
//   VLMR_BENCH_NFS_PORTS   "NFSPORT MOUNTPORT" of a ganesha exporting "/export" on 127.0.0.1,
//                          whose hub/ holds the origin's repositories (else the listing is skipped)
//
// A cold pass drops the page cache first (root only: "echo 3 > /proc/sys/vm/drop_caches"); where
// that is refused, and in a smoke run (VLMR_BENCH_SMOKE), the cold benchmarks skip with the reason.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "module/host.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/origin/mod.hpp"
#include "util/runtime.hpp"

extern char** environ;

namespace {

namespace cache = velmora::cache;

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Empty when the page cache was dropped, else why not.
std::string drop_page_cache() {
  ::sync();
  const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open /proc/sys/vm/drop_caches (not root?)";
  const bool written = ::write(fd, "3", 1) == 1;
  ::close(fd);
  return written ? std::string() : "writing /proc/sys/vm/drop_caches was refused";
}

bool run_du(const std::string& path) {
  const char* argv[] = {"du", "-sb", path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, "du", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Fixture {
  velmora::util::Runtime runtime{2};
  std::shared_ptr<velmora::core::ModuleHost> host = std::make_shared<velmora::core::ModuleHost>();
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Drops the page cache outside the timed part when `cold`; false (and the benchmark skipped)
// when it cannot.
bool prepare_pass(benchmark::State& state, bool cold) {
  if (!cold) return true;
  if (env_text("VLMR_BENCH_SMOKE")) {
    state.SkipWithError("smoke run: the page cache is left alone");
    return false;
  }
  state.PauseTiming();
  const std::string refused = drop_page_cache();
  state.ResumeTiming();
  if (refused.empty()) return true;
  state.SkipWithError(refused.c_str());
  return false;
}

void BM_InventoryBuild(benchmark::State& state) {
  const auto root = env_text("VLMR_BENCH_CACHE_ROOT");
  if (!root) return state.SkipWithError("VLMR_BENCH_CACHE_ROOT is not set");
  cache::CacheRootSet roots;
  roots.primary.host_path = *root;
  roots.primary.primary = true;
  const bool cold = state.range(0) == 1;
  Fixture& f = fixture();
  std::size_t entries = 0;
  for (auto _ : state) {
    if (!prepare_pass(state, cold)) return;
    f.runtime.block_on(cache::collect_model_inventory(f.host, roots));
    entries = cache::read_model_inventory(*f.host).entries.size();
  }
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_DuSb(benchmark::State& state) {
  const auto root = env_text("VLMR_BENCH_CACHE_ROOT");
  if (!root) return state.SkipWithError("VLMR_BENCH_CACHE_ROOT is not set");
  const bool cold = state.range(0) == 1;
  for (auto _ : state) {
    if (!prepare_pass(state, cold)) return;
    if (!run_du(*root + "/hub")) return state.SkipWithError("du -sb failed");
  }
}

void BM_NfsOriginListing(benchmark::State& state) {
  const auto ports = env_text("VLMR_BENCH_NFS_PORTS");
  if (!ports) return state.SkipWithError("VLMR_BENCH_NFS_PORTS is not set (no NFS origin)");
  std::istringstream in(*ports);
  unsigned nfs_port = 0;
  unsigned mount_port = 0;
  in >> nfs_port >> mount_port;
  velmora::core::NfsOrigin origin;
  origin.host = "127.0.0.1";
  origin.export_path = "/export";
  origin.nfs_port = static_cast<std::uint16_t>(nfs_port);
  origin.mount_port = static_cast<std::uint16_t>(mount_port);
  Fixture& f = fixture();
  std::size_t listed = 0;
  for (auto _ : state) {
    auto models = f.runtime.block_on(cache::list_origin_models(velmora::core::SharedOrigin(origin),
                                                               cache::kMaxInventoryEntries));
    if (!models) return state.SkipWithError(models.error().c_str());
    listed = models->size();
  }
  state.counters["models"] = static_cast<double>(listed);
}

// Cold passes are few: each drops every cached page of the machine.
BENCHMARK(BM_InventoryBuild)->ArgName("cold")->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuSb)->ArgName("cold")->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InventoryBuild)
    ->ArgName("cold")
    ->Arg(0)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuSb)->ArgName("cold")->Arg(0)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NfsOriginListing)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
