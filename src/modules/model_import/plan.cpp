/*
 * Turns one revision of a cached hub repository into a plan: the units that can be selected, the
 * files each one needs and the import modes open to it. The snapshot is walked into one sorted
 * file list, the GGUF files in it are grouped, and the repository is searched for content outside
 * that list. Groups and units refer to files by their index in the list, so its order must not
 * change once the files are classified. An error ends the plan, whereas a reason against moving
 * only closes that mode and marks the repository as not fully listed.
 */
#include "modules/model_import/plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include <re2/re2.h>

#include "modules/cache/layout.hpp"
#include "modules/model_import/source_fs.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace velmora::model_import {
namespace {

namespace fs = std::filesystem;

using Status = std::expected<void, std::string>;

constexpr std::string_view kGgufSuffix = ".gguf";
// Part of the text hashed into each unit id. Changing it changes them all, and units selected from
// an earlier probe would no longer be found under their ids.
constexpr std::string_view kUnitIdDomain = "gpu-velmora-model-import-unit-v1";
// Matches, in any case, names such as "Q4_K_M", "IQ4_XS", "BF16", "fp32" and "mxfp4". It does not
// check what follows the match; import_quant_label does that.
constexpr std::string_view kImportQuantPattern =
    R"((?i)^((?:[it]?q\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4))";
constexpr std::string_view kOtherFilesystem =
    "source files and primary cache are on different filesystems";

// Anchored at the start of the text it is given: each candidate position is matched on its own.
const re2::RE2& import_quant_pattern() {
  // Compiled on the first call and shared from then on; the language makes this initialisation
  // safe between threads.
  static const re2::RE2 pattern{
      re2::StringPiece(kImportQuantPattern.data(), kImportQuantPattern.size())};
  return pattern;
}

bool is_label_separator(char c) { return c == '-' || c == '.' || c == '_'; }

std::string with_system_error(std::string_view text, const fs::path& path, int err) {
  return std::string(text) + " " + path.native() + ": " + util::errno_message(err);
}

std::string about(std::string_view before, const fs::path& path, std::string_view after) {
  return std::string(before) + " " + path.native() + " " + std::string(after);
}

std::string_view file_name_of(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  return slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
}

// `text` without a final ".gguf" in any case.
std::string_view without_gguf_suffix(std::string_view text) {
  if (text.size() >= kGgufSuffix.size() &&
      util::iequals_ascii(text.substr(text.size() - kGgufSuffix.size()), kGgufSuffix)) {
    text.remove_suffix(kGgufSuffix.size());
  }
  return text;
}

// The fixed inputs of one walk, handed unchanged through the recursion. `reader` is borrowed and
// used without a null check, so it must be set and outlive the walk.
struct SnapshotWalk {
  fs::path snapshot_dir;
  fs::path repo_dir;
  fs::path selected_folder;
  dev_t primary_device = 0;
  SourceReader* reader = nullptr;
};

// For a link the caller passes the resolved target and the target's stat, so path, size, device
// and inode describe the content and not the link.
SnapshotFile snapshot_file(std::string relative_path, fs::path file_path, const struct stat& st,
                           dev_t primary_device) {
  return SnapshotFile{std::move(relative_path),
                      std::move(file_path),
                      static_cast<std::uint64_t>(st.st_size),
                      st.st_dev,
                      st.st_ino,
                      st.st_dev == primary_device};
}

Status add_snapshot_link(const SnapshotWalk& walk, const fs::path& path, std::string relative,
                         SnapshotWalkState& state) {
  auto link = walk.reader->resolve(path);
  if (!link) {
    return std::unexpected(std::string("cannot resolve symlink ") + path.native() + ": " +
                           util::system_message(link.error()));
  }
  // An absolute link would still name the old place after a rename, so this flag later closes the
  // move mode.
  if (link->text.starts_with('/')) state.absolute_symlink = true;
  fs::path* resolved = &link->path;
  if (!util::lexically_at_or_under(*resolved, walk.selected_folder)) {
    return std::unexpected(about("symlink", path, "escapes the selected source folder"));
  }
  const struct stat& st = link->target;
  // A link to a directory is refused here, so the walk never descends through a link and cannot be
  // led round in a circle.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(about("symlink", path, "does not target a regular file"));
  }
  // A target outside the selected folder has already failed the walk. One inside that folder but
  // outside this repository is accepted, yet it keeps the repository from counting as fully listed
  // and so from being moved.
  if (!util::lexically_at_or_under(*resolved, walk.repo_dir)) {
    state.links_outside_repository = true;
  }
  // Records the target for the later search for stray blobs. It has to happen before the path is
  // moved into the file entry below.
  state.link_targets.insert(resolved->native());
  state.files.push_back(
      snapshot_file(std::move(relative), std::move(*resolved), st, walk.primary_device));
  return {};
}

