// The read side of the registry v2 API over the Docker Engine's containerd store ("moby"
// namespace): the base check, manifests and blobs by GET or HEAD, for peer workers that pull an
// engine image from this node. A pull is authorised by Basic credentials whose user is "registry"
// and whose password is a transfer grant of kind "registry" naming the pulling worker, the one
// the connection's client certificate names.
//
// Manifests are held whole (at most kRegistryManifestLimit bytes); blobs are streamed from
// containerd's Content/Read message by message through a small bounded queue, paced like every
// other transfer of the data gateway. Every failure after admission is 404: what containerd said
// is not passed on to the peer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gateway/relay.hpp"
#include "gateway/serve/http.hpp"
#include "util/task.hpp"

namespace velmora::gateway {

struct DataGatewayState;

inline constexpr std::uint64_t kRegistryManifestLimit = 4u << 20;
inline constexpr std::string_view kDefaultManifestMediaType =
    "application/vnd.oci.image.manifest.v1+json";

struct BasicCredentials {
  std::string user;
  std::string password;

  bool operator==(const BasicCredentials&) const = default;
};

// The first "authorization" header read strictly as Basic credentials: visible ASCII, "Basic "
// (this case, one space), canonical standard base64 (padding required, no stray bits), UTF-8,
// split at the first ":". None for anything else, and for a header without a colon. The user and
// password are not judged here.
std::optional<BasicCredentials> basic_credentials(std::span<const HttpHeader> headers);

// "sha256:" and exactly 64 hexadecimal digits of either case.
bool is_registry_digest(std::string_view text);

// What a path under "/v2/" asks for. `name` is the repository as it appears in the path (still
// hex-encoded); `reference` a tag or digest (manifests) or a digest (blobs), not yet checked.
struct RegistryRoute {
  enum class Kind : std::uint8_t { kBase, kManifest, kBlob };
  Kind kind = Kind::kBase;
  std::string name;
  std::string reference;

  bool operator==(const RegistryRoute&) const = default;
};

// "/v2/" is the base; otherwise the rest after "/v2/" split at "/manifests/", failing that at
// "/blobs/", into a non-empty name and reference. None for anything else.
std::optional<RegistryRoute> route_registry_path(std::string_view path);

// The endpoint: admission (flag, method, credentials, grant, scope), then the route.
util::Task<std::expected<GatewayResponse, GatewayError>> serve_registry_v2(
    GatewayRequest request, std::shared_ptr<DataGatewayState> state,
    std::optional<std::string> peer_identity);

}  // namespace velmora::gateway
