// Imports of one hub repository through the import engine (probe, payload selecting every unit,
// run_model_import_command, its outcome), by copy and by hard link, against `cat` and `cp -al`
// of the same files in bench/import_compare.sh:
//
//   VLMR_BENCH_SMOKE               a copy repository of 4 files of 2 MiB instead of 1 GiB, and a
//                                  link repository of 100 files instead of 10,000; one import
//   VLMR_BENCH_IMPORT_TREE_ONLY    "copy" or "link": write that repository's cache folder under
//                                  $TMPDIR, print the folder's path and exit (the caller removes
//                                  it)
//   VLMR_BENCH_IMPORT_COPY_SOURCE  import this folder (written by the mode above) by copy instead
//   VLMR_BENCH_IMPORT_LINK_SOURCE  of a tree of the program's own; likewise by link
//   VLMR_BENCH_IMPORT_RUNS         timed imports (3 by default, 1 in a smoke run)
//
// The node's primary cache is a new folder under $TMPDIR, so the file system the imports write
// to is the one $TMPDIR names; a link import needs its source there too. The repositories look as
// a download leaves them: refs/main, blobs named by the SHA-256 of their content and a snapshot
// of relative links into them.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_env.hpp"
#include "import_node.hpp"
#include "module/host.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/roots.hpp"
#include "modules/model_import/engine.hpp"
#include "modules/model_import/operation.hpp"
#include "modules/model_import/payloads.hpp"
#include "modules/model_import/probe.hpp"
#include "support/module_kit.hpp"
#include "util/runtime.hpp"
#include "util/sha256.hpp"
#include "util/task.hpp"

namespace {

namespace fs = std::filesystem;
namespace model_import = velmora::model_import;
namespace cache = velmora::cache;
namespace util = velmora::util;

constexpr std::string_view kImportBenchRevision = "5e1f0c2d9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d";
constexpr std::string_view kImportBenchCopyRepo = "bench/weights";
constexpr std::string_view kImportBenchLinkRepo = "bench/shards";

enum class ImportBenchKind { kCopy, kLink };

struct ImportLoad {
  int copy_files = 0;
  std::uint64_t copy_file_bytes = 0;
  int link_files = 0;
  // The link repository's files sit in folders of this many under the snapshot.
  int link_files_per_folder = 0;
};

ImportLoad import_bench_load() {
  if (velmora::bench::bench_smoke()) return {4, std::uint64_t{2} << 20, 100, 10};
  return {4, std::uint64_t{1} << 30, 10000, 100};
}

class ImportBenchFile {
 public:
  explicit ImportBenchFile(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "create " + path.string());
  }
  ~ImportBenchFile() { ::close(fd_); }
  ImportBenchFile(const ImportBenchFile&) = delete;
  ImportBenchFile& operator=(const ImportBenchFile&) = delete;

