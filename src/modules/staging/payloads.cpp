/*
 * Judges staging payload records after they have been read, and works out the pressure setting in
 * force. The checks return an empty success or the full error text, stopping at the first rule
 * broken, so the order of the tests decides which message is seen. Repository ids pass through one
 * shared character test; the checks for writing add stricter rules on top of it. Nothing here
 * keeps state or touches the file system.
 */
#include "modules/staging/payloads.hpp"

#include <algorithm>

#include "modules/cache/layout.hpp"
#include "modules/traffic/traffic.hpp"

namespace velmora::staging {
namespace {

// The ranges are spelled out, so the locale has no say and bytes from 0x80 up are refused. "/" is
// refused too, which callers that split at the first slash rely on. "..." passes, since just "."
// and ".." are special.
bool is_safe_repo_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  return std::ranges::all_of(part, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

}  // namespace

std::string_view target_storage_log_name(TargetStorage storage) {
  return storage == TargetStorage::kShared ? "Shared" : "Primary";
}

std::expected<void, std::string> check_stage_control(const StageControlCommand& command) {
  if (command.purge && !command.repo_id) {
    return std::unexpected(std::string("repoId is required when purge is true"));
  }
  // The repository id is present here, because the test above has returned for a purge without
  // one.
  if (command.purge) return check_writable_repo_id(*command.repo_id, "repoId");
  return {};
}

std::expected<void, std::string> check_no_control_characters(std::string_view value,
                                                             std::string_view field) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up could compare below 0x20 and
    // ordinary UTF-8 text would be refused.
    const auto c = static_cast<unsigned char>(value[i]);
    // C1 controls are U+0080..U+009F, encoded 0xC2 0x80..0x9F.
    const bool c1 = c == 0xC2 && i + 1 < value.size() &&
                    static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(value[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      return std::unexpected(std::string(field) + " must not contain control characters");
    }
  }
  return {};
}

std::expected<void, std::string> check_writable_repo_id(std::string_view value,
                                                        std::string_view field) {
  if (auto clean = check_no_control_characters(value, field); !clean) return clean;
  bool refused = value.find('\\') != std::string_view::npos;
  // For "a/..", the first pass sees "a" and the second starts at 2 and refuses "..". Running while
  // start equals the size also covers an empty last component, which passes here and is left to
  // is_hub_repo_id.
  for (std::size_t start = 0; !refused && start <= value.size();) {
    std::size_t end = value.find('/', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view component = value.substr(start, end - start);
    refused = component == "." || component == "..";
    start = end + 1;
  }
  if (refused) {
    return std::unexpected(std::string(field) +
                           " must not contain a \".\" or \"..\" component or a backslash");
  }
  if (!is_hub_repo_id(value)) {
    return std::unexpected(std::string(field) + std::string(kHubRepoIdRule));
  }
  return {};
}

bool is_hub_repo_id(std::string_view repo_id) {
  const std::size_t slash = repo_id.find('/');
  const auto part_ok = [](std::string_view part) {
    return is_safe_repo_part(part) && part.find("--") == std::string_view::npos &&
           !part.starts_with('-') && !part.ends_with('-');
  };
  if (slash == std::string_view::npos) return part_ok(repo_id);
  // A second "/" lands in the name, where no part character admits it.
  return part_ok(repo_id.substr(0, slash)) && part_ok(repo_id.substr(slash + 1));
}

std::expected<void, std::string> check_stage_limits(const StageOperationLimits& limits) {
  // An absent cap does not compare equal to 0, so it passes.
  if (limits.max_bytes_per_second == 0u || limits.max_connections == 0) {
    return std::unexpected(std::string(
        "maxBytesPerSecond must be a positive integer or null, and maxConnections must be "
        "positive"));
  }
  return {};
}

bool is_safe_repo_id(std::string_view repo_id) {
  const std::size_t slash = repo_id.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view organisation = repo_id.substr(0, slash);
  const std::string_view name = repo_id.substr(slash + 1);
  // A second "/" lands in `name`, where no part character admits it.
  return is_safe_repo_part(organisation) && is_safe_repo_part(name);
}

std::expected<void, std::string> check_describe_model_files(
    const DescribeModelFilesPayload& payload) {
  if (!is_safe_repo_id(payload.hf_repo)) {
    return std::unexpected(std::string("hfRepo must be a complete safe repository id"));
  }
  if (!cache::is_exact_revision(payload.revision)) {
    return std::unexpected(
        std::string("revision must be an exact 40- or 64-character hexadecimal id"));
  }
  return {};
}

// The throttled flag comes from the floor's presence, so the two cannot disagree; `active` is
// carried over unchanged.
ResolvedPressure resolve_inference_pressure(const InferencePressure& pressure) {
  const std::optional<std::uint64_t> floor =
      traffic::throttled_floor(pressure.mode, pressure.floor_bytes_per_second);
  return ResolvedPressure{
      .active = pressure.active, .throttled = floor.has_value(), .floor_bytes_per_second = floor};
}

}  // namespace velmora::staging
