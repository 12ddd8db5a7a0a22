// The node manifest ("manifest.json"): the record with its defaults, reading with the in-memory
// migration of schema version 1, its three JSON forms (file, value, controller), the crash-safe
// writer, validation, the controller's merge patch, the manifest lock, and the merge and loss
// rules of `install-manifest`.
//
// Threads: every function may be called from any thread. The ones that touch the disk block
// (lock_manifest_file may block indefinitely): call them from the blocking pool or a plain
// thread, never from a runtime thread. Nothing here keeps a cached copy of the manifest; every
// change is a read-modify-write under the manifest lock followed by write_manifest.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "util/binder.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace velmora::core {

inline constexpr std::uint32_t kCurrentSchemaVersion = 2;
inline constexpr std::string_view kDefaultManifestPath = "/etc/gpu-velmora/manifest.json";

// The proxy container's environment names that the worker derives itself; a manifest may not set
// them in "proxy.env".
inline constexpr std::string_view kProxyReservedEnv[] = {
    "VLMR_ROLE", "VLMR_LISTEN_ADDR", "VLMR_STATE_DIR", "VLMR_READY_FILE", "VLMR_TOKEN"};

// The members that a merging `install-manifest` takes from the rendered manifest; on a reset,
// a difference in one of them is the installer's intent and not a loss.
inline constexpr std::string_view kInstallerKeys[] = {
    "schemaVersion", "image", "mode", "cluster", "networkMode", "dataRoot", "ports", "secretsRef"};

struct ProxyContainer {
  std::string container_name = "gpu-velmora-proxy";
  std::uint16_t listen_port = 0;
  std::uint64_t drain_timeout_secs = 900;
  std::map<std::string, std::string> env;

  friend bool operator==(const ProxyContainer&, const ProxyContainer&) = default;
};

struct CacheDisk {
  std::string host_path;
  std::optional<std::string> label;
  std::optional<std::string> container_path;
  std::optional<double> budget_gb;
  bool read_only = false;

  friend bool operator==(const CacheDisk&, const CacheDisk&) = default;
};

// SharedOrigin of kind "path".
struct PathOrigin {
  std::string host_path;

  friend bool operator==(const PathOrigin&, const PathOrigin&) = default;
};

// SharedOrigin of kind "nfs".
struct NfsOrigin {
  std::string host;
  std::string export_path;  // "export"
  std::optional<std::string> subpath;
  std::optional<std::uint16_t> nfs_port;
  std::optional<std::uint16_t> mount_port;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;

  friend bool operator==(const NfsOrigin&, const NfsOrigin&) = default;
};

// Internally tagged by "kind".
using SharedOrigin = std::variant<PathOrigin, NfsOrigin>;

struct PeerServe {
  bool enabled = true;
  std::uint32_t aggregate_mibps = 0;  // "aggregateMiBps", also read as "aggregateMibps"
  std::uint32_t max_sessions = 4;

  friend bool operator==(const PeerServe&, const PeerServe&) = default;
};

struct EvictionPolicy {
  bool allow_unmanaged = false;
  std::optional<double> free_space_floor_gb;

  friend bool operator==(const EvictionPolicy&, const EvictionPolicy&) = default;
};

// A device text ("all", "0,1", ...) or a list of GPU indices.
using Gpus = std::variant<std::string, std::vector<std::uint32_t>>;

