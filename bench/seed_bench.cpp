// The worker's side of bench/seed_compare.sh: one "cmd:seed_model_to_origin" of the repository
// bench/seed from a primary cache, to a mounted-path origin or to an NFS export, timed from the
// call to its reply. The node manifest it writes lends peers far more than any disk delivers, so
// the command's pacing never holds the copy back.
//
//   bench_seed DIR path ORIGIN
//   bench_seed DIR nfs NFS_PORT MOUNT_PORT EXPORT SUBPATH
//
// DIR/primary must hold hub/models--bench--seed. Prints the seconds taken.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_context.hpp"
#include "module.hpp"
#include "module/host.hpp"
#include "modules/cache/origin/seed_model.hpp"
#include "modules/manifest.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int fail(const std::string& why) {
  std::fprintf(stderr, "seed_bench: %s\n", why.c_str());
  return 1;
}

int run(const fs::path& dir, const core::SharedOrigin& origin) {
  core::Manifest manifest;
  manifest.data_root = (dir / "data").string();
  manifest.cache_disks.push_back(core::CacheDisk{.host_path = (dir / "primary").string()});
  manifest.shared_origin = origin;
  manifest.peer_serve.aggregate_mibps = 1000000;
  if (auto written = core::write_manifest(manifest, dir / "manifest.json"); !written) {
    return fail("write the node manifest: " + written.error().to_string());
  }

  util::Runtime runtime(util::worker_threads_from_env().value_or(util::available_cpus()));
  BenchModuleContext bench = bench_module_context(dir);
  const std::shared_ptr<core::ModuleHost>& host = bench.host;
  const std::shared_ptr<core::ModuleContext>& context = bench.context;

  json::Value payload = json::from_ordered(json::OJson{{"hfRepo", "bench/seed"}});
  const auto start = Clock::now();
  core::ModuleResult seeded =
      runtime.block_on(cache::seed_model_to_origin(std::move(payload), context));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  runtime.block_on(host->close_gates(std::chrono::seconds(5)));
  if (!seeded) return fail("seeding failed: " + seeded.error().to_string());
  if (seeded->value("seeded", false) != true) return fail("not seeded: " + seeded->dump());
  std::printf("%.6f\n", seconds);
  return 0;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using velmora::core::NfsOrigin;
  using velmora::core::PathOrigin;
  const std::string kind = argc > 2 ? argv[2] : "";
  if (argc == 4 && kind == "path") {
    return velmora::bench::run(argv[1], PathOrigin{argv[3]});
  }
  if (argc == 7 && kind == "nfs") {
    NfsOrigin origin;
    origin.host = "127.0.0.1";
    origin.export_path = argv[5];
    origin.subpath = argv[6];
    origin.nfs_port = static_cast<std::uint16_t>(std::stoul(argv[3]));
    origin.mount_port = static_cast<std::uint16_t>(std::stoul(argv[4]));
    return velmora::bench::run(argv[1], origin);
  }
  std::fprintf(stderr,
               "usage: bench_seed DIR path ORIGIN | bench_seed DIR nfs NFS_PORT MOUNT_PORT EXPORT "
               "SUBPATH\n");
  return 1;
}
