// The worker's side of bench/nfs_compare.sh, which times it against libnfs's own nfs-cp and
// nfs-ls on the same ganesha and checks every moved file with cmp.
//
//   bench_nfs read   NFSPORT MOUNTPORT EXPORT REMOTE_FILE LOCAL_FILE  NfsReadQueue, in order
//   bench_nfs upload NFSPORT MOUNTPORT EXPORT LOCAL_DIR REMOTE_DIR     nfs_upload_tree, no limit
//   bench_nfs list   NFSPORT MOUNTPORT EXPORT REMOTE_DIR               nfs_read_dir
//
// Remote paths are relative to the export root, "/"-separated. The server is 127.0.0.1. `list`
// prints the number of entries. Exits 0 on success, 1 with the error on standard error, 2 on bad
// usage.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "modules/cache/origin/nfs/seed.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "nfs_paths.hpp"
#include "util/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::util::Task;
namespace cache = velmora::cache;

// Bytes asked of the origin reader at a time, as the worker's own copies ask for them: a chunk
// that is written while it is still in the processor's caches, with the next ones read meanwhile.
constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;

std::uint16_t port_of(std::string_view text) {
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return static_cast<std::uint16_t>(value);
}

Task<std::expected<void, std::string>> run(std::vector<std::string> args) {
  const std::string& mode = args[0];
  velmora::core::NfsOrigin settings{.host = "127.0.0.1",
                                    .export_path = args[3],
                                    .nfs_port = port_of(args[1]),
                                    .mount_port = port_of(args[2])};
  auto opening = cache::open_nfs_origin(settings);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  cache::NfsOrigin& origin = *opened;
  std::expected<void, std::string> outcome;

  if (mode == "read") {
    auto resolving = velmora::bench::resolve_nfs_path(origin, args[4]);
    auto file = co_await std::move(resolving);
    if (!file) co_return std::unexpected(file.error());
    const std::uint64_t size = file->attributes ? file->attributes->size : 0;
    std::ofstream out(args[5], std::ios::binary | std::ios::trunc);
    cache::NfsReadQueue reads(origin, file->handle);
    std::uint64_t ahead = 0;
    std::vector<std::string> spares;
    for (std::uint64_t offset = 0; offset < size && outcome;) {
      while (reads.queued() < cache::kNfsReadsInFlight && ahead < size) {
        const std::uint64_t length = std::min(kChunk, size - ahead);
        std::string buffer;
        if (!spares.empty()) {
          buffer = std::move(spares.back());
          spares.pop_back();
        }
        if (auto queued = reads.queue(ahead, length, std::move(buffer)); !queued) {
          outcome = std::unexpected(queued.error());
          break;
        }
        ahead += length;
      }
      if (!outcome) break;
      auto reading = reads.next();
      auto data = co_await std::move(reading);
      if (!data) {
        outcome = std::unexpected(data.error());
        break;
      }
      out.write(data->data(), static_cast<std::streamsize>(data->size()));
      offset += data->size();
      spares.push_back(std::move(*data));
    }
    out.close();
    if (outcome && !out) outcome = std::unexpected("write " + args[5] + " failed");
  } else if (mode == "upload") {
    auto resolving = velmora::bench::resolve_nfs_path(origin, args[5]);
    auto dir = co_await std::move(resolving);
    if (!dir) co_return std::unexpected(dir.error());
    auto uploading = cache::nfs_upload_tree(origin, args[4], dir->handle, nullptr, 0);
    outcome = co_await std::move(uploading);
  } else {
    auto resolving = velmora::bench::resolve_nfs_path(origin, args[4]);
    auto dir = co_await std::move(resolving);
    if (!dir) co_return std::unexpected(dir.error());
    auto listing = cache::nfs_read_dir(origin, dir->handle);
    auto entries = co_await std::move(listing);
    if (!entries) {
      outcome = std::unexpected(entries.error());
    } else {
      std::printf("%zu\n", entries->size());
    }
  }
  auto closing = cache::close_nfs_origin(std::move(origin));
  co_await std::move(closing);
  co_return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool usage_ok = (args.size() == 6 && (args[0] == "read" || args[0] == "upload")) ||
                        (args.size() == 5 && args[0] == "list");
  if (!usage_ok) {
    std::fprintf(stderr,
                 "usage: %s read|upload NFSPORT MOUNTPORT EXPORT FROM TO\n"
                 "       %s list NFSPORT MOUNTPORT EXPORT DIR\n",
                 argv[0], argv[0]);
    return 2;
  }
  velmora::util::Runtime runtime(1);
  auto done = runtime.block_on(run(std::move(args)));
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
