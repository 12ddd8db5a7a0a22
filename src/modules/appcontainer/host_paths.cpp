/*
 * Resolves a configured host path to its canonical form, asks the browse policy about that form
 * and words the refusals. The outcome has three states, which check_bind_mount_source() tells
 * apart: no path given, an allowed path, or a refusal that carries either an I/O error or the
 * policy's reason.
 */
#include "modules/appcontainer/host_paths.hpp"

#include <system_error>

#include <fmt/format.h>

#include "modules/host/policy.hpp"
#include "util/text.hpp"

namespace velmora::docker {

namespace fs = std::filesystem;

std::optional<HostPathResolution> resolve_allowed_host_path(std::string_view host_path) {
  const std::string_view trimmed = util::trim_unicode(host_path);
  if (trimmed.empty()) return std::nullopt;
  std::error_code ec;
  // Every component must exist for this to succeed, so a folder that is yet to be created is
  // refused as unresolved.
  fs::path canonical = fs::canonical(fs::path(trimmed), ec);
  if (ec) {
    return HostPathResolution(std::unexpect,
                              HostPathRefusal{std::string(trimmed), util::IoError{ec, {}}, {}});
  }
  model_import::PolicyDecision decision = model_import::browse_scope_policy(canonical);
  if (decision.verdict != model_import::BrowseVerdict::kSelectable) {
    return HostPathResolution(std::unexpect, HostPathRefusal{std::string(trimmed), std::nullopt,
                                                             std::move(decision.reason)});
  }
  return HostPathResolution(std::move(canonical));
}

std::expected<void, std::string> check_bind_mount_source(
    const std::optional<HostPathResolution>& resolution) {
  if (!resolution) return std::unexpected(std::string("refusing an empty bind-mount source"));
  if (*resolution) return {};
  const HostPathRefusal& refusal = resolution->error();
  if (refusal.unresolved) {
    return std::unexpected(fmt::format("refusing to bind-mount {}: cannot resolve path ({})",
                                       refusal.path, refusal.unresolved->system_message()));
  }
  return std::unexpected(refusal.reason);
}

core::ModuleError host_path_command_error(const HostPathRefusal& refusal) {
  // Wrapping the refusal in a failed resolution guarantees that the check returns an error, so
  // error() may be read without a test.
  std::string text = check_bind_mount_source(HostPathResolution(std::unexpect, refusal)).error();
  // A missing path and a policy refusal both skip this branch.
  if (refusal.unresolved && !refusal.unresolved->is_not_found()) {
    return core::ModuleError::other(std::move(text));
  }
  return core::ModuleError::failed(std::move(text));
}

}  // namespace velmora::docker
