#include "modules/cache/origin/nfs/repo.hpp"

#include <utility>

#include "modules/cache/origin/nfs/walk.hpp"
#include "util/text.hpp"

namespace velmora::cache {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

util::Task<std::expected<void, std::string>> walk_nfs_repo_tree(NfsOrigin& origin,
                                                                NfsFileHandle directory,
                                                                std::string prefix,
                                                                std::uint32_t depth,
                                                                RepoTree& out) {
  if (depth > kMaxRepoTreeDepth) co_return fail("nfs origin: repo tree too deep");
  auto list = nfs_read_dir(origin, directory);
  auto listing = co_await std::move(list);
  if (!listing) co_return fail(std::move(listing.error()));

  for (NfsDirEntry& entry : *listing) {
    std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    switch (entry.kind) {
      case NfsFileType::kRegular:
        if (!entry.handle) co_return fail("nfs origin: server returned no file handle");
        out.files.push_back({std::move(path), std::move(*entry.handle), entry.size});
        break;
      case NfsFileType::kDirectory: {
        if (!entry.handle) co_return fail("nfs origin: server returned no dir handle");
        out.directories.push_back(path);
        auto walk =
            walk_nfs_repo_tree(origin, std::move(*entry.handle), std::move(path), depth + 1, out);
        auto walked = co_await std::move(walk);
        if (!walked) co_return walked;
        break;
      }
      case NfsFileType::kSymlink: {
        if (!entry.handle) co_return fail("nfs origin: server returned no link handle");
        auto readlink = nfs_readlink(origin, *entry.handle);
        auto target = co_await std::move(readlink);
        if (!target) co_return fail(std::move(target.error()));
        out.links.push_back({std::move(path), util::utf8_lossy(std::move(*target))});
        break;
      }
      default:
        break;
    }
  }
  co_return std::expected<void, std::string>{};
}

util::Task<std::expected<void, std::string>> fetch_nfs_repo(NfsRepoFetch) {
  co_return fail("nfs origin: whole-repo fetch is unavailable");
}

}  // namespace velmora::cache
