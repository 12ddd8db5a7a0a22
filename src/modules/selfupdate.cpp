/*
 * Looks for the update marker, logs a warning when there is one and returns true either way.
 */
#include "modules/selfupdate.hpp"

#include <system_error>

#include "util/log.hpp"

namespace velmora::update {
namespace {

constexpr std::string_view kLogTarget = "gpu_velmora_worker::modules::selfupdate";

}  // namespace

bool rollback_crash_looping_update() {
  return rollback_crash_looping_update(std::filesystem::path(kUpdateMarkerPath));
}

bool rollback_crash_looping_update(const std::filesystem::path& marker_path) {
  std::error_code ec;
  // Does not follow a link, so a dangling link still counts as a marker; a failed lookup passes as
  // no marker.
  const auto status = std::filesystem::symlink_status(marker_path, ec);
  if (!ec && std::filesystem::exists(status)) {
    log::warn(kLogTarget,
              "update marker present but crash-loop rollback is not handled in this build",
              {{"path", marker_path.string()}});
  }
  return true;
}

}  // namespace velmora::update
