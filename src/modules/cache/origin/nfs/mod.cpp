/*
 * Opens and closes the connection to an NFSv3 export and puts its failures into words. Opening
 * resolves the host, asks the portmapper for ports that the settings leave out, mounts the export
 * over one connection and reaches the NFS service over another. It then moves the root handle down
 * to the configured subpath and settles the transfer sizes. The resulting origin owns both
 * connections; closing drops the NFS one and uses the mount one for a last unmount call. Deadlines
 * are absolute times, so the steps of one mount attempt share a single budget.
 */
#include "modules/cache/origin/nfs/mod.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "modules/cache/origin/nfs/rpc.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "util/net.hpp"

namespace velmora::cache {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// RPC program numbers and versions, plus the portmapper's well-known port. The mount and NFS
// services have no fixed port here: theirs come from the settings or from the portmapper.
constexpr std::uint32_t kPortmapProgram = 100000;
constexpr std::uint32_t kPortmapVersion = 2;
constexpr std::uint16_t kPortmapPort = 111;
constexpr std::uint32_t kMountProgram = 100005;
constexpr std::uint32_t kMountVersion = 3;
constexpr std::uint32_t kNfsProgram = 100003;
constexpr std::uint32_t kNfsVersion = 3;
// Name resolution has no limit of its own in the protocol; this only keeps a dead resolver from
// holding the open forever.
constexpr auto kResolveLimit = std::chrono::seconds(30);

// Returns a view into its argument, so the text must outlive the result. "/srv/models/" gives
// "srv/models", and "/" gives an empty view.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Rounds towards zero, so 1500 ms is reported as 1 second.
long long whole_seconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// Meant for failures: an unlisted status keeps its number, for example MNT3ERR_42, and MNT3_OK has
// no case of its own.
std::string mount_status_name(std::uint32_t status) {
  switch (status) {
    case MNT3ERR_PERM:
      return "MNT3ERR_PERM";
    case MNT3ERR_NOENT:
      return "MNT3ERR_NOENT";
    case MNT3ERR_IO:
      return "MNT3ERR_IO";
    case MNT3ERR_ACCES:
      return "MNT3ERR_ACCES";
    case MNT3ERR_NOTDIR:
      return "MNT3ERR_NOTDIR";
    case MNT3ERR_INVAL:
      return "MNT3ERR_INVAL";
    case MNT3ERR_NAMETOOLONG:
      return "MNT3ERR_NAMETOOLONG";
    case MNT3ERR_NOTSUPP:
      return "MNT3ERR_NOTSUPP";
    case MNT3ERR_SERVERFAULT:
      return "MNT3ERR_SERVERFAULT";
    default:
      return fmt::format("MNT3ERR_{}", status);
  }
}

// The port of program/version on the server's portmapper, over a connection of its own.
util::Task<std::expected<std::uint16_t, std::string>> portmapper_port(
    const asio::ip::address& address, std::uint32_t program, std::uint32_t version, bool privileged,
    const core::NfsOrigin& settings, Clock::time_point deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // User and group ids missing from the settings become 0, here as well as on the mount and NFS
  // connections.
  NfsConnection portmapper(executor, settings.uid.value_or(0), settings.gid.value_or(0));
  auto connecting = portmapper.connect(address, kPortmapPort, kPortmapProgram, kPortmapVersion,
                                       privileged, deadline);
  auto connected = co_await std::move(connecting);
  // The timeout flag is turned into text at this point, so callers of this function see a plain
  // message for both kinds of failure.
  if (!connected) {
    co_return std::unexpected(connected.error().timed_out
                                  ? std::string("portmapper did not answer")
                                  : fmt::format("portmapper: {}", connected.error().message));
  }
  std::uint32_t port = 0;
  auto asking = portmapper.call(
      [&](rpc_context* rpc, rpc_cb cb, void* p) {
        return rpc_pmap2_getport_async(rpc, static_cast<int>(program), static_cast<int>(version),
                                       IPPROTO_TCP, cb, p);
      },
      [&](void* reply) { port = *static_cast<std::uint32_t*>(reply); }, deadline);
  auto asked = co_await std::move(asking);
  if (!asked) {
    co_return std::unexpected(asked.error().timed_out
                                  ? std::string("portmapper did not answer")
                                  : fmt::format("portmapper: {}", asked.error().message));
  }
  // The portmapper answers 0 for a program it does not know. The upper bound is checked before the
  // narrowing cast, which would turn 67585 into 2049.
  if (port == 0 || port > 65535) {
    co_return std::unexpected(fmt::format(
        "program {} version {} over TCP is not registered with the portmapper", program, version));
  }
  co_return static_cast<std::uint16_t>(port);
}

// Result of a successful attempt. The mount connection is kept beside the NFS one because the
// later unmount call goes over it.
struct Mounted {
  std::unique_ptr<NfsConnection> mount;
  std::unique_ptr<NfsConnection> nfs;
  NfsFileHandle root;
};

// The connect-and-mount step without its limit and texts; failures carry the client's text.
util::Task<std::expected<Mounted, RpcFailure>> connect_and_mount(const core::NfsOrigin& settings,
                                                                 asio::ip::address address,
                                                                 bool privileged,
                                                                 Clock::time_point deadline) {
  // The 0 is a placeholder: a port missing from the settings is replaced by the portmapper's
  // answer before it is used. With both ports configured, the portmapper is not contacted.
  std::uint16_t mount_port = settings.mount_port.value_or(0);
  std::uint16_t nfs_port = settings.nfs_port.value_or(0);
  if (!settings.mount_port) {
    auto asking =
        portmapper_port(address, kMountProgram, kMountVersion, privileged, settings, deadline);
    auto asked = co_await std::move(asking);
    // Marked as not timed out even when the portmapper was silent, so the final text names the
    // portmapper instead of saying that the whole export did not answer.
    if (!asked) co_return std::unexpected(RpcFailure{false, std::move(asked).error()});
    mount_port = *asked;
  }
  if (!settings.nfs_port) {
    auto asking =
        portmapper_port(address, kNfsProgram, kNfsVersion, privileged, settings, deadline);
    auto asked = co_await std::move(asking);
    if (!asked) co_return std::unexpected(RpcFailure{false, std::move(asked).error()});
    nfs_port = *asked;
  }

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::uint32_t uid = settings.uid.value_or(0);
  const std::uint32_t gid = settings.gid.value_or(0);
  // The same deadline goes to every connect and call of this attempt, so a slow early step leaves
  // less time for the later ones.
  auto mount = std::make_unique<NfsConnection>(executor, uid, gid);
  auto connecting =
      mount->connect(address, mount_port, kMountProgram, kMountVersion, privileged, deadline);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected).error());

  std::string export_path = settings.export_path;
  std::optional<std::uint32_t> mount_status;
  // Starts as an error and is replaced by the callback when the server grants the mount.
  std::expected<NfsFileHandle, std::string> root = std::unexpected(std::string());
  auto mounting =
      mount->call([&](rpc_context* rpc, rpc_cb cb,
                      void* p) { return rpc_mount3_mnt_async(rpc, cb, export_path.data(), p); },
                  [&](void* reply) {
                    const auto& result = *static_cast<const mountres3*>(reply);
                    // Recorded first, because the mountinfo part of the reply union is filled only
                    // when the status is MNT3_OK.
                    mount_status = static_cast<std::uint32_t>(result.fhs_status);
                    if (result.fhs_status != MNT3_OK) return;
                    const fhandle3& handle = result.mountres3_u.mountinfo.fhandle;
                    // The mount protocol has a handle type of its own. Its length and data pointer
                    // are put into an nfs_fh3 so that root handles pass through the same
                    // conversion as handles from lookups.
                    nfs_fh3 view{};
                    view.data.data_len = handle.fhandle3_len;
                    view.data.data_val = handle.fhandle3_val;
                    root = nfs_handle_from(view);
                  },
                  deadline);
  auto mounted = co_await std::move(mounting);
  if (!mounted) co_return std::unexpected(std::move(mounted).error());
  if (mount_status != MNT3_OK) {
    co_return std::unexpected(
        RpcFailure{false, fmt::format("mount status {}", mount_status_name(*mount_status))});
  }
  if (!root) co_return std::unexpected(RpcFailure{false, root.error()});

  // Opened last, once the mount has yielded a root handle, so a refused mount does not contact the
  // NFS service.
  auto nfs = std::make_unique<NfsConnection>(executor, uid, gid);
  auto reaching = nfs->connect(address, nfs_port, kNfsProgram, kNfsVersion, privileged, deadline);
  auto reached = co_await std::move(reaching);
  if (!reached) co_return std::unexpected(std::move(reached).error());
  co_return Mounted{std::move(mount), std::move(nfs), std::move(*root)};
}

}  // namespace

