/*
 * Joins the constants compiled into this build with the SHA-256 of the running executable and
 * renders the result as JSON. build_info() first asks the cache behind the mutex; on a miss it
 * hashes the executable and stores the digest, and either way the record is built afresh around a
 * copy of it. For output, the record becomes an ordered JSON value, then text, then bytes on a
 * stream.
 */
#include "lib.hpp"

#include <mutex>
#include <optional>

#include "build_constants.hpp"
#include "util/sha256.hpp"

namespace velmora::core {
namespace {

// Guards g_digest, which stays empty until a hash has succeeded.
std::mutex g_digest_mutex;
std::optional<std::string> g_digest;

}  // namespace

std::expected<std::string, util::IoError> sha256_file_hex(const std::filesystem::path& path) {
  return util::sha256_file(path);
}

std::string_view build_id() { return build_constants::kBuildId; }

std::chrono::seconds update_probation() {
  return std::chrono::seconds(build_constants::kUpdateProbationSeconds);
}

namespace {

BuildInfo build_info_with(std::string digest) {
  return BuildInfo{
      .build_id = build_constants::kBuildId,
      .build_profile = build_constants::kBuildProfile,
      .built_at = build_constants::kBuiltAt,
      .commit = build_constants::kCommit,
      .dirty = build_constants::kDirty,
      .artifact_sha256 = std::move(digest),
      .protocol_revision = std::string(kProtocolRevision),
  };
}

}  // namespace

std::optional<BuildInfo> cached_build_info() {
  std::lock_guard lock(g_digest_mutex);
  if (!g_digest) return std::nullopt;
  return build_info_with(*g_digest);
}

std::expected<BuildInfo, WorkerError> build_info() {
  if (std::optional<BuildInfo> cached = cached_build_info()) return std::move(*cached);
  // Hash outside the lock; when two first callers race, the first value stored wins.
  auto computed = sha256_file_hex("/proc/self/exe");
  if (!computed) return std::unexpected(WorkerError::io(computed.error()));
  std::string digest;
  {
    std::lock_guard lock(g_digest_mutex);
    if (!g_digest) g_digest = std::move(*computed);
    // Copied while the lock is held, because the record is built after it is released.
    digest = *g_digest;
  }
  return build_info_with(std::move(digest));
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output.
nlohmann::ordered_json build_info_to_value(const BuildInfo& info) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["buildId"] = info.build_id;
  v["buildProfile"] = info.build_profile;
  v["builtAt"] = info.built_at;
  v["commit"] = info.commit;
  v["dirty"] = info.dirty;
  v["artifactSha256"] = info.artifact_sha256;
  v["protocolRevision"] = info.protocol_revision;
  return v;
}

std::string build_info_json(const BuildInfo& info) { return build_info_to_value(info).dump(); }

std::expected<void, WorkerError> write_build_info_json(const BuildInfo& info, std::FILE* out) {
  const std::string text = build_info_json(info);
  // With an item size of 1 the return value counts bytes, so any smaller count is a failure.
  // Success means the stream took the text; nothing is flushed here.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
    return std::unexpected(WorkerError::io(util::IoError::from_errno("write build information")));
  }
  return {};
}

}  // namespace velmora::core
