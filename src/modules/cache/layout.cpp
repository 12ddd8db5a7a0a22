/*
 * Maps repository ids to cache folder names and back, finds the revision a repository's refs name,
 * compares snapshot files with a plan and measures directories. The snapshot helpers share one
 * shape, a repository folder with refs/ and snapshots/<revision>/ in it, and has_main_snapshot
 * builds on read_main_revision. The two measures differ: dir_tree_bytes ignores links below its
 * start and stops at a fixed depth, while dir_usage_bytes follows links to any depth. Disk errors
 * show up as an empty optional, false or a smaller total. No state is kept between calls.
 */
#include "modules/cache/layout.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "modules/cache/dir_scan.hpp"
#include "util/arith.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;

// Counted from 0, so files at depths 0 to 6 are added up and directories below depth 6 are not
// opened.
constexpr std::uint32_t kTreeDepthLimit = 7;
// A ref holds one revision; anything much larger is not a ref.
constexpr std::size_t kMaxRefBytes = 4096;
constexpr std::string_view kGgufSuffix = ".gguf";
constexpr std::size_t kShardSuffixLength = 15;  // "-00001-of-00003"

using util::saturating_add;

// True for empty text too; is_exact_revision settles the length first.
bool is_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// "-", five digits, "-of-", five digits.
bool is_shard_suffix(std::string_view s) {
  return s.size() == kShardSuffixLength && s[0] == '-' && all_digits(s.substr(1, 5)) &&
         s.substr(6, 4) == "-of-" && all_digits(s.substr(10, 5));
}

}  // namespace

fs::path hub_subdir(const fs::path& root) { return root / kHubDirName; }

std::string hub_repo_dir_name(std::string_view repo_id) {
  std::string name(kRepoDirPrefix);
  for (char c : repo_id) {
    if (c == '/') {
      name += "--";
    } else {
      name += c;
    }
  }
  return name;
}

std::optional<std::string> repo_id_from_hub_dir(std::string_view name) {
  // A name that is nothing but the prefix would give an empty id, so it is refused as well.
  if (!name.starts_with(kRepoDirPrefix) || name.size() == kRepoDirPrefix.size()) {
    return std::nullopt;
  }
  std::string_view rest = name.substr(kRepoDirPrefix.size());
  std::string id;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Pairs are taken from the left, so "a---b" gives "a/-b". At the end substr returns a single
    // character, so a lone last "-" is kept.
    if (rest.substr(i, 2) == "--") {
      id += '/';
      ++i;
    } else {
      id += rest[i];
    }
  }
  return id;
}

// Full-length hashes only: a branch name or a shortened hash is refused.
bool is_exact_revision(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && is_hex(text);
}

std::optional<std::string> read_main_revision(const fs::path& repo_dir) {
  const fs::path refs = repo_dir / "refs";
  std::error_code ec;
  if (!fs::is_directory(refs, ec)) return std::nullopt;
  std::vector<std::string> names;
  fs::directory_iterator it(refs, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A dot name is a writer's temporary file (the next refs/main before its rename), no ref:
    // taken for one, a publication cut before its rename would look finished.
    if (util::is_utf8(name) && !name.starts_with('.')) names.push_back(std::move(name));
  }
  if (names.empty()) return std::nullopt;
  // Without a "main" ref the first name is used, so sorting keeps that choice independent of
  // directory order: "v1" and "dev" give "dev".
  std::ranges::sort(names);
  const std::string ref =
      std::ranges::find(names, "main") != names.end() ? std::string("main") : names.front();
  auto text = util::read_file(refs / ref, kMaxRefBytes);
  if (!text) return std::nullopt;
  // A newline after the hash would otherwise make the length 41 and fail the check below.
  const std::string_view revision = util::trim_unicode(*text);
  // Callers use the result as a folder name under snapshots/; hexadecimal digits alone cannot form
  // a separator or "..".
  if (!is_exact_revision(revision)) return std::nullopt;
  return std::string(revision);
}

bool has_main_snapshot(const fs::path& repo_dir) {
  std::error_code ec;
  if (!fs::exists(repo_dir, ec)) return false;
  const auto revision = read_main_revision(repo_dir);
  return revision && fs::is_directory(repo_dir / "snapshots" / *revision, ec);
}

std::optional<std::uint64_t> snapshot_file_size(const fs::path& repo_dir, std::string_view revision,
                                                std::string_view relative) {
  std::error_code ec;
  // file_size follows links, so a linked file reports its target's size and a dangling link counts
  // as absent.
  const std::uintmax_t size = fs::file_size(repo_dir / "snapshots" / revision / relative, ec);
  if (ec) return std::nullopt;
  return size;
}

