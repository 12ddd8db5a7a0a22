/*
 * Answers what a shared model origin holds, asking the same questions of two back ends. The public
 * coroutines look at the origin variant: an NFS export is opened and queried through awaited
 * calls, while a mounted path goes to blocking file-system helpers through spawn_blocking. A
 * snapshot is found by going from the hub to the repository directory, its main revision and the
 * directory of that revision, then listing the files below it. A missing step gives an empty
 * optional, while NFS errors and failed listings come back as text.
 */
#include "modules/cache/origin/mod.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "modules/cache/private_metadata.hpp"
#include "util/text.hpp"

namespace velmora::cache {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrivateRepoPrefix = "vlmr/";

// The result converts to a std::expected of whatever value type the caller returns, so functions
// with different results can share it.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// An inode number is unique only within its device, so both must match before two directories
// count as the same one.
struct DirectoryId {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const DirectoryId&) const = default;
};

// Applied to a file's finished path, because the walk keeps raw bytes while it descends. A file
// named "a\b" is listed as "a/b".
std::string snapshot_path_text(std::string relative) {
  std::string text = util::utf8_lossy(std::move(relative));
  std::ranges::replace(text, '\\', '/');
  return text;
}

// `relative` is the raw path of `directory` below the walk's root ("" for the root itself);
// `ancestors` holds the directories from the root down to `directory`.
std::expected<void, std::string> list_snapshot_directory(const fs::path& directory,
                                                         const std::string& relative,
                                                         std::vector<DirectoryId>& ancestors,
                                                         std::vector<OriginSnapshotFile>& out) {
  // The constructor and increment report through ec instead of throwing. A failed step ends the
  // loop, and the check after the loop turns it into an error; an empty directory leaves ec clear
  // and adds nothing.
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    struct stat st {};
    // stat follows links, so type and size are those of the target. A dangling link, or an entry
    // removed since the directory was read, does not fail the listing.
    if (::stat(path.c_str(), &st) != 0) continue;
    const std::string name = path.filename().native();
    // At the root "config.json" stays as it is; inside "sub" it becomes "sub/config.json".
    std::string below = relative.empty() ? name : relative + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      const DirectoryId id{st.st_dev, st.st_ino};
      // The comparison covers the current path, not every directory seen so far. If x/up links to
      // x, the ancestors already hold x when up is reached, so the walk does not descend again.
      if (std::ranges::find(ancestors, id) != ancestors.end()) continue;
      ancestors.push_back(id);
      auto listed = list_snapshot_directory(path, below, ancestors, out);
      // Popped before the result is checked, so the ancestors are back to this directory's own
      // path for the next entry and also on failure.
      ancestors.pop_back();
      if (!listed) return listed;
    } else {
      out.push_back({snapshot_path_text(std::move(below)), static_cast<std::uint64_t>(st.st_size)});
    }
  }
  if (ec) return fail(fmt::format("{}: {}", directory.string(), ec.message()));
  return {};
}

// The part of `path` below `root`, compared component by component; none when it is not below.
std::optional<std::string> relative_below(const fs::path& root, const fs::path& path) {
  // Works on the path text without resolving links or "..". With root /o/snap, the path
  // /o/snap/a/b gives "a/b", /o/snap itself gives "", and /o/snap2 gives none because the last
  // component differs.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing "/"
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  std::string relative;
  for (; p != path.end(); ++p) {
    // A trailing "/" on the path shows up as an empty component, which would otherwise add a stray
    // separator.
    if (p->empty()) continue;
    if (!relative.empty()) relative += '/';
    relative += p->native();
  }
  return relative;
}

// The separate stat lets a missing mount point be told apart from one that exists but cannot be
// listed.
std::expected<void, std::string> probe_path_origin(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(fmt::format("shared origin not mounted at {}", path.string()));
  }
  std::error_code ec;
  // Opening the directory is the whole test, and its entries are not looked at. It also fails when
  // the path names a regular file.
  const fs::directory_iterator it(path, ec);
  if (ec)
    return fail(fmt::format("shared origin not readable: {} ({})", path.string(), ec.message()));
  return {};
}

