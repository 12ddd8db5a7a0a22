/*
 * Turns a folder path into a probe answer and the import plans behind it. analyse_import_source
 * first places the folder against the node's caches, because the ownership and device number found
 * there feed the later steps, then decides whether it is one repository, a hub cache or raw
 * weights. Repositories are walked and planned one by one, while a raw folder is walked once as a
 * single unit. The walk collects bytes, file count, device match and absolute links in one totals
 * object, and the available import modes follow from those. Failures and cancellation travel up
 * alike, as error text in std::expected.
 */
#include "modules/model_import/probe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "modules/cache/layout.hpp"
#include "modules/host/policy.hpp"
#include "modules/model_import/source_fs.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::model_import {
namespace {

namespace fs = std::filesystem;

using Status = std::expected<void, std::string>;

// Compared with the number of "models--" names in the hub, before unfinished ones are dropped: 512
// names pass and 513 fail, even when few of them are complete.
constexpr std::size_t kMaxHubRepositories = 512;

bool begins_with_repo_prefix(std::string_view name) {
  return name.starts_with(cache::kRepoDirPrefix);
}

// Gives a Status, so functions that return another expected type take the text out with error()
// and wrap it again.
Status listing_failure(const fs::path& dir, const ListingError& error) {
  return std::unexpected(
      fmt::format("cannot read {}: {}", dir.native(), util::system_message(error.code)));
}

// The source and the folders it is judged against, canonical.
struct Placement {
  fs::path source;
  fs::path primary;
  // Device number of the primary cache folder. The walk compares each file's st_dev with it, and
  // the link and move modes depend on the outcome.
  dev_t primary_device = 0;
  SourceOwnership ownership = SourceOwnership::kExternal;
};

// Resolves both the source and the primary cache before comparing them, since the containment
// tests work on path text and a link in either path would mislead them. The checks run from cheap
// to costly, and the Placement is handed out only once every field is set.
std::expected<Placement, std::string> place_source(std::string_view text,
                                                   const ImportCacheConfig& config,
                                                   const ImportCancelCheck& cancel) {
  auto checked = check_host_path_text(text);
  if (!checked) return std::unexpected(checked.error().message());
  if (auto stop = cancel.check(); !stop) return std::unexpected(std::move(stop.error()));

  Placement placement;
  auto source = real_path(*checked);
  if (!source) {
    return std::unexpected("cannot resolve source folder: " + util::system_message(source.error()));
  }
  auto source_stat = util::stat_path(*source);
  if (!source_stat || !S_ISDIR(source_stat->st_mode)) {
    return std::unexpected(std::string("source path is not a directory"));
  }
  // Tested on the resolved path, because links can lead to a name other than the one typed, and
  // this resolved name is what goes into the response as canonical_path.
  if (!util::is_utf8(source->native())) {
    return std::unexpected(std::string("source path is not valid UTF-8"));
  }
  placement.source = std::move(*source);

  const ImportCacheRoots roots = resolve_import_cache_roots(config);
  auto primary = real_path(roots.primary);
  if (!primary) {
    return std::unexpected(fmt::format("cannot resolve primary cache folder {}: {}",
                                       roots.primary.native(),
                                       util::system_message(primary.error())));
  }
  auto primary_stat = util::stat_path(*primary);
  if (!primary_stat || !S_ISDIR(primary_stat->st_mode)) {
    return std::unexpected(std::string("primary cache path is not a directory"));
  }
  placement.primary = std::move(*primary);
  // The first argument is the inner path. With the primary at /data/cache, a source of /data or
  // /data/cache is refused here, while /data/cache/other passes on to the hub test below.
  if (util::lexically_at_or_under(placement.primary, placement.source)) {
    return std::unexpected(std::string("source folder cannot be the primary cache or contain it"));
  }
  // The hub is judged where it really is as well: a hub that is a link to another folder would
  // otherwise let an import read from the very folder it publishes into.
  const fs::path hub = cache::hub_subdir(placement.primary);
  auto real_hub = real_path(hub);
  // A hub that does not resolve, for instance because it does not exist yet, is no error: only the
  // comparison with its plain path applies then.
  if (util::lexically_at_or_under(placement.source, hub) ||
      (real_hub && util::lexically_at_or_under(placement.source, *real_hub))) {
    return std::unexpected(std::string("source folder is already inside the managed primary hub"));
  }
  auto ownership = classify_source_ownership(placement.source, placement.primary, roots);
  if (!ownership) return std::unexpected(std::move(ownership.error()));
  placement.ownership = *ownership;

  auto primary_meta = util::stat_path(placement.primary);
  if (!primary_meta) {
    return std::unexpected("cannot inspect primary cache: " +
                           util::errno_message(primary_meta.error()));
  }
  placement.primary_device = primary_meta->st_dev;
  return placement;
}

// The "models--" directories of a hub folder, sorted, complete ones only, read.
std::expected<std::vector<HubRepositoryDir>, std::string> list_hub_repositories(
    const fs::path& hub, const ImportCancelCheck& cancel) {
  auto names = sorted_entry_names(hub);
  if (!names) {
    // A directory that cannot be opened and one that fails while its entries are being read give
    // different texts; `opening` tells them apart.
    if (!names.error().opening) {
      return std::unexpected(fmt::format("cannot read entry in {}: {}", hub.native(),
                                         util::system_message(names.error().code)));
    }
    return std::unexpected(listing_failure(hub, names.error()).error());
  }
  std::vector<fs::path> collected;
  for (const std::string& name : *names) {
    if (auto stop = cancel.check(); !stop) return std::unexpected(std::move(stop.error()));
    // Stands before the prefix filter, so one undecodable name fails the whole listing even if it
    // belongs to no repository.
    if (!util::is_utf8(name))
      return std::unexpected(std::string("source contains a non-UTF-8 path"));
    if (!begins_with_repo_prefix(name)) continue;
    const fs::path entry = hub / name;
    // lstat looks at the entry itself, so a link is recognised here and fails the listing,
    // whatever it points at.
    auto meta = util::lstat_path(entry);
    if (!meta) {
      return std::unexpected(
          fmt::format("cannot inspect {}: {}", entry.native(), util::errno_message(meta.error())));
    }
    if (S_ISLNK(meta->st_mode)) {
      return std::unexpected(
          fmt::format("repository directory {} cannot be a symlink", entry.native()));
    }
    collected.push_back(entry);
  }
  if (collected.size() > kMaxHubRepositories) {
    return std::unexpected(
        fmt::format("source contains more than {} Hugging Face repositories", kMaxHubRepositories));
  }
  std::vector<HubRepositoryDir> repositories;
  for (const fs::path& dir : collected) {
    // Unfinished repositories are passed over, as is an entry that has vanished since the listing.
    // One that cannot be examined stays in and goes on to the parser.
    if (!probe_counts_hub_entry(dir)) continue;
    auto parsed = parse_hub_repository_dir(dir);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    repositories.push_back(std::move(*parsed));
  }
  if (repositories.empty()) {
    return std::unexpected(std::string("Hugging Face cache contains no complete repositories"));
  }
  // Name order is not id order. "models--a--b" lists before "models--a-b--c", yet "a-b/c" sorts
  // before "a/b" because "-" is a smaller byte than "/".
  std::ranges::sort(repositories, {}, &HubRepositoryDir::repo_id);
  return repositories;
}

// The repositories of a hub kind, measured and planned, with the folder's modes.
Status analyse_repositories(const std::vector<HubRepositoryDir>& repositories,
                            const Placement& placement, SourceAnalysis& analysis,
                            const ImportCancelCheck& cancel) {
  ProbeModelFolderResponse& response = analysis.response;
  // Totals start fresh for each repository, so an absolute link or a foreign device in one does
  // not affect the plan of another; only response.total_bytes runs across them all.
  for (const HubRepositoryDir& repository : repositories) {
    // One reader for the measurement and the plan: both visit the same entries.
    SourceReader reader;
    SourceWalkTotals totals;
    // The root is the repository, so depth and relative paths are counted from there, but links
    // are held to the folder the operator selected. In a hub, a link from one repository into
    // another therefore passes the walk.
    const SourceWalk walk{.root = repository.path,
                          .selected_folder = placement.source,
                          .primary_device = placement.primary_device,
                          .count_link_targets = false};
    if (auto walked = walk_import_source(walk, repository.path, 0, totals, cancel, reader);
        !walked) {
      return walked;
    }
    auto total = add_source_bytes(response.total_bytes, totals.bytes);
    if (!total) return std::unexpected(std::move(total.error()));
    response.total_bytes = *total;

    // Needs the finished walk: the size and the absolute link flag come out of its totals.
    auto plan =
        build_import_plan(ImportPlanInputs{.repo_id = repository.repo_id,
                                           .revision = repository.revision,
                                           .repo_dir = repository.path,
                                           .selected_folder = placement.source,
                                           .primary_device = placement.primary_device,
                                           .ownership = placement.ownership,
                                           .size_bytes = totals.bytes,
                                           .source_absolute_symlink = totals.absolute_symlink},
                          cancel);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // The repository and its units are copied into the response because the plan itself is moved
    // into analysis.plans at the end of the loop. That move has to stay last, and it keeps both
    // lists in the same order.
    response.repositories.push_back(plan->repository);
    response.units.insert(response.units.end(), plan->units.begin(), plan->units.end());
    // The count runs over all repositories so far, so the limit applies to the whole answer and
    // stops the loop at the first repository that passes it.
    if (response.units.size() > kMaxImportUnits) {
      return std::unexpected(
          fmt::format("source contains more than {} importable units", kMaxImportUnits));
    }
    analysis.plans.push_back(std::move(*plan));
  }
  // Linking is judged unit by unit and moving by whole repository; one refusal withdraws the mode
  // for the entire folder. all_of is true for an empty list, but the callers hand over at least
  // one repository.
  const bool all_link = std::ranges::all_of(
      response.units, [](const ProbeImportUnit& unit) { return unit_modes(unit).link.available; });
  const bool all_move = std::ranges::all_of(
      response.repositories, [](const ProbeRepository& repo) { return repo.modes.move.available; });
  response.modes.link = ModeAvailability::from(
      all_link, "at least one selected source file is on another filesystem");
  response.modes.move =
      ModeAvailability::from(all_move, "at least one repository cannot be moved safely");
  response.modes.copy = ModeAvailability::yes();
  response.suggested_slug.reset();
  response.repo_count = response.repositories.size();
  return {};
}

// Treats the whole folder as one unit. Link targets count towards the size here: a 10-byte file
// and a link to it make 20 bytes and 2 files, where a repository walk would report 10 bytes and 2
// files.
Status analyse_raw_weights(const Placement& placement, SourceAnalysis& analysis,
                           const ImportCancelCheck& cancel) {
  SourceWalkTotals totals;
  const SourceWalk walk{.root = placement.source,
                        .selected_folder = placement.source,
                        .primary_device = placement.primary_device,
                        .count_link_targets = true};
  if (auto walked = walk_import_source(walk, placement.source, 0, totals, cancel); !walked) {
    return walked;
  }
  // Counts entries, not bytes: links to regular files are included, and a folder with a single
  // empty file is accepted with size 0.
  if (totals.files == 0)
    return std::unexpected(std::string("raw model folder contains no regular files"));

  ProbeModes modes;
  modes.link = ModeAvailability::from(
      totals.same_filesystem, "source files and primary cache are on different filesystems");
  // Ownership is decided before any device check, so a referenced source is refused the move mode
  // even on the same filesystem as the primary cache.
  if (placement.ownership == SourceOwnership::kReferenced) {
    modes.move = ModeAvailability::no("referenced cache sources are read-only");
  } else {
    // A move renames the folder itself, so its own device counts here, not only those of its
    // files. If stat fails, `own` is empty and the move is reported as unavailable instead of
    // ending the probe. An absolute link also rules it out, as its text would go on naming the old
    // location after the rename.
    auto own = util::stat_path(placement.source);
    const bool same_device = own && own->st_dev == placement.primary_device;
    modes.move = ModeAvailability::from(
        same_device && !totals.absolute_symlink,
        "source cannot be renamed safely (different filesystem or absolute symlink)");
  }
  modes.copy = ModeAvailability::yes();

  ProbeModelFolderResponse& response = analysis.response;
  // Built from the resolved path, so a folder reached through a link is named after its real
  // directory. The unit id takes the full path, which keeps two folders with the same last segment
  // apart.
  const std::string slug = private_model_slug(response.canonical_path);
  response.units.push_back(RawWeightsUnit{
      .id = import_unit_id("raw_weights", response.canonical_path, "", ""),
      .label = slug,
      .size_bytes = totals.bytes,
      .modes = modes,
  });
  response.modes = modes;
  response.suggested_slug = slug;
  response.total_bytes = totals.bytes;
  response.repo_count = 0;
  return {};
}

// Appends the UTF-8 bytes of `cp` lower-cased, as far as the slug can tell: only letters whose
// lower case is an ASCII letter matter to it (the rest become "-" anyway), so every other
// non-ASCII character comes out as a stand-in that is neither ASCII nor a dot.
void append_lowered(std::u32string& out, char32_t cp) {
  if (cp < 0x80) {
    // Shifts by the distance between the two alphabets: "Q" is 0x51, and 0x51 - 0x41 + 0x61 gives
    // 0x71, "q".
    out.push_back(cp >= U'A' && cp <= U'Z' ? cp - U'A' + U'a' : cp);
  } else if (cp == 0x212A) {  // KELVIN SIGN
    out.push_back(U'k');
  } else if (cp == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: "i" and a combining dot
    // Gives two code points, and the combining dot is not a slug character, so a name beginning
    // with this letter and "stanbul" becomes "i-stanbul".
    out.push_back(U'i');
    out.push_back(0x0307);
  } else {
    out.push_back(cp);
  }
}

// The code points of valid UTF-8 `text`; an invalid byte counts as one character of its own.
std::u32string decode_lowered(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte announces the length of the sequence. A stray continuation byte (0x80 to 0xBF)
    // matches no lead pattern and falls through to 1.
    std::size_t length = byte < 0x80    ? 1
                         : byte >= 0xF0 ? 4
                         : byte >= 0xE0 ? 3
                         : byte >= 0xC0 ? 2
                                        : 1;
    // A sequence cut off by the end of the text or malformed shrinks to its first byte, so the
    // loop advances by at least one byte and picks up again at the next.
    if (i + length > text.size() || !util::is_utf8(text.substr(i, length))) length = 1;
    // The mask drops the length bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9, C3 leaves 3, and (3 << 6) | 0x29 gives 0xE9.
    char32_t cp = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    append_lowered(out, length == 1 && byte >= 0x80 ? char32_t{0xFFFD} : cp);
    i += length;
  }
  return out;
}

