/*
 * Keeps the worker's identity files on disk and reads them back. persist_identity turns an
 * enrollment response into four files in one directory, staged together and then committed, and
 * load_identity rebuilds an Identity from the same four names. The installation id lives in a file
 * of its own, created on first use and read from then on. The writers count a failed directory
 * sync as success, because the new content is in place by then. The identity directory and the
 * installation id path are looked up in the environment again on each call, so nothing is cached
 * here.
 */
#include "identity.hpp"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "config.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::link {
namespace {

using core::WorkerError;
using util::IoError;
using util::trim_unicode;
namespace fs = std::filesystem;

// Raw environment lookup: unlike env_string, an empty value counts as set.
std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not UTF-8 counts as unset, so the callers fall back to their default path.
  if (value == nullptr || !util::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The identity directory's files keep the store's own temporary names, which a later write of
// the same file recognises when a crash left one behind.
util::TempNaming identity_temp_naming(std::string fallback_name) {
  return {util::TempNameStyle::kUuid, std::move(fallback_name)};
}

// In the hyphenated form the version digit sits at index 8+1+4+1 = 14 and the variant digit at
// 14+4+1 = 19. The is_uuid check has to come first, since it is what makes both indexes valid.
bool valid_uuid_v4(std::string_view id) {
  if (!util::is_uuid(id)) return false;
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  const char variant = static_cast<char>(std::tolower(static_cast<unsigned char>(id[19])));
  return id[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace

// A variable set to the empty string gives an empty path, not the default. File names are then
// relative to the working directory, which is why persist_identity tests dir.empty().
fs::path identity_dir() {
  return env_utf8("VLMR_IDENTITY_DIR").value_or(std::string(kDefaultIdentityDir));
}

fs::path machine_id_path() {
  return env_utf8("VLMR_MACHINE_ID_FILE").value_or(std::string(kDefaultMachineIdFile));
}

// A record or a PEM chain of a few certificates: a few KiB.
constexpr std::size_t kMaxIdentityFileBytes = 1 << 20;

std::expected<Identity, WorkerError> load_identity(const fs::path& dir) {
  const fs::path meta_path = dir / "identity.json";
  std::error_code ec;
  // identity.json decides whether the worker counts as enrolled. Once it is there, a missing or
  // unreadable PEM file is an identity_store error instead of not_enrolled.
  if (!fs::exists(meta_path, ec)) return std::unexpected(WorkerError::not_enrolled());
  auto text = util::read_file(meta_path, kMaxIdentityFileBytes);
  if (!text) return std::unexpected(WorkerError::identity_store(text.error().system_message()));
  auto meta = json::from_text<IdentityMeta>(*text);
  if (!meta) {
    return std::unexpected(
        WorkerError::identity_store("identity.json: " + meta.error().to_string()));
  }
  // The PEM fields start empty and are filled through the pointers in the table below, so identity
  // must stay in place until the loop is done.
  Identity identity{std::move(*meta), {}, {}, {}};
  const std::array<std::pair<const char*, std::string*>, 3> files = {{
      {"key.pem", &identity.key_pem},
      {"cert.pem", &identity.cert_pem},
      {"ca.pem", &identity.ca_pem},
  }};
  for (const auto& [name, out] : files) {
    auto pem = util::read_file(dir / name, kMaxIdentityFileBytes);
    if (!pem) {
      return std::unexpected(
          WorkerError::identity_store(fmt::format("{}: {}", name, pem.error().system_message())));
    }
    *out = std::move(*pem);
  }
  return identity;
}

std::expected<std::string, WorkerError> serialize_identity_meta(const IdentityMeta& meta) {
  return json::dump_pretty(json::to_json(meta), 2);
}

std::string format_ws_url(std::string_view host, std::uint16_t port) {
  return fmt::format("wss://{}:{}/ws/worker", host, port);
}

std::expected<void, WorkerError> persist_identity(const fs::path& dir, std::string_view host,
                                                  std::uint16_t port,
                                                  const EnrollResponse& response,
                                                  std::string_view key_pem) {
  // Filled by position, so the order here must follow the order of the fields in IdentityMeta.
  IdentityMeta meta{response.worker_id, response.org_id,   response.role,
                    response.not_after, response.spki_pin, format_ws_url(host, port)};
  std::error_code ec;
  // With an empty dir this is skipped and ec stays clear, so the check below passes.
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        WorkerError::io(IoError{ec, fmt::format("create identity directory {}", dir.string())}));
  }
  // create_directories takes no mode, so access is narrowed to the owner afterwards, also for a
  // directory that already existed. The result is ignored: a failure here does not stop the write.
  if (!dir.empty()) ::chmod(dir.c_str(), 0700);
  auto meta_text = serialize_identity_meta(meta);
  if (!meta_text) return std::unexpected(meta_text.error());

  // Everything is written before anything is renamed: a failure up to here
  // leaves the previous identity as it was, never a new key beside an old
  // certificate.
  struct Item {
    const char* name;
    // A view into key_pem, response or meta_text, all of which outlive the staging loop.
    std::string_view bytes;
    // Empty for ca.pem, which holds a public certificate and asks for no particular mode.
    std::optional<mode_t> mode;
  };
  const std::array<Item, 4> items = {{
      {"key.pem", key_pem, 0600},
      {"cert.pem", response.certificate, 0600},
      {"ca.pem", response.ca, std::nullopt},
      {"identity.json", *meta_text, 0600},
  }};
  util::AtomicFileSet files(dir, identity_temp_naming("identity"));
  for (const Item& item : items) {
    if (auto staged = files.stage(item.name, item.bytes, item.mode); !staged) {
      return std::unexpected(WorkerError::io(staged.error()));
    }
  }
  // A directory that cannot be synced leaves the new identity in place, only less durable.
  if (auto done = files.commit(); !done && done.error().step != util::WriteStep::kSyncDirectory) {
    return std::unexpected(WorkerError::io(done.error()));
  }
  return {};
}

std::expected<void, WorkerError> persist_identity(std::string_view host, std::uint16_t port,
                                                  const EnrollResponse& response,
                                                  std::string_view key_pem) {
  return persist_identity(identity_dir(), host, port, response, key_pem);
}

// Unlike persist_identity, this does not create the parent directory itself.
std::expected<void, WorkerError> write_secret_file(const fs::path& path, std::string_view bytes) {
  auto written = util::write_file_atomic(
      path, bytes, {.mode = 0600, .temp_naming = identity_temp_naming("secret")});
  if (!written && written.error().step != util::WriteStep::kSyncDirectory) {
    return std::unexpected(WorkerError::io(written.error()));
  }
  return {};
}

std::expected<std::string, WorkerError> new_installation_uuid() { return util::uuid_v4(); }

std::expected<std::string, WorkerError> read_installation_id(const fs::path& path) {
  auto text = util::read_file(path, 1 << 20);
  if (!text) {
    return std::unexpected(WorkerError::identity_store(
        fmt::format("{}: {}", path.string(), text.error().system_message())));
  }
  // load_installation_id writes the id with a trailing newline, which must be trimmed before the
  // UUID check. The letter case is returned as stored.
  std::string_view id = trim_unicode(*text);
  if (!valid_uuid_v4(id)) {
    return std::unexpected(WorkerError::identity_store(
        fmt::format("{} does not contain a valid UUIDv4", path.string())));
  }
  return std::string(id);
}

std::expected<std::string, WorkerError> load_installation_id(const fs::path& path) {
  std::error_code ec;
  // An existing file is final: if its content is invalid the caller gets an error, and no new id
  // is generated over it, so the installation cannot change its id unnoticed.
  if (fs::exists(path, ec)) return read_installation_id(path);
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(
          WorkerError::io(IoError{ec, fmt::format("create directory {}", parent.string())}));
    }
  }
  auto id = new_installation_uuid();
  if (!id) return id;
  // A link never replaces an existing file: of two processes creating the
  // id at the same moment, exactly one wins and the other reads its id.
  auto published = util::write_file_atomic(
      path, *id + "\n",
      {.mode = 0600, .temp_naming = identity_temp_naming("machine-id"), .replace_existing = false});
  if (!published && published.error().step != util::WriteStep::kSyncDirectory) {
    // The file was absent at the check above, so if it exists now another process has published
    // its id in between. That id is returned and the one generated here is dropped, so both
    // processes agree.
    if (fs::exists(path, ec)) return read_installation_id(path);
    return std::unexpected(WorkerError::io(published.error()));
  }
  // Returned without the newline, just as read_installation_id gives it on later calls.
  return id;
}

