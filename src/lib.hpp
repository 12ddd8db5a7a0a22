// Build information: the constants of this build plus the SHA-256 of the
// running executable, computed once per process.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "util/error.hpp"

namespace velmora::core {

// The revision of the control-connection protocol this build speaks; the
// controller judges compatibility by it.
inline constexpr std::string_view kProtocolRevision =
    "82a46fb3cc34cb2c76939f29d5a81ba0964328e652181ef6594378ecdb1421ca";

struct BuildInfo {
  std::string build_id;
  std::string build_profile;
  std::string built_at;
  std::string commit;
  bool dirty = false;
  std::string artifact_sha256;
  std::string protocol_revision;
};

// Thread-safe. The executable is hashed at most once per process: the first
// successful digest is cached (a failure is not, the next call retries).
// Fails with Io when the executable cannot be located, opened or read.
std::expected<BuildInfo, WorkerError> build_info();

// build_info() when the executable has been hashed already; nullopt when that is still to do.
// Never touches the disk.
std::optional<BuildInfo> cached_build_info();

// The build id alone, without hashing the executable.
std::string_view build_id();

// How long a freshly self-updated executable must run before its update counts as stable: fixed
// when the executable is built, update::kUpdateProbation in the product, so that nothing at run
// time can shorten it.
std::chrono::seconds update_probation();

// The seven keys, in the order buildId, buildProfile, builtAt, commit, dirty,
// artifactSha256, protocolRevision.
nlohmann::ordered_json build_info_to_value(const BuildInfo& info);

// Compact JSON (no spaces, no line breaks), without a trailing newline.
std::string build_info_json(const BuildInfo& info);
// Writes build_info_json to `out`; fails with Io when the stream cannot be written.
std::expected<void, WorkerError> write_build_info_json(const BuildInfo& info, std::FILE* out);

// Lowercase hexadecimal SHA-256 of a file's content (util::sha256_file without a hook).
std::expected<std::string, util::IoError> sha256_file_hex(const std::filesystem::path& path);

}  // namespace velmora::core
