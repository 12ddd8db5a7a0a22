/*
 * Relays RPC records between clients and one upstream server, and offers the XDR tools that
 * rewrites are built from. An acceptor thread pairs each client with an upstream socket and starts
 * two threads, one per direction. The call side files each NFS call under its transaction ID
 * before sending it on; the reply side takes it out again and uses its procedure number to find a
 * rewrite. The relay's mutex_ guards rewrites, counts and the lists of connections and threads,
 * and each connection's mutex guards its pending calls and the closing of its sockets; no thread
 * holds both at once.
 */
#include "support/rpc_relay.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

constexpr std::uint32_t kNfsProgram = 100003;
constexpr std::uint32_t kCall = 0;
constexpr std::uint32_t kReply = 1;
// The top bit of a record mark flags the last fragment; the other 31 bits are the fragment's
// length.
constexpr std::uint32_t kLastFragment = 0x80000000U;
// Far above any record of NFS with 1 MiB transfers; a longer one means the stream is garbage.
constexpr std::size_t kMaxRecord = 64U << 20;

std::uint32_t get_u32(std::string_view data, std::size_t offset) {
  // Comparing the remaining size avoids the overflow that offset + 4 could have.
  if (offset > data.size() || data.size() - offset < 4) {
    throw std::out_of_range(fmt::format("XDR: 4 bytes at {} of {}", offset, data.size()));
  }
  // The bytes are read as unsigned so that values from 0x80 up are not sign-extended.
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::string encode_u32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A recv may deliver less than asked, so it is repeated until `size` bytes are in. False means an
// error or that the peer closed, even if part of the data had arrived.
bool read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, out, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would by default
    // end the whole test process.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// One record as it came (`wire`, with its record marks) and its content (`body`).
struct Record {
  std::string wire;
  std::string body;
};

// Joins fragments until one carries the last-fragment bit: the mark 0x80000010 means 16 bytes and
// the end of the record. A close, even in the middle of a record, gives nullopt, and so does a
// record over the limit.
std::optional<Record> read_record(int fd) {
  Record record;
  for (;;) {
    char mark[4];
    if (!read_exact(fd, mark, sizeof mark)) return std::nullopt;
    const std::uint32_t header = get_u32(std::string_view(mark, sizeof mark), 0);
    const std::size_t size = header & ~kLastFragment;
    // Checked before the resize, so a garbage length cannot cause a huge allocation.
    if (record.body.size() + size > kMaxRecord) return std::nullopt;
    record.wire.append(mark, sizeof mark);
    const std::size_t at = record.body.size();
    record.body.resize(at + size);
    if (!read_exact(fd, record.body.data() + at, size)) return std::nullopt;
    record.wire.append(record.body, at, size);
    if ((header & kLastFragment) != 0) return record;
  }
}

// A rewritten body may differ in length from the original, so it needs a fresh mark.
std::string one_fragment(std::string_view body) {
  return encode_u32(kLastFragment | static_cast<std::uint32_t>(body.size())) + std::string(body);
}

}  // namespace

// Shared by both forwarding threads and the relay's list, where it stays after its sockets are
// closed.
struct RpcRelay::Connection {
  std::mutex mutex;
  int client = -1;
  int upstream = -1;
  int running = 2;  // the two forwarding threads
  // Transaction ID -> the NFS procedure and the call record, until the reply passes.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> calls;

  // Wakes both threads; the last one to finish closes the sockets.
  void shut() {
    // Descriptors are -1 once closed, so a late shut() from the destructor cannot hit an unrelated
    // socket that got the same number.
    std::lock_guard lock(mutex);
    if (client >= 0) ::shutdown(client, SHUT_RDWR);
    if (upstream >= 0) ::shutdown(upstream, SHUT_RDWR);
  }
  void finish() {
    // shut() takes and releases the mutex itself, so it must run before the lock below; std::mutex
    // is not recursive. It also wakes the other thread, which may be blocked in recv.
    shut();
    std::lock_guard lock(mutex);
    if (--running > 0) return;
    ::close(client);
    ::close(upstream);
    client = upstream = -1;
  }
};

