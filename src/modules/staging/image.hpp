// Engine image staging: makes sure the Docker Engine holds the image an engine runs, taking it
// from a LAN peer that already has it when the controller names one, else from the image's own
// registry.
//
// A peer serves its images under hex-encoded repository names ("vlmr/<hex>") at its data
// gateway's registry endpoint, over mutually authenticated TLS with the transfer grant as the
// password. The worker only prepares what the Engine needs for that (its trust folder for the
// peer, the credentials, the names); the image itself moves through the Docker Engine API. A
// LAN-pulled image is remembered in an alias file, so that a later launch of the same reference
// finds it without pulling again.
//
// The pure helpers are callable from any thread; stage_engine_image is a task on the runtime that
// does its file work on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "module.hpp"
#include "modules/registry/pull.hpp"
#include "modules/registry/references.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/staging/peer/progress.hpp"
#include "util/binder.hpp"
#include "util/task.hpp"

namespace velmora::staging {

inline constexpr std::string_view kDockerCertsDirEnv = "VLMR_DOCKER_CERTS_DIR";
inline constexpr std::string_view kDefaultDockerCertsDir = "/etc/docker/certs.d";
inline constexpr std::size_t kMaxLanRepositoryLength = 255;
inline constexpr std::string_view kLanRegistryUser = "registry";

inline constexpr std::string_view kLanPullLabel = "pulling from LAN image registry";
inline constexpr std::string_view kUpstreamPullLabel = "pulling from registry";
inline constexpr std::string_view kPullLayersLabel = "pulling image layers";

inline constexpr std::string_view kInvalidRegistryHost = "invalid registry host";
inline constexpr std::string_view kLanRepositoryTooLong =
    "image repository is too long for the LAN registry encoding";

// The record of a LAN-pulled reference: {"canonical": the reference as requested, "image_id"}.
struct ImageAlias {
  std::string canonical;
  std::string image_id;

  bool operator==(const ImageAlias&) const = default;
};

// <data_dir>/"image-aliases"/<lower-case hex SHA-256 of the reference>.json
std::filesystem::path image_aliases_dir(const std::filesystem::path& data_dir,
                                        std::string_view reference);

// User "registry", the grant as password, nothing else.
docker::RegistryCredentials registry_pull_credentials(std::string grant);

// The phase text of one progress record of a pull: its non-empty string members "status", "id"
// and "progress", in this order, joined by " · "; "pulling image layers" when there is none.
std::string format_pull_progress(const json::Value& record);

// Sends `text` as a phase-only record of the tracker when at least a second has passed since its
// last record (and stamps it with `now`); otherwise drops it.
void report_pull_phase(ProgressTracker& tracker, std::string_view text,
                       ProgressClock::time_point now = ProgressClock::now());

// The peer's registry authority: "[H]:P" for an IPv6 address not yet in brackets, else "H:P".
// A host holding "/", "\" or NUL would take the trust folder and the image name outside the
// peer's authority: kInvalidRegistryHost.
std::expected<std::string, std::string> lan_registry_authority(std::string_view host,
                                                               std::uint16_t port);

// "vlmr/" and the lower-case hex of the repository's bytes; kLanRepositoryTooLong past 255
// characters.
std::expected<std::string, std::string> lan_repository_name(std::string_view repository);

// "<authority>/<LAN repository>@<digest>" or "...:<tag>".
std::expected<std::string, std::string> lan_image_name(std::string_view authority,
                                                       const docker::ImageReference& reference);

// Whether the Engine's pull failure says the peer refused the grant: the status 401 (as a number
// of its own, not inside a port or a digest the message names) or "unauthorized" in any case.
bool pull_refused_grant(std::string_view engine_message);

// VLMR_DOCKER_CERTS_DIR, else "/etc/docker/certs.d".
std::filesystem::path docker_certs_dir();

// The image to run for `image`: the reference itself when the Engine holds it or pulled it from
// its own registry, the image id when it came from the LAN peer or from an alias. Progress goes
// to a tracker of the operation when `operation_id` is given, else out as node-level activities.
// Fails with "docker socket unavailable: ..." or "All engine image sources failed for <image>:
// [LAN registry: ...; ]upstream registry: ...".
util::Task<std::expected<std::string, std::string>> stage_engine_image(
    std::shared_ptr<const core::ModuleContext> context, std::string image,
    std::optional<LanRegistrySource> source, std::optional<std::string> operation_id);

}  // namespace velmora::staging

template <>
struct velmora::json::Record<velmora::staging::ImageAlias> {
  using T = velmora::staging::ImageAlias;
  static constexpr std::string_view kName = "ImageAlias";
  static constexpr auto kFields =
      std::make_tuple(field("canonical", &T::canonical), field("image_id", &T::image_id));
};
