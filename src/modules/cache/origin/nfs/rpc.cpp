/*
 * Carries single RPC calls to an NFS server over one libnfs connection, with Asio coroutines doing
 * the waiting. A call is queued on the libnfs context with a heap-allocated slot; drive_until then
 * services the socket until the wanted condition holds, and the callback it triggers stores the
 * outcome in the shared call object. Callbacks run only while libnfs is being serviced or torn
 * down, so a queued call makes progress only while something drives the connection. Connecting
 * comes first and uses the same loop. The remaining functions build the credential and convert
 * libnfs handles and attributes to and from the origin's own types.
 */
#include "modules/cache/origin/nfs/rpc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace velmora::cache {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
// Wait errors come back as values instead of exceptions, so any finished wait, failed or not, ends
// the || group in drive_until and the loop itself works out what happened.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// XDR integers are four bytes, big-endian: 1 is appended as 00 00 00 01.
void put_u32(std::string& out, std::uint32_t value) {
  const std::uint32_t be = htonl(value);
  out.append(reinterpret_cast<const char*>(&be), sizeof be);
}

// libnfs words a few RPC-level rejections in prose; the operator (and the NFSv4 hint) needs the
// protocol's own names.
std::string client_text(std::string_view text) {
  // The original wording stays in front and the protocol name is appended, so a search for either
  // finds the message. The first match wins.
  if (text.find("Program not available") != std::string_view::npos) {
    return fmt::format("{} (PROG_UNAVAIL)", text);
  }
  if (text.find("Program version mismatch") != std::string_view::npos) {
    return fmt::format("{} (PROG_MISMATCH)", text);
  }
  if (text.find("Procedure not available") != std::string_view::npos) {
    return fmt::format("{} (PROC_UNAVAIL)", text);
  }
  return std::string(text);
}

std::string rpc_error(rpc_context* rpc) {
  // libnfs may have recorded no text at all; callers still need a non-empty reason.
  const char* text = rpc_get_error(rpc);
  return text != nullptr && *text != '\0' ? client_text(text) : std::string("connection lost");
}

// A non-blocking, close-on-exec TCP socket whose connection to `to` is under way, leaving from a
// reserved port when asked. libnfs picks its local port itself and cannot be told not to use a
// reserved one, so the worker makes the socket and hands it over.
std::expected<int, std::string> start_connect(const asio::ip::address& to, std::uint16_t port,
                                              bool privileged) {
  const int family = to.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  // errno is turned into text at once, before another call can overwrite it.
  if (fd < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  // Room for a whole READ reply or WRITE call (1 MiB) in flight, set before the handshake so the
  // window can grow to it: fewer wake-ups per request.
  const int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // Without this a small request could be held back until earlier data is acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Zero-initialised so that fields fill does not set, such as the IPv6 flow label, are zero.
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t length = 0;
  // Also sets length, which bind and connect then pass on. Both addresses have the family of `to`,
  // so the socket, the local end and the remote end agree.
  auto fill = [&](sockaddr_storage& storage, const asio::ip::address& address, std::uint16_t p) {
    if (address.is_v4()) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_port = htons(p);
      const auto bytes = address.to_v4().to_bytes();
      std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
      length = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(p);
      const auto bytes = address.to_v6().to_bytes();
      std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
      in6->sin6_scope_id = address.to_v6().scope_id();
      length = sizeof(sockaddr_in6);
    }
  };
  if (privileged) {
    const asio::ip::address any = to.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                             : asio::ip::address(asio::ip::address_v6::any());
    // Start at a different port each time so that quick reconnects do not meet a port still in
    // TIME_WAIT towards the same server.
    static std::atomic<unsigned> next{static_cast<unsigned>(::getpid())};
    // Candidate ports are 300 to 1023, 724 in all; ports below 1024 are the reserved ones.
    constexpr unsigned kFirst = 300;
    constexpr unsigned kCount = 1024 - kFirst;
    bool bound = false;
    int last_error = 0;
    // Each call takes the next start value and the modulo wraps it into the range: 1000 gives 1000
    // % 724 = 276, so port 576 is tried first, then 577, and after 1023 the search goes on at 300.
    // Every port is tried at most once.
    const unsigned start = next.fetch_add(1);
    for (unsigned i = 0; i < kCount && !bound; ++i) {
      fill(local, any, static_cast<std::uint16_t>(kFirst + (start + i) % kCount));
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) == 0) {
        bound = true;
      } else {
        last_error = errno;
        // Missing permission applies to the reserved range as a whole, so trying further ports is
        // pointless. Other errors, such as a port in use, move on to the next one.
        if (last_error == EACCES || last_error == EPERM) break;
      }
    }
    if (!bound) {
      ::close(fd);
      return std::unexpected(
          fmt::format("bind a reserved local port: {}", std::strerror(last_error)));
    }
  }
  fill(remote, to, port);
  // On a non-blocking socket EINPROGRESS is the normal answer; the result of the handshake is
  // picked up later by drive_until.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), length) != 0 &&
      errno != EINPROGRESS) {
    // Saved first because close may change errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(fmt::format("connect: {}", std::strerror(error)));
  }
  return fd;
}

}  // namespace

