// The RPC layer beneath the NFS origin handle, for the origin's own files only: libnfs's raw
// asynchronous client (XDR, record marking, AUTH_UNIX) with its socket driven from Asio.
//
// A connection is one libnfs context on one TCP connection to one program. The driver runs only
// while a call of the owning task awaits it: it waits for the events libnfs asks for and hands
// them to rpc_service, so no thread ever blocks and nothing runs between calls. Several calls may
// be in flight at once (started, then waited for one by one); replies that arrive while nobody
// drives wait in the socket until the next wait reads them. A reply that arrives after its call
// gave up is dropped when it is read.
#pragma once

#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <nfsc/libnfs-raw-portmap.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "modules/cache/origin/nfs/mod.hpp"
#include "util/task.hpp"

namespace velmora::cache {

// The stamp of our AUTH_UNIX credential: "vlmr" read as a big-endian number.
inline constexpr std::uint32_t kNfsAuthStamp = 0x766c6d72;
inline constexpr std::string_view kNfsAuthMachine = "gpu-velmora-worker";

// The AUTH_UNIX credential body (RFC 5531): stamp, machine name, uid, gid, no auxiliary groups.
std::string nfs_auth_unix_body(std::uint32_t uid, std::uint32_t gid);

// Why a call produced no result.
struct RpcFailure {
  bool timed_out = false;
  // The client's text (empty when timed out).
  std::string message;
};

// Queues one procedure on `rpc` with libnfs's callback and private data; libnfs's "_async"
// calls fit as they are. Non-zero means libnfs refused to queue it.
using RpcIssue = std::function<int(rpc_context* rpc, rpc_cb callback, void* private_data)>;
// Reads what the caller needs out of the decoded reply, while it is alive. Must not throw.
using RpcTake = std::function<void(void* reply)>;

// One call in flight on a connection, from NfsConnection::start until its reply was read, it
// failed, or it was given up.
class RpcCall {
 public:
  bool done() const { return done_; }
  // The reply was taken; otherwise failure() says why not.
  bool succeeded() const { return done_ && status_ == RPC_STATUS_SUCCESS; }
  const std::string& failure() const { return error_; }
  // Nothing of the call runs any more: a reply read later is dropped and `take` never runs.
  void abandon() {
    if (!done_) {
      abandoned_ = true;
      take_ = nullptr;
    }
  }

 private:
  friend class NfsConnection;
  bool done_ = false;
  bool abandoned_ = false;
  int status_ = RPC_STATUS_ERROR;
  std::string error_;
  RpcTake take_;
};

class NfsConnection {
 public:
  NfsConnection(boost::asio::any_io_executor executor, std::uint32_t uid, std::uint32_t gid);
  ~NfsConnection();
  NfsConnection(const NfsConnection&) = delete;
  NfsConnection& operator=(const NfsConnection&) = delete;

  // Connects to address:port from a local port in 300..1023 when `privileged` (trying them in
  // turn), else from an ephemeral one, and checks with a NULL call that the port serves
  // program/version.
  util::Task<std::expected<void, RpcFailure>> connect(
      const boost::asio::ip::address& address, std::uint16_t port, std::uint32_t program,
      std::uint32_t version, bool privileged, std::chrono::steady_clock::time_point deadline);

  // One call: queue it, then drive the socket until its reply was taken or `deadline` passed (the
  // request is then abandoned). Cancelling the awaiting task unwinds it at once.
  util::Task<std::expected<void, RpcFailure>> call(RpcIssue issue, RpcTake take,
                                                   std::chrono::steady_clock::time_point deadline);

  // Queues one call without waiting for it: it goes out the next time the connection is driven.
  // Fails when libnfs refuses to queue it.
  std::expected<std::shared_ptr<RpcCall>, RpcFailure> start(RpcIssue issue, RpcTake take);
  // Drives the socket until `until` holds, reading every reply that comes meanwhile (each runs
  // its own `take`), or until `deadline` passed with nothing left to read (timed out). Replies
  // already in the socket are read before the deadline is looked at, so a call answered while
  // nobody drove does not time out. Cancelling the awaiting task unwinds it at once.
  util::Task<std::expected<void, RpcFailure>> drive_until(
      const std::function<bool()>& until, std::chrono::steady_clock::time_point deadline);
  // Replies taken or failed so far, of calls not given up.
  std::uint64_t completions() const { return completions_; }

  rpc_context* context() const { return rpc_; }

 private:
  static void on_reply(rpc_context* rpc, int status, void* data, void* private_data);
  static void on_connected(rpc_context* rpc, int status, void* data, void* private_data);
  void track_descriptor();

  rpc_context* rpc_ = nullptr;
  boost::asio::posix::stream_descriptor descriptor_;
  boost::asio::steady_timer timer_;
  // libnfs accepted a connect whose callback has not run yet.
  bool connect_pending_ = false;
  bool connect_done_ = false;
  int connect_status_ = 0;
  std::string connect_error_;
  // The system's reason for the last socket failure the driver saw.
  std::string socket_error_;
  std::uint64_t completions_ = 0;
};

// The call step every NFS procedure of the origin goes through: at most origin.limits.call.
// Fails with "nfs origin {label}: no answer after {}s" or "nfs origin {label}: {client text}".
// `take` runs only for a reply that came in time; it reads the procedure's status and body.
util::Task<std::expected<void, std::string>> nfs_call(NfsOrigin& origin, std::string_view label,
                                                      RpcIssue issue, RpcTake take);

// A view of `handle` for request arguments; `handle` must outlive the request's queuing.
nfs_fh3 nfs_fh3_view(const NfsFileHandle& handle);
// A handle of a reply, refused when longer than 64 bytes or empty.
std::expected<NfsFileHandle, std::string> nfs_handle_from(const nfs_fh3& handle);
NfsAttributes nfs_attributes_from(const fattr3& attributes);
std::optional<NfsAttributes> nfs_attributes_from(const post_op_attr& attributes);

}  // namespace velmora::cache
