// The worker's side of bench/stage_download.sh:
//   bench_stage_download DIR LIST
// stages one model through stage_model, as a stage operation without a byte-rate cap and with the
// stage command's default connection budget, from a per-file source plan whose files are the
// lines of LIST ("<relPath> <sizeBytes> <sha256> <upstream URL>"), into a primary cache root made
// under DIR (the node manifest is written to DIR too). The model carries a weights manifest of the
// same files, so the staged copy is checked against it before the call ends, as a model whose
// controller sends its manifest is. Prints one line:
//   <wall s> <CPU s> <last byte to verified s, or -> <snapshot directory>
// The wall time spans the stage_model call. The last byte is taken from the operation's
// "worker:activity" records: the first that shows a file verifying or with all its bytes
// received; the figure is the time from the latest such moment over the files to the end of the
// call, "-" when some file never showed one (small files finish between two records). Exits 1 on
// any failure.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench_context.hpp"
#include "bench_env.hpp"
#include "module.hpp"
#include "module/host.hpp"
#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/layout.hpp"
#include "modules/manifest.hpp"
#include "modules/model_import/target_lock.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/peer/progress.hpp"
#include "modules/staging/stage_model.hpp"
#include "modules/traffic/traffic.hpp"
#include "modules/weights/weights.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRepo = "bench/stage-download";
constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";
// What "cmd:stage_resources" gives an operation whose controller names no connection limit.
constexpr std::size_t kDefaultConnections = 8;

int fail(const std::string& why) {
  std::fprintf(stderr, "stage_download_bench: %s\n", why.c_str());
  return 1;
}

std::optional<staging::ModelSourcePlan> read_plan(const fs::path& list) {
  std::ifstream in(list);
  if (!in) return std::nullopt;
  staging::ModelSourcePlan plan;
  staging::ModelSourcePlanFile file;
  std::string digest;
  std::string url;
  while (in >> file.rel_path >> file.size_bytes >> digest >> url) {
    file.integrity = staging::file_integrity::Sha256{digest};
    file.sources = {staging::model_source::Upstream{url}};
    plan.files.push_back(file);
  }
  if (!in.eof() || plan.files.empty()) return std::nullopt;
  return plan;
}

cache::WeightsManifest manifest_of(const staging::ModelSourcePlan& plan) {
  cache::WeightsManifest manifest{.version = 1, .files = {}, .total_size = 0, .root_sha256 = {}};
  for (const staging::ModelSourcePlanFile& file : plan.files) {
    const auto& sha = std::get<staging::file_integrity::Sha256>(file.integrity);
    manifest.files.push_back({file.rel_path, sha.digest, file.size_bytes});
    manifest.total_size += file.size_bytes;
  }
  manifest.root_sha256 = cache::compute_root_sha256(manifest.files);
  return manifest;
}

// Unix milliseconds of the first record that showed each file's bytes all in.
using LastBytes = std::map<std::string, std::uint64_t>;

void note_last_bytes(const core::WsMessage& message, LastBytes& seen) {
  if (message.type != staging::kActivityEventType) return;
  const json::OJson& activity = message.payload["activity"];
  if (!activity.is_object() || !activity.contains("files")) return;
  for (const json::OJson& file : activity["files"]) {
    const std::string state = file.value("state", std::string());
    const bool all_in =
        file.value("receivedBytes", std::uint64_t{0}) >= file.value("sizeBytes", std::uint64_t{1});
    if (state == "verifying" || (state == "transferring" && all_in)) {
      seen.emplace(file.value("path", std::string()), message.timestamp);
    }
  }
}

// Reads the channel as the session's writer would, so that no record is dropped for want of
// room, until it is kicked; then takes what is still queued.
util::Task<void> drain(core::OutboundReceiver* outbound, LastBytes* seen) {
  for (;;) {
    auto receiving = outbound->recv_or_kicked();
    auto got = co_await std::move(receiving);
    if (got.kind != decltype(got)::Kind::kMessage) break;
    note_last_bytes(*got.message, *seen);
  }
  while (auto message = outbound->try_recv()) note_last_bytes(*message, *seen);
}

struct Outcome {
  std::expected<staging::StagedModel, staging::StageFailure> staged;
  double seconds = 0;
  std::uint64_t ended_ms = 0;
};

util::Task<Outcome> stage(staging::StageModelRequest request, core::OutboundReceiver* outbound,
                          LastBytes* seen) {
  auto draining = util::spawn(drain(outbound, seen), "bench-drain");
  const auto start = Clock::now();
  auto staging = staging::stage_model(std::move(request));
  auto staged = co_await std::move(staging);
  Outcome outcome{std::move(staged)};
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.ended_ms = core::unix_millis_now();
  outbound->kicker().kick();
  auto joining = draining.join();
  co_await std::move(joining);
  co_return outcome;
}

int run(const fs::path& dir, const fs::path& list) {
  auto plan = read_plan(list);
  if (!plan) return fail("cannot read the plan " + list.string());
  const fs::path cache = dir / "cache";
  std::error_code error;
  fs::create_directories(cache, error);
  if (error) return fail("create " + cache.string() + ": " + error.message());

  core::Manifest manifest;
  manifest.data_root = (dir / "data").string();
  manifest.cache_disks.push_back(core::CacheDisk{.host_path = cache.string()});
  if (auto written = core::write_manifest(manifest, dir / "manifest.json"); !written) {
    return fail("write the node manifest: " + written.error().to_string());
  }

  util::Runtime runtime(util::worker_threads_from_env().value_or(util::available_cpus()));
  BenchModuleContext bench = bench_module_context(dir);
  const std::shared_ptr<core::ModuleHost>& host = bench.host;
  const std::shared_ptr<core::ModuleContext>& context = bench.context;
  host->events().attach(context->outbound);

  staging::StageModelRequest request;
  request.context = context;
  request.model.hf_repo = std::string(kRepo);
  request.model.source = "hf";
  request.model.downloadable = true;
  request.model.revision = std::string(kRevision);
  request.operation_id = "bench-stage";
  request.model.manifest = manifest_of(*plan);
  request.source_plan = std::move(*plan);
  request.operation = std::make_shared<staging::StageOperation>(
      bandwidth::new_bandwidth_limiter(traffic::init_traffic_state(*host), std::nullopt),
      kDefaultConnections, model_import::ModelTarget{.repository = std::string(kRepo)});
  const std::size_t files = request.source_plan->files.size();

  LastBytes seen;
  const double cpu_before = cpu_seconds();
  Outcome outcome = runtime.block_on(stage(std::move(request), &bench.outbound, &seen));
  const double cpu = cpu_seconds() - cpu_before;
  host->events().detach();
  runtime.block_on(host->close_gates(std::chrono::seconds(5)));
  if (!outcome.staged) return fail("staging failed: " + outcome.staged.error().message);

  std::string tail = "-";
  if (seen.size() == files) {
    std::uint64_t last = 0;
    for (const auto& [path, at] : seen) last = std::max(last, at);
    const std::uint64_t span = outcome.ended_ms > last ? outcome.ended_ms - last : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(span) / 1000.0);
    tail = text;
  }
  const fs::path snapshot = fs::path(outcome.staged->host_root) / "hub" /
                            cache::hub_repo_dir_name(kRepo) / "snapshots" / kRevision;
  std::printf("%.6f %.6f %s %s\n", outcome.seconds, cpu, tail.c_str(), snapshot.c_str());
  return 0;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_stage_download DIR LIST\n");
    return 1;
  }
  return velmora::bench::run(argv[1], argv[2]);
}