// Builds the AUTH_UNIX credential body in XDR order: stamp, machine name with its length, uid,
// gid, then the list of further groups. The server reads it by position, so the order must not
// change.
std::string nfs_auth_unix_body(std::uint32_t uid, std::uint32_t gid) {
  std::string body;
  put_u32(body, kNfsAuthStamp);
  put_u32(body, static_cast<std::uint32_t>(kNfsAuthMachine.size()));
  body.append(kNfsAuthMachine);
  // XDR pads strings to a multiple of four bytes, and the length written before does not count the
  // padding. A 5-byte name gets 3 zero bytes; an 8-byte one gets none, thanks to the outer modulo.
  body.append((4 - kNfsAuthMachine.size() % 4) % 4, '\0');
  put_u32(body, uid);
  put_u32(body, gid);
  // The count of supplementary groups: none are sent.
  put_u32(body, 0);
  return body;
}

namespace {

// What libnfs hands back to on_reply: the call, and the connection that counts its completion.
struct ReplySlot {
  // Shared with the caller, so a reply that arrives after the caller has given up still finds a
  // live object.
  std::shared_ptr<RpcCall> call;
  // Points into the connection, which outlives its slots because destroying the context completes
  // them.
  std::uint64_t* completions;
};

}  // namespace

NfsConnection::NfsConnection(asio::any_io_executor executor, std::uint32_t uid, std::uint32_t gid)
    : descriptor_(executor), timer_(executor) {
  rpc_ = rpc_init_context();
  if (rpc_ == nullptr) throw std::bad_alloc();
  // libnfs frees the credential with free(), so it is built in malloc'd memory.
  const std::string body = nfs_auth_unix_body(uid, gid);
  auto* auth = static_cast<AUTH*>(std::calloc(1, sizeof(AUTH)));
  char* base = static_cast<char*>(std::malloc(body.size()));
  // The destructor does not run when a constructor throws, so the context is released by hand
  // here; free accepts whichever pointer is null.
  if (auth == nullptr || base == nullptr) {
    std::free(auth);
    std::free(base);
    rpc_destroy_context(rpc_);
    throw std::bad_alloc();
  }
  std::memcpy(base, body.data(), body.size());
  auth->ah_cred.oa_flavor = AUTH_UNIX;
  auth->ah_cred.oa_base = base;
  auth->ah_cred.oa_length = static_cast<std::uint32_t>(body.size());
  auth->ah_verf.oa_flavor = AUTH_NONE;
  auth->ah_verf.oa_base = nullptr;
  auth->ah_verf.oa_length = 0;
  rpc_set_auth(rpc_, auth);
}

NfsConnection::~NfsConnection() {
  // libnfs closes the socket; Asio only forgets it. Calls still queued are completed with
  // RPC_STATUS_CANCEL, which frees their slots.
  if (descriptor_.is_open()) descriptor_.release();
  // Abandoned during its TCP handshake, a connect's own record is freed only by its callback,
  // which destroying the context never runs: report the socket as failed first. Once connected
  // the record belongs to the check call, which the destruction cancels like any other.
  if (connect_pending_ && (rpc_which_events(rpc_) & POLLIN) == 0 && rpc_get_fd(rpc_) >= 0) {
    (void)rpc_service(rpc_, POLLHUP);
  }
  // Callbacks of queued calls run inside this call and may still count in completions_, so it has
  // to happen while the members exist.
  rpc_destroy_context(rpc_);
}

