/*
 * Writes model repositories to disk from a map of paths to contents. Both public forms end in the
 * overload taking options, which lays out the refs, the snapshot and, if asked, the blobs. The
 * private form first computes a manifest from the same files, because its root hash serves as the
 * revision, and adds its metadata file last.
 */
#include "support/hub_repos.hpp"

#include "modules/cache/layout.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"

namespace velmora::testing {

namespace fs = std::filesystem;

fs::path write_hub_repo(const fs::path& hub, std::string_view repo_id, const RepoFiles& files,
                        const std::string& revision) {
  return write_hub_repo(hub, repo_id, files, HubRepoOptions{.revision = revision});
}

fs::path write_hub_repo(const fs::path& hub, std::string_view repo_id, const RepoFiles& files,
                        const HubRepoOptions& options) {
  const fs::path repo = hub / cache::hub_repo_dir_name(repo_id);
  fs::create_directories(repo / "refs");
  write_text(repo / "refs" / "main", options.revision);
  const fs::path snapshot = repo / "snapshots" / options.revision;
  fs::create_directories(snapshot);
  if (options.blob_links) fs::create_directories(repo / "blobs");
  for (const auto& [path, content] : files) {
    const fs::path file = snapshot / path;
    fs::create_directories(file.parent_path());
    if (!options.blob_links) {
      write_text(file, content);
      continue;
    }
    // Naming the blob by its content makes equal files write the same blob again with the same
    // bytes.
    const std::string blob = util::sha256_hex(content);
    write_text(repo / "blobs" / blob, content);
    fs::create_symlink(options.absolute_links
                           ? repo / "blobs" / blob
                           : (repo / "blobs" / blob).lexically_relative(file.parent_path()),
                       file);
  }
  return repo;
}

cache::PrivateModelMetadata write_private_repo(const fs::path& hub, std::string_view repo_id,
                                               const RepoFiles& files) {
  cache::PrivateModelMetadata metadata;
  metadata.version = 1;
  metadata.handle = std::string(repo_id);
  metadata.manifest.version = 1;
  for (const auto& [path, content] : files) {
    metadata.manifest.files.push_back({path, util::sha256_hex(content), content.size()});
    // Sizes are in bytes, so contents of 3 and 5 bytes give a total of 8.
    metadata.manifest.total_size += content.size();
  }
  metadata.manifest.root_sha256 = cache::compute_root_sha256(metadata.manifest.files);
  metadata.architecture.hidden_size = 4096;
  const fs::path repo = write_hub_repo(hub, repo_id, files, metadata.manifest.root_sha256);
  // Placed beside the snapshots directory rather than inside the snapshot, so the snapshot holds
  // just the files the manifest lists.
  write_text(repo / cache::kPrivateMetadataFile,
             json::dump_compact(cache::private_metadata_value(metadata)));
  return metadata;
}

}  // namespace velmora::testing