std::expected<std::optional<OriginSnapshot>, std::string> list_path_origin_snapshot(
    const fs::path& origin_path, const std::string& repo_id) {
  const fs::path repo_dir = hub_subdir(origin_path) / hub_repo_dir_name(repo_id);
  // A repository without a main snapshot, or whose revision cannot be read, counts as not held
  // rather than as an error.
  if (!has_main_snapshot(repo_dir)) return std::optional<OriginSnapshot>{};
  auto revision = read_main_revision(repo_dir);
  if (!revision) return std::optional<OriginSnapshot>{};
  // Built before the revision is moved into the result below, since the move may leave the string
  // empty.
  const fs::path snapshot = repo_dir / "snapshots" / *revision;
  OriginSnapshot listed{std::move(*revision), {}};
  // Root and start directory are the same, so the listed paths begin at the snapshot. On failure
  // the partly filled result is dropped.
  auto files = list_local_snapshot_files(snapshot, snapshot, listed.files);
  if (!files) return fail("list origin snapshot: " + files.error());
  return std::optional<OriginSnapshot>{std::move(listed)};
}

util::Task<std::expected<std::optional<OriginSnapshot>, std::string>> find_nfs_origin_snapshot(
    NfsOrigin& origin, std::string repo_id) {
  using Absent = std::optional<OriginSnapshot>;
  // Each lookup in this chain has three outcomes: an error ends the search with its text, an empty
  // optional means the origin does not hold the snapshot, and a handle is the starting point of a
  // later lookup.
  auto lookup_hub = nfs_lookup_dir(origin, origin.root, kHubDirName);
  auto hub = co_await std::move(lookup_hub);
  if (!hub) co_return fail(std::move(hub.error()));
  if (!*hub) co_return Absent{};
  const std::string repo_dir = hub_repo_dir_name(repo_id);
  auto lookup_repo = nfs_lookup_dir(origin, **hub, repo_dir);
  auto repo = co_await std::move(lookup_repo);
  if (!repo) co_return fail(std::move(repo.error()));
  if (!*repo) co_return Absent{};
  auto read_revision = read_nfs_main_revision(origin, **repo);
  auto revision = co_await std::move(read_revision);
  if (!revision) co_return fail(std::move(revision.error()));
  if (!*revision) co_return Absent{};
  auto lookup_snapshots = nfs_lookup_dir(origin, **repo, "snapshots");
  auto snapshots = co_await std::move(lookup_snapshots);
  if (!snapshots) co_return fail(std::move(snapshots.error()));
  if (!*snapshots) co_return Absent{};
  auto lookup_snapshot = nfs_lookup_dir(origin, **snapshots, **revision);
  auto snapshot = co_await std::move(lookup_snapshot);
  if (!snapshot) co_return fail(std::move(snapshot.error()));
  if (!*snapshot) co_return Absent{};

  std::vector<NfsSnapshotFile> records;
  // Gets the handles from the repository down to the snapshot, outermost first, and an empty
  // relative path because the walk starts at the snapshot itself.
  auto walk = walk_nfs_snapshot(origin, {**repo, **snapshots, **snapshot}, "", records, 0);
  auto walked = co_await std::move(walk);
  if (!walked) co_return fail(std::move(walked.error()));
  OriginSnapshot listed{std::move(**revision), {}};
  listed.files.reserve(records.size());
  for (NfsSnapshotFile& record : records) {
    listed.files.push_back({std::move(record.path), record.size});
  }
  // The alias is just the optional type: with a value, as here, it means found.
  co_return Absent{std::move(listed)};
}

util::Task<std::expected<void, std::string>> probe_nfs_origin(core::NfsOrigin settings) {
  auto open = open_nfs_origin(std::move(settings));
  auto origin = co_await std::move(open);
  if (!origin) co_return fail(std::move(origin.error()));
  // One page from the start says the root can be listed; a large root is never read whole.
  auto read_page = nfs_read_dir_page(*origin, origin->root, 0, std::string(8, '\0'));
  auto page = co_await std::move(read_page);
  if (!page) co_return fail(std::move(page.error()));
  auto close = close_nfs_origin(std::move(*origin));
  co_await std::move(close);
  co_return std::expected<void, std::string>{};
}

util::Task<std::expected<std::optional<OriginSnapshot>, std::string>> list_nfs_origin_snapshot(
    core::NfsOrigin settings, std::string repo_id) {
  auto open = open_nfs_origin(std::move(settings));
  auto origin = co_await std::move(open);
  if (!origin) co_return fail(std::move(origin.error()));
  // The search uses the origin by reference, so it must complete before the origin is moved into
  // the close below.
  auto find = find_nfs_origin_snapshot(*origin, std::move(repo_id));
  auto found = co_await std::move(find);
  // Closed before the result is looked at, so a search that failed or found nothing unmounts as
  // well.
  auto close = close_nfs_origin(std::move(*origin));
  co_await std::move(close);
  co_return found;
}

}  // namespace