// Defaulted in this source file, where NfsConnection is a complete type, as destroying a
// unique_ptr to it requires.
NfsOrigin::NfsOrigin() = default;
NfsOrigin::NfsOrigin(NfsOrigin&&) noexcept = default;
NfsOrigin& NfsOrigin::operator=(NfsOrigin&&) noexcept = default;
NfsOrigin::~NfsOrigin() = default;

std::string nfs_origin_url(const core::NfsOrigin& settings) {
  std::string url = fmt::format("nfs://{}/{}", settings.host, trim_slashes(settings.export_path));
  if (settings.subpath)
    fmt::format_to(std::back_inserter(url), "/{}", trim_slashes(*settings.subpath));
  return url;
}

// A mounted path is returned as it stands, without a scheme in front.
std::string nfs_origin_url(const core::SharedOrigin& origin) {
  if (const auto* path = std::get_if<core::PathOrigin>(&origin)) return path->host_path;
  return nfs_origin_url(std::get<core::NfsOrigin>(origin));
}

// Unlisted codes keep their number, so 10099 becomes "NFS3ERR_10099" and can still be looked up.
std::string nfs3_status_name(std::uint32_t status) {
  switch (status) {
    case NFS3_OK:
      return "NFS3_OK";
    case NFS3ERR_PERM:
      return "NFS3ERR_PERM";
    case NFS3ERR_NOENT:
      return "NFS3ERR_NOENT";
    case NFS3ERR_IO:
      return "NFS3ERR_IO";
    case NFS3ERR_NXIO:
      return "NFS3ERR_NXIO";
    case NFS3ERR_ACCES:
      return "NFS3ERR_ACCES";
    case NFS3ERR_EXIST:
      return "NFS3ERR_EXIST";
    case NFS3ERR_XDEV:
      return "NFS3ERR_XDEV";
    case NFS3ERR_NODEV:
      return "NFS3ERR_NODEV";
    case NFS3ERR_NOTDIR:
      return "NFS3ERR_NOTDIR";
    case NFS3ERR_ISDIR:
      return "NFS3ERR_ISDIR";
    case NFS3ERR_INVAL:
      return "NFS3ERR_INVAL";
    case NFS3ERR_FBIG:
      return "NFS3ERR_FBIG";
    case NFS3ERR_NOSPC:
      return "NFS3ERR_NOSPC";
    case NFS3ERR_ROFS:
      return "NFS3ERR_ROFS";
    case NFS3ERR_MLINK:
      return "NFS3ERR_MLINK";
    case NFS3ERR_NAMETOOLONG:
      return "NFS3ERR_NAMETOOLONG";
    case NFS3ERR_NOTEMPTY:
      return "NFS3ERR_NOTEMPTY";
    case NFS3ERR_DQUOT:
      return "NFS3ERR_DQUOT";
    case NFS3ERR_STALE:
      return "NFS3ERR_STALE";
    case NFS3ERR_REMOTE:
      return "NFS3ERR_REMOTE";
    case NFS3ERR_BADHANDLE:
      return "NFS3ERR_BADHANDLE";
    case NFS3ERR_NOT_SYNC:
      return "NFS3ERR_NOT_SYNC";
    case NFS3ERR_BAD_COOKIE:
      return "NFS3ERR_BAD_COOKIE";
    case NFS3ERR_NOTSUPP:
      return "NFS3ERR_NOTSUPP";
    case NFS3ERR_TOOSMALL:
      return "NFS3ERR_TOOSMALL";
    case NFS3ERR_SERVERFAULT:
      return "NFS3ERR_SERVERFAULT";
    case NFS3ERR_BADTYPE:
      return "NFS3ERR_BADTYPE";
    case NFS3ERR_JUKEBOX:
      return "NFS3ERR_JUKEBOX";
    default:
      return fmt::format("NFS3ERR_{}", status);
  }
}