RpcRelay::RpcRelay(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "relay socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one back into
  // `addr`.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may change errno.
    const int error = errno;
    ::close(listen_fd_);
    throw std::system_error(error, std::generic_category(), "relay listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last: the thread uses the listening socket, and no step that can throw on a socket
  // error comes after it.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. The flag is set before the shutdown wakes accept, so the acceptor sees it and
// returns; joining it fixes both lists, which are then walked without the lock. Holding mutex_
// during the joins could deadlock, as the forwarding threads take it too.
RpcRelay::~RpcRelay() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // No thread starts any more: the acceptor is gone.
  for (const auto& connection : connections_) connection->shut();
  for (auto& thread : threads_) thread.join();
}

void RpcRelay::rewrite(std::uint32_t procedure, Rewrite rewrite) {
  std::lock_guard lock(mutex_);
  if (rewrite) {
    rewrites_[procedure] = std::move(rewrite);
  } else {
    rewrites_.erase(procedure);
  }
}

std::size_t RpcRelay::calls(std::uint32_t procedure) const {
  std::lock_guard lock(mutex_);
  const auto it = calls_.find(procedure);
  return it == calls_.end() ? 0 : it->second;
}

void RpcRelay::reset_counts() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void RpcRelay::accept_loop() {
  for (;;) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Connecting happens before the lock is taken, so a slow connect does not hold up the
    // forwarding threads.
    const int upstream = client < 0 ? -1 : connect_loopback_tcp(upstream_port_).release();
    std::lock_guard lock(mutex_);
    // A client whose upstream connection fails is just closed, and the relay goes on accepting.
    if (stopping_ || client < 0 || upstream < 0) {
      if (client >= 0) ::close(client);
      if (upstream >= 0) ::close(upstream);
      if (stopping_) return;
      continue;
    }
    auto connection = std::make_shared<Connection>();
    connection->client = client;
    connection->upstream = upstream;
    connections_.push_back(connection);
    threads_.emplace_back([this, connection] { forward_calls(connection); });
    threads_.emplace_back([this, connection] { forward_replies(connection); });
  }
}

void RpcRelay::forward_calls(const std::shared_ptr<Connection>& connection) {
  // The sockets stay open until both threads have finished, so reading them unlocked is safe.
  const int client = connection->client;
  const int upstream = connection->upstream;
  while (auto record = read_record(client)) {
    const std::string_view body = record->body;
    // An RPC call starts with transaction ID, type, RPC version, program, program version and
    // procedure, four bytes each, so the procedure is at 20 and 24 bytes are needed. Shorter
    // records are passed on uninspected; get_u32 would throw on them and end the thread's process.
    if (body.size() >= 24 && get_u32(body, 4) == kCall && get_u32(body, 12) == kNfsProgram) {
      const std::uint32_t procedure = get_u32(body, 20);
      {
        // Stored before the record is sent, since the reply could otherwise arrive before its call
        // is known.
        std::lock_guard lock(connection->mutex);
        connection->calls[get_u32(body, 0)] = {procedure, record->body};
      }
      std::lock_guard lock(mutex_);
      ++calls_[procedure];
    }
    if (!write_all(upstream, record->wire)) break;
  }
  connection->finish();
}

void RpcRelay::forward_replies(const std::shared_ptr<Connection>& connection) {
  const int client = connection->client;
  const int upstream = connection->upstream;
  while (auto record = read_record(upstream)) {
    std::optional<std::pair<std::uint32_t, std::string>> call;
    if (record->body.size() >= 8 && get_u32(record->body, 4) == kReply) {
      std::lock_guard lock(connection->mutex);
      const auto it = connection->calls.find(get_u32(record->body, 0));
      if (it != connection->calls.end()) {
        // Each call is used up by its first reply; a further reply with that ID finds no entry and
        // passes unchanged.
        call = std::move(it->second);
        connection->calls.erase(it);
      }
    }
    Rewrite rewrite;
    if (call) {
      std::lock_guard lock(mutex_);
      const auto it = rewrites_.find(call->first);
      // The function is copied and run after the lock is released, so it may itself call rewrite()
      // or calls(), and a slow one blocks only its own connection.
      if (it != rewrites_.end()) rewrite = it->second;
    }
    if (!rewrite) {
      if (!write_all(client, record->wire)) break;
      continue;
    }
    std::optional<std::string> reply;
    try {
      reply = rewrite(call->second, std::move(record->body));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "rewrite of the reply to NFS procedure " << call->first
                    << " threw: " << e.what();
      break;
    }
    // A nullopt skips the write and the loop goes on, so later replies still pass.
    if (reply && !write_all(client, one_fragment(*reply))) break;
  }
  connection->finish();
}