// One directory level per call; the snapshot directory is depth 0.
// `relative_dir` is `dir` relative to the snapshot ("" at its top).
Status walk_import_snapshot(const SnapshotWalk& walk, const fs::path& dir,
                            const std::string& relative_dir, std::uint32_t depth,
                            SnapshotWalkState& state, const ImportCancelCheck& cancel) {
  // Levels 0 to kMaxSourceDepth are walked. One level more fails the whole plan instead of leaving
  // files out unnoticed.
  if (depth > kMaxSourceDepth) return std::unexpected(std::string(kSourceTooDeepText));
  auto names = walk.reader->entries(dir);
  if (!names) {
    return std::unexpected(std::string("cannot read ") + dir.native() + ": " +
                           util::system_message(names.error().code));
  }
  for (const std::string& name : *names) {
    if (auto checked = cancel.check(); !checked) return checked;
    const fs::path path = dir / name;
    std::string relative = relative_dir.empty() ? name : relative_dir + "/" + name;
    // One such name fails the whole walk: relative paths become the group keys and, where labels
    // clash, the labels of the units.
    if (!util::is_utf8(relative)) {
      return std::unexpected(std::string("snapshot contains a non-UTF-8 path"));
    }
    if (auto checked = cache::check_canonical_relative_path(relative, "snapshot file path");
        !checked) {
      return checked;
    }
    // Must describe the entry itself and not what a link points to, or the link branch below would
    // never be reached and its bounds never checked.
    auto meta = walk.reader->metadata(path);
    if (!meta) return std::unexpected(with_system_error("cannot inspect", path, meta.error()));
    const struct stat& st = *meta;
    if (S_ISDIR(st.st_mode)) {
      if (auto walked = walk_import_snapshot(walk, path, relative, depth + 1, state, cancel);
          !walked) {
        return walked;
      }
    } else if (S_ISREG(st.st_mode)) {
      state.files.push_back(snapshot_file(std::move(relative), path, st, walk.primary_device));
    } else if (S_ISLNK(st.st_mode)) {
      if (auto added = add_snapshot_link(walk, path, std::move(relative), state); !added) {
        return added;
      }
    } else {
      return std::unexpected(std::string("unsupported snapshot entry ") + path.native());
    }
  }
  return {};
}