// Makes a single attempt, from reserved local ports or not as told, and turns its failure into the
// final text. The time limit starts with the call, so each attempt gets the full mount limit. The
// root is still that of the export; the subpath and transfer sizes are dealt with by
// open_nfs_origin.
util::Task<std::expected<NfsOrigin, std::string>> connect_nfs_origin(core::NfsOrigin settings,
                                                                     asio::ip::address address,
                                                                     bool privileged,
                                                                     NfsLimits limits) {
  const std::string url = nfs_origin_url(settings);
  auto mounting = connect_and_mount(settings, address, privileged, Clock::now() + limits.mount);
  auto mounted = co_await std::move(mounting);
  if (!mounted) {
    if (mounted.error().timed_out) {
      co_return std::unexpected(
          fmt::format("nfs origin: {} did not answer after {}s", url, whole_seconds(limits.mount)));
    }
    const std::string& error = mounted.error().message;
    // The failure arrives as text, so the RPC errors for a missing program or version are
    // recognised by name, in either spelling, to add the hint below.
    const bool no_v3 = error.find("PROG_UNAVAIL") != std::string::npos ||
                       error.find("ProgUnavail") != std::string::npos ||
                       error.find("PROG_MISMATCH") != std::string::npos ||
                       error.find("ProgMismatch") != std::string::npos;
    co_return std::unexpected(fmt::format(
        "nfs origin: mount {} failed: {}{}", url, error,
        no_v3 ? " (the server offers no NFSv3 service — it may be NFSv4-only; declare an "
                "already-mounted path instead)"
              : ""));
  }
  NfsOrigin origin;
  origin.connection = std::move(mounted->nfs);
  origin.mount_connection = std::move(mounted->mount);
  // Kept because closing must name the same export again when it unmounts.
  origin.export_path = settings.export_path;
  origin.root = std::move(mounted->root);
  origin.limits = limits;
  co_return origin;
}

