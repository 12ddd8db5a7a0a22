// A TCP relay for ONC RPC on 127.0.0.1 in front of a real server (nfs-ganesha's NFS port), for
// the replies a real server never gives: it passes every record through unchanged except the
// replies to the NFS procedures a test chose, which the test rewrites or drops. The client is
// pointed at port() instead of the server's port.
//
// Each accepted connection gets its own connection to 127.0.0.1:upstream_port (from an
// unreserved port, so a server that insists on reserved ports refuses what comes through here)
// and two threads of its own; when either side closes or fails, both connections close. The
// relay reads whole records (ONC RPC record marking, a record spanning any number of fragments)
// and remembers, per connection, which NFS procedure (program 100003, any version) each call's
// transaction ID belongs to, so a reply is matched to its call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velmora::testing {

class RpcRelay {
 public:
  // Given the call record and the reply record (both without record marks), the reply to send
  // instead (as one last fragment), or nullopt to send nothing: the client waits for an answer
  // that never comes while the connection stays open. Runs on the relay's threads; one that
  // throws fails the running test and closes that connection.
  using Rewrite =
      std::function<std::optional<std::string>(std::string_view call, std::string reply)>;

  // Listens on 127.0.0.1 (a free port) at once; throws std::system_error when it cannot.
  explicit RpcRelay(std::uint16_t upstream_port);
  // Closes every connection and waits for the relay's threads.
  ~RpcRelay();
  RpcRelay(const RpcRelay&) = delete;
  RpcRelay& operator=(const RpcRelay&) = delete;

  std::uint16_t port() const { return port_; }

  // Replies to calls of NFS procedure `procedure` go through `rewrite` from now on (an empty
  // function passes them unchanged again). Any thread, at any time.
  void rewrite(std::uint32_t procedure, Rewrite rewrite);

  // NFS calls of `procedure` that clients sent through the relay (since reset_counts).
  std::size_t calls(std::uint32_t procedure) const;
  void reset_counts();

 private:
  struct Connection;

  void accept_loop();
  void serve(const std::shared_ptr<Connection>& connection);
  void forward_calls(const std::shared_ptr<Connection>& connection);
  void forward_replies(const std::shared_ptr<Connection>& connection);

  std::uint16_t upstream_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::map<std::uint32_t, Rewrite> rewrites_;
  std::map<std::uint32_t, std::size_t> calls_;
  std::list<std::shared_ptr<Connection>> connections_;
  std::list<std::thread> threads_;
};

// XDR (RFC 4506) decoding over a record, for rewrites: big-endian, every item padded to four
// bytes. Reading past the end throws std::out_of_range.
class XdrReader {
 public:
  explicit XdrReader(std::string_view data, std::size_t offset = 0)
      : data_(data), offset_(offset) {}

  std::uint32_t u32();
  std::uint64_t u64();
  // Variable-length opaque data or a string: a length, the bytes, the padding.
  std::string opaque();
  // Fixed-length opaque data of `size` bytes (padded), e.g. a verifier.
  std::string fixed(std::size_t size);
  void skip(std::size_t bytes);

  std::size_t offset() const { return offset_; }
  // Everything not read yet.
  std::string_view rest() const { return data_.substr(offset_); }

 private:
  std::string_view take(std::size_t bytes);

  std::string_view data_;
  std::size_t offset_;
};

// XDR encoding into a string; the counterpart of XdrReader.
class XdrWriter {
 public:
  XdrWriter& u32(std::uint32_t value);
  XdrWriter& u64(std::uint64_t value);
  XdrWriter& opaque(std::string_view bytes);
  XdrWriter& fixed(std::string_view bytes);
  // Bytes as they are, already encoded (e.g. XdrReader::rest() of the original reply).
  XdrWriter& raw(std::string_view bytes);

  const std::string& data() const { return data_; }
  std::string take() { return std::move(data_); }

 private:
  std::string data_;
};

// Overwrites the four bytes at `offset` of `data` with `value` (throws std::out_of_range past the
// end): a rewrite that changes one number of a reply in place.
void xdr_put_u32(std::string& data, std::size_t offset, std::uint32_t value);

// Where a procedure's results start in an accepted, successful reply record (after the
// transaction ID, message type, reply status, verifier and accept status). Throws
// std::invalid_argument for any other reply.
std::size_t rpc_reply_results_offset(std::string_view reply);
// Where a procedure's arguments start in a call record (after the header with its credential and
// verifier). Throws std::invalid_argument for a record that is not a call.
std::size_t rpc_call_args_offset(std::string_view call);

// A failed reply of a procedure whose failure carries only post-operation attributes (READ,
// READDIRPLUS), made from the successful `reply`: its accepted header, `status`, no attributes.
std::string rpc_failed_reply(std::string_view reply, std::uint32_t status);

}  // namespace velmora::testing
