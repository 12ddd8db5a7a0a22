/*
 * Answers read-only container registry requests of LAN peers from the content that containerd
 * holds. A request passes the switch, method, credential, path and digest checks in that order,
 * and only then is a containerd channel taken, so a refused request costs no call to it. Manifests
 * are collected in memory because their media type is inside them; blobs are streamed message by
 * message. Blob bytes wait on the pacing clock of the gateway state, so concurrent answers share
 * one rate. Once a peer is admitted, failures up to the first blob message give the same not-found
 * answer.
 */
#include "gateway/registry_v2.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "gateway/peer_files.hpp"
#include "gateway/router.hpp"
#include "module/host.hpp"
#include "modules/manifest.hpp"
#include "modules/registry/containerd_grpc.hpp"
#include "modules/registry/references.hpp"
#include "modules/registry/registry.hpp"
#include "modules/traffic/traffic.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::gateway {
namespace {

// The trailing space is part of the match, and the match is case-sensitive: "basic " is not
// accepted.
constexpr std::string_view kBasicPrefix = "Basic ";
constexpr std::string_view kRegistryUser = "registry";
constexpr std::string_view kRegistryGrantKind = "registry";
constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::string_view kImagesGet = "/containerd.services.images.v1.Images/Get";
constexpr std::string_view kContentInfo = "/containerd.services.content.v1.Content/Info";
constexpr std::string_view kContentRead = "/containerd.services.content.v1.Content/Read";

using Served = std::expected<GatewayResponse, GatewayError>;
using ContentStream = docker::ContainerdStream<docker::content_v1::ReadContentResponse,
                                               docker::content_v1::ReadContentRequest>;
using ContentNext = std::expected<const docker::content_v1::ReadContentResponse*, std::string>;

// The one refusal for a registry that is switched off, a path that does not parse, an unreachable
// containerd and missing content, so a client cannot tell these apart.
GatewayError not_found() { return GatewayError::no_such_engine_route(); }

// Visible ASCII and the space: the Basic scheme's separator is the only white space it has.
bool is_credential_text(std::string_view value) {
  // An empty value passes here; basic_credentials still refuses it because the scheme prefix is
  // missing.
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f;
  });
}

// A value the server can send as it is: visible ASCII, spaces and tabs. Stricter than what merely
// cannot split the head, since a media type with control or non-ASCII bytes is no media type.
bool is_plain_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte < 0x7f);
  });
}

// containerd keys its content by the digest as it writes it, in lower case; peers compare the
// header with the digest they compute, also in lower case.
std::string lower_digest(std::string_view digest) { return util::to_lower_ascii(digest); }

// An answer without a body whose "content-length" still tells the size of what a GET would send:
// the server frames a HEAD answer by the body's length and sends none of it.
class HeadOnlyBody final : public StreamBody {
 public:
  // `length` is the size a GET would send, though next() gives no bytes, so this body fits only
  // the answer to a HEAD request.
  explicit HeadOnlyBody(std::uint64_t length) : length_(length) {}
  std::optional<std::uint64_t> length() const override { return length_; }
  util::Task<std::expected<std::optional<std::string_view>, std::string>> next() override {
    // An empty optional is the end of the body, reached on the first call.
    co_return std::optional<std::string_view>();
  }

 private:
  std::uint64_t length_;
};

// A blob straight from containerd's Content/Read, message by message (containerd sends 1 MiB
// each), each one paced on the data gateway's shared schedule before it goes out. Holds the
// message being sent and the few the stream reads ahead.
class RegistryBlobBody final : public StreamBody {
 public:
  // `first` is a view into a message that `stream` owns. The stream must have been read exactly
  // once by then, or the view would no longer belong to the message it holds.
  RegistryBlobBody(std::unique_ptr<ContentStream> stream, std::string_view first,
                   std::uint64_t length, std::uint32_t aggregate_mibps,
                   std::shared_ptr<traffic::TrafficState> traffic,
                   std::shared_ptr<PacingClock> pacing)
      : stream_(std::move(stream)),
        first_(first),
        length_(length),
        aggregate_mibps_(aggregate_mibps),
        traffic_(std::move(traffic)),
        pacing_(std::move(pacing)) {}

