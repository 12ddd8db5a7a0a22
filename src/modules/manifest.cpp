/*
 * Turns the node manifest's text into a Manifest and back, and answers questions about it. Reading
 * goes from load_node_manifest through load_manifest to parse_manifest, which binds the JSON and
 * then upgrades a version 1 manifest in memory. Writing and the reset comparison share
 * manifest_to_value, so a difference is judged against what would be written. A narrower view
 * without secret values serves readers through a cache keyed by path and file stamp, whose two
 * methods share one mutex.
 */
#include "modules/manifest.hpp"

#include "module/host.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "config.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::json {

// Accepts "aggregateMibps" as another spelling of "aggregateMiBps" by renaming it in a copy before
// the normal record reader runs; the parsed input stays untouched. An object holding both
// spellings reaches read_record with the key twice.
std::expected<core::PeerServe, BindError> Record<core::PeerServe>::bind(const Value& value) {
  core::PeerServe out;
  detail::Status status;
  if (const auto* members = value.if_object()) {
    Value::Object renamed = *members;
    for (Member& member : renamed) {
      if (member.key == "aggregateMibps") member.key = "aggregateMiBps";
    }
    Value copy(std::move(renamed));
    // The rebuilt value takes over the original's start and end, so it still refers to the same
    // place in the source text.
    copy.set_span(value.start(), value.end());
    status = detail::read_record(copy, out, std::nullopt);
  } else {
    status = detail::read_record(value, out, std::nullopt);
  }
  if (!status) return std::unexpected(std::move(status.error()));
  return out;
}

}  // namespace velmora::json

namespace velmora::core {
namespace {

using json::OJson;

constexpr std::string_view kProxyPublicPortEnv = "VLMR_PROXY_PUBLIC_PORT";
constexpr std::string_view kListenAddrEnv = "VLMR_LISTEN_ADDR";
constexpr std::uint16_t kLegacyProxyPort = 8200;

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  return parse_port(trim_white_space(text));
}

// Schema version 1 kept the proxy's port in the app container's environment or port map.
void migrate_schema_v1(Manifest& m) {
  // Any other version passes through unchanged, including one higher than the current.
  if (m.schema_version != 1) return;
  if (is_controller_manifest(m) && !m.proxy) {
    std::optional<std::uint16_t> port;
    if (auto it = m.env.find(std::string(kProxyPublicPortEnv)); it != m.env.end()) {
      port = parse_u16(it->second);
    }
    // The sources are tried in order and the first port wins. An environment value that does not
    // parse counts as absent, so the search goes on.
    if (!port) {
      if (auto it = m.env.find(std::string(kListenAddrEnv)); it != m.env.end()) {
        std::string_view addr = it->second;
        // The last colon splits host from port: ":9000" gives "9000", and a bare "9000" is used
        // whole.
        const auto colon = addr.rfind(':');
        port = parse_u16(colon == std::string_view::npos ? addr : addr.substr(colon + 1));
      }
    }
    if (!port) {
      if (auto it = m.ports.find("8200"); it != m.ports.end()) port = it->second;
    }
    if (!port) {
      if (auto it = m.ports.find("8200/tcp"); it != m.ports.end()) port = it->second;
    }
    std::uint16_t chosen = port.value_or(kLegacyProxyPort);
    // A zero from the port map counts as found, so it ends the search and becomes 8200 here.
    if (chosen == 0) chosen = kLegacyProxyPort;
    // Erased only now because addr above is a view into this entry. From here on the port lives in
    // proxy.listen_port.
    m.env.erase(std::string(kListenAddrEnv));
    m.ports.erase("8200");
    m.ports.erase("8200/tcp");
    ProxyContainer proxy;
    proxy.listen_port = chosen;
    m.proxy = std::move(proxy);
  }
  // Raised for workers and for manifests that already had a proxy too, so the migration does not
  // run again once the result is written.
  m.schema_version = kCurrentSchemaVersion;
}

// JSON has no NaN or infinity. Replacing them in the document itself, at any depth, also keeps
// comparisons sane, since NaN never equals itself.
void nonfinite_to_null(OJson& value) {
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) value = nullptr;
  } else if (value.is_structured()) {
    for (auto& item : value) nonfinite_to_null(item);
  }
}

