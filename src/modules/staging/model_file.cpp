/*
 * Finds the one GGUF file of a staged model that an engine should load and writes its path as the
 * engine sees it. The lookup settles the revision, checks that its snapshot folder exists, groups
 * the weight files into quantisations and picks one by pin or because it is the only one. All disk
 * access goes through the host's view of the cache; the container's view matters only for the text
 * of the final path.
 */
#include "modules/staging/model_file.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "modules/cache/inventory.hpp"
#include "modules/cache/layout.hpp"

namespace velmora::staging {

namespace fs = std::filesystem;

namespace {

// The revision comes from the controller: anything that could climb out of snapshots/ or name a
// nested folder must not reach a path join.
bool is_single_component(std::string_view text) {
  // The length 3 is given because the set contains a NUL, at which a plain literal would end.
  // "main" passes; "a/b", ".." and the empty string do not.
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// One group of files that share a name once the shard suffix is gone; first_file is the group's
// lowest relative path in byte order.
struct Quantisation {
  std::string name;
  std::string first_file;
};

std::string_view file_name(std::string_view relpath) {
  // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole string comes back;
  // "q4/m.gguf" gives "m.gguf".
  return relpath.substr(relpath.rfind('/') + 1);
}

bool pin_matches(const Quantisation& quant, std::string_view pin) {
  const std::string_view name = file_name(quant.first_file);
  return quant.name == pin || quant.first_file == pin || name == pin ||
         cache::split_gguf_shard_name(name) == pin;
}

std::string joined_names(const std::vector<Quantisation>& quants) {
  std::string out;
  for (const Quantisation& quant : quants) {
    if (!out.empty()) out += ", ";
    out += quant.name;
  }
  return out;
}

}  // namespace

// Joins the parts as given and checks none of them, so a revision from outside must have been
// tested before.
std::string snapshot_file_relpath(std::string_view repo_id, std::string_view revision,
                                  std::string_view relpath) {
  return fmt::format("hub/{}/snapshots/{}/{}", cache::hub_repo_dir_name(repo_id), revision,
                     relpath);
}

std::expected<std::string, std::string> resolve_launch_model_file(std::string_view host_root,
                                                                  std::string_view container_root,
                                                                  std::string_view runtime_name,
                                                                  const ModelRef& model) {
  // The same folder is written again as text by snapshot_file_relpath; both must follow one
  // layout, or the result would point away from the files examined here.
  const fs::path repo_dir =
      cache::hub_subdir(fs::path(host_root)) / cache::hub_repo_dir_name(model.hf_repo);
  std::error_code ec;
  std::optional<std::string> revision;
  // The component test has to come first, since the next operand joins the revision into a path.
  // "../x" therefore falls through to the ref, as does a revision whose folder is absent. With ec
  // passed, a failed lookup counts as no directory instead of throwing.
  if (model.revision && is_single_component(*model.revision) &&
      fs::is_directory(repo_dir / "snapshots" / *model.revision, ec)) {
    revision = *model.revision;
  } else {
    revision = cache::read_main_revision(repo_dir);
  }
  if (!revision) {
    return std::unexpected(fmt::format("model {} is not staged (no revision ref)", model.hf_repo));
  }
  const fs::path snapshot = repo_dir / "snapshots" / *revision;
  // Needed for the ref's sake: it can name a snapshot that has no folder on disk.
  if (!fs::is_directory(snapshot, ec)) {
    return std::unexpected(
        fmt::format("model {} snapshot {} is missing from the cache", model.hf_repo, *revision));
  }

  std::vector<std::string> files = cache::list_gguf_weight_files(snapshot);
  // Grouping below keeps the first file it meets of each name, so this sort is what makes
  // m-00001-of-00002.gguf stand for its group rather than the second shard.
  std::ranges::sort(files);
  std::vector<Quantisation> quants;
  for (std::string& file : files) {
    std::string name = cache::split_gguf_shard_name(file);
    if (std::ranges::none_of(quants, [&](const Quantisation& q) { return q.name == name; })) {
      quants.push_back({std::move(name), std::move(file)});
    }
  }

  // Points into quants, which must not grow from here on.
  const Quantisation* chosen = nullptr;
  // An empty pin counts as no pin. A pin that matches nothing is an error even if just one
  // quantisation is staged, so another file is never launched in its place.
  if (model.gguf_file && !model.gguf_file->empty()) {
    const std::string& pin = *model.gguf_file;
    const auto found =
        std::ranges::find_if(quants, [&](const Quantisation& q) { return pin_matches(q, pin); });
    if (found == quants.end()) {
      return std::unexpected(fmt::format(
          "model {} does not stage the pinned GGUF file \"{}\"; staged: {}", model.hf_repo, pin,
          quants.empty() ? std::string("none") : joined_names(quants)));
    }
    chosen = &*found;
  } else if (quants.empty()) {
    return std::unexpected(fmt::format(
        "model {} has no .gguf file in its staged snapshot — this engine loads a local GGUF "
        "file",
        model.hf_repo));
  } else if (quants.size() > 1) {
    return std::unexpected(fmt::format(
        "model {} stages {} GGUF quantisations side by side ({}); pin the file to launch on the "
        "recipe (gguf_file) or keep a single quantisation",
        model.hf_repo, quants.size(), joined_names(quants)));
  } else {
    chosen = &quants.front();
  }

  // Only the exact name "docker" selects the container view. Trailing slashes go so that the join
  // adds exactly one: "/models/" becomes "/models", and "/" becomes empty, which still yields
  // "/hub/...".
  std::string_view view_root = runtime_name == "docker" ? container_root : host_root;
  while (view_root.ends_with('/')) view_root.remove_suffix(1);
  return fmt::format("{}/{}", view_root,
                     snapshot_file_relpath(model.hf_repo, *revision, chosen->first_file));
}

}  // namespace velmora::staging