  // The size containerd's Info call reported, known before the bytes are read, so the head can go
  // out first.
  std::optional<std::uint64_t> length() const override { return length_; }

  util::Task<std::expected<std::optional<std::string_view>, std::string>> next() override {
    std::string_view data;
    if (first_) {
      // Still held by the stream: the first message was read when the answer was made.
      data = *first_;
      // Clearing it makes the next call read on from the stream; otherwise the first message would
      // be sent again and again.
      first_.reset();
    } else {
      util::Task<ContentNext> reading = stream_->next();
      ContentNext got = co_await std::move(reading);
      // The head has been answered with a full length by now, so a failure can only be passed on
      // as a broken body, not as another status.
      if (!got) co_return std::unexpected("containerd read failed: " + got.error());
      // A null message is the orderly end of the stream, as distinct from an error.
      if (*got == nullptr) co_return std::optional<std::string_view>();
      data = (*got)->data();
    }
    // The wait comes before the bytes are handed over. At 100 MiB/s, a 1 MiB message takes a 10 ms
    // slot on the shared schedule; two blobs sent at once take turns, each getting about half the
    // rate.
    if (!data.empty() && pacing_) {
      util::Task<void> pacing = pace(data.size());
      co_await std::move(pacing);
    }
    // The view borrows from the message held by the stream, so the caller must be done with it
    // before it calls next() again.
    co_return std::optional<std::string_view>(data);
  }

 private:
  // Needs `pacing_` to be set, which next() checks before the call.
  util::Task<void> pace(std::uint64_t bytes) {
    if (traffic_) {
      util::Task<void> paced = pace_transfer(bytes, aggregate_mibps_, *traffic_, *pacing_);
      co_await std::move(paced);
      co_return;
    }
    // No traffic gate known: only the aggregate rate applies.
    traffic::TrafficState unpressured;
    // pace_transfer takes the traffic state by reference; `unpressured` lives in this coroutine's
    // frame and so outlasts the wait.
    util::Task<void> paced = pace_transfer(bytes, aggregate_mibps_, unpressured, *pacing_);
    co_await std::move(paced);
  }

  std::unique_ptr<ContentStream> stream_;
  // Set from construction until the first next(), then empty for the rest of the body's life.
  std::optional<std::string_view> first_;
  std::uint64_t length_;
  // Fixed when the answer is made: a changed node manifest affects later blobs, not one already
  // under way.
  std::uint32_t aggregate_mibps_;
  std::shared_ptr<traffic::TrafficState> traffic_;
  std::shared_ptr<PacingClock> pacing_;
};

// Getting the shared channel may block, so it runs in the blocking pool and the coroutine's own
// thread stays free.
util::Task<std::expected<std::shared_ptr<grpc::Channel>, std::string>> containerd_channel() {
  util::Task<std::expected<std::shared_ptr<grpc::Channel>, std::string>> connecting =
      util::spawn_blocking([] { return docker::shared_containerd_channel(); });
  co_return co_await std::move(connecting);
}

std::unique_ptr<ContentStream> open_content(const std::shared_ptr<grpc::Channel>& channel,
                                            const std::string& digest) {
  docker::content_v1::ReadContentRequest request;
  request.set_digest(digest);
  request.set_offset(0);
  request.set_size(0);  // to the end
  // The method name is passed as a C string. That works because the constant views a whole
  // literal, which ends in a NUL; a view of part of a string would not do.
  return docker::open_containerd_stream<docker::content_v1::ReadContentResponse>(
      channel, kContentRead.data(), docker::moby_namespaced_request(std::move(request)));
}

// The digest the manifest request names: the reference itself, or the target of the tagged image.
// A digest reference has been checked already.
util::Task<std::expected<std::string, GatewayError>> manifest_digest(
    std::shared_ptr<grpc::Channel> channel, std::string repository, std::string reference) {
  if (reference.starts_with(kDigestPrefix)) co_return lower_digest(reference);
  docker::images_v1::GetImageRequest request;
  // A tag is looked up by the full image name: "example/app" and "1.2" ask for "example/app:1.2".
  request.set_name(repository + ":" + reference);
  util::Task<std::expected<docker::images_v1::GetImageResponse, std::string>> getting =
      docker::containerd_unary_call<docker::images_v1::GetImageResponse>(
          std::move(channel), std::string(kImagesGet),
          docker::moby_namespaced_request(std::move(request)));
  std::expected<docker::images_v1::GetImageResponse, std::string> image =
      co_await std::move(getting);
  // A failed call, an absent image or target and an empty digest all end here, so callers never go
  // on to read content under an empty digest.
  if (!image || !image->has_image() || !image->image().has_target() ||
      image->image().target().digest().empty()) {
    co_return std::unexpected(not_found());
  }
  co_return image->image().target().digest();
}

