/*
 * Tests the gateway's registry endpoint at three depths: the pure parsers, the endpoint coroutine
 * called directly on a hand-built state, and a running data gateway reached by curl and ctr over
 * TLS with client certificates. A request is admitted by a signed grant sent as the Basic
 * password, so the helpers build grants whose fields can be spoiled one at a time. Content comes
 * from the containerd socket named in VLMR_CONTAINERD_SOCKET, which must be set before a request
 * is made: it points either at an in-process fake that fails, stalls or never ends, or at a real
 * daemon. Against the real daemon two small images are imported first, and digests computed here
 * are compared with the headers and bodies that come back.
 */
#include "gateway/registry_v2.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "fakes/pki.hpp"
#include "gateway/credentials.hpp"
#include "gateway/peer_files.hpp"
#include "gateway/router.hpp"
#include "gateway/serve/data_gateway.hpp"
#include "identity.hpp"
#include "module/host.hpp"
#include "modules/manifest.hpp"
#include "modules/registry/containerd_grpc.hpp"
#include "modules/registry/registry.hpp"
#include "modules/traffic/traffic.hpp"
#include "support/containerd_peer.hpp"
#include "support/engine_peers.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velmora::gateway {
namespace {

namespace fs = std::filesystem;
namespace content_v1 = docker::content_v1;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCert;
using testing::TestPki;
using Kind = RegistryRoute::Kind;

// This id and the token below are what the fixtures give the gateway and what GrantSpec uses by
// default. They must stay in step, or a default grant is refused.
constexpr std::string_view kRegistryV2WorkerId = "worker-0";
constexpr std::string_view kRegistryV2DataToken = "data-token-1";
// The direct tests pass this as the peer identity. Over TLS it has to come out of the client
// certificate, so the URI given to write_client for "b" must name the same node.
constexpr std::string_view kPeerB = "node-b";
// The probe image echoes this line, and the pull test at the end expects it as the container's
// output.
constexpr std::string_view kProbeLine = "vlmr registry probe";

// Returns the raw 32 bytes, not hex. They may include NUL, so the string is built from pointer and
// length.
std::string registry_v2_hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Gives the form used in registry paths and headers: "sha256:" and 64 lower-case hex digits. The
// prefix is seven characters long, which is where the offsets of 7 further down come from.
std::string sha256_digest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return "sha256:" + util::hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The defaults describe a grant the gateway admits for node-b. A test overrides one field, as in
// grant({.dest = "node-c"}), so that a refusal can be put down to that field alone. The members
// are views, so the strings behind them must live until grant() returns.
struct GrantSpec {
  std::string_view kind = "registry";
  std::string_view dest = kPeerB;
  std::string_view source = kRegistryV2WorkerId;
  std::string_view key = kRegistryV2DataToken;
  // Counted from the moment grant() runs. A negative value gives a grant that has already run out:
  // -1 sets expiresAt one millisecond in the past.
  std::int64_t lifetime_ms = 3'600'000;
};

// A grant is base64url(JSON), a dot, and base64url of the HMAC. The doubled braces are fmt escapes
// for single ones. The fields go into the JSON without escaping, so they must not hold quotes or
// backslashes.
std::string grant(const GrantSpec& spec = {}) {
  const std::string payload = util::base64url_encode(fmt::format(
      R"({{"sourceNodeId":"{}","destNodeId":"{}","kind":"{}","expiresAt":{}}})", spec.source,
      spec.dest, spec.kind, static_cast<std::int64_t>(now_unix_millis()) + spec.lifetime_ms));
  // The signature covers the encoded payload text, not the JSON behind it, so a checker must
  // verify the text as received before decoding it.
  return payload + "." + util::base64url_encode(registry_v2_hmac_sha256(spec.key, payload));
}

// The user must not hold a colon, because the reader splits at the first one. The password may:
// "registry" with "a:b" reads back unchanged.
std::string basic(std::string_view user, std::string_view password) {
  return "Basic " + util::base64_encode(fmt::format("{}:{}", user, password));
}

// The LAN registry name of a repository as containerd stores it.
std::string lan_name(std::string_view repository) { return "vlmr/" + util::hex_lower(repository); }

// Compares names exactly, so callers pass them in lower case, and returns the first match. The
// pointer refers into the response and is good only while its header list stays unchanged.
const std::string* header_of(const GatewayResponse& response, std::string_view name) {
  for (const HttpHeader& h : response.headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}
// The placeholder for a missing header differs from the values the tests expect, so absence shows
// up as an ordinary mismatch in the failure text.
std::string header_text(const GatewayResponse& response, std::string_view name) {
  const std::string* value = header_of(response, name);
  return value == nullptr ? "<none>" : *value;
}

// Keeps what arrived before a failure together with the failure, so a test can check both how far
// a stream got and why it stopped.
struct Drained {
  std::string bytes;
  std::optional<std::string> error;
};

// Takes the body by value so that the coroutine owns it for as long as it runs, across its
// suspensions.
util::Task<Drained> drain(std::unique_ptr<StreamBody> body) {
  Drained out;
  for (;;) {
    // The result has two layers: the outer expected carries a failure, and an empty inner optional
    // marks the regular end. A piece is only a view, so it is copied into out.bytes before next()
    // is called again.
    util::Task<std::expected<std::optional<std::string_view>, std::string>> reading = body->next();
    auto piece = co_await std::move(reading);
    if (!piece) {
      out.error = piece.error();
      co_return out;
    }
    if (!*piece) co_return out;
    out.bytes.append(**piece);
  }
}

// ---- pure readings

TEST(RegistryBasicCredentials, OnlyTheStrictFormOfTheFirstHeaderIsRead) {
  const std::string good = util::base64_encode("registry:pw");  // "cmVnaXN0cnk6cHc="
  struct Case {
    std::string name;
    std::vector<HttpHeader> headers;
    std::optional<BasicCredentials> expected;
  };
  // "registry:pw" has 11 bytes, so the last group "cHc=" carries only "pw". Its "c" is 011100,
  // where the two low bits are unused and must be zero. "cHd=" sets one of them (011101): a
  // lenient decoder would still read "pw", but the strict form refuses it.
  const std::vector<Case> cases = {
      {"plain", {{"authorization", "Basic " + good}}, BasicCredentials{"registry", "pw"}},
      {"split at the first colon",
       {{"authorization", basic("registry", "a:b")}},
       BasicCredentials{"registry", "a:b"}},
      {"empty password is still read",
       {{"authorization", basic("registry", "")}},
       BasicCredentials{"registry", ""}},
      {"UTF-8 user",
       {{"authorization", basic("r\xc3\xa9", "x")}},
       BasicCredentials{"r\xc3\xa9", "x"}},
      {"after other headers",
       {{"host", "x"}, {"authorization", "Basic " + good}},
       BasicCredentials{"registry", "pw"}},
      {"no header", {{"host", "x"}}, std::nullopt},
      {"padding missing", {{"authorization", "Basic cmVnaXN0cnk6cHc"}}, std::nullopt},
      {"stray trailing bits", {{"authorization", "Basic cmVnaXN0cnk6cHd="}}, std::nullopt},
      {"padding doubled", {{"authorization", "Basic cmVnaXN0cnk6cHc=="}}, std::nullopt},
      {"url-safe alphabet", {{"authorization", "Basic cmVn-XN0cnk6cHc="}}, std::nullopt},
      {"invalid UTF-8", {{"authorization", basic("registry", "\xff")}}, std::nullopt},
      {"no colon", {{"authorization", "Basic " + util::base64_encode("registry")}}, std::nullopt},
      {"nothing after the scheme", {{"authorization", "Basic "}}, std::nullopt},
      {"lower-case scheme", {{"authorization", "basic " + good}}, std::nullopt},
      {"two spaces", {{"authorization", "Basic  " + good}}, std::nullopt},
      {"tab", {{"authorization", "Basic\t" + good}}, std::nullopt},
      {"trailing space", {{"authorization", "Basic " + good + " "}}, std::nullopt},
      {"non-ASCII header", {{"authorization", "Basic " + good + "\xc3\xa9"}}, std::nullopt},
      {"first header is not Basic",
       {{"authorization", "Bearer x"}, {"authorization", "Basic " + good}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(basic_credentials(c.headers), c.expected) << c.name;
  }
}

TEST(RegistryDigest, Sha256WithExactlySixtyFourHexDigitsOfEitherCase) {
  const std::string hex(64, 'a');
  // In the mixed-case row 22 digits and 42 nines make up 64. The row ending in "g" also has 64
  // characters, so only the non-hex letter can refuse it, while its neighbours with 63 and 65
  // digits fail on length alone.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"sha256:" + hex, true},
      {"sha256:" + std::string(64, 'F'), true},
      {"sha256:0123456789abcdefABCDEF" + std::string(42, '9'), true},
      {"sha256:" + hex.substr(1), false},
      {"sha256:" + hex + "a", false},
      {"sha256:" + hex.substr(1) + "g", false},
      {"sha512:" + hex, false},
      {"SHA256:" + hex, false},
      {"sha256:", false},
      {hex, false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_registry_digest(text), expected) << text;
}

TEST(RegistryRoutes, BaseManifestsAndBlobsUnderV2Only) {
  // Routing only splits the path. A reference such as "sha256:x" passes here although it is no
  // valid digest, and is refused later by the endpoint. An empty name or an empty reference yields
  // no route at all.
  const std::vector<std::pair<std::string, std::optional<RegistryRoute>>> cases = {
      {"/v2/", RegistryRoute{}},
      {"/v2/vlmr/ab/manifests/1", RegistryRoute{Kind::kManifest, "vlmr/ab", "1"}},
      {"/v2/vlmr/ab/manifests/sha256:x", RegistryRoute{Kind::kManifest, "vlmr/ab", "sha256:x"}},
      {"/v2/vlmr/ab/blobs/sha256:x", RegistryRoute{Kind::kBlob, "vlmr/ab", "sha256:x"}},
      // A name may hold the separators; the reference is what follows the last one.
      {"/v2/a/manifests/b/manifests/c", RegistryRoute{Kind::kManifest, "a/manifests/b", "c"}},
      {"/v2/a/blobs/b/manifests/c", RegistryRoute{Kind::kManifest, "a/blobs/b", "c"}},
      {"/v2/a/blobs/b/blobs/c", RegistryRoute{Kind::kBlob, "a/blobs/b", "c"}},
      {"/v2/vlmr/ab/manifests/", std::nullopt},
      {"/v2/vlmr/ab/blobs/", std::nullopt},
      {"/v2//manifests/1", std::nullopt},
      {"/v2/manifests/1", std::nullopt},
      {"/v2/vlmr/ab/tags/list", std::nullopt},
      {"/v2/vlmr/ab", std::nullopt},
      {"/v2", std::nullopt},
      {"/v2x/", std::nullopt},
      {"/v3/", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(route_registry_path(path), expected) << path;
}

// ---- an in-process containerd Content service that misbehaves on purpose

constexpr std::size_t kPiece = 64 * 1024;
// These digests are well formed, so they pass the endpoint's digest check and reach the fake,
// which picks its behaviour by them.
const std::string kBrokenDigest = "sha256:" + std::string(64, 'b');   // 2 pieces, then fails
const std::string kStalledDigest = "sha256:" + std::string(64, 'c');  // 1 piece, then silence
const std::string kEndlessDigest = "sha256:" + std::string(64, 'e');  // pieces until cancelled

// The handlers are synchronous: a Read that stalls or never ends occupies one of gRPC's server
// threads until its call is cancelled.
class FakeContent final : public content_v1::Content::Service {
 public:
  // Answers OK for whatever digest is asked, even one that Read does not know. Absent content is
  // therefore discovered only when the read is opened, which is the case the 404 test needs.
  grpc::Status Info(grpc::ServerContext*, const content_v1::InfoRequest* request,
                    content_v1::InfoResponse* response) override {
    response->mutable_info()->set_digest(request->digest());
    // The announced size is 1 TiB for the endless digest and 4 * 65536 = 262144 bytes for the
    // others. For the broken digest that is twice what Read delivers.
    response->mutable_info()->set_size(request->digest() == kEndlessDigest ? (1LL << 40)
                                                                           : 4 * kPiece);
    return grpc::Status::OK;
  }

  // Unlike Info, this depends on the digest. The three known ones start streaming, and any other
  // is refused before a single piece is sent.
  grpc::Status Read(grpc::ServerContext* context, const content_v1::ReadContentRequest* request,
                    grpc::ServerWriter<content_v1::ReadContentResponse>* writer) override {
    content_v1::ReadContentResponse piece;
    piece.set_data(std::string(kPiece, 'x'));
    if (request->digest() == kBrokenDigest) {
      writer->Write(piece);
      writer->Write(piece);
      // The status arrives after two good pieces, so the reader has already accepted the stream.
      // Its message comes back inside the error text that the direct test compares.
      return {grpc::StatusCode::UNAVAILABLE, "disk gone"};
    }
    if (request->digest() == kStalledDigest) {
      // After this piece the handler only polls for cancellation every 5 ms. It ends when the
      // client drops the call or when the server's shutdown deadline cancels it.
      writer->Write(piece);
      while (!context->IsCancelled()) std::this_thread::sleep_for(5ms);
      // Counted only after the cancellation has been seen on this side, which may be later than
      // the client's own return. Tests therefore wait for the number instead of reading it once.
      ++abandoned;
      return grpc::Status::CANCELLED;
    }
    if (request->digest() == kEndlessDigest) {
      // Write returns false once the call is gone, and that is the only way out of this loop.
      // While the client is slow to read, flow control holds Write back.
      while (writer->Write(piece)) {
      }
      ++abandoned;
      return grpc::Status::CANCELLED;
    }
    return {grpc::StatusCode::NOT_FOUND, "content not found"};
  }

  // Reads that ended because the client went away.
  std::atomic<int> abandoned{0};
};

// Serves FakeContent on a Unix socket inside the test process. The server runs from construction
// to destruction, so the object must outlive the requests made to it.
class FakeContainerd {
 public:
  explicit FakeContainerd(const fs::path& socket) : socket_(socket) {
    grpc::ServerBuilder builder;
    // Insecure credentials mean plain gRPC without TLS on the local socket.
    builder.AddListeningPort("unix:" + socket.string(), grpc::InsecureServerCredentials());
    builder.RegisterService(&content_);
    server_ = builder.BuildAndStart();
  }
  // The deadline matters: without one, Shutdown waits for running handlers, and a stalled or
  // endless Read could hold it for good. After two seconds the remaining calls are cancelled,
  // which lets those loops finish.
  ~FakeContainerd() { server_->Shutdown(std::chrono::system_clock::now() + 2s); }

  const fs::path& socket() const { return socket_; }
  FakeContent& content() { return content_; }

 private:
  fs::path socket_;
  FakeContent content_;
  // Declared after content_ so that it is destroyed first. The server holds a bare pointer to the
  // service and must be gone before the service is.
  std::unique_ptr<grpc::Server> server_;
};

// ---- the endpoint called directly

class RegistryTest : public ::testing::Test {
 protected:
  // Fills in by hand the state the endpoint works from, so these tests need no listener, no TLS
  // and no identity folder.
  void SetUp() override {
    // The file is not created here. The pacing test later writes a node manifest to this path to
    // set a rate limit.
    state_->manifest_path = dir_ / "manifest.json";
    state_->data_token = std::make_shared<SwapCell<std::string>>(std::string(kRegistryV2DataToken));
    state_->metrics_scrape_token =
        std::make_shared<SwapCell<std::optional<std::string>>>(std::nullopt);
    state_->worker_id = std::make_shared<SwapCell<std::string>>(std::string(kRegistryV2WorkerId));
    state_->relay.traffic = std::make_shared<traffic::TrafficState>();
    state_->pacing = std::make_shared<PacingClock>(std::chrono::steady_clock::now());
    state_->host = host_;
    set_registry(true);
  }

  // The switch is a service held by the module host, so a change takes effect on the next request
  // without rebuilding the state.
  void set_registry(bool on) { host_->service_or_default<docker::LanRegistrySwitch>()->set(on); }

  // Stands in for the TLS layer: peer is the identity a client certificate would have given, and
  // nullopt means a client without one. A missing authorization sends no header at all, which is
  // different from an empty one. The call blocks until the answer exists, but a streamed body is
  // still unread at that point.
  std::expected<GatewayResponse, GatewayError> serve(
      std::string method, std::string target, std::optional<std::string> authorization,
      std::optional<std::string> peer = std::string(kPeerB)) {
    GatewayRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    if (authorization) request.headers.push_back({"authorization", std::move(*authorization)});
    return rt_.block_on(serve_registry_v2(std::move(request), state_, std::move(peer)));
  }
  // Signs a fresh valid grant for each request, so a refusal seen through this helper comes from
  // the path or the content and not from admission.
  std::expected<GatewayResponse, GatewayError> get(std::string target, std::string method = "GET") {
    return serve(std::move(method), std::move(target), basic("registry", grant()));
  }
  // Moves the stream out of the response, so it can be drained only once. Read length() before
  // calling this, because afterwards response.stream is null. An answer without a stream gives its
  // plain body and no error.
  Drained body_of(GatewayResponse& response) {
    if (!response.stream) return {response.body, std::nullopt};
    return rt_.block_on(drain(std::move(response.stream)));
  }

  TempDir dir_;
  util::Runtime rt_{4};
  std::shared_ptr<core::ModuleHost> host_ =
      std::make_shared<core::ModuleHost>(core::ModuleCatalog{});
  std::shared_ptr<DataGatewayState> state_ = std::make_shared<DataGatewayState>();
};

// The order shown here is switch, then method, then credentials. A PUT without credentials gets
// the method refusal, and with the switch off the same PUT is simply not found.
TEST_F(RegistryTest, AdmissionRefusesInItsOrder) {
  const GatewayError not_found = GatewayError::no_such_engine_route();
  const GatewayError auth = GatewayError::registry_auth_required();
  const GatewayError method = GatewayError::method_not_allowed();
  struct Case {
    std::string name;
    std::string method;
    std::optional<std::string> authorization;
    std::optional<std::string> peer;
    std::optional<GatewayError> refusal;  // none: 200
  };
  // Signed once and shared by several rows. Its lifetime of one hour is far longer than the loop
  // over them.
  const std::string valid = basic("registry", grant());
  const std::string peer(kPeerB);
  const std::vector<Case> cases = {
      {"valid", "GET", valid, peer, std::nullopt},
      {"HEAD", "HEAD", valid, peer, std::nullopt},
      {"PUT before credentials", "PUT", std::nullopt, peer, method},
      {"DELETE with credentials", "DELETE", valid, peer, method},
      {"lower-case get", "get", valid, peer, method},
      {"no credentials", "GET", std::nullopt, peer, auth},
      {"bearer data token", "GET", "Bearer " + std::string(kRegistryV2DataToken), peer, auth},
      {"user Registry", "GET", basic("Registry", grant()), peer, auth},
      {"empty password", "GET", basic("registry", ""), peer, auth},
      {"password not a grant", "GET", basic("registry", "secret"), peer, auth},
      {"grant of kind models", "GET", basic("registry", grant({.kind = "models"})), peer, auth},
      {"grant for worker C", "GET", basic("registry", grant({.dest = "node-c"})), peer, auth},
      {"no peer identity", "GET", valid, std::nullopt, auth},
      {"grant for another source", "GET", basic("registry", grant({.source = "w-9"})), peer, auth},
      {"grant signed with another key", "GET", basic("registry", grant({.key = "k2"})), peer, auth},
      {"expired grant", "GET", basic("registry", grant({.lifetime_ms = -1})), peer, auth},
  };
  for (const Case& c : cases) {
    // "/v2/" names no content and needs no containerd, so the answer depends on admission alone.
    auto answer = serve(c.method, "/v2/", c.authorization, c.peer);
    if (!c.refusal) {
      ASSERT_TRUE(answer) << c.name;
      EXPECT_EQ(answer->status, 200u) << c.name;
      EXPECT_EQ(header_text(*answer, "docker-distribution-api-version"), "registry/2.0") << c.name;
      EXPECT_EQ(body_of(*answer).bytes, "") << c.name;
    } else {
      // Comparing with std::unexpected matches only an error of the same value. A request that was
      // served after all compares unequal and fails the case.
      EXPECT_EQ(answer, std::unexpected(*c.refusal)) << c.name;
    }
  }

  // Switched off, nothing is served, not even a refusal that asks for credentials.
  set_registry(false);
  // With the switch on, this same request without credentials would get the demand for them.
  EXPECT_EQ(serve("GET", "/v2/", std::nullopt), std::unexpected(not_found));
  EXPECT_EQ(serve("PUT", "/v2/", valid), std::unexpected(not_found));
  // A state without a module host behaves like one whose registry is switched off.
  state_->host = nullptr;
  EXPECT_EQ(serve("GET", "/v2/", valid), std::unexpected(not_found));
}

TEST_F(RegistryTest, PathsThatNameNothingAreNotFoundAfterAdmission) {
  const std::string name = lan_name("docker.io/x/y");
  // These carry a valid grant and still name nothing: no route, an unsupported route, a name that
  // is not hex, a wrong prefix and an odd number of hex digits. "616263" is proper hex for "abc",
  // so in that row only the prefix "other" can be the reason.
  for (const char* target : {"/v2/x", "/v2/vlmr/ab/tags/list", "/v2/vlmr/zz/manifests/1",
                             "/v2/other/616263/manifests/1", "/v2/vlmr/a/blobs/sha256:0"}) {
    EXPECT_EQ(get(target), std::unexpected(GatewayError::no_such_engine_route())) << target;
  }
  // Malformed digests, with no containerd to ask.
  ScopedEnv socket("VLMR_CONTAINERD_SOCKET", (dir_ / "absent.sock").string());
  // One digit too few, one too many, and a tag where the blob route takes only a digest.
  for (const std::string& target :
       {"/v2/" + name + "/manifests/sha256:" + std::string(63, 'a'),
        "/v2/" + name + "/blobs/sha256:" + std::string(65, 'a'), "/v2/" + name + "/blobs/latest"}) {
    EXPECT_EQ(get(target), std::unexpected(GatewayError::no_such_engine_route())) << target;
  }
}

TEST_F(RegistryTest, AStreamThatFailsMidBlobEndsTheBodyWithAnError) {
  FakeContainerd fake(dir_ / "fake.sock");
  ScopedEnv socket("VLMR_CONTAINERD_SOCKET", fake.socket().string());
  const std::string blob = "/v2/" + lan_name("docker.io/x/y") + "/blobs/";

  auto answer = get(blob + kBrokenDigest);
  // The request itself succeeds: the failure comes after the stream was opened, when status and
  // length are already settled, so it can be reported only through the body.
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->stream);
  // The length is the size announced by Info, 262144 bytes, while only 131072 arrive before the
  // error.
  EXPECT_EQ(answer->stream->length(), 4 * kPiece);
  const Drained drained = body_of(*answer);
  EXPECT_EQ(drained.bytes.size(), 2 * kPiece);
  // The text is the reader's own prefix followed by the message of the gRPC status.
  EXPECT_EQ(drained.error, "containerd read failed: disk gone");

  // Content the store does not hold: a refusal on opening is still a 404, not a broken body.
  EXPECT_EQ(get(blob + "sha256:" + std::string(64, 'd')),
            std::unexpected(GatewayError::no_such_engine_route()));

  // A "manifest" that never ends is read up to the limit, then given up.
  EXPECT_EQ(get("/v2/" + lan_name("docker.io/x/y") + "/manifests/" + kEndlessDigest),
            std::unexpected(GatewayError::no_such_engine_route()));
  // Giving up must also cancel the call, or the fake would go on writing. The count is one because
  // neither the broken read nor the refused one adds to it.
  EXPECT_TRUE(testing::eventually([&] { return fake.content().abandoned == 1; }, 5s));
}

using ContentStream =
    docker::ContainerdStream<content_v1::ReadContentResponse, content_v1::ReadContentRequest>;
using ContentNext = std::expected<const content_v1::ReadContentResponse*, std::string>;

// The parameters are taken by value because a coroutine keeps them in its frame. References or
// views could dangle once it is suspended. stall is how long the stream may stay silent before
// next() gives up.
util::Task<std::unique_ptr<ContentStream>> open_read(std::shared_ptr<grpc::Channel> channel,
                                                     std::string digest,
                                                     std::chrono::milliseconds stall) {
  content_v1::ReadContentRequest request;
  request.set_digest(std::move(digest));
  // The method is named by its full gRPC path, "/package.Service/Method", which must match the
  // service definition exactly. A typing error here shows up only at run time.
  co_return docker::open_containerd_stream<content_v1::ReadContentResponse>(
      channel, "/containerd.services.content.v1.Content/Read",
      docker::moby_namespaced_request(std::move(request)), stall);
}

// Borrows the stream, which must outlive the task. The result holds a plain pointer to the
// message, not a copy, so the test reads one message before it asks for the next.
util::Task<ContentNext> next_of(ContentStream* stream) {
  util::Task<ContentNext> reading = stream->next();
  co_return co_await std::move(reading);
}

TEST_F(RegistryTest, ContainerdStreamIsGivenUpOnStallAndCancelledWhenDropped) {
  FakeContainerd fake(dir_ / "fake.sock");
  auto channel = docker::connect_containerd({fake.socket()});
  ASSERT_TRUE(channel) << channel.error();

  // The 300 ms limit is far below the bound of 5 s checked further down, so a slow machine does
  // not fail the test while a missing limit does.
  std::unique_ptr<ContentStream> stalled = rt_.block_on(open_read(*channel, kStalledDigest, 300ms));
  const ContentNext first = rt_.block_on(next_of(stalled.get()));
  // Two things are checked: that there is no error, and that the pointer is not null, since a null
  // message is no piece to read.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->data().size(), kPiece);
  const auto started = std::chrono::steady_clock::now();
  const ContentNext second = rt_.block_on(next_of(stalled.get()));
  ASSERT_FALSE(second);
  // The limit given to open_read appears in the text, so changing one means changing the other.
  EXPECT_EQ(second.error(), "containerd sent nothing for 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const ContentNext again = rt_.block_on(next_of(stalled.get()));
  // The failure is sticky: asking again repeats the first error instead of starting another wait
  // with a different outcome. The conditional only makes an unexpected message readable in the
  // failure output.
  EXPECT_EQ(again ? std::string("a message") : again.error(), second.error());
  // The read that was given up does not keep the call open.
  EXPECT_TRUE(testing::eventually([&] { return fake.content().abandoned == 1; }, 5s));

  // With a stall limit of one minute, the five-second wait at the end can be met only by dropping
  // the stream, not by its running into the limit.
  std::unique_ptr<ContentStream> endless =
      rt_.block_on(open_read(*channel, kEndlessDigest, 60'000ms));
  // The caller may let go of the channel while a stream of it runs: the stream keeps it until its
  // call is gone, so the channel goes on this thread, not on one of gRPC's.
  channel->reset();
  const ContentNext piece = rt_.block_on(next_of(endless.get()));
  ASSERT_TRUE(piece && *piece);
  // Destroying the stream has to cancel its call. The fake's next Write then fails and the count
  // goes from 1, left by the stalled read, to 2.
  endless.reset();
  EXPECT_TRUE(testing::eventually([&] { return fake.content().abandoned == 2; }, 5s));
}

// ---- against a real containerd

// A minimal OCI image whose manifest has no "mediaType" member, as an oci-layout tarball. Each of
// `blobs` is a further layer: imported without unpacking, the image keeps any bytes in the
// store as content no collection removes.
std::string oci_image_tar(const TempDir& work, std::string_view name,
                          const std::vector<std::string>& blobs = {}) {
  // The folder names below work are fixed, so each image needs a TempDir of its own. A second
  // image in the same one would pack the blobs of the first as well.
  const fs::path root = work / "oci";
  fs::create_directories(root / "layer");
  testing::write_text(root / "layer" / "hello.txt", "hello\n");
  // Fixed owner, group and modification time keep the current user and the clock out of the
  // layer's bytes, and so out of its digest.
  const testing::ProcessResult tarred = testing::run_process(
      {"/bin/tar", "--owner=0", "--group=0", "--numeric-owner", "--mtime=@0", "-cf",
       (root / "layer.tar").string(), "-C", (root / "layer").string(), "hello.txt"});
  if (tarred.status != 0) throw std::runtime_error("tar: " + tarred.err);
  // The real layer comes first and the extra blobs after it. diff_ids and descriptors are filled
  // in one loop because position N in one list must describe the same layer as position N in the
  // other.
  std::vector<std::string> layers{testing::read_text(root / "layer.tar")};
  layers.insert(layers.end(), blobs.begin(), blobs.end());
  nlohmann::json diff_ids = nlohmann::json::array();
  nlohmann::json layer_descriptors = nlohmann::json::array();
  for (const std::string& layer : layers) {
    // A diff id is the digest of the uncompressed layer. These layers are stored uncompressed, so
    // it equals the descriptor's digest below.
    diff_ids.push_back(sha256_digest(layer));
    layer_descriptors.push_back({{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                                 {"digest", sha256_digest(layer)},
                                 {"size", layer.size()}});
  }
  const nlohmann::json config = {{"architecture", "amd64"},
                                 {"os", "linux"},
                                 {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}},
                                 {"config", nlohmann::json::object()}};
  // Serialized once and kept: digest, size and the file written later must come from exactly the
  // same bytes. The order is forced for the same reason, as the manifest embeds the config's
  // digest and the index embeds the manifest's.
  const std::string config_text = config.dump();
  const nlohmann::json manifest = {{"schemaVersion", 2},
                                   {"config",
                                    {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                                     {"digest", sha256_digest(config_text)},
                                     {"size", config_text.size()}}},
                                   {"layers", layer_descriptors}};
  const std::string manifest_text = manifest.dump();
  // The extra pair of braces around the descriptor makes "manifests" an array with one object in
  // it. The image name annotation is what containerd's import uses to name the image.
  const nlohmann::json index = {{"schemaVersion", 2},
                                {"manifests",
                                 {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                   {"digest", sha256_digest(manifest_text)},
                                   {"size", manifest_text.size()},
                                   {"annotations",
                                    {{"io.containerd.image.name", std::string(name)},
                                     {"org.opencontainers.image.ref.name", "1"}}}}}}};
  const fs::path layout = root / "layout";
  fs::create_directories(layout / "blobs" / "sha256");
  // Config and manifest join the list only now, when the descriptors are finished. Added earlier
  // they would be described as layers. From here on the list means every blob to be written.
  layers.push_back(config_text);
  layers.push_back(manifest_text);
  for (const std::string& blob : layers) {
    // Blob files are named by the bare hex digest, so the seven characters of "sha256:" are cut
    // off.
    testing::write_text(layout / "blobs" / "sha256" / sha256_digest(blob).substr(7), blob);
  }
  testing::write_text(layout / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  testing::write_text(layout / "index.json", index.dump());
  // Packing from inside the layout folder puts oci-layout, index.json and blobs at the root of the
  // archive, where an importer looks for them.
  const testing::ProcessResult packed =
      testing::run_process({"/bin/tar", "-cf", (root / "image.tar").string(), "-C", layout.string(),
                            "oci-layout", "index.json", "blobs"});
  if (packed.status != 0) throw std::runtime_error("tar: " + packed.err);
  return testing::read_text(root / "image.tar");
}

// The gateway looks images up by the full name including docker.io/, although the probe's tar
// calls itself just vlmr-test/probe:1. The two spellings have to stay in step.
constexpr std::string_view kProbeRepository = "docker.io/vlmr-test/probe";
constexpr std::string_view kOciRepository = "docker.io/vlmr-test/oci";

// The probe image (docker-save) and the OCI image, imported once per process.
void import_test_images(testing::ContainerdPeer& containerd) {
  // One flag serves both fixtures that use the shared containerd. If an import throws, call_once
  // leaves the flag unset and the next caller tries again.
  static std::once_flag once;
  std::call_once(once, [&] {
    containerd.import_image(
        "moby", testing::test_image_tar(
                    {.name = "vlmr-test/probe:1", .cmd = {"echo", std::string(kProbeLine)}}));
    // Needed only while the tar is built: the archive is returned as a string, so the folder may
    // go when the lambda ends.
    TempDir work;
    containerd.import_image("moby", oci_image_tar(work, std::string(kOciRepository) + ":1"));
  });
}

// Runs the direct calls of RegistryTest against the shared real containerd, whose content
// therefore carries over from one test to the next.
class RegistryContainerdTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // Returns without importing when there is no usable containerd. The VLMR_REQUIRE_CONTAINERD at
    // the start of each test of this fixture then deals with that.
    if (containerd_.skip_reason() || containerd_.error()) return;
    import_test_images(containerd_);
  }

  // Declared before socket_ because members are initialized in this order and socket_ takes its
  // path from here.
  testing::ContainerdPeer& containerd_ = testing::ContainerdPeer::instance();
  ScopedEnv socket_{"VLMR_CONTAINERD_SOCKET", containerd_.socket().string()};
};

TEST_F(RegistryContainerdTest, ManifestsByTagOrDigestWithTheirMediaType) {
  VLMR_REQUIRE_CONTAINERD(containerd_);
  const std::string manifests = "/v2/" + lan_name(kProbeRepository) + "/manifests/";

  auto by_tag = get(manifests + "1");
  ASSERT_TRUE(by_tag) << static_cast<int>(by_tag.error().kind);
  // The bytes served by tag are the reference for the rest of the test: the digest is computed
  // from them, not taken from the header under test.
  const std::string manifest = body_of(*by_tag).bytes;
  const std::string digest = sha256_digest(manifest);
  const auto parsed = nlohmann::json::parse(manifest);
  EXPECT_EQ(by_tag->status, 200u);
  EXPECT_EQ(header_text(*by_tag, "content-type"), parsed.at("mediaType").get<std::string>());
  EXPECT_EQ(header_text(*by_tag, "docker-content-digest"), digest);

  std::string upper = digest;
  // Only the 64 digits are raised to upper case. The prefix must stay as it is, since "SHA256:" is
  // not accepted.
  std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7, ::toupper);
  for (const std::string& reference : {digest, upper}) {
    auto by_digest = get(manifests + reference);
    ASSERT_TRUE(by_digest) << reference;
    EXPECT_EQ(body_of(*by_digest).bytes, manifest) << reference;
    // Peers compare it with the digest they compute, in lower case.
    EXPECT_EQ(header_text(*by_digest, "docker-content-digest"), digest) << reference;
  }

  auto head = get(manifests + "1", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(header_text(*head, "docker-content-digest"), digest);
  // A HEAD answer still has a stream: it carries the length a GET would announce and ends without
  // giving a byte.
  ASSERT_TRUE(head->stream);
  EXPECT_EQ(head->stream->length(), manifest.size());
  EXPECT_EQ(body_of(*head).bytes, "");

  auto oci = get("/v2/" + lan_name(kOciRepository) + "/manifests/1");
  ASSERT_TRUE(oci);
  // Makes sure the stored manifest really lacks the member, as otherwise the default type in the
  // next check would prove nothing.
  EXPECT_EQ(nlohmann::json::parse(body_of(*oci).bytes).count("mediaType"), 0u);
  EXPECT_EQ(header_text(*oci, "content-type"), kDefaultManifestMediaType);

  // In order: an unknown tag, a digest cut to 70 characters and so one digit short (7 + 63), an
  // unknown repository, and a well-formed digest the store does not hold.
  for (const std::string& target :
       {manifests + "2", manifests + digest.substr(0, 70),
        "/v2/" + lan_name("docker.io/vlmr-test/absent") + "/manifests/1",
        manifests + "sha256:" + std::string(64, '0')}) {
    EXPECT_EQ(get(target), std::unexpected(GatewayError::no_such_engine_route())) << target;
  }
}

TEST_F(RegistryContainerdTest, ManifestsAreBoundedAtFourMebibytes) {
  VLMR_REQUIRE_CONTAINERD(containerd_);
  // The limit is inclusive: a manifest of exactly kRegistryManifestLimit bytes is served, and one
  // byte more is refused.
  const std::string at_limit = testing::random_bytes(kRegistryManifestLimit, 1);
  const std::string over = testing::random_bytes(kRegistryManifestLimit + 1, 2);
  // Both as layers of an image, which holds them from the moment they are written: content
  // written and labelled as a root in two steps may be collected between them.
  TempDir work;
  containerd_.import_image(
      "moby", oci_image_tar(work, "docker.io/vlmr-test/bounds:1", {at_limit, over}));
  // The two blobs were imported under the name "bounds" but are asked for under the probe
  // repository. Lookup by digest finds them there too, whichever image holds them.
  const std::string repo = "/v2/" + lan_name(kProbeRepository);

  auto fits = get(repo + "/manifests/" + sha256_digest(at_limit));
  ASSERT_TRUE(fits);
  EXPECT_EQ(body_of(*fits).bytes.size(), kRegistryManifestLimit);
  // Random bytes are no JSON with a "mediaType" to read, so the default type is used.
  EXPECT_EQ(header_text(*fits, "content-type"), kDefaultManifestMediaType);

  EXPECT_EQ(get(repo + "/manifests/" + sha256_digest(over)),
            std::unexpected(GatewayError::no_such_engine_route()));
  // The same content is served whole as a blob.
  auto blob = get(repo + "/blobs/" + sha256_digest(over));
  ASSERT_TRUE(blob);
  // Comparing digests instead of bodies keeps a failure message to two short lines rather than
  // megabytes of binary.
  EXPECT_EQ(sha256_digest(body_of(*blob).bytes), sha256_digest(over));
}

TEST_F(RegistryContainerdTest, BlobsAreStreamedWholeAndPacedAndHeadHasNoBody) {
  VLMR_REQUIRE_CONTAINERD(containerd_);
  const std::string repo = "/v2/" + lan_name(kProbeRepository);
  auto manifest_answer = get(repo + "/manifests/1");
  ASSERT_TRUE(manifest_answer);
  const auto manifest = nlohmann::json::parse(body_of(*manifest_answer).bytes);
  // Digests and sizes are taken from the served manifest, so the test does not depend on how the
  // probe image was built.
  const std::string layer = manifest.at("layers").at(0).at("digest").get<std::string>();
  const std::uint64_t layer_size = manifest.at("layers").at(0).at("size").get<std::uint64_t>();
  const std::string config = manifest.at("config").at("digest").get<std::string>();

  std::string upper = layer;
  std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7, ::toupper);
  for (const std::string& reference : {layer, upper, config}) {
    auto blob = get(repo + "/blobs/" + reference);
    ASSERT_TRUE(blob) << reference;
    EXPECT_EQ(header_text(*blob, "content-type"), "application/octet-stream");
    EXPECT_EQ(header_text(*blob, "docker-content-digest"), util::to_lower_ascii(reference));
    ASSERT_TRUE(blob->stream);
    // Read before body_of, which moves the stream away.
    const std::optional<std::uint64_t> length = blob->stream->length();
    const Drained drained = body_of(*blob);
    // The streamed part is evaluated only when the check fails, and then the error is present, so
    // the dereference is sound.
    EXPECT_FALSE(drained.error) << *drained.error;
    EXPECT_EQ(length, drained.bytes.size());
    // The digest covers content and order: a lost, doubled or swapped piece changes it even when
    // the length is right.
    EXPECT_EQ(sha256_digest(drained.bytes), util::to_lower_ascii(reference));
  }

  auto head = get(repo + "/blobs/" + layer, "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(header_text(*head, "docker-content-digest"), layer);
  ASSERT_TRUE(head->stream);
  EXPECT_EQ(head->stream->length(), layer_size);
  EXPECT_EQ(body_of(*head).bytes, "");

  // At 1 MiB/s the layer takes about its size in MiB of seconds.
  core::Manifest node;
  // Written between two requests on the same state, so the limit has to be picked up from the file
  // when a request is served.
  node.peer_serve = {.enabled = true, .aggregate_mibps = 1, .max_sessions = 1};
  ASSERT_TRUE(core::write_manifest(node, state_->manifest_path).has_value());
  const auto started = std::chrono::steady_clock::now();
  // The clock must run over the draining too, because pacing acts on the body and not on the
  // opening.
  auto paced = get(repo + "/blobs/" + layer);
  ASSERT_TRUE(paced);
  EXPECT_EQ(body_of(*paced).bytes.size(), layer_size);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The rate is 1 MiB per second, so seconds equal the size divided by 1048576. A layer of 3145728
  // bytes gives 3.0 and is accepted between 2.7 and 6.0 seconds. The margin is wider above, where
  // a busy machine adds time.
  const double expected = static_cast<double>(layer_size) / (1 << 20);
  EXPECT_GT(seconds, expected - 0.3) << layer_size;
  EXPECT_LT(seconds, expected + 3.0) << layer_size;

  EXPECT_EQ(get(repo + "/blobs/sha256:" + std::string(64, '0')),
            std::unexpected(GatewayError::no_such_engine_route()));
}

// ---- through the data gateway, over TLS with client certificates

struct RegistryV2CurlAnswer {
  // curl's own exit status, separate from the HTTP status. A transfer cut off after the head has
  // status 200 and a nonzero value here.
  int exit_status = -1;
  int status = 0;
  std::string body;
  std::string headers;  // lower-cased head
  std::string err;
};

// Starts the whole data gateway on a free loopback port, configured from an identity folder on
// disk, and talks to it with curl as an ordinary client would.
class RegistryGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(identity_dir_);
    link::IdentityMeta meta{std::string(kRegistryV2WorkerId), "org", "worker",
                            "2030-01-01T00:00:00Z",           "pin", ""};
    testing::write_text(identity_dir_ / "key.pem", "key");
    testing::write_text(identity_dir_ / "cert.pem", "cert");
    // The same test root signs the gateway's certificate and the clients'. It is handed to both
    // sides: here to the gateway, and below as dir_/ca.pem to curl.
    testing::write_text(identity_dir_ / "ca.pem", pki().root.cert_pem);
    testing::write_text(identity_dir_ / "identity.json", *link::serialize_identity_meta(meta));
    testing::write_text(identity_dir_ / "data_gateway_key.pem", pki().leaf.key_pem);
    testing::write_text(identity_dir_ / "data_gateway_cert.pem", pki().chain_pem(pki().leaf));
    // The file ends in a newline while grants are signed with the bare token. Grants are admitted
    // only if the gateway strips it when reading.
    testing::write_text(identity_dir_ / "data_token", std::string(kRegistryV2DataToken) + "\n");
    testing::write_text(dir_ / "ca.pem", pki().root.cert_pem);
    write_client("b", "vlmr://worker/node-b?org=x");

    host_->service_or_default<docker::LanRegistrySwitch>()->set(true);
    DataGatewayParams p;
    p.host = host_;
    p.identity_dir = identity_dir_;
    p.manifest_path = dir_ / "manifest.json";
    p.bind_address = "127.0.0.1";
    // Port 0 lets the system choose a free one, so parallel test runs do not collide. The real
    // number is published through the host.
    p.port = 0;
    // Passed as a bare pointer, so changed_ has to outlive the gateway task.
    p.credentials_changed = &changed_;
    // Far longer than a test, so the periodic look at the credential files does not come into play
    // here.
    p.watch_period = 1h;
    gateway_ = util::spawn(rt_.executor(), run_data_gateway(std::move(p)), "gateway");
    // The gateway starts on another thread, and the port stays 0 until it is bound. Reading it
    // without this wait could give 0.
    ASSERT_TRUE(testing::eventually([&] { return gateway_bound_port(*host_)->get() != 0; }, 10s));
    port_ = gateway_bound_port(*host_)->get();
  }
  // Aborting is not enough: the task must also be joined before the members go, since it still
  // uses changed_ and the files in the folder.
  void TearDown() override {
    gateway_.abort();
    (void)rt_.block_on(gateway_.join());
  }

  const TestPki& pki() { return TestPki::shared(); }

  // "<name>.pem" and "<name>.key": a worker certificate with the given URI.
  void write_client(const std::string& name, const std::string& uri) {
    testing::CertSpec spec;
    // The common name is the same for every client. Peers are told apart by the URI alone, which
    // the tests with "b" and "c" rely on.
    spec.common_name = "peer";
    spec.client_auth = true;
    spec.uri_names = {uri};
    const TestCert cert = testing::make_cert(spec, &pki().root);
    testing::write_text(dir_ / (name + ".pem"), cert.cert_pem);
    testing::write_text(dir_ / (name + ".key"), cert.key_pem);
  }
  // Only names the files as curl arguments. write_client must have created them under the same
  // name before.
  std::vector<std::string> as_client(const std::string& name) {
    return {"--cert", (dir_ / (name + ".pem")).string(), "--key",
            (dir_ / (name + ".key")).string()};
  }

  // Runs one request and splits curl's output into body, status and head. extra goes before the
  // URL and can add a certificate, credentials or another method.
  RegistryV2CurlAnswer curl(std::string_view target, std::vector<std::string> extra) {
    const fs::path head = dir_ / "head.txt";
    // Removes the head of the previous request, which would otherwise be taken for this one's when
    // the connection fails before any head arrives.
    fs::remove(head);
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-sS",
                                     "--max-time",
                                     "60",
                                     "--cacert",
                                     (dir_ / "ca.pem").string(),
                                     "-D",
                                     head.string(),
                                     "-o",
                                     "-",
                                     "-w",
                                     "\n%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(fmt::format("https://127.0.0.1:{}{}", port_, target));
    const testing::ProcessResult r = testing::run_process(argv);
    RegistryV2CurlAnswer answer;
    answer.exit_status = r.status;
    answer.err = r.err;
    // The -w format appends a newline and the status after the body, so the last newline is curl's
    // own even if the body has some. The output "a\nb\n200" gives the body "a\nb" and status 200.
    const std::size_t cut = r.out.rfind('\n');
    if (cut != std::string::npos) {
      answer.body = r.out.substr(0, cut);
      answer.status = std::atoi(r.out.c_str() + cut + 1);
    }
    // Lower-cased as a whole, values included, so expected header text must be written in lower
    // case.
    if (fs::exists(head)) answer.headers = util::to_lower_ascii(testing::read_text(head));
    return answer;
  }
  // curl builds the Basic header itself from -u. The arguments are taken by value, so one client's
  // list can be reused with different passwords.
  std::vector<std::string> with(std::vector<std::string> client, const std::string& password,
                                std::string_view user = "registry") {
    client.insert(client.end(), {"-u", fmt::format("{}:{}", user, password)});
    return client;
  }

  util::Watch<std::uint64_t> changed_{0};
  util::Runtime rt_{4};
  TempDir dir_;
  fs::path identity_dir_ = dir_ / "identity";
  std::shared_ptr<core::ModuleHost> host_ =
      std::make_shared<core::ModuleHost>(core::ModuleCatalog{});
  util::TaskHandle<void> gateway_;
  std::uint16_t port_ = 0;
};

TEST_F(RegistryGatewayTest, AdmissionOverTls) {
  const std::vector<std::string> b = as_client("b");

  const RegistryV2CurlAnswer bare = curl("/v2/", b);
  EXPECT_EQ(bare.status, 401) << bare.err;
  // The challenge tells a client which scheme to use. Searching up to the line end makes sure
  // nothing follows the realm.
  EXPECT_NE(bare.headers.find("www-authenticate: basic realm=\"vlmr\"\r\n"), std::string::npos)
      << bare.headers;

  const RegistryV2CurlAnswer base = curl("/v2/", with(b, grant()));
  EXPECT_EQ(base.status, 200) << base.err;
  EXPECT_NE(base.headers.find("docker-distribution-api-version: registry/2.0\r\n"),
            std::string::npos)
      << base.headers;
  EXPECT_EQ(base.body, "");

  EXPECT_EQ(curl("/v2/", with(b, grant(), "Registry")).status, 401);
  EXPECT_EQ(curl("/v2/", with(b, grant({.kind = "models"}))).status, 401);
  EXPECT_EQ(curl("/v2/", with(b, grant({.dest = "node-c"}))).status, 401);
  // No client certificate is presented here. The handshake still completes and the refusal arrives
  // as HTTP, so a certificate is optional for TLS but required for admission.
  EXPECT_EQ(curl("/v2/", with({}, grant())).status, 401);
  write_client("c", "vlmr://worker/node-c?org=x");
  // A grant is bound to its holder: the one issued to node-b is worth nothing with node-c's
  // certificate. The next request differs only in the grant's destination and is admitted.
  EXPECT_EQ(curl("/v2/", with(as_client("c"), grant())).status, 401);
  EXPECT_EQ(curl("/v2/", with(as_client("c"), grant({.dest = "node-c"}))).status, 200);

  std::vector<std::string> put = with(b, grant());
  put.insert(put.end(), {"-X", "PUT"});
  EXPECT_EQ(curl("/v2/", put).status, 405);

  // Switched off while the gateway runs, without a restart. The following request has neither
  // certificate nor credentials and gets 404, where it would otherwise get 401.
  host_->service_or_default<docker::LanRegistrySwitch>()->set(false);
  const RegistryV2CurlAnswer off = curl("/v2/", {});
  EXPECT_EQ(off.status, 404);
  EXPECT_NE(off.body.find("\"code\":\"not_found\""), std::string::npos) << off.body;
}

TEST_F(RegistryGatewayTest, AFailingStreamCutsTheConnection) {
  FakeContainerd fake(dir_ / "fake.sock");
  ScopedEnv socket("VLMR_CONTAINERD_SOCKET", fake.socket().string());
  // The failure comes after the head was sent, so it can no longer change the status. curl notices
  // it because fewer bytes arrive than the content-length announced, and still writes out the
  // status and what it received.
  const RegistryV2CurlAnswer cut =
      curl("/v2/" + lan_name("docker.io/x/y") + "/blobs/" + kBrokenDigest,
           with(as_client("b"), grant()));
  EXPECT_EQ(cut.status, 200);
  // The head promised four pieces; the connection ends after two.
  EXPECT_NE(cut.exit_status, 0) << cut.err;
  EXPECT_EQ(cut.body.size(), 2 * kPiece);
}

TEST_F(RegistryGatewayTest, ManifestsAndBlobsOverTlsAndAPullByCtr) {
  testing::ContainerdPeer& containerd = testing::ContainerdPeer::instance();
  VLMR_REQUIRE_CONTAINERD(containerd);
  import_test_images(containerd);
  ScopedEnv socket("VLMR_CONTAINERD_SOCKET", containerd.socket().string());
  // One grant is used for several requests: it is limited by its lifetime, not by the number of
  // uses.
  const std::vector<std::string> b = with(as_client("b"), grant());
  const std::string repo = "/v2/" + lan_name(kProbeRepository);

  const RegistryV2CurlAnswer manifest = curl(repo + "/manifests/1", b);
  ASSERT_EQ(manifest.status, 200) << manifest.err;
  const auto parsed = nlohmann::json::parse(manifest.body);
  const std::string digest = sha256_digest(manifest.body);
  EXPECT_NE(manifest.headers.find(
                fmt::format("content-type: {}\r\n", parsed.at("mediaType").get<std::string>())),
            std::string::npos)
      << manifest.headers;
  EXPECT_NE(manifest.headers.find("docker-content-digest: " + digest + "\r\n"), std::string::npos)
      << manifest.headers;

  const RegistryV2CurlAnswer oci = curl("/v2/" + lan_name(kOciRepository) + "/manifests/1", b);
  EXPECT_NE(oci.headers.find(fmt::format("content-type: {}\r\n", kDefaultManifestMediaType)),
            std::string::npos)
      << oci.headers;

  const std::string layer = parsed.at("layers").at(0).at("digest").get<std::string>();
  const std::uint64_t size = parsed.at("layers").at(0).at("size").get<std::uint64_t>();
  const RegistryV2CurlAnswer blob = curl(repo + "/blobs/" + layer, b);
  EXPECT_EQ(blob.status, 200) << blob.err;
  EXPECT_EQ(sha256_digest(blob.body), layer);

  // -I turns the request into a HEAD, with certificate and credentials as before.
  std::vector<std::string> head = b;
  head.push_back("-I");
  const RegistryV2CurlAnswer headed = curl(repo + "/blobs/" + layer, head);
  EXPECT_EQ(headed.status, 200) << headed.err;
  // The length must be that of the whole layer although no body is sent, since clients use HEAD to
  // learn the size.
  EXPECT_NE(headed.headers.find(fmt::format("content-length: {}\r\n", size)), std::string::npos)
      << headed.headers;
  EXPECT_NE(headed.headers.find("docker-content-digest: " + layer + "\r\n"), std::string::npos)
      << headed.headers;
  // With -I curl writes the head as its output: nothing may follow it.
  EXPECT_TRUE(headed.body.ends_with("\r\n\r\n")) << headed.body;

  // A real client pulls the image through the gateway and runs it.
  const std::string reference = fmt::format("127.0.0.1:{}/{}:1", port_, lan_name(kProbeRepository));
  const std::string address = containerd.socket().string();
  // ctr speaks plain HTTP to a registry on a loopback address unless its host file says https.
  const std::string authority = fmt::format("127.0.0.1:{}", port_);
  // containerd looks for hosts.toml in a folder named after the registry's host and port, so the
  // name must match the authority in the image reference.
  fs::create_directories(dir_ / "hosts" / authority);
  // The client pair gives ctr node-b's certificate. Without it the gateway would see no peer
  // identity and refuse the grant passed with --user.
  testing::write_text(dir_ / "hosts" / authority / "hosts.toml",
                      fmt::format("server = \"https://{0}\"\n\n[host.\"https://{0}\"]\n"
                                  "  capabilities = [\"pull\", \"resolve\"]\n  ca = \"{1}\"\n"
                                  "  client = [[\"{2}\", \"{3}\"]]\n",
                                  authority, (dir_ / "ca.pem").string(), (dir_ / "b.pem").string(),
                                  (dir_ / "b.key").string()));
  // The same containerd is both source, through the gateway, and destination. The namespace
  // "pulled" keeps the new image record apart from the one in "moby". Layers are unpacked per
  // snapshotter, so the run below must name the same one.
  const testing::ProcessResult pulled =
      testing::run_process({"/usr/bin/ctr",
                            "--address",
                            address,
                            "-n",
                            "pulled",
                            "images",
                            "pull",
                            "--snapshotter",
                            "native",
                            "--hosts-dir",
                            (dir_ / "hosts").string(),
                            "--user",
                            "registry:" + grant(),
                            "--tlscacert",
                            (dir_ / "ca.pem").string(),
                            "--tlscert",
                            (dir_ / "b.pem").string(),
                            "--tlskey",
                            (dir_ / "b.key").string(),
                            reference},
                           testing::ProcessOptions{{}, std::string(), 120});
  // Fatal, because without the image the run below could only fail with a less telling message.
  ASSERT_EQ(pulled.status, 0) << pulled.out << pulled.err;

  // runc keeps its state below /run and puts the container in the cgroup /<namespace>/<id>
  // unless told otherwise, beside those of every other containerd on the machine: the state goes
  // into the peer's folder and the id names this process.
  const testing::ProcessResult ran = testing::run_process(
      {"/usr/bin/ctr", "--address", address, "-n", "pulled", "run", "--rm", "--snapshotter",
       "native", "--runc-root", (containerd.dir() / "runc").string(), reference,
       fmt::format("vlmr-registry-probe-{}", ::getpid())},
      testing::ProcessOptions{{}, std::string(), 120});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  // echo ends its output with one newline. An exact match shows that the pulled layers and config
  // make a working container, not just that the transfer succeeded.
  EXPECT_EQ(ran.out, std::string(kProbeLine) + "\n") << ran.err;
}

}  // namespace
}  // namespace velmora::gateway
