// The NFSv3 model origin, spoken by the worker itself (MOUNT3 and NFS3 over ONC RPC on TCP,
// AUTH_UNIX); the kernel never mounts it.
//
// Every user opens its own handle with open_nfs_origin, uses it from one task at a time and
// closes it with close_nfs_origin; there is no shared connection. Nothing here blocks a runtime
// thread: the RPC client's socket is driven by the caller's executor, every procedure call is
// bounded by the handle's call limit and unwinds when the calling task is cancelled.
//
// All failures are texts for the caller to log, retry or report; nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "modules/manifest.hpp"
#include "util/task.hpp"

namespace velmora::cache {

// A file handle as the server gave it (opaque, at most 64 bytes).
using NfsFileHandle = std::string;

// NFSv3 file types by their protocol numbers; kUnknown stands for a number outside the protocol.
enum class NfsFileType : std::uint32_t {
  kUnknown = 0,
  kRegular = 1,
  kDirectory = 2,
  kBlockDevice = 3,
  kCharDevice = 4,
  kSymlink = 5,
  kSocket = 6,
  kFifo = 7,
};

// The attributes the worker uses.
struct NfsAttributes {
  NfsFileType type = NfsFileType::kUnknown;
  std::uint64_t size = 0;

  bool operator==(const NfsAttributes&) const = default;
};

// Time limits of one handle; tests shorten them.
struct NfsLimits {
  std::chrono::steady_clock::duration call = std::chrono::seconds(20);
  std::chrono::steady_clock::duration mount = std::chrono::seconds(8);
  std::chrono::steady_clock::duration unmount = std::chrono::seconds(2);
};

inline constexpr std::uint32_t kNfsMaxTransferSize = 1048576;
inline constexpr std::uint32_t kNfsDefaultTransferSize = 262144;

class NfsConnection;

// An open origin: the NFS connection with the export mounted, the origin root (the export root or
// the subpath directory) and the transfer sizes. Move-only; owned by the task that opened it.
struct NfsOrigin {
  NfsOrigin();
  NfsOrigin(NfsOrigin&&) noexcept;
  NfsOrigin& operator=(NfsOrigin&&) noexcept;
  ~NfsOrigin();

  // The NFS program's connection, and the MOUNT program's, kept for the unmount at close.
  std::unique_ptr<NfsConnection> connection;
  std::unique_ptr<NfsConnection> mount_connection;
  std::string export_path;
  NfsFileHandle root;
  // Bytes asked for in each READ, and the most each WRITE carries.
  std::uint32_t read_size = kNfsDefaultTransferSize;
  std::uint32_t write_size = kNfsDefaultTransferSize;
  NfsLimits limits;
};

// Resolves the host, connects and mounts (a reserved local port first, then an unreserved one),
// walks the subpath and asks FSINFO for the transfer sizes.
util::Task<std::expected<NfsOrigin, std::string>> open_nfs_origin(core::NfsOrigin settings,
                                                                  NfsLimits limits = {});

// One connect-and-mount attempt: the portmapper is asked only for a port the settings lack; with
// `privileged` both connections leave from a port in 300..1023. The open handle has the export
// root as its root and default transfer sizes.
util::Task<std::expected<NfsOrigin, std::string>> connect_nfs_origin(
    core::NfsOrigin settings, boost::asio::ip::address address, bool privileged,
    NfsLimits limits = {});

// Unmounts (at most limits.unmount; the outcome is ignored) and releases the connection.
util::Task<void> close_nfs_origin(NfsOrigin origin);

// "nfs://" host "/" export ["/" subpath], export and subpath without leading or trailing "/"; a
// "path" origin is its path.
std::string nfs_origin_url(const core::NfsOrigin& settings);
std::string nfs_origin_url(const core::SharedOrigin& origin);

// RFC 1813 name of an NFS status ("NFS3ERR_ACCES"); "NFS3ERR_<n>" for a number it does not list.
std::string nfs3_status_name(std::uint32_t status);

}  // namespace velmora::cache