std::vector<PlannedFile> missing_snapshot_files(const fs::path& repo_dir, std::string_view revision,
                                                std::span<const PlannedFile> planned) {
  std::vector<PlannedFile> missing;
  for (const PlannedFile& file : planned) {
    // An empty optional differs from a size, so an absent file is listed, as is one of another
    // length. Contents are not compared.
    if (snapshot_file_size(repo_dir, revision, file.path) != file.size) missing.push_back(file);
  }
  return missing;
}

// "Q4/M-00002-of-00003.GGUF" becomes "q4/m.gguf": a shard's name comes back in lower case, so
// shards spelled differently still agree. Other names are returned as they were spelled.
std::string split_gguf_shard_name(std::string_view name) {
  const std::string lower = util::to_lower_ascii(name);
  if (!lower.ends_with(kGgufSuffix)) return std::string(name);
  const std::string_view stem =
      std::string_view(lower).substr(0, lower.size() - kGgufSuffix.size());
  if (stem.size() >= kShardSuffixLength &&
      is_shard_suffix(stem.substr(stem.size() - kShardSuffixLength))) {
    return std::string(stem.substr(0, stem.size() - kShardSuffixLength)) + std::string(kGgufSuffix);
  }
  return std::string(name);
}

std::expected<void, std::string> check_canonical_relative_path(std::string_view path,
                                                               std::string_view what) {
  // The explicit length 2 keeps the NUL in the set of refused characters; a plain literal would
  // end before it.
  bool ok = !path.empty() && !path.starts_with('/') &&
            path.find_first_of(std::string_view("\\\0", 2)) == std::string_view::npos;
  for (std::string_view rest = path; ok;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // An empty part catches "a//b" and also "a/", whose last part is empty.
    ok = !part.empty() && part != "." && part != "..";
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (ok) return {};
  return std::unexpected("invalid " + std::string(what) + ": expected a canonical relative path");
}

// Units of 2^30 bytes, rounded to two decimals: 1610612736 gives 1.5, and 5 MiB (about 0.0049)
// gives 0.
double gigabytes(std::uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / static_cast<double>(1ULL << 30) * 100.0) / 100.0;
}

namespace {

// dir_tree_bytes of the open directory `dir_fd` at `depth` (below the limit). The entry's own
// type comes with the listing, so only regular files cost a metadata call (for their size), and
// every call is relative to the directory, with no path to resolve again.
std::uint64_t tree_bytes_at(int dir_fd, std::uint32_t depth) {
  std::uint64_t total = 0;
  scan_dir(dir_fd, [&](const ScannedEntry& entry) {
    bool directory = entry.type == DT_DIR;
    // Some filesystems report no type; the metadata call then decides between file and directory.
    // A listed link matches neither case and adds nothing.
    if (entry.type == DT_REG || entry.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      if (S_ISREG(st.st_mode)) {
        total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
        return;
      }
      directory = S_ISDIR(st.st_mode);
    }
    if (!directory || depth + 1 >= kTreeDepthLimit) return;
    // Not following: a link swapped in since the listing counts nothing, as a link does.
    const util::UniqueFd sub = open_dir_at(dir_fd, entry.name, false);
    if (sub) total = saturating_add(total, tree_bytes_at(sub.get(), depth + 1));
  });
  return total;
}

}  // namespace

std::uint64_t dir_tree_bytes(const fs::path& dir, std::uint32_t depth) {
  if (depth >= kTreeDepthLimit) return 0;
  // The start itself may be a link and is followed, unlike the links found below it.
  const util::UniqueFd fd = open_dir_at(AT_FDCWD, dir.c_str(), true);
  if (!fd) return 0;
  return tree_bytes_at(fd.get(), depth);
}

std::uint64_t dir_usage_bytes(const fs::path& dir) {
  struct stat root {};
  if (::stat(dir.c_str(), &root) != 0) return 0;
  // Holds each directory seen, the start included, so link cycles end and no directory is counted
  // twice. Files are not recorded: one reached by two names adds its size twice.
  std::set<std::pair<dev_t, ino_t>> visited = {{root.st_dev, root.st_ino}};
  // An explicit stack in place of recursion, so deep trees need no depth limit.
  std::vector<fs::path> pending = {dir};
  std::uint64_t total = 0;
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // Recorded when queued rather than when read, so a directory linked from two places is
        // queued once.
        if (visited.insert({st.st_dev, st.st_ino}).second) pending.push_back(it->path());
      } else {
        total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
      }
    }
  }
  return total;
}

}  // namespace velmora::cache
