// A raw-weights folder imported as a private model, against sha256sum and cat of the same files
// in bench/private_import_compare.sh:
//
//   BM_PrivateHash        hash_private_model of the folder (walk, per-file SHA-256 with its
//                         status checks, content root, config facts)
//   BM_PrivateImportCopy  the whole import by copy through run_model_import_command: the hash,
//                         then the copy verified file by file against it, and the publication
//
//   VLMR_BENCH_SMOKE                 4 files of 2 MiB instead of 1 GiB; one run
//   VLMR_BENCH_PRIVATE_TREE_ONLY     write the folder under $TMPDIR, print its path and exit (the
//                                    caller removes it)
//   VLMR_BENCH_PRIVATE_SOURCE        use this folder instead of one of the program's own
//   VLMR_BENCH_PRIVATE_EXPECT_ROOT   the content root the folder must give (from sha256sum)
//   VLMR_BENCH_PRIVATE_RUNS          timed runs (3 by default, 1 in a smoke run)
//
// The node's primary cache is a new folder under $TMPDIR, the file system the import writes to.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_env.hpp"
#include "import_node.hpp"
#include "module/host.hpp"
#include "module/outbound.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/roots.hpp"
#include "modules/model_import/engine.hpp"
#include "modules/model_import/operation.hpp"
#include "modules/model_import/private_import.hpp"
#include "modules/model_import/probe.hpp"
#include "support/module_kit.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace {

namespace fs = std::filesystem;
namespace model_import = velmora::model_import;
namespace cache = velmora::cache;
namespace util = velmora::util;

// Names the import twice in import_once: as the payload's slug, and as "vlmr/bench-private" when
// the published snapshot is looked up on disk. Both must stay equal or the byte recount looks in
// the wrong folder.
constexpr std::string_view kPrivateBenchSlug = "bench-private";

// Loops because write may take fewer bytes than asked: at moves forward and size shrinks by what
// was taken. A call interrupted by a signal is repeated, and size 0 returns without a write.
void private_bench_write(int fd, const void* data, std::size_t size, const fs::path& path) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::system_category(), "write " + path.string());
    at += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Four shards of data that does not compress, a config.json and a tokenizer, as a training run
// leaves a model folder.
fs::path write_private_tree() {
  // The model folder sits one level below the temporary one, so it has a fixed name.
  // PrivateBenchSetup therefore has to remove the parent, not the returned path.
  const fs::path folder =
      velmora::bench::bench_temp_dir("vlmr-private-bench-source") / "Bench Model";
  fs::create_directories(folder / "tokenizer");
  const std::uint64_t shard_bytes =
      velmora::bench::bench_smoke() ? std::uint64_t{2} << 20 : std::uint64_t{1} << 30;
  // 4 MiB held as 524288 words of 8 bytes, refilled for each write so that a shard never has to be
  // in memory whole.
  std::vector<std::uint64_t> chunk((std::size_t{4} << 20) / sizeof(std::uint64_t));
  for (int f = 0; f < 4; ++f) {
    const fs::path path = folder / fmt::format("model-{:05}-of-00004.safetensors", f + 1);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "create " + path.string());
    // Each shard starts from its own multiple of the constant, so the four files differ. The state
    // must not be zero, since the shifts and xors below would then yield only zeros. It carries
    // over from chunk to chunk, so the chunks of a shard differ too.
    std::uint64_t state = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(f + 1);
    for (std::uint64_t left = shard_bytes; left > 0;) {
      for (std::uint64_t& word : chunk) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        word = state;
      }
      // Caps the last write at what is left: a 2 MiB smoke shard takes half of one chunk, a 1 GiB
      // shard takes 256 full ones.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size() * 8));
      private_bench_write(fd, chunk.data(), n, path);
      left -= n;
    }
    ::close(fd);
  }
  // The second name lies in the tokenizer subfolder, which must exist by now because open does not
  // create parents. It also makes the walk descend below the top folder.
  for (const auto& [name, text] :
       {std::pair{"config.json",
                  std::string(R"({"num_attention_heads": 32, "hidden_size": 4096})")},
        std::pair{"tokenizer/tokenizer.json", std::string(R"({"model": {"type": "BPE"}})")}}) {
    const fs::path path = folder / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "create " + path.string());
    private_bench_write(fd, text.data(), text.size(), path);
    ::close(fd);
  }
  return folder;
}

// The node that both benchmarks share, together with the folder they read. The base's members
// (primary, environment, kit, imports) serve the import, while the hash needs only source and
// bytes.
struct PrivateBenchSetup : velmora::bench::ImportBenchNode {
  fs::path source;
  // Set only when the program wrote the source itself; it is what tells the destructor that there
  // is something to delete.
  std::optional<fs::path> own_source_parent;
  std::uint64_t bytes = 0;