// Takes the type from the manifest's own "mediaType". Text that is not JSON, is no object, or
// lacks a string there gets the default type instead of a refusal. The result is unchecked
// content, so serve_manifest tests it before it becomes a header.
std::string media_type_of(std::string_view manifest) {
  auto parsed = json::parse(manifest);
  if (parsed && parsed->if_object() != nullptr) {
    if (const json::Value* type = parsed->find("mediaType")) {
      if (const std::string* text = type->if_string()) return *text;
    }
  }
  return std::string(kDefaultManifestMediaType);
}

util::Task<Served> serve_manifest(std::shared_ptr<grpc::Channel> channel, std::string repository,
                                  std::string reference, bool head) {
  // The channel is copied here, not moved, because open_content needs it again.
  util::Task<std::expected<std::string, GatewayError>> resolving =
      manifest_digest(channel, std::move(repository), std::move(reference));
  std::expected<std::string, GatewayError> digest = co_await std::move(resolving);
  if (!digest) co_return std::unexpected(digest.error());

  // Read whole, but never past the limit: a "manifest" digest may name a layer of gigabytes.
  std::unique_ptr<ContentStream> stream = open_content(channel, *digest);
  std::string manifest;
  for (;;) {
    util::Task<ContentNext> reading = stream->next();
    ContentNext got = co_await std::move(reading);
    // Nothing has been sent yet, so even a failure halfway through can still be answered as not
    // found.
    if (!got) co_return std::unexpected(not_found());
    if (*got == nullptr) break;
    const std::string& data = (*got)->data();
    // Compares with the room left rather than adding the sizes. `manifest` never grows past the
    // limit, so the subtraction cannot wrap: with a limit of 100 and 90 bytes held, 10 more pass
    // and 11 are refused.
    if (data.size() > kRegistryManifestLimit - manifest.size()) {
      co_return std::unexpected(not_found());
    }
    manifest += data;
  }
  // The bytes have been copied into `manifest`, so the stream and its messages can go before the
  // answer is built.
  stream.reset();

  std::string media_type = media_type_of(manifest);
  if (!is_plain_header_value(media_type)) co_return std::unexpected(not_found());
  GatewayResponse response;
  response.headers.push_back({"content-type", std::move(media_type)});
  response.headers.push_back({"docker-content-digest", std::move(*digest)});
  if (head) {
    // HEAD has read the whole manifest too, as both the media type and this size come from it.
    response.stream = std::make_unique<HeadOnlyBody>(manifest.size());
  } else {
    response.body = std::move(manifest);
  }
  co_return response;
}

// Reads and parses a file, so it belongs in the blocking pool. A manifest that fails to load gives
// 0 and does not fail the blob.
std::uint32_t aggregate_rate(const std::filesystem::path& manifest_path) {
  auto manifest = core::load_manifest(manifest_path);
  return manifest ? manifest->peer_serve.aggregate_mibps : 0;
}

