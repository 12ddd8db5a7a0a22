// Repositories of the hub layout written straight to disk, as a download or an import leaves
// them, for tests that read a cache root or a shared origin.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "modules/cache/private_metadata.hpp"

namespace velmora::testing {

// Relative snapshot path → content.
using RepoFiles = std::map<std::string, std::string>;

inline const std::string kHubRevision = "0123456789abcdef0123456789abcdef01234567";

// hub/models--<id>/ with refs/main naming `revision` and the files in snapshots/<revision>/.
// Returns the repository directory.
std::filesystem::path write_hub_repo(const std::filesystem::path& hub, std::string_view repo_id,
                                     const RepoFiles& files,
                                     const std::string& revision = kHubRevision);

struct HubRepoOptions {
  std::string revision = kHubRevision;
  // Each snapshot file a link to blobs/<sha256 of its content>, as a hub download leaves it;
  // files with one content share one blob.
  bool blob_links = false;
  // The links name the blob by its absolute path rather than relative to the link.
  bool absolute_links = false;
};

std::filesystem::path write_hub_repo(const std::filesystem::path& hub, std::string_view repo_id,
                                     const RepoFiles& files, const HubRepoOptions& options);

// A private model ("vlmr/<slug>"): the files in snapshots/<root hash>/, refs/main naming the root
// hash, and ".vlmr-private.json" holding the record whose manifest lists every file. Returns the
// record as written.
cache::PrivateModelMetadata write_private_repo(const std::filesystem::path& hub,
                                               std::string_view repo_id, const RepoFiles& files);

}  // namespace velmora::testing