std::uint32_t XdrReader::u32() { return get_u32(take(4), 0); }

std::uint64_t XdrReader::u64() {
  // Read in a statement of its own because the operands of | have no fixed evaluation order, and
  // the high half comes first.
  const std::uint64_t high = u32();
  return (high << 32) | u32();
}

std::string XdrReader::opaque() { return fixed(u32()); }

std::string XdrReader::fixed(std::size_t size) {
  std::string bytes(take(size));
  // Padding fills up to a multiple of four: 5 bytes are followed by 3, 8 bytes by none.
  skip((4 - size % 4) % 4);
  return bytes;
}

void XdrReader::skip(std::size_t bytes) { take(bytes); }

// Every read goes through here, so a failed bounds check leaves the offset where it was. The view
// returned points into the caller's record and is valid only as long as that is.
std::string_view XdrReader::take(std::size_t bytes) {
  if (offset_ > data_.size() || data_.size() - offset_ < bytes) {
    throw std::out_of_range(fmt::format("XDR: {} bytes at {} of {}", bytes, offset_, data_.size()));
  }
  const std::string_view part = data_.substr(offset_, bytes);
  offset_ += bytes;
  return part;
}

XdrWriter& XdrWriter::u32(std::uint32_t value) {
  data_ += encode_u32(value);
  return *this;
}

XdrWriter& XdrWriter::u64(std::uint64_t value) {
  u32(static_cast<std::uint32_t>(value >> 32));
  return u32(static_cast<std::uint32_t>(value));
}

XdrWriter& XdrWriter::opaque(std::string_view bytes) {
  u32(static_cast<std::uint32_t>(bytes.size()));
  return fixed(bytes);
}

XdrWriter& XdrWriter::fixed(std::string_view bytes) {
  data_ += bytes;
  data_.append((4 - bytes.size() % 4) % 4, '\0');
  return *this;
}

XdrWriter& XdrWriter::raw(std::string_view bytes) {
  data_ += bytes;
  return *this;
}

void xdr_put_u32(std::string& data, std::size_t offset, std::uint32_t value) {
  // Without it, replace near the end would lengthen the string: at offset 4 of 6 bytes it would
  // swap two bytes for four.
  get_u32(data, offset);  // the bounds check
  data.replace(offset, 4, encode_u32(value));
}

// With an empty verifier the result is 24: six numbers of four bytes, the verifier's length being
// one of them. The catch turns only truncation into std::invalid_argument; the ones thrown inside
// pass through it untouched.
std::size_t rpc_reply_results_offset(std::string_view reply) {
  try {
    XdrReader in(reply);
    in.u32();  // transaction ID
    if (in.u32() != kReply) throw std::invalid_argument("not a reply");
    if (in.u32() != 0) throw std::invalid_argument("a denied reply (MSG_DENIED)");
    in.u32();     // verifier flavour
    in.opaque();  // verifier body
    if (const std::uint32_t status = in.u32(); status != 0) {
      throw std::invalid_argument(fmt::format("an unsuccessful reply (accept status {})", status));
    }
    return in.offset();
  } catch (const std::out_of_range& e) {
    throw std::invalid_argument(fmt::format("a truncated reply ({})", e.what()));
  }
}

// With empty credential and verifier the result is 40: 8 bytes of ID and type, 16 skipped, then
// two flavour and length pairs of 8 each.
std::size_t rpc_call_args_offset(std::string_view call) {
  try {
    XdrReader in(call);
    in.u32();  // transaction ID
    if (in.u32() != kCall) throw std::invalid_argument("not a call");
    in.skip(16);  // RPC version, program, version, procedure
    in.u32();     // credential flavour
    in.opaque();  // credential body
    in.u32();     // verifier flavour
    in.opaque();  // verifier body
    return in.offset();
  } catch (const std::out_of_range& e) {
    throw std::invalid_argument(fmt::format("a truncated call ({})", e.what()));
  }
}

// The final 0 says that no attributes follow. The header is copied from `reply`, so the
// transaction ID still matches the client's call; a reply that is not a successful one throws
// std::invalid_argument.
std::string rpc_failed_reply(std::string_view reply, std::uint32_t status) {
  return XdrWriter()
      .raw(reply.substr(0, rpc_reply_results_offset(reply)))
      .u32(status)
      .u32(0)
      .take();
}

}  // namespace velmora::testing