  PrivateBenchSetup() : ImportBenchNode("vlmr-private-bench-node") {
    if (auto given = velmora::bench::bench_env("VLMR_BENCH_PRIVATE_SOURCE")) {
      source = fs::canonical(*given);
    } else {
      source = fs::canonical(write_private_tree());
      own_source_parent = source.parent_path();
    }
    // The size that the hash, the import's report and the copied snapshot are each checked
    // against. For the smoke tree it is 4 * 2097152 + 48 + 26 = 8388682 bytes.
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      if (entry.is_regular_file()) bytes += entry.file_size();
    }
  }

  // A folder given through the environment is left alone. Errors go into ignored, since a
  // destructor must not throw.
  ~PrivateBenchSetup() {
    std::error_code ignored;
    if (own_source_parent) fs::remove_all(*own_source_parent, ignored);
  }
  // A copy would have a second destructor removing the same folder.
  PrivateBenchSetup(const PrivateBenchSetup&) = delete;
  PrivateBenchSetup& operator=(const PrivateBenchSetup&) = delete;
};

std::unique_ptr<PrivateBenchSetup> private_bench_setup_instance;

// Built on first use, so that printing the tree or rejecting an argument creates no node. Later
// calls return the same setup, which spares the second benchmark from writing the shards again.
PrivateBenchSetup& private_bench_setup() {
  if (!private_bench_setup_instance)
    private_bench_setup_instance = std::make_unique<PrivateBenchSetup>();
  return *private_bench_setup_instance;
}

// Carries a failure to main's exit status, because SkipWithError only marks the benchmark and lets
// the run go on.
bool private_bench_failed = false;

void private_bench_fail(benchmark::State& state, const std::string& failed) {
  private_bench_failed = true;
  std::fprintf(stderr, "bench_private_import: %s\n", failed.c_str());
  state.SkipWithError(failed.c_str());
}

// Empty when the root is the expected one (or none is expected).
std::string check_private_root(const std::string& root) {
  const auto expected = velmora::bench::bench_env("VLMR_BENCH_PRIVATE_EXPECT_ROOT");
  if (!expected || *expected == root) return {};
  return fmt::format("content root {} differs from the expected {}", root, *expected);
}

// Returns an empty string on success, else what went wrong, and adds its time to spent instead of
// setting it. The channel and tracker are made before the clock starts, and the checks come after
// it stops.
std::string hash_once(PrivateBenchSetup& setup, std::chrono::steady_clock::duration& spent) {
  auto channel = velmora::core::make_outbound_channel();
  velmora::staging::ProgressTracker tracker("bench", "bench-hash", "model", "vlmr/bench",
                                            channel.first);
  const std::atomic<bool> cancelled{false};
  const auto start = std::chrono::steady_clock::now();
  auto hashed =
      model_import::hash_private_model(setup.source, kPrivateBenchSlug, cancelled, tracker);
  spent += std::chrono::steady_clock::now() - start;
  if (!hashed) return "the hash failed: " + hashed.error();
  // Compared before the root, so that a skipped or extra file is reported as a byte count and not
  // just as a different digest.
  if (hashed->total_size != setup.bytes) {
    return fmt::format("the hash covered {} bytes, {} expected", hashed->total_size, setup.bytes);
  }
  return check_private_root(hashed->root_sha256);
}