// Members in file order. Maps keep their keys in ascending byte order.
struct Manifest {
  std::uint32_t schema_version = kCurrentSchemaVersion;
  std::string image;
  std::string container_name = "gpu-velmora";
  std::string mode = "worker";
  std::string cluster = "default";
  std::string network_mode = "host";
  Gpus gpus = std::string("all");
  std::string restart_policy = "unless-stopped";
  std::string data_root;
  std::vector<CacheDisk> cache_disks;
  std::optional<SharedOrigin> shared_origin;
  bool shared_origin_inventory = true;
  std::map<std::string, std::uint16_t> ports;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> secrets_ref;  // values are secrets: never log or send them
  std::optional<std::string> led_binary;
  PeerServe peer_serve;
  EvictionPolicy eviction;
  bool external_rental = false;
  std::optional<ProxyContainer> proxy;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Why a manifest could not be read: a system error (kIo; the display text is the bare system
// error, "No such file or directory (os error 2)") or content that is not a manifest
// (kInvalidData; the JSON reader's text with " at line L column C").
struct ManifestReadError {
  enum class Kind { kIo, kInvalidData };
  Kind kind = Kind::kInvalidData;
  std::error_code code;  // kIo only
  std::string message;

  bool is_not_found() const {
    return kind == Kind::kIo && code == std::errc::no_such_file_or_directory;
  }
  const std::string& to_string() const { return message; }
};

// VLMR_MANIFEST_PATH when it is set, valid UTF-8 and not empty (not trimmed), else the default.
std::filesystem::path manifest_path();

// Text to record: one JSON value (an object, or an array of the members in order) with nothing
// but white space after it; absent members defaulted, schema version 1 migrated in memory.
// Errors are the binder's texts with their position. Does not validate.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// What identifies one version of a file, so that what was read from it can be kept until it
// changes: a rewrite in place moves the change time, a replacement the inode. A missing file is
// a version too; none when the file cannot be looked at for another reason.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp_of(const std::filesystem::path& path);

// parse_manifest of the file's content. Never rewrites the file.
std::expected<Manifest, ManifestReadError> load_manifest(const std::filesystem::path& path);

// load_manifest with the failure rendered as "cannot read manifest: {}", as the modules report it.
std::expected<Manifest, std::string> load_node_manifest(const std::filesystem::path& path);

// The file form: two-space indented JSON without a final newline, every member present, absent
// optionals as null.
std::string manifest_file_text(const Manifest& manifest);

// Replaces the file at `path` with the file form (mode 0600) through a uniquely named temporary
// file in the same directory that is synced and renamed over it, then syncs the directory. On
// failure the previous file is left as it was. Callers that read-modify-write hold the manifest
// lock; two writers without it never corrupt the file but the last rename wins.
std::expected<void, util::IoError> write_manifest(const Manifest& manifest,
                                                  const std::filesystem::path& path);

// The file form as a JSON value (members in file order, non-finite numbers as null).
json::OJson manifest_to_value(const Manifest& manifest);

// The form sent to the controller: exactly schemaVersion, image, containerName, mode, cluster,
// networkMode, gpus, dataRoot, cacheDisks, ports, secretKeys (the sorted names of secretsRef,
// never its values), ledBinary, peerServe, externalRental, proxy.
json::OJson manifest_to_json(const Manifest& manifest);

class ManifestSource;
// The node manifest as host_status shows it (load_node_manifest, then manifest_to_json; null
// when it does not load), for the module host's ManifestSource service.
std::shared_ptr<ManifestSource> node_manifest_source();

// A non-blank image with a mode other than exactly "worker": the node hosts the app container
// and its proxy.
bool is_controller_manifest(const Manifest& manifest);

// The first rule the manifest breaks, as the text shown to the operator.
std::expected<void, std::string> validate_manifest(const Manifest& manifest);

// Merges a controller patch (a JSON object; nested objects merge one level deep, a nested null
// removes the key) into `manifest`, re-reads and validates the result. On error `manifest` is
// unchanged.
std::expected<void, std::string> apply_manifest_patch(Manifest& manifest, const json::Value& patch);

// The manifest path's file name with ".lock" appended, beside it.
std::filesystem::path manifest_lock_path(const std::filesystem::path& manifest_path);

// One held manifest lock: the process-wide manifest mutex plus an exclusive flock on the lock
// file. Both are released together by release() or destruction, from any thread. Move-only.
class ManifestLock {
 public:
  ManifestLock(ManifestLock&& other) noexcept;
  ManifestLock& operator=(ManifestLock&& other) noexcept;
  ManifestLock(const ManifestLock&) = delete;
  ManifestLock& operator=(const ManifestLock&) = delete;
  ~ManifestLock();

  void release();

 private:
  friend std::expected<ManifestLock, util::IoError> lock_manifest_file(
      const std::filesystem::path& manifest_path);
  explicit ManifestLock(util::UniqueFd fd);

  util::UniqueFd fd_;
  bool held_ = false;
};

// Blocks until this process's other holders and every other process have let go, then holds
// the lock. The lock file is created (mode 0600) when missing and stays on disk. Errors: opening
// ("open manifest lock <path>") or locking ("lock manifest lock <path>"); nothing stays held.
// Never call it while holding the worker state lock.
std::expected<ManifestLock, util::IoError> lock_manifest_file(
    const std::filesystem::path& manifest_path);
void release_manifest_lock(ManifestLock lock);

// Records the node's local models folder (trimmed; empty is refused with "local models path is
// empty") in the worker state beside the manifest, writing only when it changes or the file is
// not private. Takes the worker state lock; callers that also hold the manifest lock take that
// one first.
std::expected<void, std::string> save_local_models_path(const std::filesystem::path& manifest_path,
                                                        std::string_view folder);

// `install-manifest` merge: `previous` with the installer's members taken from `rendered`, the
// proxy, first cache disk and environment merged, and the environment names in `owned_env`
// dropped from the previous environment first.
Manifest merge_installed_manifest(const Manifest& previous, const Manifest& rendered,
                                  std::span<const std::string> owned_env);

// `install-manifest --reset`: what the previous file (its raw text) held that `fresh` does not
// carry over, sorted.
std::vector<std::string> lost_on_reset(std::string_view previous_text, const Manifest& fresh);

// White space removed at both ends, by the Unicode White_Space property; invalid UTF-8 is kept.
std::string_view trim_white_space(std::string_view text);

}  // namespace velmora::core

// Every member that has a default is marked kDefault, optional ones included, so that the array
// form may stop after the last member it sets, like a JSON object that leaves members out.
namespace velmora::json {

template <>
struct Record<core::ProxyContainer> {
  static constexpr std::string_view kName = "ProxyContainer";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields = std::make_tuple(
      field("containerName", &core::ProxyContainer::container_name, kDefault),
      field("listenPort", &core::ProxyContainer::listen_port),
      field("drainTimeoutSecs", &core::ProxyContainer::drain_timeout_secs, kDefault),
      field("env", &core::ProxyContainer::env, kDefault));
};

template <>
struct Record<core::CacheDisk> {
  static constexpr std::string_view kName = "CacheDisk";
  static constexpr auto kFields =
      std::make_tuple(field("hostPath", &core::CacheDisk::host_path),
                      field("label", &core::CacheDisk::label, kDefault),
                      field("containerPath", &core::CacheDisk::container_path, kDefault),
                      field("budgetGb", &core::CacheDisk::budget_gb, kDefault),
                      field("readOnly", &core::CacheDisk::read_only, kDefault));
};

template <>
struct Record<core::PathOrigin> {
  static constexpr std::string_view kName = "PathOrigin";
  static constexpr auto kFields = std::make_tuple(field("hostPath", &core::PathOrigin::host_path));
};

template <>
struct Record<core::NfsOrigin> {
  static constexpr std::string_view kName = "NfsOrigin";
  static constexpr auto kFields = std::make_tuple(
      field("host", &core::NfsOrigin::host), field("export", &core::NfsOrigin::export_path),
      field("subpath", &core::NfsOrigin::subpath), field("nfsPort", &core::NfsOrigin::nfs_port),
      field("mountPort", &core::NfsOrigin::mount_port), field("uid", &core::NfsOrigin::uid),
      field("gid", &core::NfsOrigin::gid));
};

template <>
struct TaggedUnion<core::SharedOrigin> {
  static constexpr std::string_view kName = "SharedOrigin";
  static constexpr std::string_view kTag = "kind";
  static constexpr std::array kTags = {std::string_view{"path"}, std::string_view{"nfs"}};
};

template <>
struct Record<core::PeerServe> {
  static constexpr std::string_view kName = "PeerServe";
  static constexpr auto kFields =
      std::make_tuple(field("enabled", &core::PeerServe::enabled, kDefault),
                      field("aggregateMiBps", &core::PeerServe::aggregate_mibps, kDefault),
                      field("maxSessions", &core::PeerServe::max_sessions, kDefault));
  // Reads "aggregateMibps" as "aggregateMiBps" (both at once is a duplicate).
  static std::expected<core::PeerServe, BindError> bind(const Value& value);
};

template <>
struct Record<core::EvictionPolicy> {
  static constexpr std::string_view kName = "EvictionPolicy";
  static constexpr auto kFields = std::make_tuple(
      field("allowUnmanaged", &core::EvictionPolicy::allow_unmanaged, kDefault),
      field("freeSpaceFloorGb", &core::EvictionPolicy::free_space_floor_gb, kDefault));
};

template <>
struct UntaggedUnion<core::Gpus> {
  static constexpr std::string_view kName = "Gpus";
};

template <>
struct Record<core::Manifest> {
  static constexpr std::string_view kName = "Manifest";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields = std::make_tuple(
      field("schemaVersion", &core::Manifest::schema_version, kDefault),
      field("image", &core::Manifest::image),
      field("containerName", &core::Manifest::container_name, kDefault),
      field("mode", &core::Manifest::mode, kDefault),
      field("cluster", &core::Manifest::cluster, kDefault),
      field("networkMode", &core::Manifest::network_mode, kDefault),
      field("gpus", &core::Manifest::gpus, kDefault),
      field("restartPolicy", &core::Manifest::restart_policy, kDefault),
      field("dataRoot", &core::Manifest::data_root),
      field("cacheDisks", &core::Manifest::cache_disks, kDefault),
      field("sharedOrigin", &core::Manifest::shared_origin, kDefault),
      field("sharedOriginInventory", &core::Manifest::shared_origin_inventory, kDefault),
      field("ports", &core::Manifest::ports, kDefault),
      field("env", &core::Manifest::env, kDefault),
      field("secretsRef", &core::Manifest::secrets_ref, kDefault),
      field("ledBinary", &core::Manifest::led_binary, kDefault),
      field("peerServe", &core::Manifest::peer_serve, kDefault),
      field("eviction", &core::Manifest::eviction, kDefault),
      field("externalRental", &core::Manifest::external_rental, kDefault),
      field("proxy", &core::Manifest::proxy, kDefault));
};

}  // namespace velmora::json