// Makes the Asio descriptor follow whichever socket libnfs uses now, since connect() swaps it. The
// old one is released rather than closed because libnfs owns it. With no socket the descriptor
// stays closed, which drive_until reports as a failure.
void NfsConnection::track_descriptor() {
  const int fd = rpc_get_fd(rpc_);
  if (descriptor_.is_open() && descriptor_.native_handle() == fd) return;
  if (descriptor_.is_open()) descriptor_.release();
  if (fd >= 0) descriptor_.assign(fd);
}

// Runs inside rpc_service and only records the outcome. connect_done_ is set on failure too, so
// that drive_until stops and connect() can look at the status.
void NfsConnection::on_connected(rpc_context*, int status, void* data, void* private_data) {
  auto* self = static_cast<NfsConnection*>(private_data);
  self->connect_pending_ = false;
  self->connect_done_ = true;
  self->connect_status_ = status;
  if (status != RPC_STATUS_SUCCESS) {
    self->connect_error_ =
        data != nullptr ? client_text(static_cast<const char*>(data)) : "connection failed";
  }
}

void NfsConnection::on_reply(rpc_context* rpc, int status, void* data, void* private_data) {
  // Takes ownership at once, so the slot is freed on every path, the early return included.
  std::unique_ptr<ReplySlot> slot(static_cast<ReplySlot*>(private_data));
  RpcCall& call = *slot->call;
  // The caller has gone, and take_ may refer to variables of its frame, so it must not run.
  if (call.abandoned_) return;
  call.done_ = true;
  call.status_ = status;
  ++*slot->completions;
  if (status == RPC_STATUS_SUCCESS) {
    try {
      // The decoded reply belongs to libnfs and is valid only during this callback; take_ has to
      // copy out what it needs.
      call.take_(data);
    } catch (...) {
      // An exception must not travel through libnfs's C frames, so it becomes a failed call.
      call.status_ = RPC_STATUS_ERROR;
      call.error_ = "the reply could not be read";
    }
  } else if (status == RPC_STATUS_ERROR && data != nullptr) {
    call.error_ = client_text(static_cast<const char*>(data));
  } else if (status == RPC_STATUS_CANCEL) {
    call.error_ = "call cancelled";
  } else {
    call.error_ = rpc_error(rpc);
  }
  // Drops whatever the function object captured, even if the caller keeps the call for longer.
  call.take_ = nullptr;
}

