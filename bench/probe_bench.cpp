// The model-folder analysis (what the probe command answers) of a hub cache as a download leaves
// it, against `find -L` over the same tree in bench/probe_compare.sh:
//
//   VLMR_BENCH_SMOKE            3 repositories of 20 files instead of 50 of 400, one probe
//   VLMR_BENCH_PROBE_TREE_ONLY  write the tree into a new folder under $TMPDIR, print the
//                               folder's path and exit (the caller removes it)
//   VLMR_BENCH_PROBE_SOURCE     probe this folder (written by the mode above) instead of a tree of
//                               the program's own
//   VLMR_BENCH_PROBE_RUNS       timed probes (10 by default, 1 in a smoke run)
//
// Each repository holds refs/main, one blob per file and a snapshot of relative links into the
// blobs, part of them in subfolders, so the walk descends as it does on a real download.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_env.hpp"
#include "modules/cache/roots.hpp"
#include "modules/model_import/probe.hpp"

namespace {

namespace fs = std::filesystem;
namespace model_import = velmora::model_import;
namespace cache = velmora::cache;

struct ProbeLoad {
  int repositories = 0;
  int files_per_repository = 0;
  // Files beyond the first folder's worth go into subfolders of this many.
  int files_per_folder = 0;

  std::uint64_t files() const {
    return static_cast<std::uint64_t>(repositories) *
           static_cast<std::uint64_t>(files_per_repository);
  }
};

ProbeLoad probe_bench_load() {
  if (velmora::bench::bench_smoke()) return {3, 20, 8};
  return {50, 400, 40};
}

// Hex names that look like the hub's (revisions of 40 digits, blobs of 64) without hashing
// anything: only their shape and uniqueness matter to the walk.
std::string probe_bench_hex(std::uint64_t seed, std::size_t digits) {
  std::string out;
  std::uint64_t state = seed;
  while (out.size() < digits) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    out += fmt::format("{:016x}", z ^ (z >> 31));
  }
  out.resize(digits);
  return out;
}

void probe_bench_write_file(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "create " + path.string());
  const bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!written) throw std::runtime_error("short write to " + path.string());
}

// hub/models--org--repoNN/ under `cache_folder`, each with refs/main, blobs/ and the snapshot's
// relative links, as a download leaves them.
void write_probe_tree(const fs::path& cache_folder, const ProbeLoad& load) {
  const fs::path hub = cache_folder / "hub";
  for (int r = 0; r < load.repositories; ++r) {
    const fs::path repo = hub / fmt::format("models--org--repo{:02}", r);
    const std::string revision = probe_bench_hex(static_cast<std::uint64_t>(r), 40);
    const fs::path snapshot = repo / "snapshots" / revision;
    fs::create_directories(repo / "refs");
    fs::create_directories(repo / "blobs");
    fs::create_directories(snapshot);
    probe_bench_write_file(repo / "refs" / "main", revision);
    for (int i = 0; i < load.files_per_repository; ++i) {
      const std::uint64_t id = (static_cast<std::uint64_t>(r) << 32) | static_cast<unsigned>(i);
      const std::string blob = probe_bench_hex(id, 64);
      // Small, and of different sizes, like the configuration and index files of a model.
      probe_bench_write_file(repo / "blobs" / blob,
                             std::string(static_cast<std::size_t>(100 + (i % 7) * 150), 'x'));
      const int folder = i / load.files_per_folder;
      fs::path link = snapshot;
      std::string target = "../../blobs/" + blob;
      if (folder > 0) {
        link /= fmt::format("part-{:02}", folder);
        if (i % load.files_per_folder == 0) fs::create_directory(link);
        target = "../" + target;
      }
      fs::create_symlink(target, link / fmt::format("file-{:05}.safetensors", i));
    }
  }
}

// A new folder under $TMPDIR holding the load's tree; nothing is left behind when writing fails.
fs::path write_probe_tree_folder() {
  return velmora::bench::bench_written_dir("vlmr-probe-bench-source", [](const fs::path& folder) {
    write_probe_tree(folder, probe_bench_load());
  });
}