// The order matters: the address is needed for the mount, the mount for the root handle, and the
// subpath walk must be over before the transfer sizes are asked for with the final root.
util::Task<std::expected<NfsOrigin, std::string>> open_nfs_origin(core::NfsOrigin settings,
                                                                  NfsLimits limits) {
  boost::system::error_code literal_error;
  // A host given as an address skips the resolver; a parse error simply means that it is a name.
  asio::ip::address address = asio::ip::make_address(settings.host, literal_error);
  if (literal_error) {
    // The port only completes the resolver query. Just the addresses are taken from the endpoints,
    // so 2049 here does not decide where the NFS connection goes.
    auto resolving = util::resolve_with_deadline(settings.host, settings.nfs_port.value_or(2049),
                                                 Clock::now() + kResolveLimit);
    util::Resolved resolved = co_await std::move(resolving);
    if (resolved.timed_out) {
      co_return std::unexpected(
          fmt::format("nfs origin: resolve host {}: timed out", settings.host));
    }
    if (resolved.error) {
      co_return std::unexpected(
          fmt::format("nfs origin: resolve host {}: {}", settings.host, resolved.error.message()));
    }
    std::optional<asio::ip::address> first;
    std::optional<asio::ip::address> first_v4;
    // Prefers the first IPv4 address and otherwise takes the first of any kind. For the order IPv6
    // A, IPv4 B, IPv4 C the choice is B.
    for (const auto& entry : resolved.endpoints) {
      const asio::ip::address candidate = entry.endpoint().address();
      if (!first) first = candidate;
      if (candidate.is_v4() && !first_v4) first_v4 = candidate;
    }
    if (!first) {
      co_return std::unexpected(fmt::format("nfs origin: host {} has no address", settings.host));
    }
    address = first_v4.value_or(*first);
  }

  // A server that insists on reserved ports is met on the first attempt; a client that may not
  // bind them still gets a second one.
  auto first_attempt = connect_nfs_origin(settings, address, true, limits);
  auto opened = co_await std::move(first_attempt);
  // Any failure leads to the second attempt, timeouts included, so a silent server can take up to
  // twice the mount limit. When both fail, the second error is the one reported.
  if (!opened) {
    auto second_attempt = connect_nfs_origin(settings, address, false, limits);
    opened = co_await std::move(second_attempt);
    if (!opened) co_return std::unexpected(std::move(opened).error());
  }
  NfsOrigin origin = std::move(*opened);

  if (settings.subpath) {
    std::string_view rest = *settings.subpath;
    // Takes one component per round and makes its directory the new root for the next lookup.
    // Empty components are skipped, so "a//b/" walks a and then b, and a subpath of slashes alone
    // leaves the root at the export.
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string_view component = rest.substr(0, slash);
      // Without a further slash the component was the last one, and an empty rest ends the loop.
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (component.empty()) continue;
      auto looking = nfs_lookup_dir(origin, origin.root, component);
      auto found = co_await std::move(looking);
      // The connection is dropped without unmounting: the export was never used.
      if (!found) co_return std::unexpected(std::move(found).error());
      // Also reached when the component exists but is known not to be a directory, since
      // nfs_lookup_dir gives none for both.
      if (!*found) {
        co_return std::unexpected(
            fmt::format("nfs origin: subpath component \"{}\" not found under {}", component,
                        nfs_origin_url(settings)));
      }
      origin.root = std::move(**found);
    }
  }

  // Stays empty when the server refuses the request. Neither that nor a failed call stops the
  // open, because there are default sizes to fall back on.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> sizes;
  // Taken after the subpath walk has replaced the root, so the question concerns the directory
  // that will be used.
  const nfs_fh3 root = nfs_fh3_view(origin.root);
  auto asking = nfs_call(
      origin, "fsinfo",
      [&](rpc_context* rpc, rpc_cb cb, void* p) {
        FSINFO3args args{};
        args.fsroot = root;
        return rpc_nfs3_fsinfo_async(rpc, cb, &args, p);
      },
      [&](void* reply) {
        const auto& result = *static_cast<const FSINFO3res*>(reply);
        if (result.status != NFS3_OK) return;
        sizes.emplace(result.FSINFO3res_u.resok.rtmax, result.FSINFO3res_u.resok.wtmax);
      });
  auto asked = co_await std::move(asking);
  // An offer of 0 is treated as no answer and gives the default. Other offers are kept up to
  // kNfsMaxTransferSize and cut to it above that.
  auto fit = [](std::uint32_t offered) {
    if (offered == 0) return kNfsDefaultTransferSize;
    return std::min(offered, kNfsMaxTransferSize);
  };
  // Both conditions are needed: the call itself can succeed while the reply carries an error
  // status and no sizes.
  if (asked && sizes) {
    origin.read_size = fit(sizes->first);
    origin.write_size = fit(sizes->second);
  } else {
    origin.read_size = kNfsDefaultTransferSize;
    origin.write_size = kNfsDefaultTransferSize;
  }
  co_return origin;
}

// Takes the origin by value, so the caller gives up its connections and the export path stays
// alive in this coroutine until the unmount call ends.
util::Task<void> close_nfs_origin(NfsOrigin origin) {
  // The NFS connection goes first, so nothing can use the export any more when the unmount is
  // sent.
  origin.connection.reset();
  // Without a mount connection, as in an origin that has been moved from, there is no unmount to
  // send.
  if (!origin.mount_connection) co_return;
  auto unmounting = origin.mount_connection->call(
      [&](rpc_context* rpc, rpc_cb cb, void* p) {
        return rpc_mount3_umnt_async(rpc, cb, origin.export_path.data(), p);
      },
      [](void*) {}, Clock::now() + origin.limits.unmount);
  // Whether the server took note of the unmount changes nothing for the worker.
  (void)co_await std::move(unmounting);
}

}  // namespace velmora::cache