// Follows the contract of hash_once. Only run_import is handed spent; clearing the cache, the
// analysis and the checks add nothing to it here.
std::string import_once(PrivateBenchSetup& setup, std::chrono::steady_clock::duration& spent) {
  // Empties the primary cache so that no run finds the model published by the run before it and
  // each one has to copy.
  fs::remove_all(setup.primary);
  fs::create_directory(setup.primary);
  auto analysis = model_import::analyse_import_source(
      setup.source.string(),
      model_import::ImportCacheConfig{std::nullopt, setup.kit->context()->manifest_path,
                                      setup.environment},
      model_import::ImportCancelCheck{});
  if (!analysis) return "the analysis failed: " + analysis.error();
  const model_import::ProbeModelFolderResponse& expected = analysis->response;
  // Exactly one unit is required before units[0] is read below, and the later checks expect a
  // single published entry.
  if (expected.kind != model_import::ModelFolderKind::kRawWeights || expected.units.size() != 1) {
    return "the source was not read as one raw-weights folder";
  }
  model_import::ImportModelFolderPayload payload;
  // The counter lives in the shared setup, so the untimed run and the timed ones all get different
  // operation ids.
  payload.operation_id = fmt::format("bench-private-{}", ++setup.imports);
  payload.path = expected.canonical_path;
  payload.mode = model_import::ImportMode::kCopy;
  payload.slug = std::string(kPrivateBenchSlug);
  // The import gets back the analysis it was selected from, so the payload's path, unit id and
  // expected answer all come from the same probe.
  payload.expected = expected;
  payload.selected_unit_ids.push_back(model_import::unit_id(expected.units[0]));
  model_import::ImportOutcome outcome = setup.run_import(std::move(payload), spent);

  if (!outcome) return "the import failed: " + outcome.error()->message;
  const velmora::json::OJson& result = *outcome;
  const auto& published = result["published"];
  // A missing status or outcome reads as an empty string and so counts as a failure.
  if (result.value("status", "") != "completed" || !published.is_array() || published.size() != 1 ||
      published[0].value("outcome", "") != "published" ||
      published[0].value("sizeBytes", std::uint64_t{0}) != setup.bytes) {
    return "the import published something else: " + result.dump();
  }
  // The published revision is the content root: it names the snapshot folder and is compared with
  // the expected root at the end.
  const std::string root = published[0].value("revision", "");
  const fs::path snapshot = cache::hub_subdir(setup.primary) /
                            cache::hub_repo_dir_name("vlmr/" + std::string(kPrivateBenchSlug)) /
                            "snapshots" / root;
  std::uint64_t copied = 0;
  // Counts the bytes on disk instead of relying on the reported sizeBytes. is_regular_file and
  // file_size follow links, so an entry that links to a file counts with its target's size.
  for (const auto& entry : fs::recursive_directory_iterator(snapshot)) {
    if (entry.is_regular_file()) copied += entry.file_size();
  }
  if (copied != setup.bytes) {
    return fmt::format("the snapshot holds {} bytes, {} expected", copied, setup.bytes);
  }
  return check_private_root(root);
}

// Run is called with the setup and the time to add to, and returns an empty string on success. The
// first failure, even in the untimed run, ends the benchmark before any counter is set.
template <class Run>
void run_private_benchmark(benchmark::State& state, Run run) {
  PrivateBenchSetup& setup = private_bench_setup();
  // Untimed: reads the source into the page cache (and, for the copy, lets the file system hand
  // out the room the timed runs take again).
  std::chrono::steady_clock::duration spent{};
  if (std::string failed = run(setup, spent); !failed.empty()) {
    return private_bench_fail(state, failed);
  }
  // Drops the time of the untimed run, which would otherwise count towards the averages.
  spent = {};
  for (auto _ : state) {
    if (std::string failed = run(setup, spent); !failed.empty()) {
      return private_bench_fail(state, failed);
    }
  }
  // The counters use only the time the runs added to spent, while the library's own real time also
  // covers the clearing and checking inside the loop. MB means 10^6 bytes: 4294967370 bytes in 3
  // runs taking 6 s give 2000 ms_per_run and about 2147 MB_per_s.
  const double seconds = std::chrono::duration<double>(spent).count();
  const auto runs = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(setup.bytes);
  state.counters["ms_per_run"] = seconds * 1e3 / runs;
  state.counters["MB_per_s"] = static_cast<double>(setup.bytes) * runs / 1e6 / seconds;
}

void BM_PrivateHash(benchmark::State& state) { run_private_benchmark(state, hash_once); }

void BM_PrivateImportCopy(benchmark::State& state) { run_private_benchmark(state, import_once); }

}  // namespace

int main(int argc, char** argv) {
  try {
    // Returns before any setup exists, so no destructor removes the tree whose path was just
    // printed.
    if (velmora::bench::bench_env("VLMR_BENCH_PRIVATE_TREE_ONLY")) {
      std::printf("%s\n", write_private_tree().c_str());
      return 0;
    }
    for (auto* registered :
         {benchmark::RegisterBenchmark("BM_PrivateHash", BM_PrivateHash),
          benchmark::RegisterBenchmark("BM_PrivateImportCopy", BM_PrivateImportCopy)}) {
      // A fixed count keeps the library from choosing the number of iterations itself, which would
      // repeat imports of several GiB.
      registered->Iterations(velmora::bench::bench_runs("VLMR_BENCH_PRIVATE_RUNS", 3))
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Removes the program's own source folder here, before main returns, and not during static
    // destruction.
    private_bench_setup_instance.reset();
    return private_bench_failed ? 1 : 0;
  } catch (const std::exception& e) {
    // Cleans up after an exception as well. If the setup's constructor threw, the pointer is still
    // null and this does nothing.
    private_bench_setup_instance.reset();
    std::fprintf(stderr, "bench_private_import: %s\n", e.what());
    return 1;
  }
}
