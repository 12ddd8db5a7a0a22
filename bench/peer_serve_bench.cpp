// The worker's side of bench/peer_serve_compare.sh. Modes:
//   serve DIR FILE SHA256 MIBPS
//       runs the model-transfer listener on 127.0.0.1 (a free port) from a node made under DIR:
//       an identity with its model-transfer token, a node manifest that lets peers fetch at an
//       aggregate MIBPS MiB/s (0: unpaced) with up to 64 sessions, and a cache disk whose hub holds
//       FILE as the blob SHA256 of the model "org/name", linked from its snapshot under the file's
//       own name. Once the listener is ready it prints "<port> <grant>" (a grant of that model for
//       the destination "bench", valid for an hour) and serves until standard input closes. The
//       file is at /files/models/models--org--name/<name of FILE>.
// The peer's side, a ranged download from the listener, is bench_download's "fetch" mode.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fakes/pki.hpp"
#include "gateway/serve/model_transfer.hpp"
#include "identity.hpp"
#include "module/host.hpp"
#include "module/registry.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/roots.hpp"
#include "modules/manifest.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRepo = "org/name";
constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kSourceNode = "bench-source";
constexpr std::string_view kDestNode = "bench";
constexpr std::uint32_t kMaxSessions = 64;
constexpr auto kReadyWithin = std::chrono::seconds(20);

int fail(const std::string& why) {
  std::fprintf(stderr, "peer_serve_bench: %s\n", why.c_str());
  return 1;
}

std::optional<std::uint64_t> number(const char* text) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') return std::nullopt;
  return n;
}

std::string random_token() {
  std::string bytes(32, '\0');
  std::FILE* urandom = std::fopen("/dev/urandom", "rb");
  if (urandom == nullptr) return {};
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), urandom);
  std::fclose(urandom);
  if (got != bytes.size()) return {};
  return util::hex_lower(bytes);
}

std::optional<std::string> sign_grant(std::string_view token, std::uint64_t expires_at) {
  json::OJson grant;
  grant["sourceNodeId"] = std::string(kSourceNode);
  grant["destNodeId"] = std::string(kDestNode);
  grant["kind"] = "models";
  grant["hfRepo"] = std::string(kRepo);
  grant["revision"] = std::string(kRevision);
  grant["expiresAt"] = expires_at;
  const std::string payload = util::base64url_encode(grant.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
           reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac,
           &mac_size) == nullptr) {
    return std::nullopt;
  }
  return payload + "." +
         util::base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), mac_size));
}

// The identity the listener needs (its worker id is the grants' source) and its token.
std::expected<std::string, std::string> make_identity(const fs::path& dir) {
  testing::CertSpec spec;
  spec.common_name = std::string(kSourceNode);
  spec.client_auth = true;
  const testing::TestCert cert = testing::make_cert(spec, nullptr);
  link::EnrollResponse response;
  response.worker_id = std::string(kSourceNode);
  response.org_id = "bench-org";
  response.role = "worker";
  response.certificate = cert.cert_pem;
  response.ca = cert.cert_pem;
  response.spki_pin = cert.pin;
  response.not_after = "2099-01-01T00:00:00Z";
  if (auto persisted = link::persist_identity(dir, "127.0.0.1", 1, response, cert.key_pem);
      !persisted) {
    return std::unexpected("persist the identity: " + persisted.error().to_string());
  }
  const std::string token = random_token();
  if (token.empty()) return std::unexpected("no randomness for the token");
  if (auto written = link::write_secret_file(dir / gateway::kModelTransferTokenFile, token + "\n");
      !written) {
    return std::unexpected("write the token: " + written.error().to_string());
  }
  return token;
}

// The hub layout: the blob named by its digest, the snapshot entry a relative link to it. A hard
// link keeps a large file from being copied; another file system gets a copy.
std::expected<fs::path, std::string> place_in_hub(const fs::path& cache, const fs::path& file,
                                                  std::string_view digest) {
  const fs::path repo = cache / "hub" / cache::hub_repo_dir_name(kRepo);
  const fs::path blob = repo / "blobs" / std::string(digest);
  const fs::path snapshot = repo / "snapshots" / std::string(kRevision);
  std::error_code error;
  fs::create_directories(blob.parent_path(), error);
  if (!error) fs::create_directories(snapshot, error);
  if (error)
    return std::unexpected("create the hub under " + cache.string() + ": " + error.message());
  fs::create_hard_link(file, blob, error);
  if (error) {
    error.clear();
    fs::copy_file(file, blob, error);
    if (error) return std::unexpected("copy " + file.string() + ": " + error.message());
  }
  const fs::path entry = snapshot / file.filename();
  fs::create_symlink(fs::path("../../blobs") / std::string(digest), entry, error);
  if (error) return std::unexpected("link " + entry.string() + ": " + error.message());
  return entry;
}