util::Task<std::expected<void, std::string>> probe_shared_origin(core::SharedOrigin origin) {
  if (auto* nfs = std::get_if<core::NfsOrigin>(&origin)) {
    auto probe = probe_nfs_origin(std::move(*nfs));
    co_return co_await std::move(probe);
  }
  // The lambda holds its own path, so the blocking work does not refer to this coroutine's
  // parameters.
  auto probe =
      util::spawn_blocking([path = fs::path(std::get<core::PathOrigin>(origin).host_path)] {
        return probe_path_origin(path);
      });
  co_return co_await std::move(probe);
}

util::Task<std::expected<std::optional<OriginSnapshot>, std::string>> list_origin_snapshots(
    core::SharedOrigin origin, std::string repo_id) {
  if (auto* nfs = std::get_if<core::NfsOrigin>(&origin)) {
    auto list = list_nfs_origin_snapshot(std::move(*nfs), std::move(repo_id));
    co_return co_await std::move(list);
  }
  // The NFS branch has already returned here, so repo_id has not been moved from.
  auto list = util::spawn_blocking(
      [path = fs::path(std::get<core::PathOrigin>(origin).host_path),
       repo_id = std::move(repo_id)] { return list_path_origin_snapshot(path, repo_id); });
  co_return co_await std::move(list);
}

util::Task<std::expected<std::vector<SharedOriginModel>, std::string>> list_origin_models(
    core::SharedOrigin origin, std::size_t limit) {
  if (auto* nfs = std::get_if<core::NfsOrigin>(&origin)) {
    auto list = list_nfs_origin_models(std::move(*nfs), limit);
    co_return co_await std::move(list);
  }
  // The local listing returns a plain vector, so on this branch an unreadable hub gives an empty
  // list instead of an error.
  auto list = util::spawn_blocking([path = fs::path(std::get<core::PathOrigin>(origin).host_path),
                                    limit] { return list_local_origin_models(path, limit); });
  co_return co_await std::move(list);
}

std::expected<void, std::string> list_local_snapshot_files(const fs::path& root,
                                                           const fs::path& directory,
                                                           std::vector<OriginSnapshotFile>& out) {
  const auto relative = relative_below(root, directory);
  if (!relative) {
    return fail(fmt::format("{} is not below {}", directory.string(), root.string()));
  }
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) {
    return fail(fmt::format("{}: {}", directory.string(),
                            std::error_code(errno, std::system_category()).message()));
  }
  // Starting with the directory itself lets a link straight back to it be recognised. Files
  // appended before a later failure stay in out.
  std::vector<DirectoryId> ancestors = {{st.st_dev, st.st_ino}};
  return list_snapshot_directory(directory, *relative, ancestors, out);
}

std::vector<SharedOriginModel> list_local_origin_models(const fs::path& origin_path,
                                                        std::size_t limit) {
  const fs::path hub = hub_subdir(origin_path);
  std::vector<std::string> names = list_hub_repos(hub);
  // Sorted before the limit applies, so which models are kept does not depend on directory order.
  std::ranges::sort(names);
  std::vector<SharedOriginModel> models;
  for (const std::string& name : names) {
    // Counts models added, not names tried: with a limit of 2 and three names of which the first
    // has no main snapshot, the second and third are returned.
    if (models.size() >= limit) break;
    const fs::path repo_dir = hub / name;
    if (!has_main_snapshot(repo_dir)) continue;
    auto id = repo_id_from_hub_dir(name);
    if (!id) continue;
    SharedOriginModel model;
    model.revision = read_main_revision(repo_dir);
    // A private model is left out unless both its revision and its metadata can be read, while a
    // hub model is listed even without a revision.
    if (id->starts_with(kPrivateRepoPrefix)) {
      if (!model.revision) continue;
      auto metadata = read_private_metadata(repo_dir, *id, *model.revision);
      if (!metadata) continue;
      model.private_metadata = private_metadata_value(*metadata);
    }
    // Moved only now, because the prefix test and the metadata read above still need the id.
    model.hf_repo = std::move(*id);
    model.size_bytes = dir_tree_bytes(repo_dir);
    models.push_back(std::move(model));
  }
  return models;
}

std::vector<std::string> list_hub_repos(const fs::path& hub_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(hub_dir, ec);
  // Matches on the name alone, without checking that the entry is a directory. A read error part
  // way ends the loop and keeps the names gathered so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = util::utf8_lossy(it->path().filename().native());
    if (name.starts_with(kRepoDirPrefix)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace velmora::cache
