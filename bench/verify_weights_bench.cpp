// Weights verification: a forced full hash against coreutils' sha256sum over the same files, and
// the check an unchanged model gets from its verification marker.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_session.hpp"
#include "module/outbound.hpp"
#include "modules/staging/peer/progress.hpp"
#include "modules/weights/weights.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/sha256.hpp"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;
using cache::ManifestFile;
using cache::VerifyControl;
using cache::WeightsManifest;

bool smoke() { return std::getenv("VLMR_BENCH_SMOKE") != nullptr; }

// The progress a verification reports to, on a real outbound channel that keeps what it is sent
// (about one event a second), and the bytes it counted.
struct HashProgress {
  std::pair<core::OutboundSender, core::OutboundReceiver> channel = core::make_outbound_channel();
  std::shared_ptr<staging::ProgressTracker> tracker =
      std::make_shared<staging::ProgressTracker>("bench", "bench", "model", "bench", channel.first);

  std::uint64_t hashed() const {
    std::lock_guard lock(tracker->mu);
    return tracker->done_bytes;
  }
};

// Files for one benchmark, in a hub-shaped temporary directory: the marker goes beside repo/,
// the files live in repo/snapshots/rev/.
struct Model {
  testing::TempDir dir;
  fs::path repo = dir / "models--bench--model";
  fs::path snapshot = repo / "snapshots" / "rev";
  WeightsManifest manifest;
  std::string error;
};

WeightsManifest finish(std::vector<ManifestFile> files) {
  WeightsManifest manifest{
      .version = 1, .files = std::move(files), .total_size = 0, .root_sha256 = {}};
  for (const ManifestFile& file : manifest.files) manifest.total_size += file.size;
  manifest.root_sha256 = cache::compute_root_sha256(manifest.files);
  return manifest;
}

// `count` files of `bytes` random bytes each, hashed once (which also leaves them in the page
// cache, so both contenders read from memory).
std::unique_ptr<Model> random_model(std::size_t count, std::uint64_t bytes) {
  auto model = std::make_unique<Model>();
  fs::create_directories(model->snapshot);
  std::mt19937_64 random(20261213);
  std::vector<std::uint64_t> block(std::size_t{1} << 17);
  std::vector<ManifestFile> files;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = fmt::format("model-{:05}-of-{:05}.safetensors", i + 1, count);
    std::ofstream out(model->snapshot / name, std::ios::binary);
    for (std::uint64_t left = bytes; left > 0;) {
      for (auto& word : block) word = random();
      const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
    out.close();
    if (!out) {
      model->error = "could not write " + name;
      return model;
    }
    auto digest = cache::hash_file_sha256(model->snapshot / name, {});
    if (!digest) {
      model->error = digest.error().text;
      return model;
    }
    files.push_back(ManifestFile{name, *digest, bytes});
  }
  model->manifest = finish(std::move(files));
  return model;
}

// `count` small files spread over directories of 1,000, as a model of many shards would not
// be, to give the marker's per-file check its largest manifest.
std::unique_ptr<Model> many_small_files(std::size_t count) {
  auto model = std::make_unique<Model>();
  std::vector<ManifestFile> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = fmt::format("d{:03}/f{:06}.bin", i / 1000, i);
    if (i % 1000 == 0) fs::create_directories((model->snapshot / name).parent_path());
    const std::string content = fmt::format("file {}\n", i);
    testing::write_text(model->snapshot / name, content);
    files.push_back(ManifestFile{name, util::sha256_hex(content), content.size()});
  }
  model->manifest = finish(std::move(files));
  return model;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::atomic<double> g_sha256sum_gb_per_s{0};

util::Runtime& runtime() {
  static util::Runtime rt(2);
  return rt;
}

std::uint64_t file_bytes() {
  return smoke() ? (std::uint64_t{1} << 20) + 3 : std::uint64_t{1} << 30;
}

Model& large_model() {
  static std::unique_ptr<Model> model = random_model(4, file_bytes());
  return *model;
}

