#include "gateway/credentials.hpp"

#include <sys/stat.h>

#include <array>
#include <expected>
#include <utility>

#include "error.hpp"
#include "gateway/serve/server_tls.hpp"
#include "identity.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::gateway {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "gpu_velmora_worker::gateway";
// Keys, certificate chains and tokens are a few KiB; a file far larger is not one of them and is
// not read into memory whole.
constexpr std::size_t kCredentialFileLimit = 1 << 20;

// The file as UTF-8 text; none when unreadable, not UTF-8, too large or only white space.
std::optional<std::string> read_non_blank(const fs::path& path) {
  auto text = util::read_file(path, kCredentialFileLimit);
  if (!text || !util::is_utf8(*text) || util::trim_unicode(*text).empty()) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> read_token(const fs::path& path) {
  std::optional<std::string> text = read_non_blank(path);
  if (!text) return std::nullopt;
  return std::string(util::trim_unicode(*text));
}

// Key, certificate, data token, metrics-scrape token.
using Fingerprints = std::array<FileFingerprint, 4>;

struct PassInput {
  Fingerprints fingerprints;
  std::optional<GatewayCredentials> credentials;
  // Read only when the credentials loaded.
  std::optional<std::expected<link::Identity, core::WorkerError>> identity;
};

PassInput read_pass_input(const fs::path& dir) {
  PassInput input;
  input.fingerprints = {
      file_fingerprint(dir / kDataGatewayKeyFile), file_fingerprint(dir / kDataGatewayCertFile),
      file_fingerprint(dir / kDataTokenFile), file_fingerprint(dir / kMetricsScrapeTokenFile)};
  input.credentials = load_gateway_credentials(dir);
  if (input.credentials) input.identity = link::load_identity(dir);
  return input;
}

bool any_differ(const Fingerprints& a, const Fingerprints& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fingerprints_differ(a[i], b[i])) return true;
  }
  return false;
}

}  // namespace

FileFingerprint file_fingerprint(const std::filesystem::path& path) {
  FileFingerprint fingerprint;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fingerprint;
  if (st.st_mtim.tv_sec < 0) return fingerprint;
  fingerprint.modified = std::pair{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                   static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  fingerprint.length = static_cast<std::uint64_t>(st.st_size);
  return fingerprint;
}

bool fingerprints_differ(const FileFingerprint& a, const FileFingerprint& b) {
  if (a.modified.has_value() != b.modified.has_value()) return true;
  if (!a.modified) return false;
  return *a.modified != *b.modified || a.length != b.length;
}

std::optional<std::string> data_gateway_key_path(const fs::path& identity_dir) {
  return read_non_blank(identity_dir / kDataGatewayKeyFile);
}

std::optional<GatewayCredentials> load_gateway_credentials(const fs::path& identity_dir) {
  std::optional<std::string> key = data_gateway_key_path(identity_dir);
  if (!key) return std::nullopt;
  std::optional<std::string> cert = read_non_blank(identity_dir / kDataGatewayCertFile);
  if (!cert) return std::nullopt;
  std::optional<std::string> data_token = read_token(identity_dir / kDataTokenFile);
  if (!data_token) return std::nullopt;
  GatewayCredentials credentials;
  credentials.cert_pem = std::move(*cert);
  credentials.key_pem = std::move(*key);
  credentials.data_token = std::move(*data_token);
  credentials.metrics_scrape_token = read_token(identity_dir / kMetricsScrapeTokenFile);
  return credentials;
}

util::Task<void> watch_gateway_credentials(GatewayCredentialWatch watch) {
  std::string last_cert = std::move(watch.cert_pem);
  std::string last_key = std::move(watch.key_pem);
  std::string last_ca = std::move(watch.ca_pem);
  std::optional<Fingerprints> last_fingerprints;
  std::uint64_t seen = watch.seen_version;
  for (;;) {
    if (watch.changed != nullptr) {
      auto waking = watch.changed->changed(seen);
      auto waiting = util::with_timeout(watch.period, std::move(waking));
      (void)co_await std::move(waiting);
      // Taken before the files are read: credentials written during the pass, and the bump that
      // follows them, start the next pass at once instead of waiting for the next tick.
      seen = watch.changed->version();
    } else {
      co_await util::sleep_for(watch.period);
    }

    auto reading = [dir = watch.identity_dir] { return read_pass_input(dir); };
    PassInput input = co_await util::spawn_blocking(std::move(reading));
    if (!input.credentials) continue;
    GatewayCredentials& credentials = *input.credentials;

    if (!last_fingerprints || any_differ(*last_fingerprints, input.fingerprints)) {
      bool remember = true;
      if (credentials.data_token != *watch.data_token->load()) {
        watch.data_token->store(credentials.data_token);
        log::info(kTarget, "data gateway: data token rotated");
      }
      if (credentials.metrics_scrape_token != *watch.metrics_scrape_token->load()) {
        watch.metrics_scrape_token->store(credentials.metrics_scrape_token);
        log::info(kTarget, "data gateway: metrics-scrape token updated");
      }
      // The key counts as much as the certificate: a renewal that keeps the certificate text but
      // brings a new key (or the second half of a two-file rewrite) must reach the handshakes.
      if (credentials.cert_pem != last_cert || credentials.key_pem != last_key) {
        auto built = build_server_certified_key(credentials.cert_pem, credentials.key_pem);
        if (built) {
          watch.resolver->replace(std::move(*built));
          last_cert = std::move(credentials.cert_pem);
          last_key = std::move(credentials.key_pem);
          log::info(kTarget, "data gateway: server leaf reloaded");
        } else {
          // The fingerprints stay as they were, so the next pass reads the pair again rather than
          // trusting what may have been read half-way through a rewrite.
          remember = false;
          log::error(kTarget, "data gateway: leaf reload failed",
                     {{"error", built.error().to_string()}});
        }
      }
      if (remember) last_fingerprints = input.fingerprints;
    }

    std::expected<link::Identity, core::WorkerError>& identity = *input.identity;
    if (!identity) {
      log::error(kTarget, "data gateway: worker identity reload failed",
                 {{"error", identity.error().to_string()}});
      continue;
    }
    if (identity->ca_pem != last_ca) {
      auto built = build_worker_ca_verifier(identity->ca_pem);
      if (built) {
        watch.verifier->replace(std::move(*built));
        last_ca = std::move(identity->ca_pem);
        log::info(kTarget, "data gateway: worker client CA reloaded");
      } else {
        log::error(kTarget, "data gateway: worker client CA reload failed",
                   {{"error", built.error().to_string()}});
      }
    }
    if (identity->meta.worker_id != *watch.worker_id->load()) {
      watch.worker_id->store(identity->meta.worker_id);
      log::info(kTarget, "data gateway: source node identity reloaded");
    }
  }
}

}  // namespace velmora::gateway