// The digest has been checked already.
util::Task<Served> serve_blob(std::shared_ptr<grpc::Channel> channel, std::string reference,
                              bool head, std::shared_ptr<DataGatewayState> state) {
  std::string digest = lower_digest(reference);

  // The size must be known before the first byte, for the answer's length, and Info gives it
  // without reading the content.
  docker::content_v1::InfoRequest info_request;
  info_request.set_digest(digest);
  util::Task<std::expected<docker::content_v1::InfoResponse, std::string>> asking =
      docker::containerd_unary_call<docker::content_v1::InfoResponse>(
          channel, std::string(kContentInfo),
          docker::moby_namespaced_request(std::move(info_request)));
  std::expected<docker::content_v1::InfoResponse, std::string> info = co_await std::move(asking);
  // The reported size is signed. A negative one has to be refused before the cast, which would
  // turn -1 into 2^64 - 1.
  if (!info || !info->has_info() || info->info().size() < 0) {
    co_return std::unexpected(not_found());
  }
  const auto size = static_cast<std::uint64_t>(info->info().size());

  // The first message (or the end) shows whether the stream opened at all; a refusal here is
  // still a 404 rather than a cut connection.
  std::unique_ptr<ContentStream> stream = open_content(channel, digest);
  util::Task<ContentNext> opening = stream->next();
  ContentNext first = co_await std::move(opening);
  if (!first) co_return std::unexpected(not_found());

  GatewayResponse response;
  response.headers.push_back({"content-type", "application/octet-stream"});
  response.headers.push_back({"docker-content-digest", std::move(digest)});
  if (head) {
    // Ends the read at once, since a HEAD needs only the proof that the blob can be opened. It
    // also returns before the rate is loaded, as there is nothing to pace.
    stream.reset();
    response.stream = std::make_unique<HeadOnlyBody>(size);
    co_return response;
  }
  // The path is captured by value, so the task on the other thread holds its own copy.
  util::Task<std::uint32_t> loading =
      util::spawn_blocking([path = state->manifest_path] { return aggregate_rate(path); });
  const std::uint32_t aggregate_mibps = co_await std::move(loading);
  // Moving the unique_ptr does not move the stream itself, so the view of the first message stays
  // valid inside the body.
  response.stream = std::make_unique<RegistryBlobBody>(
      std::move(stream),
      *first == nullptr ? std::string_view() : std::string_view((*first)->data()), size,
      aggregate_mibps, state->relay.traffic, state->pacing);
  co_return response;
}

// Without a module host there is no switch to ask, and the registry counts as off.
bool registry_enabled(const DataGatewayState& state) {
  if (!state.host) return false;
  return state.host->service_or_default<docker::LanRegistrySwitch>()->enabled();
}

// The password of the Basic credentials is a transfer grant. It must verify under the current
// token with this worker as its source, be of the registry kind, and name as destination the very
// peer that is connected, so a grant passed on to another peer is refused.
std::expected<void, GatewayError> admit(const GatewayRequest& request,
                                        const DataGatewayState& state,
                                        const std::optional<std::string>& peer_identity) {
  // The same answer for every failed check, so it does not reveal which one failed.
  const auto refused = [] { return std::unexpected(GatewayError::registry_auth_required()); };
  const std::optional<BasicCredentials> credentials = basic_credentials(request.headers);
  if (!credentials || credentials->user != kRegistryUser || credentials->password.empty()) {
    return refused();
  }
  // Holding the loaded pointers keeps both strings alive while verify_transfer_grant looks at
  // them, even if the cells are given new values meanwhile.
  const std::shared_ptr<const std::string> key = state.data_token->load();
  const std::shared_ptr<const std::string> node = state.worker_id->load();
  const std::expected<TransferGrant, GatewayError> grant =
      verify_transfer_grant(credentials->password, *key, *node, now_unix_millis());
  // The order matters: `grant` and `peer_identity` are each tested before they are dereferenced. A
  // connection without an identity is refused whatever its grant says.
  if (!grant || grant->kind != kRegistryGrantKind || !peer_identity ||
      grant->dest_node_id != *peer_identity) {
    return refused();
  }
  return {};
}

}  // namespace