  void write(const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(fd_, at, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::system_error(errno, std::system_category(), "write " + path_.string());
      at += n;
      size -= static_cast<std::size_t>(n);
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// refs/main and the folders of a repository under `cache_folder`/hub; returns the repository.
fs::path import_bench_repository(const fs::path& cache_folder, std::string_view repo_id) {
  const fs::path repo = cache::hub_subdir(cache_folder) / cache::hub_repo_dir_name(repo_id);
  fs::create_directories(repo / "refs");
  fs::create_directories(repo / "blobs");
  fs::create_directories(repo / "snapshots" / std::string(kImportBenchRevision));
  ImportBenchFile(repo / "refs" / "main")
      .write(kImportBenchRevision.data(), kImportBenchRevision.size());
  return repo;
}

// Weights that do not compress or deduplicate: every file and every 8 bytes differ.
void write_import_copy_tree(const fs::path& cache_folder, const ImportLoad& load) {
  const fs::path repo = import_bench_repository(cache_folder, kImportBenchCopyRepo);
  std::vector<std::uint64_t> chunk((std::size_t{4} << 20) / sizeof(std::uint64_t));
  for (int f = 0; f < load.copy_files; ++f) {
    const fs::path incoming = repo / "blobs" / fmt::format(".incoming-{}", f);
    util::Sha256Stream digest;
    {
      ImportBenchFile out(incoming);
      std::uint64_t state = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(f + 1);
      for (std::uint64_t left = load.copy_file_bytes; left > 0;) {
        for (std::uint64_t& word : chunk) {
          state ^= state << 13;
          state ^= state >> 7;
          state ^= state << 17;
          word = state;
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size() * 8));
        out.write(chunk.data(), n);
        digest.update(chunk.data(), n);
        left -= n;
      }
    }
    const std::string blob = digest.finish();
    fs::rename(incoming, repo / "blobs" / blob);
    fs::create_symlink("../../blobs/" + blob,
                       repo / "snapshots" / std::string(kImportBenchRevision) /
                           fmt::format("model-{:05}-of-{:05}.safetensors", f + 1, load.copy_files));
  }
}

// Small files of 1 to 4 KiB, each with content of its own so that every one has its own blob.
void write_import_link_tree(const fs::path& cache_folder, const ImportLoad& load) {
  const fs::path repo = import_bench_repository(cache_folder, kImportBenchLinkRepo);
  const fs::path snapshot = repo / "snapshots" / std::string(kImportBenchRevision);
  for (int i = 0; i < load.link_files; ++i) {
    std::string content = fmt::format("shard {:05}\n", i);
    content.resize(static_cast<std::size_t>(1024 * (1 + i % 4)), static_cast<char>('a' + i % 26));
    const std::string blob = util::sha256_hex(content);
    ImportBenchFile(repo / "blobs" / blob).write(content.data(), content.size());
    const fs::path folder = snapshot / fmt::format("part-{:03}", i / load.link_files_per_folder);
    if (i % load.link_files_per_folder == 0) fs::create_directory(folder);
    fs::create_symlink("../../../blobs/" + blob, folder / fmt::format("file-{:05}.safetensors", i));
  }
}

// A new folder under $TMPDIR holding the kind's tree; nothing is left behind when writing fails.
fs::path write_import_tree_folder(ImportBenchKind kind) {
  return velmora::bench::bench_written_dir("vlmr-import-bench-source", [&](const fs::path& folder) {
    if (kind == ImportBenchKind::kCopy) {
      write_import_copy_tree(folder, import_bench_load());
    } else {
      write_import_link_tree(folder, import_bench_load());
    }
  });
}

// One snapshot file of the source as the import must reproduce it.
struct ImportBenchFileExpectation {
  fs::path relative;
  std::string digest;  // the blob's name
  std::uint64_t size = 0;
  ino_t inode = 0;
  dev_t device = 0;
};

std::vector<ImportBenchFileExpectation> import_bench_expectations(const fs::path& repo) {
  const fs::path snapshot = repo / "snapshots" / std::string(kImportBenchRevision);
  std::vector<ImportBenchFileExpectation> files;
  for (const auto& entry : fs::recursive_directory_iterator(snapshot)) {
    if (!entry.is_symlink()) continue;
    const fs::path blob = fs::canonical(entry.path());
    struct stat st {};
    if (::stat(blob.c_str(), &st) != 0) {
      throw std::system_error(errno, std::system_category(), "stat " + blob.string());
    }
    files.push_back({entry.path().lexically_relative(snapshot), blob.filename().string(),
                     static_cast<std::uint64_t>(st.st_size), st.st_ino, st.st_dev});
  }
  return files;
}

// The tree imported, the node's primary cache and the module host the engine runs in, removed at
// exit unless the tree was given.
struct ImportBenchSetup : velmora::bench::ImportBenchNode {
  ImportBenchKind kind;
  std::string repo_id;
  fs::path source;
  bool own_source = false;
  std::vector<ImportBenchFileExpectation> files;
  std::uint64_t bytes = 0;

  explicit ImportBenchSetup(ImportBenchKind which)
      : ImportBenchNode("vlmr-import-bench-node"),
        kind(which),
        repo_id(which == ImportBenchKind::kCopy ? kImportBenchCopyRepo : kImportBenchLinkRepo) {
    const char* given_name = kind == ImportBenchKind::kCopy ? "VLMR_BENCH_IMPORT_COPY_SOURCE"
                                                            : "VLMR_BENCH_IMPORT_LINK_SOURCE";
    if (auto given = velmora::bench::bench_env(given_name)) {
      source = fs::canonical(*given);
    } else {
      source = fs::canonical(write_import_tree_folder(kind));
      own_source = true;
    }
    files =
        import_bench_expectations(cache::hub_subdir(source) / cache::hub_repo_dir_name(repo_id));
    for (const auto& file : files) bytes += file.size;
  }

  ~ImportBenchSetup() {
    std::error_code ignored;
    if (own_source) fs::remove_all(source, ignored);
  }
  ImportBenchSetup(const ImportBenchSetup&) = delete;
  ImportBenchSetup& operator=(const ImportBenchSetup&) = delete;

  model_import::ImportCacheConfig config() const {
    return {std::nullopt, kit->context()->manifest_path, environment};
  }

  fs::path destination() const {
    return cache::hub_subdir(primary) / cache::hub_repo_dir_name(repo_id) / "snapshots" /
           std::string(kImportBenchRevision);
  }
};

// Made on first use, so that a filtered-out benchmark writes no tree; main removes them before
// the process ends, while the kit's runtime can still stop its threads.
std::unique_ptr<ImportBenchSetup> import_bench_setups[2];

ImportBenchSetup& import_bench_setup(ImportBenchKind kind) {
  auto& setup = import_bench_setups[kind == ImportBenchKind::kCopy ? 0 : 1];
  if (!setup) setup = std::make_unique<ImportBenchSetup>(kind);
  return *setup;
}

// Empty when every file of the source is in the primary hub as the mode brings it there (a hard
// link of the source's blob, or a copy of its bytes), else what is wrong.
std::string check_import_destination(const ImportBenchSetup& setup, model_import::ImportMode mode) {
  for (const ImportBenchFileExpectation& file : setup.files) {
    const fs::path path = setup.destination() / file.relative;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fmt::format("{} was not imported", path.string());
    if (static_cast<std::uint64_t>(st.st_size) != file.size) {
      return fmt::format("{} holds {} bytes, {} expected", path.string(), st.st_size, file.size);
    }
    const bool same_file = st.st_ino == file.inode && st.st_dev == file.device;
    if (mode == model_import::ImportMode::kLink) {
      if (!same_file) return fmt::format("{} is not a hard link of its source", path.string());
      continue;
    }
    if (same_file) return fmt::format("{} is the source itself, not a copy", path.string());
    auto digest = util::sha256_file(path);
    if (!digest) return fmt::format("cannot read back {}", path.string());
    if (*digest != file.digest) return fmt::format("{} differs from its source", path.string());
  }
  return {};
}

// One import of the whole source by `mode` into an empty primary cache; adds the time from the
// start of the import task to its outcome to `spent`. Empty when it completed and the result is
// right, else what went wrong.
std::string import_once(ImportBenchSetup& setup, model_import::ImportMode mode,
                        std::chrono::steady_clock::duration& spent) {
  fs::remove_all(setup.primary);
  fs::create_directory(setup.primary);
  auto analysis = model_import::analyse_import_source(setup.source.string(), setup.config(),
                                                      model_import::ImportCancelCheck{});
  if (!analysis) return "the analysis failed: " + analysis.error();
  const model_import::ProbeModelFolderResponse& expected = analysis->response;
  if (expected.kind != model_import::ModelFolderKind::kHubCache ||
      expected.repositories.size() != 1 || expected.total_bytes < setup.bytes) {
    return fmt::format("the source was not read as one repository of at least {} bytes",
                       setup.bytes);
  }
  if (const auto& availability = expected.modes.of(mode); !availability.available) {
    return "the mode is unavailable: " + availability.reason.value_or("no reason");
  }
  model_import::ImportModelFolderPayload payload;
  payload.operation_id = fmt::format("bench-import-{}", ++setup.imports);
  payload.path = expected.canonical_path;
  payload.mode = mode;
  payload.expected = expected;
  for (const model_import::ProbeImportUnit& unit : expected.units) {
    payload.selected_unit_ids.push_back(model_import::unit_id(unit));
  }
  model_import::ImportOutcome outcome = setup.run_import(std::move(payload), spent);

  if (!outcome) return "the import failed: " + outcome.error()->message;
  const velmora::json::OJson& result = *outcome;
  if (result.value("status", "") != "completed")
    return "the import did not complete: " + result.dump();
  const auto& published = result["published"];
  if (!published.is_array() || published.size() != 1 ||
      published[0].value("outcome", "") != "published" ||
      published[0].value("hfRepo", "") != setup.repo_id ||
      published[0].value("sizeBytes", std::uint64_t{0}) < setup.bytes) {
    return "the import published something else: " + result.dump();
  }
  return check_import_destination(setup, mode);
}

// A wrong answer must fail the smoke run, which asserts nothing else; Google Benchmark still
// exits with 0 after a benchmark skipped with an error.
bool import_bench_failed = false;

// Also on standard error, where a machine-readable report would hide it.
void import_bench_fail(benchmark::State& state, const std::string& failed) {
  import_bench_failed = true;
  std::fprintf(stderr, "bench_import: %s\n", failed.c_str());
  state.SkipWithError(failed.c_str());
}

void run_import_benchmark(benchmark::State& state, ImportBenchKind kind,
                          model_import::ImportMode mode) {
  ImportBenchSetup& setup = import_bench_setup(kind);
  // Untimed: reads the source into the cache, and makes the file system hand out the room
  // the timed imports take again.
  std::chrono::steady_clock::duration spent{};
  if (std::string failed = import_once(setup, mode, spent); !failed.empty()) {
    return import_bench_fail(state, failed);
  }
  spent = {};
  for (auto _ : state) {
    if (std::string failed = import_once(setup, mode, spent); !failed.empty()) {
      return import_bench_fail(state, failed);
    }
  }
  const double seconds = std::chrono::duration<double>(spent).count();
  const auto imports = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(setup.files.size());
  state.counters["bytes"] = static_cast<double>(setup.bytes);
  state.counters["ms_per_import"] = seconds * 1e3 / imports;
  state.counters["MB_per_s"] = static_cast<double>(setup.bytes) * imports / 1e6 / seconds;
  state.counters["files_per_s"] = static_cast<double>(setup.files.size()) * imports / seconds;
}

void BM_ImportCopy(benchmark::State& state) {
  run_import_benchmark(state, ImportBenchKind::kCopy, model_import::ImportMode::kCopy);
}

void BM_ImportLink(benchmark::State& state) {
  run_import_benchmark(state, ImportBenchKind::kLink, model_import::ImportMode::kLink);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (auto only = velmora::bench::bench_env("VLMR_BENCH_IMPORT_TREE_ONLY")) {
      if (*only != "copy" && *only != "link") {
        std::fprintf(stderr, "VLMR_BENCH_IMPORT_TREE_ONLY must be copy or link\n");
        return 2;
      }
      const fs::path folder = write_import_tree_folder(*only == "copy" ? ImportBenchKind::kCopy
                                                                       : ImportBenchKind::kLink);
      std::printf("%s\n", folder.c_str());
      return 0;
    }
    for (auto* registered : {benchmark::RegisterBenchmark("BM_ImportCopy", BM_ImportCopy),
                             benchmark::RegisterBenchmark("BM_ImportLink", BM_ImportLink)}) {
      registered->Iterations(velmora::bench::bench_runs("VLMR_BENCH_IMPORT_RUNS", 3))
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& setup : import_bench_setups) setup.reset();
    return import_bench_failed ? 1 : 0;
  } catch (const std::exception& e) {
    for (auto& setup : import_bench_setups) setup.reset();
    std::fprintf(stderr, "bench_import: %s\n", e.what());
    return 1;
  }
}
