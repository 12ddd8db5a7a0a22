// The import plan of one hub repository: its active snapshot split into import units (the whole
// repository, or one unit per GGUF quantisation carrying the repository's shared files), a
// stable id for each unit, whether the repository directory holds anything its units do not
// list, and which import modes the repository and each unit can use.
//
// Only reads the file system, and never a file's content. Every failure is a text that ends the
// probe; what is merely not importable as listed (another revision, weights of another format,
// stray blobs, refs or files, links leaving the repository) is no failure: it clears
// rootFullyListed and makes "move" unavailable with its reason. Any thread; blocks on the file
// system.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "modules/model_import/probe_types.hpp"
#include "modules/model_import/source_fs.hpp"

namespace velmora::model_import {

// One file of the active snapshot.
struct SnapshotFile {
  // "/"-separated, relative to the snapshot directory, as listed.
  std::string relative_path;
  // The file itself, or for a link the canonical path of the file it resolves to.
  std::filesystem::path file_path;
  std::uint64_t size = 0;
  // Device and inode of `file_path` when it was read, so that the import can tell the file it
  // planned from one put in its place since.
  dev_t device = 0;
  ino_t inode = 0;
  // On the primary cache folder's device.
  bool same_filesystem = false;

  friend bool operator==(const SnapshotFile&, const SnapshotFile&) = default;
};

struct SnapshotWalkState {
  std::vector<SnapshotFile> files;
  // Canonical paths the snapshot's links resolve to.
  std::unordered_set<std::string> link_targets;
  bool absolute_symlink = false;
  bool links_outside_repository = false;
};

struct RepositoryPlan {
  ProbeRepository repository;
  // "repository" or "gguf_quant" units, in plan order.
  std::vector<ProbeImportUnit> units;
  // Per unit, in the same order: indices into `files`, ascending, no duplicates.
  std::vector<std::vector<std::size_t>> unit_files;
  // The active snapshot's files sorted by relative path (byte order).
  std::vector<SnapshotFile> files;
  std::filesystem::path repo_dir;
};

struct ImportPlanInputs {
  std::string repo_id;  // "org/name"
  std::string revision;
  // Canonical, like `selected_folder`: links are judged against it as written.
  std::filesystem::path repo_dir;
  // The probed folder's canonical path: no link may lead out of it.
  std::filesystem::path selected_folder;
  dev_t primary_device = 0;
  SourceOwnership ownership = SourceOwnership::kExternal;
  // From the probe's walk of the repository directory.
  std::uint64_t size_bytes = 0;
  bool source_absolute_symlink = false;
  // What the measurement of the repository already read; none: the plan reads afresh.
  SourceReader* reader = nullptr;
};

std::expected<RepositoryPlan, std::string> build_import_plan(const ImportPlanInputs& inputs,
                                                             const ImportCancelCheck& cancel);

// 64 lowercase hexadecimal digits: SHA-256 of "gpu-velmora-model-import-unit-v1", a zero byte,
// then each part as its byte length (64-bit big-endian) and its bytes. Depends on the names only.
std::string import_unit_id(std::string_view kind, std::string_view a, std::string_view b,
                           std::string_view c);

// What a snapshot file holds, by its name (case ignored): GGUF weights (a ".gguf" file whose name
// does not begin with "mmproj", the multimodal projector every quantisation shares), weights of
// another format (".safetensors", ".bin", ".pt", ".pth"), or no weights.
enum class WeightFileKind : std::uint8_t { kNone, kGguf, kOther };
WeightFileKind import_weight_file_kind(std::string_view relative_path);

// The quantisation label of a GGUF file stem (the file name without ".gguf"): the capture of the
// last match of the quantisation pattern anchored at the start or just after "-", "." or "_" that
// ends at the end of the stem or before one of them; the whole stem without one.
// "qwen2-q4_0-f16" gives "f16", "Llama-3-8B-Instruct-Q4_K_M-00001-of-00002" gives "Q4_K_M".
std::string import_quant_label(std::string_view stem);

}  // namespace velmora::model_import