// sha256sum over the four files in one run, its output checked against the manifest.
void BM_Sha256sum(benchmark::State& state) {
  Model& model = large_model();
  if (!model.error.empty()) return fail(state, model.error.c_str());
  std::vector<std::string> argv = {"/usr/bin/sha256sum"};
  std::string expected;
  for (const ManifestFile& file : model.manifest.files) {
    argv.push_back((model.snapshot / file.path).string());
    expected += file.sha256 + "  " + (model.snapshot / file.path).string() + "\n";
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const testing::ProcessResult result = testing::run_process(argv, {.timeout_seconds = 600});
    seconds += seconds_since(start);
    if (result.status != 0 || result.out != expected) {
      return fail(state, ("sha256sum failed: " + result.err + result.out).c_str());
    }
  }
  const double rate = static_cast<double>(model.manifest.total_size) *
                      static_cast<double>(state.iterations()) / seconds / 1e9;
  g_sha256sum_gb_per_s.store(rate);
  state.counters["GB_per_s"] = rate;
  state.SetBytesProcessed(static_cast<std::int64_t>(model.manifest.total_size) *
                          state.iterations());
}

// verify_weights_manifest with force on the same files, each run starting without a marker.
void BM_VerifyForce(benchmark::State& state) {
  Model& model = large_model();
  if (!model.error.empty()) return fail(state, model.error.c_str());
  HashProgress progress;
  VerifyControl control{std::make_shared<std::atomic<bool>>(false), progress.tracker};
  double seconds = 0;
  for (auto _ : state) {
    fs::remove(cache::verification_marker_path(model.repo));
    const auto start = Clock::now();
    auto outcome = runtime().block_on(cache::verify_weights_manifest(
        model.repo, model.snapshot, model.manifest, "bench", true, control));
    seconds += seconds_since(start);
    if (!outcome) return fail(state, outcome.error().text.c_str());
  }
  if (progress.hashed() != model.manifest.total_size * state.iterations()) {
    return fail(state, "the forced verification did not hash every byte");
  }
  const double rate = static_cast<double>(model.manifest.total_size) *
                      static_cast<double>(state.iterations()) / seconds / 1e9;
  state.counters["GB_per_s"] = rate;
  const double reference = g_sha256sum_gb_per_s.load();
  state.counters["of_sha256sum"] = reference > 0 ? rate / reference : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(model.manifest.total_size) *
                          state.iterations());
}

// An unchanged model of range(0) small files re-checked through its marker: one marker read
// and one stat per file, no hashing.
void BM_MarkerFastPath(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::unique_ptr<Model> model = many_small_files(count);
  HashProgress progress;
  VerifyControl control{std::make_shared<std::atomic<bool>>(false), progress.tracker};
  auto first = runtime().block_on(cache::verify_weights_manifest(
      model->repo, model->snapshot, model->manifest, "bench", false, control));
  if (!first) return fail(state, first.error().text.c_str());
  if (!fs::exists(cache::verification_marker_path(model->repo))) {
    return fail(state, "the first verification wrote no marker");
  }
  staging::restart_progress_phase(*progress.tracker, "bench");
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto outcome = runtime().block_on(cache::verify_weights_manifest(
        model->repo, model->snapshot, model->manifest, "bench", false, control));
    seconds += seconds_since(start);
    if (!outcome) return fail(state, outcome.error().text.c_str());
  }
  if (progress.hashed() != 0) return fail(state, "the marker was not trusted");
  state.counters["us_per_file"] =
      seconds * 1e6 / static_cast<double>(count) / static_cast<double>(state.iterations());
  state.counters["ms_per_check"] = seconds * 1e3 / static_cast<double>(state.iterations());
}

void register_benchmarks() {
  const int rounds = smoke() ? 1 : 3;
  benchmark::RegisterBenchmark("BM_Sha256sum", BM_Sha256sum)
      ->Iterations(rounds)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_VerifyForce", BM_VerifyForce)
      ->Iterations(rounds)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_MarkerFastPath", BM_MarkerFastPath)
      ->ArgNames({"files"})
      ->Arg(smoke() ? 100 : 100000)
      ->Iterations(smoke() ? 1 : 5)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  velmora::bench::register_benchmarks();
  return velmora::bench::run_benchmarks(argc, argv);
}