// The end is trimmed in both cases; `front` adds the beginning. Text made only of edge characters
// comes back empty. The result is a view into `text`, so the caller's string must outlive it.
std::string_view trim_slug_edges(std::string_view text, bool front) {
  constexpr std::string_view kEdge = "-._";
  if (front) {
    const std::size_t first = text.find_first_not_of(kEdge);
    text.remove_prefix(first == std::string_view::npos ? text.size() : first);
  }
  const std::size_t last = text.find_last_not_of(kEdge);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

// `relative_dir` is `dir` relative to the walk's root ("" at the root): entries' relative paths
// are built from it rather than recomputed from whole paths.
Status walk_source_dir(const SourceWalk& walk, const fs::path& dir, const std::string& relative_dir,
                       std::uint32_t depth, SourceWalkTotals& totals,
                       const ImportCancelCheck& cancel, SourceReader& reader) {
  // Checked before the directory is listed, so one nested too deep fails even when it is empty.
  // This also bounds the recursion.
  if (depth > kMaxSourceDepth) {
    return std::unexpected(std::string(kSourceTooDeepText));
  }
  auto names = reader.entries(dir);
  if (!names) return listing_failure(dir, names.error());
  for (const std::string& name : *names) {
    if (auto stop = cancel.check(); !stop) return stop;
    const fs::path entry = dir / name;
    // Entries at the root keep their bare name, deeper ones get the parent's path in front, such
    // as "a/b". The checks below see this relative path, not the host path.
    const std::string relative = relative_dir.empty() ? name : relative_dir + "/" + name;
    if (!util::is_utf8(relative)) {
      return std::unexpected(std::string("source contains a non-UTF-8 path"));
    }
    if (auto canonical = cache::check_canonical_relative_path(relative, "source path");
        !canonical) {
      return canonical;
    }
    // Describes the entry itself and not what a link points at; otherwise the link branch below
    // would not be reached and its containment test would be skipped.
    auto meta = reader.metadata(entry);
    if (!meta) {
      return std::unexpected(
          fmt::format("cannot inspect {}: {}", entry.native(), util::errno_message(meta.error())));
    }
    if (S_ISDIR(meta->st_mode)) {
      if (auto below = walk_source_dir(walk, entry, relative, depth + 1, totals, cancel, reader);
          !below) {
        return below;
      }
    } else if (S_ISREG(meta->st_mode)) {
      // Too large a sum is an error, unlike the file count, which just stops at its maximum.
      auto bytes = add_source_bytes(totals.bytes, static_cast<std::uint64_t>(meta->st_size));
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      totals.bytes = *bytes;
      if (totals.files != std::numeric_limits<std::uint64_t>::max()) ++totals.files;
      // Once false it stays false, so a single file on another device settles the answer for the
      // whole walk.
      totals.same_filesystem = totals.same_filesystem && meta->st_dev == walk.primary_device;
    } else if (S_ISLNK(meta->st_mode)) {
      auto target = reader.resolve(entry);
      if (!target) {
        // A link whose text cannot be read is as unsafe to rename as an absolute one.
        totals.absolute_symlink = true;
        return std::unexpected(fmt::format("cannot resolve symlink {}: {}", entry.native(),
                                           util::system_message(target.error())));
      }
      // Looks at the text stored in the link, not at where it leads: an absolute link that stays
      // inside the folder is allowed, but it is remembered because it stands in the way of a move.
      if (target->text.starts_with('/')) totals.absolute_symlink = true;
      // Compares the resolved target, so a relative link that climbs out with ".." is caught as
      // well as an absolute one.
      if (!util::lexically_at_or_under(target->path, walk.selected_folder)) {
        return std::unexpected(
            fmt::format("symlink {} escapes the selected source folder", entry.native()));
      }
      const struct stat* target_meta = &target->target;
      // Links to directories are refused, so the walk descends through real directories only and
      // cannot be led round in a circle.
      if (!S_ISREG(target_meta->st_mode)) {
        return std::unexpected(
            fmt::format("symlink {} does not target a regular file", entry.native()));
      }
      if (totals.files != std::numeric_limits<std::uint64_t>::max()) ++totals.files;
      totals.same_filesystem = totals.same_filesystem && target_meta->st_dev == walk.primary_device;
      if (walk.count_link_targets) {
        auto bytes =
            add_source_bytes(totals.bytes, static_cast<std::uint64_t>(target_meta->st_size));
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        totals.bytes = *bytes;
      }
    } else {
      // Reached by whatever is not a directory, regular file or link, such as a socket, pipe or
      // device node; it fails the walk instead of being left out.
      return std::unexpected(fmt::format("unsupported source entry {}", entry.native()));
    }
  }
  return {};
}

}  // namespace