// True when the blobs hold content that no snapshot link resolves to.
std::expected<bool, std::string> inspect_repository_blobs(
    const fs::path& dir, const std::unordered_set<std::string>& link_targets, std::uint32_t depth,
    const ImportCancelCheck& cancel, SourceReader& reader) {
  if (depth > kMaxSourceDepth) return std::unexpected(std::string(kSourceTooDeepText));
  auto names = reader.entries(dir);
  if (!names) {
    const ListingError& error = names.error();
    // A missing directory holds nothing stray, so a repository without blobs/ passes. Another
    // failure to open it, or one while listing it, is an error.
    if (error.opening && error.code == std::errc::no_such_file_or_directory) return false;
    return std::unexpected((error.opening ? std::string("cannot inspect repository blobs: ")
                                          : std::string("cannot inspect repository blob: ")) +
                           util::system_message(error.code));
  }
  for (const std::string& name : *names) {
    if (auto checked = cancel.check(); !checked) return std::unexpected(checked.error());
    const fs::path path = dir / name;
    auto meta = reader.metadata(path);
    if (!meta) {
      return std::unexpected("cannot inspect repository blob: " +
                             util::errno_message(meta.error()));
    }
    const struct stat& st = *meta;
    if (S_ISREG(st.st_mode)) {
      // The entry is a regular file, so the canonical directory plus its name is its canonical
      // path. The link targets were stored resolved, and the lookup only works if both sides have
      // that form.
      auto canonical_dir = reader.canonical_dir(dir);
      if (!canonical_dir) {
        return std::unexpected("cannot resolve repository blob: " +
                               util::system_message(canonical_dir.error()));
      }
      if (!link_targets.contains((*canonical_dir / name).native())) return true;
    } else if (S_ISDIR(st.st_mode)) {
      auto inner = inspect_repository_blobs(path, link_targets, depth + 1, cancel, reader);
      // Both an error and a find end the search; only a clean subdirectory lets it go on.
      if (!inner || *inner) return inner;
    } else {
      // A link, socket or other special entry among the blobs counts as stray content, as no
      // snapshot file accounts for it.
      return true;
    }
  }
  return false;
}