std::expected<std::string, WorkerError> load_installation_id() {
  return load_installation_id(machine_id_path());
}

std::expected<void, std::string> write_certs_file(const fs::path& path, std::string_view bytes,
                                                  bool is_private) {
  // A bare "cert.pem" has no parent path, while "/" is its own parent, so each half of the test
  // catches a case the other misses.
  if (!path.has_parent_path() || path.parent_path() == path) {
    return std::unexpected("certificate path has no parent");
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("create certs.d: " + IoError{ec, {}}.system_message());
  // The key must never be readable by others, not even for a moment, so its
  // file is created with its final mode instead of being narrowed afterwards.
  auto written = util::write_file_atomic(
      path, bytes, {.mode = is_private ? std::optional<mode_t>(0600) : std::nullopt});
  if (!written && written.error().step != util::WriteStep::kSyncDirectory) {
    // The prefix tells a failure to put the finished file in its place from a failure in an
    // earlier step.
    const bool published = written.error().step == util::WriteStep::kPublish;
    return std::unexpected((published ? "publish certs.d: " : "write certs.d: ") +
                           written.error().system_message());
  }
  return {};
}

// Forwards unchanged, so its error texts speak of certs.d as well.
std::expected<void, std::string> write_trust_file(const fs::path& path, std::string_view bytes,
                                                  bool is_private_key) {
  return write_certs_file(path, bytes, is_private_key);
}

std::optional<update::HandoverEnv> current_handover_env() {
  // Once the flag is set the environment is no longer consulted, even if the hand-over variables
  // are still present. The acquire load pairs with a release store of the flag.
  if (core::handover_env_consumed().load(std::memory_order_acquire)) return std::nullopt;
  return update::read_handover_env();
}

}  // namespace velmora::link