// Structural equality with members compared by name, not position, and numbers by value.
bool same_json(const OJson& a, const OJson& b) {
  // The ordered document's own equality would treat reordered members as different. With equal
  // sizes and unique keys, finding each member of a in b is enough to rule out extras in b.
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, item] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !same_json(item, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool is_installer_key(std::string_view key) {
  return std::find(std::begin(kInstallerKeys), std::end(kInstallerKeys), key) !=
         std::end(kInstallerKeys);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) { return util::trim_unicode(text); }

std::filesystem::path manifest_path() {
  if (auto value = env_string("VLMR_MANIFEST_PATH")) return *value;
  return std::filesystem::path(kDefaultManifestPath);
}

// Any mode other than exactly "worker" counts, even an empty one, as long as the image is not
// blank.
bool is_controller_manifest(const Manifest& manifest) {
  return !trim_white_space(manifest.image).empty() && manifest.mode != "worker";
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto parsed = json::from_text<Manifest>(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  migrate_schema_v1(*parsed);
  return std::move(*parsed);
}

std::expected<Manifest, ManifestReadError> load_manifest(const std::filesystem::path& path) {
  // Far beyond any manifest an operator writes (twenty fields, a few lists); it keeps a runaway
  // file from being read whole by every command that reloads the manifest.
  constexpr std::size_t kMaxManifestBytes = 16 << 20;
  auto text = util::read_file(path, kMaxManifestBytes);
  if (!text) {
    // The system error code is kept so a caller can tell one I/O failure from another; invalid
    // content carries an empty code and the parser's text.
    return std::unexpected(ManifestReadError{ManifestReadError::Kind::kIo, text.error().code,
                                             text.error().system_message()});
  }
  auto manifest = parse_manifest(*text);
  if (!manifest) {
    return std::unexpected(
        ManifestReadError{ManifestReadError::Kind::kInvalidData, {}, std::move(manifest.error())});
  }
  return std::move(*manifest);
}

std::expected<Manifest, std::string> load_node_manifest(const std::filesystem::path& path) {
  auto manifest = load_manifest(path);
  if (!manifest)
    return std::unexpected(fmt::format("cannot read manifest: {}", manifest.error().message));
  return std::move(*manifest);
}

OJson manifest_to_value(const Manifest& manifest) {
  OJson value = json::to_json(manifest);
  nonfinite_to_null(value);
  return value;
}

std::string manifest_file_text(const Manifest& manifest) {
  return json::dump_pretty(manifest_to_value(manifest), 2);
}

std::expected<void, util::IoError> write_manifest(const Manifest& manifest,
                                                  const std::filesystem::path& path) {
  // Mode 0600 keeps the environment and secret references from other users. The directory sync is
  // requested as part of the write, unlike the worker state, which syncs afterwards and ignores a
  // failure.
  return util::write_file_atomic(path, manifest_file_text(manifest),
                                 util::WriteFileOptions{.mode = 0600, .sync_directory = true});
}

OJson manifest_to_json(const Manifest& manifest) {
  OJson out = OJson::object();
  out["schemaVersion"] = manifest.schema_version;
  out["image"] = manifest.image;
  out["containerName"] = manifest.container_name;
  out["mode"] = manifest.mode;
  out["cluster"] = manifest.cluster;
  out["networkMode"] = manifest.network_mode;
  out["gpus"] = json::to_json(manifest.gpus);
  out["dataRoot"] = manifest.data_root;
  out["cacheDisks"] = json::to_json(manifest.cache_disks);
  out["ports"] = json::to_json(manifest.ports);
  // Only the names of the secrets go out, not what they map to.
  OJson secret_keys = OJson::array();
  for (const auto& entry : manifest.secrets_ref) secret_keys.push_back(entry.first);
  out["secretKeys"] = std::move(secret_keys);
  out["ledBinary"] = json::to_json(manifest.led_binary);
  out["peerServe"] = json::to_json(manifest.peer_serve);
  out["externalRental"] = manifest.external_rental;
  out["proxy"] = json::to_json(manifest.proxy);
  nonfinite_to_null(out);
  return out;
}

Manifest merge_installed_manifest(const Manifest& previous, const Manifest& rendered,
                                  std::span<const std::string> owned_env) {
  // Starting from the previous manifest keeps whatever is not assigned below, such as the
  // container name, GPUs, peer serving and external rental.
  Manifest merged = previous;
  merged.schema_version = rendered.schema_version;
  merged.image = rendered.image;
  merged.mode = rendered.mode;
  merged.cluster = rendered.cluster;
  merged.network_mode = rendered.network_mode;
  merged.data_root = rendered.data_root;
  merged.ports = rendered.ports;
  merged.secrets_ref = rendered.secrets_ref;

  // When either side has no proxy the rendered side is taken whole, which can also remove one.
  // When both have one, only its name and port change and its other settings survive.
  if (!previous.proxy || !rendered.proxy) {
    merged.proxy = rendered.proxy;
  } else {
    merged.proxy->container_name = rendered.proxy->container_name;
    merged.proxy->listen_port = rendered.proxy->listen_port;
  }

  // Only the first disk follows the rendered manifest: previous [A, B] with rendered [C] gives [C,
  // B]. With the same host path the previous entry stays, including its other fields.
  if (!rendered.cache_disks.empty()) {
    const CacheDisk& first = rendered.cache_disks.front();
    if (merged.cache_disks.empty()) {
      merged.cache_disks.push_back(first);
    } else if (merged.cache_disks.front().host_path != first.host_path) {
      merged.cache_disks.front() = first;
    }
  }

  // Erasing must come before inserting. An owned name that is no longer rendered disappears, a
  // rendered one gets its new value, and names outside owned_env stay unless rendered.
  for (const auto& name : owned_env) merged.env.erase(name);
  for (const auto& [name, value] : rendered.env) merged.env.insert_or_assign(name, value);
  return merged;
}

// Lists the keys whose old content the fresh manifest does not carry, by name and without values,
// except for a disk's host path. Valid JSON that is not an object yields an empty list.
std::vector<std::string> lost_on_reset(std::string_view previous_text, const Manifest& fresh) {
  auto parsed = json::parse(previous_text);
  if (!parsed) return {"(the previous file is not valid JSON — read the archive by hand)"};
  const OJson old = json::to_ordered(*parsed);
  if (!old.is_object()) return {};
  const OJson fresh_value = manifest_to_value(fresh);

  std::vector<std::string> lost;
  for (const auto& [key, old_value] : old.items()) {
    // A member the previous file left null held nothing that could be lost.
    if (old_value.is_null()) continue;
    auto fresh_it = fresh_value.find(key);
    if (fresh_it == fresh_value.end() || fresh_it->is_null()) {
      lost.push_back(key);
      continue;
    }
    const OJson& fresh_item = *fresh_it;
    // A changed value under an installer key is expected and not reported, but the entry checks
    // below still run for it.
    if (!is_installer_key(key) && !same_json(old_value, fresh_item)) lost.push_back(key);
    // Names each dropped entry, for example "env.FOO", which can appear beside a plain "env".
    if ((key == "env" || key == "secretsRef") && old_value.is_object() && fresh_item.is_object()) {
      for (const auto& entry : old_value.items()) {
        if (!fresh_item.contains(entry.key())) lost.push_back(key + "." + entry.key());
      }
    }
    if (key == "cacheDisks" && old_value.is_array() && fresh_item.is_array()) {
      // Disks past the fresh list's length are lost: three old and one fresh reports indexes 1 and
      // 2.
      for (std::size_t i = fresh_item.size(); i < old_value.size(); ++i) {
        const OJson& disk = old_value[i];
        std::string host_path = "?";
        if (disk.is_object()) {
          auto it = disk.find("hostPath");
          if (it != disk.end() && it->is_string()) host_path = it->get<std::string>();
        }
        lost.push_back(fmt::format("cacheDisks[{}] ({})", i, host_path));
      }
    }
  }
  std::sort(lost.begin(), lost.end());
  return lost;
}

namespace {

// Keeps the last read with the stamp the file had around it, so a burst of host_status commands
// reads and parses the file once instead of once per command.
class NodeManifestSource final : public ManifestSource {
 public:
  json::OJson read(const std::filesystem::path& manifest_path) const override {
    const std::optional<FileStamp> before = file_stamp_of(manifest_path);
    // Stays null when the manifest cannot be loaded. That result is cached as well, so a missing
    // or invalid file is not read again until its stamp changes.
    json::OJson value = nullptr;
    if (auto manifest = load_node_manifest(manifest_path)) value = manifest_to_json(*manifest);
    // Only a read the file did not change under is worth keeping.
    if (before && file_stamp_of(manifest_path) == before) {
      std::lock_guard lock(mu_);
      cached_ = Cached{manifest_path, *before, value};
    }
    return value;
  }

  // An empty result means the caller has to use read(); this method does not load the manifest
  // itself.
  std::optional<json::OJson> read_if_unchanged(
      const std::filesystem::path& manifest_path) const override {
    {
      std::lock_guard lock(mu_);
      if (!cached_ || cached_->path != manifest_path) return std::nullopt;
    }
    // The stamp is taken without the lock so a slow disk does not block other threads. Another
    // read may replace the entry meanwhile, hence the full check again below.
    const std::optional<FileStamp> now = file_stamp_of(manifest_path);
    std::lock_guard lock(mu_);
    if (!now || !cached_ || cached_->path != manifest_path || cached_->stamp != *now) {
      return std::nullopt;
    }
    return cached_->value;
  }

 private:
  struct Cached {
    std::filesystem::path path;
    FileStamp stamp;
    json::OJson value;
  };
  mutable std::mutex mu_;
  mutable std::optional<Cached> cached_;  // guarded by mu_
};

}  // namespace

// A missing file has a stamp of its own, the default one, so absence can be compared and cached.
// An empty result means the state could not be determined.
std::optional<FileStamp> file_stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileStamp{};
    return std::nullopt;
  }
  constexpr std::int64_t kNs = 1'000'000'000;
  // Device and inode reveal a file replaced by rename, and the change time reveals an edit whose
  // modification time was set back. Times are in nanoseconds: 5 s and 20 ns give 5000000020.
  return FileStamp{true,
                   st.st_dev,
                   st.st_ino,
                   st.st_size,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec};
}

// Each call makes a source with its own empty cache, so callers must share the pointer to benefit
// from it.
std::shared_ptr<ManifestSource> node_manifest_source() {
  return std::make_shared<NodeManifestSource>();
}

}  // namespace velmora::core
