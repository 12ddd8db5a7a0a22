// The worker's side of bench/nfs_transfer_compare.sh, which times it against a one-stream read
// and libnfs's nfs-cp on the same ganesha and checks every moved file with cmp.
//
//   bench_nfs_transfer stripe NFSPORT MOUNTPORT EXPORT REMOTE_FILE LOCAL_FILE
//       striped_nfs_read of the whole file; prints "fan_out=F peak_fan_out=P peak_chunks=C"
//   bench_nfs_transfer repo NFSPORT MOUNTPORT EXPORT SUBPATH REPO_ID MODEL_DIR
//       fetch_nfs_repo of REPO_ID from the hub under SUBPATH into MODEL_DIR
//
// Remote paths are relative to the export root, "/"-separated. The server is 127.0.0.1. No rate
// limit applies. Exits 0 on success, 1 with the error on standard error, 2 on bad usage.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/origin/nfs/repo.hpp"
#include "modules/cache/origin/nfs/stripe.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "nfs_paths.hpp"
#include "util/runtime.hpp"

namespace {

using velmora::util::Task;
namespace cache = velmora::cache;

std::uint16_t port_of(std::string_view text) {
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return static_cast<std::uint16_t>(value);
}

velmora::core::NfsOrigin settings_of(const std::vector<std::string>& args) {
  return velmora::core::NfsOrigin{.host = "127.0.0.1",
                                  .export_path = args[3],
                                  .nfs_port = port_of(args[1]),
                                  .mount_port = port_of(args[2])};
}

Task<std::expected<void, std::string>> stripe(std::vector<std::string> args) {
  const velmora::core::NfsOrigin settings = settings_of(args);
  auto opening = cache::open_nfs_origin(settings);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  auto resolving = velmora::bench::resolve_nfs_path(*opened, args[4]);
  auto file = co_await std::move(resolving);
  auto closing = cache::close_nfs_origin(std::move(*opened));
  co_await std::move(closing);
  if (!file) co_return std::unexpected(file.error());
  const std::uint64_t size = file->attributes ? file->attributes->size : 0;
  auto reading =
      cache::striped_nfs_read(settings, file->handle, args[5], 0, size, nullptr, nullptr);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(read.error());
  std::printf("fan_out=%u peak_fan_out=%u peak_chunks=%u\n", read->final_fan_out,
              read->peak_fan_out, read->peak_chunks_held);
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> repo(std::vector<std::string> args) {
  cache::NfsRepoFetch fetch;
  fetch.settings = settings_of(args);
  fetch.settings.subpath = args[4];
  fetch.repo_id = args[5];
  fetch.model_dir = args[6];
  auto fetching = cache::fetch_nfs_repo(std::move(fetch));
  co_return co_await std::move(fetching);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool usage_ok =
      (args.size() == 6 && args[0] == "stripe") || (args.size() == 7 && args[0] == "repo");
  if (!usage_ok) {
    std::fprintf(stderr,
                 "usage: %s stripe NFSPORT MOUNTPORT EXPORT REMOTE_FILE LOCAL_FILE\n"
                 "       %s repo NFSPORT MOUNTPORT EXPORT SUBPATH REPO_ID MODEL_DIR\n",
                 argv[0], argv[0]);
    return 2;
  }
  // The worker's own default: one runtime thread per CPU the process may use.
  velmora::util::Runtime runtime(velmora::util::available_cpus());
  auto done = args[0] == "stripe" ? runtime.block_on(stripe(std::move(args)))
                                  : runtime.block_on(repo(std::move(args)));
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