// Exactly one directory (links followed) in snapshots/: the active one.
std::expected<bool, std::string> has_other_snapshot(const fs::path& repo_dir) {
  const fs::path snapshots = repo_dir / "snapshots";
  auto names = sorted_entry_names(snapshots);
  if (!names) {
    return std::unexpected("cannot read repository snapshots: " +
                           util::system_message(names.error().code));
  }
  std::size_t directories = 0;
  for (const std::string& name : *names) {
    struct stat st {};
    // Follows links, so a link to a directory counts as one more snapshot. Plain files and entries
    // whose stat fails, such as dangling links, are not counted.
    if (::stat((snapshots / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ++directories;
  }
  // The caller has already found the active snapshot to be a real directory, so a count of 1 is
  // that one and a count of 2 means another revision lies beside it.
  return directories != 1;
}

// Whether every entry of `dir` is what `expected` allows; `what` names the folder in errors.
std::expected<bool, std::string> holds_only(const fs::path& dir, std::string_view what,
                                            bool (*expected)(std::string_view, const struct stat&),
                                            const ImportCancelCheck& cancel, SourceReader& reader) {
  auto names = reader.entries(dir);
  // Unlike in the search of the blobs, a missing folder is an error here and ends the plan.
  if (!names) {
    const ListingError& error = names.error();
    return std::unexpected(std::string(error.opening ? "cannot read " : "cannot inspect ") +
                           std::string(what) + ": " + util::system_message(error.code));
  }
  for (const std::string& name : *names) {
    if (auto checked = cancel.check(); !checked) return std::unexpected(checked.error());
    auto meta = reader.metadata(dir / name);
    if (!meta) {
      return std::unexpected("cannot inspect " + std::string(what) + ": " +
                             util::errno_message(meta.error()));
    }
    if (!expected(name, *meta)) return false;
  }
  return true;
}

// Only real directories pass: a link named "blobs" makes the repository root count as holding
// something extra.
bool is_layout_directory(std::string_view name, const struct stat& st) {
  return S_ISDIR(st.st_mode) && (name == "blobs" || name == "refs" || name == "snapshots");
}

// Any other ref, be it a second file or a subdirectory, means that the repository holds more than
// the listed revision.
bool is_main_ref(std::string_view name, const struct stat& st) {
  return S_ISREG(st.st_mode) && name == "main";
}

// The GGUF files that form one unit. `files` holds indices into the sorted snapshot list,
// ascending, and is never empty, because classify creates a group only when it has a file to put
// in.
struct QuantGroup {
  std::string key;
  std::string label;
  std::vector<std::size_t> files;
  std::uint64_t weight_bytes = 0;
};

struct Classified {
  // By group key, byte order.
  std::map<std::string, QuantGroup> groups;
  // Indices, ascending, of the files that are not weights. Each GGUF unit takes all of them along.
  std::vector<std::size_t> shared;
  std::uint64_t shared_bytes = 0;
  bool other_format_weights = false;
};

std::expected<Classified, std::string> classify(const std::vector<SnapshotFile>& files) {
  Classified out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SnapshotFile& file = files[i];
    const WeightFileKind kind = import_weight_file_kind(file.relative_path);
    if (kind == WeightFileKind::kGguf) {
      // Files for which this returns the same key form one group, and the key later goes into the
      // unit's id.
      const std::string key = cache::split_gguf_shard_name(file.relative_path);
      QuantGroup& group = out.groups[key];
      group.key = key;
      group.files.push_back(i);
      auto bytes = add_source_bytes(group.weight_bytes, file.size);
      if (!bytes) return std::unexpected(bytes.error());
      group.weight_bytes = *bytes;
    } else if (kind == WeightFileKind::kOther) {
      // Only noted, neither grouped nor counted. With a.gguf, config.json and model.safetensors,
      // the one unit holds a.gguf and config.json, and the flag later reports the third file as
      // not listed.
      out.other_format_weights = true;
    } else {
      out.shared.push_back(i);
      auto bytes = add_source_bytes(out.shared_bytes, file.size);
      if (!bytes) return std::unexpected(bytes.error());
      out.shared_bytes = *bytes;
    }
  }
  return out;
}

// Labels the groups and puts them in unit order: lighter quantisations first.
std::vector<QuantGroup> ordered_groups(std::map<std::string, QuantGroup> by_key,
                                       const std::vector<SnapshotFile>& files) {
  std::vector<QuantGroup> groups;
  groups.reserve(by_key.size());
  std::map<std::string, std::size_t> label_count;
  for (auto& [key, group] : by_key) {
    // The files are in path order, so the label comes from the group's first path, whatever order
    // the directory was read in.
    const std::string_view first = files[group.files.front()].relative_path;
    group.label = import_quant_label(without_gguf_suffix(file_name_of(first)));
    ++label_count[group.label];
    groups.push_back(std::move(group));
  }
  // Two groups called "Q4_0" would be indistinguishable to the operator; their paths are not.
  for (QuantGroup& group : groups) {
    // The counts are not touched in this loop, so every group of a clashing label is renamed, not
    // just the later ones: "a/m-Q4_0.gguf" and "b/m-Q4_0.gguf" become "a/m-Q4_0" and "b/m-Q4_0".
    if (label_count[group.label] > 1) {
      group.label = std::string(without_gguf_suffix(files[group.files.front()].relative_path));
    }
  }
  // The key, unique, settles what weight and label leave open.
  std::ranges::sort(groups, [](const QuantGroup& a, const QuantGroup& b) {
    return std::tie(a.weight_bytes, a.label, a.key) < std::tie(b.weight_bytes, b.label, b.key);
  });
  return groups;
}

// The first reason the repository directory is more than its listed units, if any.
std::expected<std::optional<std::string_view>, std::string> not_listed_reason(
    const ImportPlanInputs& inputs, const Classified& classified, const SnapshotWalkState& walk,
    const ImportCancelCheck& cancel, SourceReader& reader) {
  auto other_snapshot = has_other_snapshot(inputs.repo_dir);
  if (!other_snapshot) return std::unexpected(other_snapshot.error());
  // Each reason returned from here is a string literal, so the view stays valid after the call.
  if (*other_snapshot) return "repository contains another snapshot revision that is not listed";
  // Matters only beside GGUF groups. Without them a single unit takes in every file of the
  // snapshot, weights in other formats included.
  if (!classified.groups.empty() && classified.other_format_weights) {
    return "repository contains weights in another format that are not listed";
  }
  auto stray_blobs =
      inspect_repository_blobs(inputs.repo_dir / "blobs", walk.link_targets, 0, cancel, reader);
  if (!stray_blobs) return std::unexpected(stray_blobs.error());
  if (*stray_blobs) {
    return "repository contains cached model blobs that are not referenced by the listed snapshot";
  }
  constexpr std::string_view kStray =
      "repository contains cache content that is not represented by the listed revision";
  auto clean_root =
      holds_only(inputs.repo_dir, "repository root", is_layout_directory, cancel, reader);
  if (!clean_root) return std::unexpected(clean_root.error());
  if (!*clean_root) return kStray;
  auto clean_refs =
      holds_only(inputs.repo_dir / "refs", "repository refs", is_main_ref, cancel, reader);
  if (!clean_refs) return std::unexpected(clean_refs.error());
  if (!*clean_refs) return kStray;
  if (walk.links_outside_repository)
    return "repository links to model content outside its own root";
  return std::nullopt;
}

ModeAvailability repository_move(const ImportPlanInputs& inputs,
                                 std::optional<std::string_view> not_listed,
                                 const SnapshotWalkState& walk) {
  // The first reason that applies is the one shown, so a referenced source is refused as read-only
  // whatever else is wrong with it.
  if (inputs.ownership == SourceOwnership::kReferenced) {
    return ModeAvailability::no("referenced cache sources are read-only");
  }
  if (not_listed) return ModeAvailability::no(*not_listed);
  if (walk.absolute_symlink || inputs.source_absolute_symlink) {
    return ModeAvailability::no(
        "source cannot be renamed safely because it contains an absolute symlink");
  }
  struct stat st {};
  // A rename works only within one filesystem. A stat that fails gets the same answer, so the move
  // stays closed when the device is unknown.
  if (::stat(inputs.repo_dir.c_str(), &st) != 0 || st.st_dev != inputs.primary_device) {
    return ModeAvailability::no("source repository and primary cache are on different filesystems");
  }
  return ModeAvailability::yes();
}

// Only the first mode depends on the files given: a single one on another filesystem closes it.
// The move is judged once for the whole repository, and the third mode is open in every case.
ProbeModes modes_for(const std::vector<SnapshotFile>& files,
                     const std::vector<std::size_t>& indices, const ModeAvailability& move) {
  const bool same =
      std::ranges::all_of(indices, [&](std::size_t i) { return files[i].same_filesystem; });
  return ProbeModes{ModeAvailability::from(same, kOtherFilesystem), move, ModeAvailability::yes()};
}

std::expected<std::string, std::string> source_relative_path(const fs::path& repo_dir,
                                                             const fs::path& selected_folder) {
  if (!util::lexically_at_or_under(repo_dir, selected_folder)) {
    return std::unexpected(std::string("repository escaped the selected source folder"));
  }
  std::string relative = repo_dir.lexically_relative(selected_folder).generic_string();
  // A repository that is itself the selected folder gives ".", which is answered as an empty path.
  // With /data/hub selected, /data/hub/models--a--b gives "models--a--b".
  if (relative == ".") relative.clear();
  if (!util::is_utf8(relative)) {
    return std::unexpected(std::string("repository path is not valid UTF-8"));
  }
  return relative;
}

}  // namespace

// Hashes the domain, a zero byte and then each part behind its length, so equal inputs give the
// same id in a later probe.
std::string import_unit_id(std::string_view kind, std::string_view a, std::string_view b,
                           std::string_view c) {
  std::string message(kUnitIdDomain);
  message.push_back('\0');
  for (const std::string_view part : {kind, a, b, c}) {
    // Eight bytes, highest first: a part of 3 characters is preceded by seven zero bytes and a 3.
    // The lengths keep "ab","c" apart from "a","bc", which would otherwise join into the same
    // text.
    const std::uint64_t length = part.size();
    for (int shift = 56; shift >= 0; shift -= 8) {
      message.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    message.append(part);
  }
  return util::sha256_hex(message);
}

WeightFileKind import_weight_file_kind(std::string_view relative_path) {
  const std::string name = util::to_lower_ascii(file_name_of(relative_path));
  if (name.ends_with(kGgufSuffix)) {
    // A GGUF file whose name starts with "mmproj" is not a quantisation of its own. As kNone it
    // falls among the shared files and goes along with every GGUF unit.
    return name.starts_with("mmproj") ? WeightFileKind::kNone : WeightFileKind::kGguf;
  }
  if (name.ends_with(".safetensors") || name.ends_with(".bin") || name.ends_with(".pt") ||
      name.ends_with(".pth")) {
    return WeightFileKind::kOther;
  }
  return WeightFileKind::kNone;
}

// Tries the pattern at the start and after each separator, and the last hit wins:
// "Model-F16-Q4_K_M" first gives "F16" and then "Q4_K_M". Without a hit the whole stem is the
// label.
std::string import_quant_label(std::string_view stem) {
  const re2::RE2& pattern = import_quant_pattern();
  std::optional<std::string_view> label;
  for (std::size_t start = 0; start <= stem.size(); ++start) {
    if (start != 0 && !is_label_separator(stem[start - 1])) continue;
    const re2::StringPiece rest(stem.data() + start, stem.size() - start);
    re2::StringPiece match[2];
    if (!pattern.Match(rest, 0, rest.size(), re2::RE2::ANCHOR_START, match, 2)) continue;
    // The hit must end at a separator or at the end of the text. In "Q10" the pattern takes only
    // "Q1", and the "0" after it rejects the hit.
    if (match[0].size() != rest.size() && !is_label_separator(rest[match[0].size()])) continue;
    label = std::string_view(match[1].data(), match[1].size());
  }
  return std::string(label.value_or(stem));
}

std::expected<RepositoryPlan, std::string> build_import_plan(const ImportPlanInputs& inputs,
                                                             const ImportCancelCheck& cancel) {
  const fs::path snapshot_dir = inputs.repo_dir / "snapshots" / inputs.revision;
  struct stat st {};
  // Does not follow links, so a link standing in for the revision's directory reaches the check
  // below and is refused.
  if (::lstat(snapshot_dir.c_str(), &st) != 0) {
    return std::unexpected(
        with_system_error("cannot inspect active snapshot", snapshot_dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(about("active snapshot", snapshot_dir, "is not a real directory"));
  }

  SnapshotWalkState walk;
  SourceReader own_reader;
  // A caller's reader is used when there is one, otherwise a local one that lives as long as this
  // call.
  SourceReader& reader = inputs.reader != nullptr ? *inputs.reader : own_reader;
  const SnapshotWalk walk_roots{snapshot_dir, inputs.repo_dir, inputs.selected_folder,
                                inputs.primary_device, &reader};
  if (auto walked = walk_import_snapshot(walk_roots, snapshot_dir, {}, 0, walk, cancel); !walked) {
    return std::unexpected(walked.error());
  }
  // Must come before the classification, which stores indices into this order. It also makes the
  // plan independent of the order in which the walk met the files.
  std::ranges::sort(walk.files, {}, &SnapshotFile::relative_path);
  if (walk.files.empty()) {
    return std::unexpected("repository " + inputs.repo_id +
                           " active snapshot contains no regular files");
  }

  auto classified = classify(walk.files);
  if (!classified) return std::unexpected(classified.error());
  auto not_listed = not_listed_reason(inputs, *classified, walk, cancel, reader);
  if (!not_listed) return std::unexpected(not_listed.error());
  // The outer layer is the error handled just above; the inner one is the optional reason, which
  // closes the move but lets the plan go on.
  const ModeAvailability move = repository_move(inputs, *not_listed, walk);

  RepositoryPlan plan;
  // The message spells the limit out, so it has to be changed together with kMaxImportUnits.
  if (classified->groups.size() > kMaxImportUnits) {
    return std::unexpected("repository " + inputs.repo_id +
                           " contains more than 2048 importable units");
  }
  // No GGUF file at all: the snapshot becomes one unit that holds every file and carries the
  // repository's name as its label.
  if (classified->groups.empty()) {
    std::vector<std::size_t> every(walk.files.size());
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < every.size(); ++i) {
      every[i] = i;
      auto sum = add_source_bytes(size, walk.files[i].size);
      if (!sum) return std::unexpected(sum.error());
      size = *sum;
    }
    plan.units.emplace_back(RepositoryUnit{
        import_unit_id("repository", inputs.repo_id, inputs.revision, ""), inputs.repo_id, size,
        modes_for(walk.files, every, move), inputs.repo_id, inputs.revision});
    // Entry i of unit_files belongs to entry i of units, so the two must grow in step, here and in
    // the loop below.
    plan.unit_files.push_back(std::move(every));
  } else {
    // Moves only the groups out; the shared files and their byte count are still read in the loop.
    for (QuantGroup& group : ordered_groups(std::move(classified->groups), walk.files)) {
      // Shared files count in every unit, so unit sizes can add up to more than the repository:
      // weights of 4 GB and 6 GB with 1 GB shared give units of 5 GB and 7 GB for 11 GB of files.
      const std::uint64_t size = group.weight_bytes + classified->shared_bytes;
      if (size >= kSafeIntegerLimit)
        return std::unexpected(std::string("import unit size overflow"));
      std::vector<std::size_t> files;
      files.reserve(group.files.size() + classified->shared.size());
      // Needs both lists ascending, which classify ensures by adding indices in order: {1, 3} and
      // {0, 2} give {0, 1, 2, 3}.
      std::ranges::set_union(group.files, classified->shared, std::back_inserter(files));
      plan.units.emplace_back(
          GgufQuantUnit{import_unit_id("gguf_quant", inputs.repo_id, inputs.revision, group.key),
                        std::move(group.label), size, modes_for(walk.files, files, move),
                        inputs.repo_id, inputs.revision, group.key, group.weight_bytes,
                        classified->shared_bytes, group.files.size()});
      plan.unit_files.push_back(std::move(files));
    }
  }

  // Marks instead of joining the lists, because a shared file stands in several units and must
  // count once. Weights in another format beside GGUF stay unmarked and so have no say in the
  // repository's modes.
  std::vector<bool> listed(walk.files.size(), false);
  for (const auto& files : plan.unit_files) {
    for (const std::size_t i : files) listed[i] = true;
  }
  std::vector<std::size_t> in_units;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (listed[i]) in_units.push_back(i);
  }
  auto relative = source_relative_path(inputs.repo_dir, inputs.selected_folder);
  if (!relative) return std::unexpected(relative.error());

  ProbeRepository& repository = plan.repository;
  repository.hf_repo = inputs.repo_id;
  repository.revision = inputs.revision;
  repository.size_bytes = inputs.size_bytes;
  repository.source_relative_path = std::move(*relative);
  for (const ProbeImportUnit& unit : plan.units) repository.unit_ids.push_back(unit_id(unit));
  // True only when no reason was found, so it is false whenever the move was refused for unlisted
  // content.
  repository.root_fully_listed = !not_listed->has_value();
  repository.modes = modes_for(walk.files, in_units, move);
  // Moved last, since the modes above still read the list.
  plan.files = std::move(walk.files);
  plan.repo_dir = inputs.repo_dir;
  return plan;
}

}  // namespace velmora::model_import