ImportCacheConfig load_import_cache_config(std::filesystem::path manifest_path,
                                           cache::CacheEnvironment environment) {
  ImportCacheConfig config;
  // A manifest that does not load leaves the optional empty and is not reported. The path is moved
  // into the config on the next line, so loading has to come first.
  if (auto loaded = core::load_node_manifest(manifest_path)) config.manifest = std::move(*loaded);
  config.manifest_path = std::move(manifest_path);
  config.environment = std::move(environment);
  return config;
}

// The paths are returned as configured, without following links; place_source and
// classify_source_ownership resolve them before comparing.
ImportCacheRoots resolve_import_cache_roots(const ImportCacheConfig& config) {
  const cache::CacheRootSet set = cache::resolve_cache_roots(
      config.manifest, cache::local_models_path(config.manifest_path), false, config.environment);
  ImportCacheRoots roots;
  roots.primary = set.primary.host_path;
  for (const std::string& path : set.referenced_paths) roots.referenced.emplace_back(path);
  if (set.shared_origin) {
    // Only an origin that is a local path adds a folder; another kind of origin has nothing on
    // this host to compare with.
    if (const auto* origin = std::get_if<core::PathOrigin>(&*set.shared_origin)) {
      roots.referenced.emplace_back(origin->host_path);
    }
  }
  return roots;
}

