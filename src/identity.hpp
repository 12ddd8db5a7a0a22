// The worker's identity on disk (key, client certificate, controller CA and
// the identifiers the controller assigned), the writer of credential files,
// the installation id and the container engine's registry certificate files.
//
// Every function here is synchronous file and environment work: it may block
// on disk, so call it from the blocking pool (or a subcommand's own thread),
// not from a runtime thread that must stay responsive. All functions are safe
// to call from any thread; the identity directory has no lock of its own and
// relies on every file being replaced whole (a reader sees the old or the new
// file, never a mix). Nothing here throws except std::bad_alloc.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "error.hpp"
#include "handover.hpp"
#include "util/binder.hpp"

namespace velmora::link {

inline constexpr std::string_view kDefaultIdentityDir = "/etc/gpu-velmora/identity";
inline constexpr std::string_view kDefaultMachineIdFile = "/etc/gpu-velmora/machine-id";

// The record "identity.json". All six members are required when read; other
// keys are ignored; written pretty (two-space indent) in this order.
struct IdentityMeta {
  std::string worker_id;
  std::string org_id;
  std::string role;
  std::string not_after;
  std::string spki_pin;
  std::string controller_url;

  bool operator==(const IdentityMeta&) const = default;
};

// A loaded identity: the record plus "key.pem", "cert.pem" and "ca.pem"
// exactly as read (not parsed or validated here; tls.hpp does that).
struct Identity {
  IdentityMeta meta;
  std::string key_pem;
  std::string cert_pem;
  std::string ca_pem;
};

// The controller's answer to a successful enrollment ("/enroll",
// "/enroll/discovery", an approved claim). All seven members are required;
// other keys are ignored. Defined here because persisting it is this file's
// job; enrollment binds it with json::from_text<EnrollResponse>.
struct EnrollResponse {
  std::string worker_id;
  std::string org_id;
  std::string role;
  std::string certificate;
  std::string ca;
  std::string spki_pin;
  std::string not_after;
};

// `VLMR_IDENTITY_DIR` verbatim when set and valid UTF-8 (an empty value is the
// empty relative path), else "/etc/gpu-velmora/identity".
std::filesystem::path identity_dir();

// `VLMR_MACHINE_ID_FILE` verbatim when set and valid UTF-8, else
// "/etc/gpu-velmora/machine-id".
std::filesystem::path machine_id_path();

// NotEnrolled when dir/"identity.json" does not exist; IdentityStore
// ("identity.json: <parser text>", "key.pem: <system text>", ...) when a file
// cannot be read or the record does not parse. Changes nothing on disk.
std::expected<Identity, core::WorkerError> load_identity(const std::filesystem::path& dir);

// The pretty JSON text of "identity.json".
std::expected<std::string, core::WorkerError> serialize_identity_meta(const IdentityMeta& meta);

// "wss://" + host + ":" + port + "/ws/worker".
std::string format_ws_url(std::string_view host, std::uint16_t port);

// Writes a freshly enrolled identity into `dir` (created with its parents,
// then set to mode 0700). Every file is first written in full to a temporary
// name beside its target ("<dir>/.<name>.<uuid>.tmp"); only then are they
// renamed into place in the order key, cert, ca, identity.json, and the
// directory is synced (its failure ignored). A failure before the first rename
// leaves the previous identity (or none) whole and removes the temporaries.
// "ca.pem" gets the default creation mode (0666 less the umask: other readers
// of the CA rely on it), the others 0600 from creation on.
// Errors: Io (directory, write or rename).
std::expected<void, core::WorkerError> persist_identity(const std::filesystem::path& dir,
                                                        std::string_view host, std::uint16_t port,
                                                        const EnrollResponse& response,
                                                        std::string_view key_pem);
// The same into identity_dir().
std::expected<void, core::WorkerError> persist_identity(std::string_view host, std::uint16_t port,
                                                        const EnrollResponse& response,
                                                        std::string_view key_pem);

// The one writer of credential files: a temporary file
// "<dir>/.<name>.<uuid>.tmp" ("secret" for a name that is not UTF-8) created
// exclusively with mode 0600 (whatever the umask), written, fsynced and
// renamed over `path`; then the directory is synced (its failure ignored). On
// failure the target is unchanged and the temporary file removed. Errors: Io.
std::expected<void, core::WorkerError> write_secret_file(const std::filesystem::path& path,
                                                         std::string_view bytes);

// A random version-4 UUID, lower-case 8-4-4-4-12 (util::uuid_v4). Never fails:
// without any source of randomness the process aborts.
std::expected<std::string, core::WorkerError> new_installation_uuid();

// The installation id kept in machine_id_path() (or `path`), created there
// (mode 0600) race-free, by a hard link that never replaces a file, when none
// exists. A file that is unreadable or holds no UUIDv4 is never replaced:
// IdentityStore.
std::expected<std::string, core::WorkerError> load_installation_id();
std::expected<std::string, core::WorkerError> load_installation_id(
    const std::filesystem::path& path);

// The trimmed id stored at `path`, letters in their stored case; IdentityStore
// "<path>: <system text>" or "<path> does not contain a valid UUIDv4".
std::expected<std::string, core::WorkerError> read_installation_id(
    const std::filesystem::path& path);

// Publishes one file of the container engine's per-registry certificate
// directory ("ca.crt", "client.cert", "client.key"), creating the directory,
// through util::write_file_atomic. The temporary file is created exclusively
// with its final mode (0600 when `is_private`, else the default creation mode)
// and removed on any failure, so the target is either unchanged or replaced
// whole. Errors are plain texts ("certificate path has no parent", "create
// certs.d: ...", "write certs.d: ...", "publish certs.d: ...").
std::expected<void, std::string> write_certs_file(const std::filesystem::path& path,
                                                  std::string_view bytes, bool is_private);

// One trust file of a LAN image registry's folder under the Docker Engine's "certs.d": the CA
// certificate, or this worker's client certificate or key (`is_private_key`: mode 0600 from
// creation on), published as write_certs_file does, with its error texts.
std::expected<void, std::string> write_trust_file(const std::filesystem::path& path,
                                                  std::string_view bytes, bool is_private_key);

// The hand-over variables while this process is a replacement whose node-lock
// takeover has not completed yet; none afterwards or when they are absent.
std::optional<update::HandoverEnv> current_handover_env();

}  // namespace velmora::link

template <>
struct velmora::json::Record<velmora::link::IdentityMeta> {
  using T = velmora::link::IdentityMeta;
  static constexpr std::string_view kName = "IdentityMeta";
  static constexpr auto kFields =
      std::make_tuple(field("worker_id", &T::worker_id), field("org_id", &T::org_id),
                      field("role", &T::role), field("not_after", &T::not_after),
                      field("spki_pin", &T::spki_pin), field("controller_url", &T::controller_url));
};

template <>
struct velmora::json::Record<velmora::link::EnrollResponse> {
  using T = velmora::link::EnrollResponse;
  static constexpr std::string_view kName = "EnrollResponse";
  static constexpr auto kFields = std::make_tuple(
      field("worker_id", &T::worker_id), field("org_id", &T::org_id), field("role", &T::role),
      field("certificate", &T::certificate), field("ca", &T::ca), field("spki_pin", &T::spki_pin),
      field("not_after", &T::not_after));
};