std::optional<BasicCredentials> basic_credentials(std::span<const HttpHeader> headers) {
  // Only the first such header counts, and its name is compared exactly, so names must already be
  // in lower case.
  const auto first = std::find_if(headers.begin(), headers.end(),
                                  [](const HttpHeader& h) { return h.name == "authorization"; });
  if (first == headers.end()) return std::nullopt;
  const std::string_view value = first->value;
  if (!is_credential_text(value) || !value.starts_with(kBasicPrefix)) return std::nullopt;
  const std::expected<std::string, std::string> decoded =
      util::base64_decode(value.substr(kBasicPrefix.size()));
  if (!decoded || !util::is_utf8(*decoded)) return std::nullopt;
  // Splits at the first colon, so a password may hold more of them: "registry:a:b" gives the user
  // "registry" and the password "a:b". Text without a colon is no credential.
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// Accepts hex digits of either case, 71 characters with the prefix. Callers put the digest in
// lower case before they ask containerd.
bool is_registry_digest(std::string_view text) {
  if (!text.starts_with(kDigestPrefix)) return false;
  const std::string_view hex = text.substr(kDigestPrefix.size());
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<RegistryRoute> route_registry_path(std::string_view path) {
  constexpr std::string_view kBase = "/v2/";
  // The default route stands for the bare base path. "/v2" without the final slash does not match
  // and gives no route.
  if (path == kBase) return RegistryRoute{};
  if (!path.starts_with(kBase)) return std::nullopt;
  const std::string_view rest = path.substr(kBase.size());
  // At the last separator: a reference never holds a "/", a repository name may.
  const auto split = [rest](std::string_view separator,
                            RegistryRoute::Kind kind) -> std::optional<RegistryRoute> {
    const std::size_t at = rest.rfind(separator);
    // Refuses an empty name or an empty reference: "/manifests/1.0" has the separator at 0, and in
    // "app/manifests/" it reaches the end. By contrast "a/manifests/b/manifests/1.0" gives the
    // name "a/manifests/b" and the reference "1.0".
    if (at == std::string_view::npos || at == 0 || at + separator.size() == rest.size()) {
      return std::nullopt;
    }
    return RegistryRoute{kind, std::string(rest.substr(0, at)),
                         std::string(rest.substr(at + separator.size()))};
  };
  if (auto manifest = split("/manifests/", RegistryRoute::Kind::kManifest)) return manifest;
  return split("/blobs/", RegistryRoute::Kind::kBlob);
}

util::Task<std::expected<GatewayResponse, GatewayError>> serve_registry_v2(
    GatewayRequest request, std::shared_ptr<DataGatewayState> state,
    std::optional<std::string> peer_identity) {
  // Comes before the credential check, so a registry that is off looks like a route that does not
  // exist and never asks for a login.
  if (!registry_enabled(*state)) co_return std::unexpected(not_found());
  const bool head = request.method == "HEAD";
  if (request.method != "GET" && !head) {
    co_return std::unexpected(GatewayError::method_not_allowed());
  }
  // Admission comes before the path is looked at, so a peer without a valid grant gets the same
  // answer for every path.
  if (auto admitted = admit(request, *state, peer_identity); !admitted) {
    co_return std::unexpected(admitted.error());
  }

  const std::optional<RegistryRoute> route = route_registry_path(request.path());
  if (!route) co_return std::unexpected(not_found());
  if (route->kind == RegistryRoute::Kind::kBase) {
    GatewayResponse response;
    // The base path answers a client's check for the API version and its login; neither a
    // repository nor containerd is involved.
    response.headers.push_back({"docker-distribution-api-version", "registry/2.0"});
    co_return response;
  }
  std::optional<std::string> repository = docker::decode_lan_repository_name(route->name);
  if (!repository) co_return std::unexpected(not_found());
  // A malformed digest needs no socket to be refused.
  const bool by_digest =
      route->kind == RegistryRoute::Kind::kBlob || route->reference.starts_with(kDigestPrefix);
  // manifest_digest and serve_blob rely on this check and do not repeat it. A blob is always named
  // by digest; a manifest reference without the prefix is taken as a tag and skips the check.
  if (by_digest && !is_registry_digest(route->reference)) co_return std::unexpected(not_found());

  util::Task<std::expected<std::shared_ptr<grpc::Channel>, std::string>> connecting =
      containerd_channel();
  std::expected<std::shared_ptr<grpc::Channel>, std::string> channel =
      co_await std::move(connecting);
  if (!channel) co_return std::unexpected(not_found());

  if (route->kind == RegistryRoute::Kind::kManifest) {
    util::Task<Served> serving =
        serve_manifest(std::move(*channel), std::move(*repository), route->reference, head);
    co_return co_await std::move(serving);
  }
  util::Task<Served> serving = serve_blob(std::move(*channel), route->reference, head, state);
  co_return co_await std::move(serving);
}

}  // namespace velmora::gateway
