#include "support/hub_repos.hpp"

#include "modules/cache/layout.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"

namespace velmora::testing {

namespace fs = std::filesystem;

fs::path write_hub_repo(const fs::path& hub, std::string_view repo_id, const RepoFiles& files,
                        const std::string& revision) {
  const fs::path repo = hub / cache::hub_repo_dir_name(repo_id);
  fs::create_directories(repo / "refs");
  write_text(repo / "refs" / "main", revision);
  const fs::path snapshot = repo / "snapshots" / revision;
  fs::create_directories(snapshot);
  for (const auto& [path, content] : files) {
    fs::create_directories((snapshot / path).parent_path());
    write_text(snapshot / path, content);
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
    metadata.manifest.total_size += content.size();
  }
  metadata.manifest.root_sha256 = cache::compute_root_sha256(metadata.manifest.files);
  metadata.architecture.hidden_size = 4096;
  const fs::path repo = write_hub_repo(hub, repo_id, files, metadata.manifest.root_sha256);
  write_text(repo / cache::kPrivateMetadataFile,
             json::dump_compact(cache::private_metadata_value(metadata)));
  return metadata;
}

}  // namespace velmora::testing