std::expected<SourceOwnership, std::string> classify_source_ownership(
    const fs::path& source, const fs::path& primary, const ImportCacheRoots& roots) {
  // Referenced roots are tried before the primary folder, so a source inside both counts as
  // referenced. A root that cannot be resolved is skipped and does not fail the call.
  for (const fs::path& root : roots.referenced) {
    auto resolved = real_path(root);
    if (resolved && util::lexically_at_or_under(source, *resolved)) {
      return SourceOwnership::kReferenced;
    }
  }
  if (util::lexically_at_or_under(source, primary)) return SourceOwnership::kManaged;
  if (browse_scope_policy(source).verdict == BrowseVerdict::kSelectable) {
    return SourceOwnership::kExternal;
  }
  return std::unexpected(
      std::string("source folder is outside the fixed browse scope and cache roots"));
}

// The kind is settled in a fixed order: a folder whose own name has the repository prefix, then a
// hub cache in its hub subfolder, then the folder as a hub itself, and raw weights when none fits.
// A later kind is tried only if the earlier ones do not apply; an error in any test ends the
// analysis.
std::expected<SourceAnalysis, std::string> analyse_import_source(std::string_view path,
                                                                 const ImportCacheConfig& config,
                                                                 const ImportCancelCheck& cancel) {
  auto placement = place_source(path, config, cancel);
  if (!placement) return std::unexpected(std::move(placement.error()));

  SourceAnalysis analysis;
  ProbeModelFolderResponse& response = analysis.response;
  response.canonical_path = placement->source.native();
  response.source_ownership = placement->ownership;

  const std::string last = placement->source.filename().native();
  if (begins_with_repo_prefix(last)) {
    // An incomplete repository is an error when the operator picked it directly, whereas the same
    // directory inside a hub is passed over.
    if (!cache::has_main_snapshot(placement->source)) {
      return std::unexpected(std::string("selected Hugging Face repository is incomplete"));
    }
    auto repository = parse_hub_repository_dir(placement->source);
    if (!repository) return std::unexpected(std::move(repository.error()));
    response.kind = ModelFolderKind::kHubRepository;
    if (auto done = analyse_repositories({*repository}, *placement, analysis, cancel); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return analysis;
  }

  std::optional<fs::path> hub;
  // The nested hub wins if both places hold repositories, and those lying directly in the selected
  // folder are then not listed. A nested hub without any "models--" name falls through to the
  // folder itself.
  const fs::path nested = cache::hub_subdir(placement->source);
  auto nested_hub = scan_hub_cache(nested, cancel);
  if (!nested_hub) return std::unexpected(std::move(nested_hub.error()));
  if (*nested_hub) {
    hub = nested;
  } else {
    auto here = scan_hub_cache(placement->source, cancel);
    if (!here) return std::unexpected(std::move(here.error()));
    if (*here) hub = placement->source;
  }
  if (!hub) {
    response.kind = ModelFolderKind::kRawWeights;
    if (auto done = analyse_raw_weights(*placement, analysis, cancel); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return analysis;
  }
  response.kind = ModelFolderKind::kHubCache;
  auto repositories = list_hub_repositories(*hub, cancel);
  if (!repositories) return std::unexpected(std::move(repositories.error()));
  if (auto done = analyse_repositories(*repositories, *placement, analysis, cancel); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return analysis;
}

json::OJson probe_response_json(const ProbeModelFolderResponse& response) {
  return json::to_json(response);
}

std::expected<void, std::string> walk_import_source(const SourceWalk& walk, const fs::path& dir,
                                                    std::uint32_t depth, SourceWalkTotals& totals,
                                                    const ImportCancelCheck& cancel) {
  // Lives for this call only, so nothing read here is kept for a later plan.
  SourceReader reader;
  return walk_import_source(walk, dir, depth, totals, cancel, reader);
}

std::expected<void, std::string> walk_import_source(const SourceWalk& walk, const fs::path& dir,
                                                    std::uint32_t depth, SourceWalkTotals& totals,
                                                    const ImportCancelCheck& cancel,
                                                    SourceReader& reader) {
  // Works on the path text alone and is empty when the two cannot be related, for example an
  // absolute path against a relative one. It is "." when `dir` is the root, which is turned into
  // an empty prefix so that entries are not named "./name".
  const fs::path relative = dir.lexically_relative(walk.root);
  if (relative.empty()) return std::unexpected(std::string("source path escaped its root"));
  const std::string relative_dir = relative == "." ? std::string() : relative.native();
  return walk_source_dir(walk, dir, relative_dir, depth, totals, cancel, reader);
}

std::expected<bool, std::string> scan_hub_cache(const fs::path& folder,
                                                const ImportCancelCheck& cancel) {
  auto meta = util::lstat_path(folder);
  if (!meta) {
    // Only a missing folder means "no hub here". Other failures, such as denied permission, are
    // reported, since taking them for false could lead to a hub being treated as raw weights.
    if (meta.error() == ENOENT) return false;
    return std::unexpected(
        fmt::format("cannot inspect {}: {}", folder.native(), util::errno_message(meta.error())));
  }
  // A link to a directory is an error, but a dangling link or one to a file is simply not a hub.
  if (S_ISLNK(meta->st_mode)) {
    auto target = util::stat_path(folder);
    if (target && S_ISDIR(target->st_mode)) {
      return std::unexpected(fmt::format(
          "symlinked directory {} is not allowed in an import source", folder.native()));
    }
    return false;
  }
  if (!S_ISDIR(meta->st_mode)) return false;
  auto names = sorted_entry_names(folder);
  if (!names) {
    if (!names.error().opening) {
      return std::unexpected(fmt::format("cannot read entry in {}: {}", folder.native(),
                                         util::system_message(names.error().code)));
    }
    return std::unexpected(listing_failure(folder, names.error()).error());
  }
  // Stops at the first matching name without checking that it is a complete repository;
  // list_hub_repositories does that and also checks the names not reached here.
  for (const std::string& name : *names) {
    if (auto stop = cancel.check(); !stop) return std::unexpected(std::move(stop.error()));
    if (!util::is_utf8(name))
      return std::unexpected(std::string("source contains a non-UTF-8 path"));
    if (begins_with_repo_prefix(name)) return true;
  }
  return false;
}

bool probe_counts_hub_entry(const fs::path& entry) {
  const auto meta = util::lstat_path(entry);
  // ENOENT means the entry is gone and does not count; any other error does.
  if (!meta) return meta.error() != ENOENT;
  return S_ISLNK(meta->st_mode) || cache::has_main_snapshot(entry);
}

std::expected<HubRepositoryDir, std::string> parse_hub_repository_dir(const fs::path& dir) {
  // The name is the last path component, so `dir` must not end in a separator: filename() would
  // then be empty.
  const std::string name = dir.filename().native();
  if (!util::is_utf8(name))
    return std::unexpected(std::string("repository path is not valid UTF-8"));
  auto repo_id = cache::repo_id_from_hub_dir(name);
  if (!repo_id) return std::unexpected(std::string("invalid Hugging Face repository directory"));
  auto revision = cache::read_main_revision(dir);
  if (!revision)
    return std::unexpected(fmt::format("repository {} has no valid revision", *repo_id));
  return HubRepositoryDir{std::move(*repo_id), std::move(*revision), dir};
}

std::string private_model_slug(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  // Both kinds of separator are handled, so "models\llama\" and "models/llama/" give the same
  // segment, "llama".
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) {
    trimmed.remove_suffix(1);
  }
  const std::size_t cut = trimmed.find_last_of("/\\");
  const std::string_view segment =
      cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);

  std::string slug;
  // `previous` holds the last input character, not the last one written, so only dots that touch
  // are merged: "a b..c" gives "a-b.c", while "a. .b" gives "a.-.b". A "-" in the input is treated
  // like any other replaced character, so "a - b" gives "a-b".
  char32_t previous = 0;
  bool in_dash_run = false;
  for (const char32_t cp : decode_lowered(segment)) {
    const bool kept_as_is = (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || cp == U'_';
    if (kept_as_is) {
      slug.push_back(static_cast<char>(cp));
      in_dash_run = false;
    } else if (cp == U'.') {
      if (previous != U'.') {
        slug.push_back('.');
        in_dash_run = false;
      }
    } else if (!in_dash_run) {
      slug.push_back('-');
      in_dash_run = true;
    }
    previous = cp;
  }
  std::string_view result = trim_slug_edges(slug, true);
  // The slug is pure ASCII by now, so cutting at 64 bytes cannot split a character. The cut can
  // leave a separator at the end, hence the second trim: 63 letters, a "-" and more text give a
  // 63-byte name. The front was trimmed already.
  if (result.size() > 64) result = trim_slug_edges(result.substr(0, 64), false);
  if (result.empty()) return "model";
  return std::string(result);
}

}  // namespace velmora::model_import