// The probed tree and the node's caches beside it, removed at exit unless the tree was given.
struct ProbeBenchSetup {
  fs::path source;
  bool own_source = false;
  fs::path scratch;
  model_import::ImportCacheConfig config;

  ProbeBenchSetup() {
    if (auto given = velmora::bench::bench_env("VLMR_BENCH_PROBE_SOURCE")) {
      source = *given;
    } else {
      source = write_probe_tree_folder();
      own_source = true;
    }
    // The primary root lies outside the probed folder, so the source counts as external.
    scratch = velmora::bench::bench_temp_dir("vlmr-probe-bench-node");
    fs::create_directory(scratch / "cache");
    config = model_import::ImportCacheConfig{
        std::nullopt, scratch / "state" / "manifest.json",
        cache::CacheEnvironment{.cache_host_path = (scratch / "cache").string()}};
  }

  ~ProbeBenchSetup() {
    std::error_code ignored;
    if (own_source) fs::remove_all(source, ignored);
    fs::remove_all(scratch, ignored);
  }
  ProbeBenchSetup(const ProbeBenchSetup&) = delete;
  ProbeBenchSetup& operator=(const ProbeBenchSetup&) = delete;
};

ProbeBenchSetup& probe_bench_setup() {
  static ProbeBenchSetup setup;
  return setup;
}

// A wrong answer must fail the smoke run, which asserts nothing else; Google Benchmark still
// exits with 0 after a benchmark skipped with an error.
bool probe_bench_failed = false;

// Also on standard error, where a machine-readable report would hide it.
void probe_bench_fail(benchmark::State& state, const std::string& failed) {
  probe_bench_failed = true;
  std::fprintf(stderr, "bench_probe: %s\n", failed.c_str());
  state.SkipWithError(failed.c_str());
}

// Empty when the analysis succeeded with the load's repositories, else what went wrong.
std::string probe_once(const ProbeBenchSetup& setup, const ProbeLoad& load) {
  auto analysis = model_import::analyse_import_source(setup.source.string(), setup.config,
                                                      model_import::ImportCancelCheck{});
  if (!analysis) return "the analysis failed: " + analysis.error();
  const auto& response = analysis->response;
  if (response.kind != model_import::ModelFolderKind::kHubCache) {
    return "the folder was not read as a hub cache";
  }
  if (response.repositories.size() != static_cast<std::size_t>(load.repositories) ||
      response.repo_count != static_cast<std::uint64_t>(load.repositories)) {
    return fmt::format("{} repositories in the answer, {} expected", response.repositories.size(),
                       load.repositories);
  }
  return {};
}

void BM_ProbeHubCache(benchmark::State& state) {
  const ProbeLoad load = probe_bench_load();
  ProbeBenchSetup& setup = probe_bench_setup();
  // Untimed: leaves every directory and inode of the tree in the cache.
  if (std::string failed = probe_once(setup, load); !failed.empty()) {
    return probe_bench_fail(state, failed);
  }
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string failed = probe_once(setup, load);
    spent += std::chrono::steady_clock::now() - start;
    if (!failed.empty()) return probe_bench_fail(state, failed);
  }
  const double seconds = std::chrono::duration<double>(spent).count();
  const auto probes = static_cast<double>(state.iterations());
  state.counters["repositories"] = load.repositories;
  state.counters["files"] = static_cast<double>(load.files());
  state.counters["ms_per_probe"] = seconds * 1e3 / probes;
  state.counters["files_per_s"] = static_cast<double>(load.files()) * probes / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (velmora::bench::bench_env("VLMR_BENCH_PROBE_TREE_ONLY")) {
      const fs::path folder = write_probe_tree_folder();
      std::printf("%s\n", folder.c_str());
      return 0;
    }
    benchmark::RegisterBenchmark("BM_ProbeHubCache", BM_ProbeHubCache)
        ->Iterations(velmora::bench::bench_runs("VLMR_BENCH_PROBE_RUNS", 10))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return probe_bench_failed ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_probe: %s\n", e.what());
    return 1;
  }
}