util::Task<int> serve_until_eof(gateway::ModelTransferListenerParams params, std::string grant) {
  const std::shared_ptr<gateway::ModelTransferShared> shared =
      gateway::model_transfer_shared(*params.host);
  auto listener =
      util::spawn(gateway::run_model_transfer_listener(std::move(params)), "bench-model-transfer");
  const auto deadline = Clock::now() + kReadyWithin;
  gateway::ModelTransferStatus status = shared->status();
  while (!(status.state == "ready" && status.bound_port) && !listener.is_finished() &&
         Clock::now() < deadline) {
    auto pausing = util::sleep_for(std::chrono::milliseconds(10));
    co_await std::move(pausing);
    status = shared->status();
  }
  if (!(status.state == "ready" && status.bound_port)) {
    listener.abort();
    co_return fail("the listener is not ready: state " + status.state + ", " +
                   status.detail.value_or("no detail"));
  }
  std::printf("%u %s\n", static_cast<unsigned>(*status.bound_port), grant.c_str());
  std::fflush(stdout);
  auto waiting = util::spawn_blocking([] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
  });
  co_await std::move(waiting);
  listener.abort();
  co_return 0;
}

int serve(const fs::path& dir, const fs::path& file, const std::string& digest,
          std::uint32_t mibps) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return fail("create " + dir.string() + ": " + error.message());
  const fs::path identity = dir / "identity";
  const fs::path cache = dir / "cache";
  const fs::path manifest_path = dir / "manifest.json";

  auto token = make_identity(identity);
  if (!token) return fail(token.error());
  if (auto placed = place_in_hub(cache, file, digest); !placed) return fail(placed.error());

  core::Manifest manifest;
  manifest.data_root = (dir / "data").string();
  manifest.cache_disks.push_back(core::CacheDisk{.host_path = cache.string()});
  manifest.peer_serve =
      core::PeerServe{.enabled = true, .aggregate_mibps = mibps, .max_sessions = kMaxSessions};
  if (auto written = core::write_manifest(manifest, manifest_path); !written) {
    return fail("write the node manifest: " + written.error().to_string());
  }
  // Every way of resolving the roots ends in the same folder, and none in /var/lib.
  cache::CacheEnvironment cache_env;
  cache_env.cache_host_path = cache.string();
  cache_env.default_host_path = cache.string();

  const std::uint64_t expires_at = core::unix_millis_now() + 3'600'000;
  auto grant = sign_grant(*token, expires_at);
  if (!grant) return fail("cannot sign the grant");

  util::Runtime runtime(util::worker_threads_from_env().value_or(util::available_cpus()));
  auto host = std::make_shared<core::ModuleHost>(core::production_catalog());
  gateway::ModelTransferListenerParams params;
  params.host = host;
  params.identity_dir = identity;
  params.manifest_path = manifest_path;
  params.bind_address = "127.0.0.1";
  params.port = 0;
  params.cache_env = cache_env;
  params.token_poll = std::chrono::milliseconds(20);
  const int status = runtime.block_on(serve_until_eof(std::move(params), std::move(*grant)));
  runtime.block_on(host->close_gates(std::chrono::seconds(5)));
  return status;
}

int run(int argc, char** argv) {
  const std::string usage = "usage: bench_peer_serve serve DIR FILE SHA256 MIBPS";
  if (argc == 6 && std::string(argv[1]) == "serve") {
    const auto mibps = number(argv[5]);
    if (!mibps || *mibps > UINT32_MAX) return fail(usage);
    return serve(argv[2], argv[3], argv[4], static_cast<std::uint32_t>(*mibps));
  }
  return fail(usage);
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) { return velmora::bench::run(argc, argv); }