// Services the connection until `until` holds, the socket fails or the deadline passes; the
// failure's flag tells a timeout (true) from an error (false). `until` is held by reference across
// suspensions, so callers keep it in a named local. Success means only that the condition holds,
// not that the call behind it went well.
util::Task<std::expected<void, RpcFailure>> NfsConnection::drive_until(
    const std::function<bool()>& until, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  while (!until()) {
    track_descriptor();
    if (!descriptor_.is_open()) co_return std::unexpected(RpcFailure{false, rpc_error(rpc_)});
    const int events = rpc_which_events(rpc_);
    // Whatever the socket holds or takes is handled before waiting: replies that came while
    // nobody drove are read, and queued calls go out, without a trip through the reactor.
    pollfd probe{descriptor_.native_handle(), static_cast<short>(events | POLLIN), 0};
    if (::poll(&probe, 1, 0) > 0 && probe.revents != 0) {
      // libnfs words a failed socket as "POLLHUP"; the system's reason is what the operator needs.
      std::string& socket_error = socket_error_;
      // Cleared on every pass that finds socket events, so that an old reason is not attached to a
      // later failure.
      socket_error.clear();
      if ((probe.revents & (POLLERR | POLLHUP)) != 0) {
        int error = 0;
        socklen_t size = sizeof error;
        // Reading SO_ERROR also resets it, so it is read before libnfs services the socket, and
        // the text is kept in a member for connect() to use.
        if (::getsockopt(probe.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) {
          socket_error = std::strerror(error);
        } else if ((probe.revents & POLLHUP) != 0) {
          socket_error = "connection closed by the server";
        }
      }
      // A failing service may already have run the awaited callback, for example on_connected with
      // an error. Then the condition holds, and the caller reports the more exact outcome.
      if (rpc_service(rpc_, probe.revents) < 0 && !until()) {
        co_return std::unexpected(
            RpcFailure{false, socket_error.empty() ? rpc_error(rpc_) : socket_error});
      }
      // Looks at the condition again before anything else, and keeps servicing without a wait as
      // long as the socket is ready.
      continue;
    }
    // Checked only once the socket has nothing to offer: a reply already received when the
    // deadline passes is still read and can satisfy the condition.
    if (Clock::now() >= deadline) co_return std::unexpected(RpcFailure{true, {}});
    timer_.expires_at(deadline);
    // Writability is awaited only when libnfs has something to send; an idle socket is nearly
    // always writable, and the wait would return at once and make the loop spin.
    if ((events & POLLOUT) != 0) {
      co_await (descriptor_.async_wait(asio::posix::descriptor_base::wait_write, kUseTuple) ||
                descriptor_.async_wait(asio::posix::descriptor_base::wait_read, kUseTuple) ||
                timer_.async_wait(kUseTuple));
    } else {
      co_await (descriptor_.async_wait(asio::posix::descriptor_base::wait_read, kUseTuple) ||
                timer_.async_wait(kUseTuple));
    }
    // The waits report cancellation as a value, so it has to be looked for here. The exception
    // passes through call(), whose guard abandons the pending reply.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  co_return std::expected<void, RpcFailure>{};
}

util::Task<std::expected<void, RpcFailure>> NfsConnection::connect(
    const asio::ip::address& address, std::uint16_t port, std::uint32_t program,
    std::uint32_t version, bool privileged, Clock::time_point deadline) {
  const std::string text = address.to_string();
  // Clears what an earlier attempt left, or drive_until could stop at once on an old result.
  connect_done_ = false;
  connect_error_.clear();
  socket_error_.clear();
  if (rpc_connect_port_async(rpc_, text.c_str(), port, static_cast<int>(program),
                             static_cast<int>(version), &NfsConnection::on_connected, this) != 0) {
    co_return std::unexpected(RpcFailure{false, rpc_error(rpc_)});
  }
  // From here until on_connected runs, the destructor has to take care of the connect record.
  connect_pending_ = true;
  // libnfs has opened and bound its own socket; put ours, bound as asked, in its place before
  // anything was sent on it.
  auto ours = start_connect(address, port, privileged);
  if (!ours) {
    rpc_disconnect(rpc_, "connect failed");
    co_return std::unexpected(RpcFailure{false, std::move(ours).error()});
  }
  // Remembered before the swap, because afterwards libnfs no longer knows this socket and nobody
  // else would close it.
  const int theirs = rpc_get_fd(rpc_);
  rpc_set_fd(rpc_, *ours);
  if (theirs >= 0) ::close(theirs);
  const std::function<bool()> connected = [this] { return connect_done_; };
  auto driving = drive_until(connected, deadline);
  auto driven = co_await std::move(driving);
  if (!driven) co_return std::unexpected(std::move(driven).error());
  // The loop also ends when the connection was refused. The system's reason, if one was seen, is
  // preferred to libnfs's wording.
  if (connect_status_ != RPC_STATUS_SUCCESS) {
    co_return std::unexpected(
        RpcFailure{false, socket_error_.empty() ? connect_error_ : socket_error_});
  }
  co_return std::expected<void, RpcFailure>{};
}

// Queues a call without driving the socket; the caller waits for it with drive_until. `issue` must
// return non-zero only if the callback will never run, since the slot is deleted here in that
// case; on zero the slot belongs to on_reply.
std::expected<std::shared_ptr<RpcCall>, RpcFailure> NfsConnection::start(RpcIssue issue,
                                                                         RpcTake take) {
  auto call = std::make_shared<RpcCall>();
  call->take_ = std::move(take);
  auto* slot = new ReplySlot{call, &completions_};
  if (issue(rpc_, &NfsConnection::on_reply, slot) != 0) {
    delete slot;
    return std::unexpected(RpcFailure{false, rpc_error(rpc_)});
  }
  return call;
}

util::Task<std::expected<void, RpcFailure>> NfsConnection::call(RpcIssue issue, RpcTake take,
                                                                Clock::time_point deadline) {
  auto started = start(std::move(issue), std::move(take));
  if (!started) co_return std::unexpected(std::move(started).error());
  const std::shared_ptr<RpcCall> call = std::move(*started);
  // Runs on every way out, including a timeout, an exception and destruction of the suspended
  // coroutine. Without it a late reply would run `take` against a frame that no longer exists.
  struct Abandon {
    RpcCall& call;
    ~Abandon() { call.abandon(); }
  } abandon{*call};
  const std::function<bool()> answered = [&call] { return call->done(); };
  auto driving = drive_until(answered, deadline);
  auto driven = co_await std::move(driving);
  if (!driven) co_return std::unexpected(std::move(driven).error());
  if (!call->succeeded()) co_return std::unexpected(RpcFailure{false, call->failure()});
  co_return std::expected<void, RpcFailure>{};
}

// Makes one call under the origin's per-call limit and turns a failure into text carrying `label`.
// Only the RPC outcome is judged: an NFS error status inside an accepted reply is for `take` to
// examine.
util::Task<std::expected<void, std::string>> nfs_call(NfsOrigin& origin, std::string_view label,
                                                      RpcIssue issue, RpcTake take) {
  const auto limit = origin.limits.call;
  if (!origin.connection) {
    co_return std::unexpected(fmt::format("nfs origin {}: not connected", label));
  }
  // The limit counts from here for this call alone, so a sequence of calls can take longer in
  // total.
  auto calling = origin.connection->call(std::move(issue), std::move(take), Clock::now() + limit);
  auto called = co_await std::move(calling);
  if (called) co_return std::expected<void, std::string>{};
  if (called.error().timed_out) {
    co_return std::unexpected(
        fmt::format("nfs origin {}: no answer after {}s", label,
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  co_return std::unexpected(fmt::format("nfs origin {}: {}", label, called.error().message));
}

// Borrows the handle's bytes without copying, so the view must not outlive `handle`. The cast is
// there only because the C struct has no const pointer; nothing may write through it.
nfs_fh3 nfs_fh3_view(const NfsFileHandle& handle) {
  nfs_fh3 view{};
  view.data.data_len = static_cast<u_int>(handle.size());
  view.data.data_val = const_cast<char*>(handle.data());
  return view;
}

std::expected<NfsFileHandle, std::string> nfs_handle_from(const nfs_fh3& handle) {
  // NFSv3 handles hold at most 64 bytes: one of 32 is accepted, while 0 or 65 is refused. Length
  // and pointer are passed on together because a handle is opaque and may contain zero bytes.
  if (handle.data.data_len == 0 || handle.data.data_len > 64 || handle.data.data_val == nullptr) {
    return std::unexpected(
        fmt::format("server sent a file handle of {} bytes", handle.data.data_len));
  }
  return NfsFileHandle(handle.data.data_val, handle.data.data_len);
}

NfsAttributes nfs_attributes_from(const fattr3& attributes) {
  // Compared as unsigned, so a negative value from the wire becomes a large one and fails the
  // range test. Types 1 to 7 are those NFSv3 defines; 9, for instance, becomes kUnknown.
  const auto type = static_cast<std::uint32_t>(attributes.type);
  return NfsAttributes{
      .type = type >= 1 && type <= 7 ? static_cast<NfsFileType>(type) : NfsFileType::kUnknown,
      .size = attributes.size};
}

std::optional<NfsAttributes> nfs_attributes_from(const post_op_attr& attributes) {
  // Servers may leave attributes out, and the union member holds a value only when this flag is
  // set. Empty therefore means not sent, not a missing file.
  if (attributes.attributes_follow == 0) return std::nullopt;
  return nfs_attributes_from(attributes.post_op_attr_u.attributes);
}

}  // namespace velmora::cache
