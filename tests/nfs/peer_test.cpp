// The NFS peer and the relay the NFS tests stand on: what the servers promise (ports, programs,
// reserved ports, fresh views of local changes, pausing) and that the relay passes, counts,
// rewrites and silences replies, of records cut into any number of fragments.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs.h>

#include "support/nfs_peer.hpp"
#include "support/rpc_relay.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kNfsProgram = 100003;
constexpr std::uint32_t kMountProgram = 100005;
constexpr std::uint32_t kNull = 0;
constexpr std::uint32_t kGetattr = 1;
constexpr std::uint32_t kFsinfo = 19;
constexpr std::uint32_t kMnt = 1;
// The bound of a wait for an answer that is meant to come: only a hang runs it out, however long a
// loaded machine takes to answer.
constexpr auto kPeerAnswerLimit = 60s;

// An ONC RPC call record with an AUTH_UNIX credential for root.
std::string rpc_call(std::uint32_t xid, std::uint32_t program, std::uint32_t version,
                     std::uint32_t procedure, std::string_view args = {}) {
  XdrWriter credential;
  credential.u32(0).opaque("peer-test").u32(0).u32(0).u32(0);  // stamp, host, uid, gid, gids
  XdrWriter out;
  out.u32(xid).u32(0).u32(2).u32(program).u32(version).u32(procedure);
  out.u32(1).opaque(credential.data()).u32(0).opaque("");
  return out.raw(args).take();
}

std::vector<std::uint32_t> words(std::string_view record) {
  XdrReader in(record);
  std::vector<std::uint32_t> out;
  while (in.rest().size() >= 4) out.push_back(in.u32());
  return out;
}

// A blocking TCP connection to 127.0.0.1 that sends and receives whole records.
class RpcClient {
 public:
  // `reserved`: from a local port below 1024, as a privileged client would.
  explicit RpcClient(std::uint16_t port, bool reserved = false) {
    for (std::uint16_t local = 1023; fd_ < 0; --local) {
      if (reserved && local < 600) throw std::runtime_error("no reserved port was free");
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (reserved) {
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        addr.sin_port = htons(local);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          close();
          continue;
        }
      }
      addr.sin_port = htons(port);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close();
        if (!reserved) throw std::runtime_error(fmt::format("cannot connect to port {}", port));
      }
    }
  }
  ~RpcClient() { close(); }
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // The record in fragments of at most `fragment` bytes.
  void send(std::string_view record, std::size_t fragment = SIZE_MAX) {
    std::string wire;
    do {
      const std::string_view part = record.substr(0, fragment);
      record.remove_prefix(part.size());
      const std::uint32_t mark =
          static_cast<std::uint32_t>(part.size()) | (record.empty() ? 0x80000000U : 0U);
      wire += XdrWriter().u32(mark).raw(part).take();
    } while (!record.empty());
    ASSERT_EQ(::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(wire.size()));
  }

  // The next record, with the number of fragments it came in; nullopt when none is complete
  // within `wait` or the connection ends.
  struct Received {
    std::string record;
    int fragments = 0;
  };
  std::optional<Received> receive(std::chrono::milliseconds wait = kPeerAnswerLimit) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    Received got;
    for (bool last = false; !last;) {
      std::string mark;
      if (!read(mark, 4, deadline)) return std::nullopt;
      const std::uint32_t header = XdrReader(mark).u32();
      last = (header & 0x80000000U) != 0;
      if (!read(got.record, header & 0x7fffffffU, deadline)) return std::nullopt;
      ++got.fragments;
    }
    return got;
  }

  std::optional<std::string> exchange(std::string_view call) {
    send(call);
    auto reply = receive();
    if (!reply) return std::nullopt;
    return std::move(reply->record);
  }

 private:
  bool read(std::string& out, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    const std::size_t end = out.size() + size;
    while (out.size() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[65536];
      const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, end - out.size()), 0);
      if (got <= 0) return false;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
};

// A libnfs context of the synchronous API, mounted: test code only, the worker never blocks.
struct NfsMount {
  explicit NfsMount(std::string_view url) : nfs(nfs_init_context(), nfs_destroy_context) {
    nfs_set_timeout(nfs.get(),
                    static_cast<int>(std::chrono::milliseconds(kPeerAnswerLimit).count()));
    std::unique_ptr<nfs_url, decltype(&nfs_destroy_url)> parsed(
        nfs_parse_url_dir(nfs.get(), std::string(url).c_str()), nfs_destroy_url);
    if (!parsed) throw std::runtime_error(nfs_get_error(nfs.get()));
    if (nfs_mount(nfs.get(), parsed->server, parsed->path) != 0) {
      throw std::runtime_error(fmt::format("mount {}: {}", url, nfs_get_error(nfs.get())));
    }
  }
  // The size of `path` (below the export), or the client's error.
  std::string size_of(const std::string& path) {
    struct nfs_stat_64 st {};
    if (nfs_stat64(nfs.get(), path.c_str(), &st) != 0) return nfs_get_error(nfs.get());
    return std::to_string(st.nfs_size);
  }

  std::unique_ptr<nfs_context, decltype(&nfs_destroy_context)> nfs;
};

std::string url(std::uint16_t nfs_port, std::uint16_t mount_port) {
  return fmt::format("nfs://127.0.0.1/export?nfsport={}&mountport={}", nfs_port, mount_port);
}

// A fresh folder of this test in the export.
std::filesystem::path fixture(const NfsPeer& peer) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto folder = peer.export_dir() / "peer_test" / test->name();
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

class NfsPeerTest : public ::testing::Test {
 protected:
  static NfsPeer& peer() { return NfsPeer::instance(); }
  void SetUp() override { VLMR_REQUIRE_NFS(peer()); }
};

TEST_F(NfsPeerTest, SettingsNameTheMainServer) {
  const core::NfsOrigin origin = peer().settings("models/a");
  EXPECT_EQ(origin.host, "127.0.0.1");
  EXPECT_EQ(origin.export_path, "/export");
  EXPECT_EQ(origin.subpath, "models/a");
  EXPECT_EQ(origin.nfs_port, peer().nfs_port());
  EXPECT_EQ(origin.mount_port, peer().mount_port());
  EXPECT_EQ(peer().reserved_settings().export_path, "/reserved");
}

// Tests write their fixtures behind the server's back; a server that cached attributes or
// listings would show them stale.
TEST_F(NfsPeerTest, SeesLocalChangesAtOnce) {
  const auto folder = fixture(peer());
  write_text(folder / "a", "one");
  NfsMount mount(url(peer().nfs_port(), peer().mount_port()));
  EXPECT_EQ(mount.size_of("/peer_test/SeesLocalChangesAtOnce/a"), "3");
  write_text(folder / "a", "three");
  write_text(folder / "b", "bb");
  EXPECT_EQ(mount.size_of("/peer_test/SeesLocalChangesAtOnce/a"), "5");
  EXPECT_EQ(mount.size_of("/peer_test/SeesLocalChangesAtOnce/b"), "2");
}

TEST_F(NfsPeerTest, WritesAndReadsMebibyteTransfers) {
  const auto folder = fixture(peer());
  std::string data(3 * 1048576 + 1, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  NfsMount mount(url(peer().nfs_port(), peer().mount_port()));
  EXPECT_EQ(nfs_get_readmax(mount.nfs.get()), 1048576U);
  nfsfh* file = nullptr;
  ASSERT_EQ(nfs_creat(mount.nfs.get(), "/peer_test/WritesAndReadsMebibyteTransfers/f", 0644, &file),
            0)
      << nfs_get_error(mount.nfs.get());
  EXPECT_EQ(nfs_write(mount.nfs.get(), file, data.size(), data.data()),
            static_cast<int>(data.size()))
      << nfs_get_error(mount.nfs.get());
  nfs_close(mount.nfs.get(), file);
  EXPECT_EQ(read_text(folder / "f"), data);
}

// What the worker's client meets on each port: the main server's two programs, and a server that
// speaks NFSv4 only, given as both ports.
TEST_F(NfsPeerTest, AnswersByProgramAndVersion) {
  struct Case {
    const char* name;
    std::uint16_t port;
    std::uint32_t program;
    std::uint32_t version;
    // The reply after its transaction ID.
    std::vector<std::uint32_t> reply;
  };
  const Case cases[] = {
      // REPLY, MSG_ACCEPTED, empty verifier, SUCCESS
      {"NFSv3 NULL", peer().nfs_port(), kNfsProgram, 3, {1, 0, 0, 0, 0}},
      {"MOUNT3 NULL", peer().mount_port(), kMountProgram, 3, {1, 0, 0, 0, 0}},
      // ... PROG_UNAVAIL
      {"v4 only: MOUNT3 NULL", peer().v4_only_port(), kMountProgram, 3, {1, 0, 0, 0, 1}},
      // ... PROG_MISMATCH, versions 4 to 4
      {"v4 only: NFSv3 NULL", peer().v4_only_port(), kNfsProgram, 3, {1, 0, 0, 0, 2, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcClient client(c.port);
    const auto reply = client.exchange(rpc_call(7, c.program, c.version, kNull));
    ASSERT_TRUE(reply);
    std::vector<std::uint32_t> want{7};
    want.insert(want.end(), c.reply.begin(), c.reply.end());
    EXPECT_EQ(words(*reply), want);
  }
}

// "/reserved" mounts from any port but refuses NFS calls from an unreserved one.
TEST_F(NfsPeerTest, ReservedExportRefusesUnreservedPorts) {
  RpcClient mounter(peer().mount_port());
  const auto mounted =
      mounter.exchange(rpc_call(1, kMountProgram, 3, kMnt, XdrWriter().opaque("/reserved").take()));
  ASSERT_TRUE(mounted);
  XdrReader mnt(*mounted, rpc_reply_results_offset(*mounted));
  ASSERT_EQ(mnt.u32(), 0U);  // MNT3_OK
  const std::string root = mnt.opaque();

  const std::string fsinfo = rpc_call(2, kNfsProgram, 3, kFsinfo, XdrWriter().opaque(root).take());
  for (const bool reserved : {false, true}) {
    SCOPED_TRACE(reserved ? "from a reserved port" : "from an unreserved port");
    RpcClient client(peer().nfs_port(), reserved);
    const auto reply = client.exchange(fsinfo);
    ASSERT_TRUE(reply);
    if (reserved) {
      EXPECT_EQ(XdrReader(*reply, rpc_reply_results_offset(*reply)).u32(), 0U);  // NFS3_OK
    } else {
      // REPLY, MSG_DENIED, AUTH_ERROR, AUTH_TOOWEAK
      EXPECT_EQ(words(*reply), (std::vector<std::uint32_t>{2, 1, 1, 1, 5}));
    }
  }
}

TEST_F(NfsPeerTest, PausedServerAcceptsButStaysSilent) {
  peer().pause();
  struct Resume {
    ~Resume() { NfsPeer::instance().resume(); }
  } resume;
  RpcClient client(peer().nfs_port());
  client.send(rpc_call(3, kNfsProgram, 3, kNull));
  EXPECT_FALSE(client.receive(500ms));
  peer().resume();
  EXPECT_TRUE(client.receive());
}

class RpcRelayTest : public NfsPeerTest {};

TEST_F(RpcRelayTest, CountsCallsAndRewritesTheChosenProcedure) {
  const auto folder = fixture(peer());
  write_text(folder / "f", "12345");
  RpcRelay relay(peer().nfs_port());
  NfsMount mount(url(relay.port(), peer().mount_port()));
  const std::string path = "/peer_test/CountsCallsAndRewritesTheChosenProcedure/f";
  relay.reset_counts();
  EXPECT_EQ(mount.size_of(path), "5");
  const std::size_t getattrs = relay.calls(kGetattr);
  EXPECT_GT(getattrs, 0U);

  // GETATTR3resok: status, then fattr3 with the size after type, mode, nlink, uid and gid.
  std::string seen_call;
  relay.rewrite(kGetattr, [&](std::string_view call, std::string reply) {
    seen_call = std::string(call);
    const std::size_t results = rpc_reply_results_offset(reply);
    if (XdrReader(reply, results).u32() == 0) {
      std::string size = XdrWriter().u64(0x100000002ULL).take();
      reply.replace(results + 4 + 20, 8, size);
    }
    return std::optional(std::move(reply));
  });
  EXPECT_EQ(mount.size_of(path), "4294967298");
  ASSERT_FALSE(seen_call.empty());
  // GETATTR3args: the file's handle, as the client sent it.
  XdrReader args(seen_call, rpc_call_args_offset(seen_call));
  EXPECT_FALSE(args.opaque().empty());
  EXPECT_EQ(words(seen_call)[5], kGetattr);

  relay.rewrite(kGetattr, {});
  EXPECT_EQ(mount.size_of(path), "5");
  EXPECT_GT(relay.calls(kGetattr), getattrs);
  relay.reset_counts();
  EXPECT_EQ(relay.calls(kGetattr), 0U);
}

// Records reach the server whole however they were cut; a rewritten reply goes out as one
// fragment; a dropped one never arrives while the connection stays usable.
TEST_F(RpcRelayTest, PassesRecordsOfAnyFragmentation) {
  RpcRelay relay(peer().nfs_port());
  RpcClient client(relay.port());
  std::uint32_t xid = 10;
  // Whole XDR units: ganesha drops a connection whose fragments split one.
  for (const std::size_t fragment : {SIZE_MAX, std::size_t{4}, std::size_t{12}}) {
    SCOPED_TRACE(fragment);
    client.send(rpc_call(++xid, kNfsProgram, 3, kNull), fragment);
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(words(reply->record), (std::vector<std::uint32_t>{xid, 1, 0, 0, 0, 0}));
  }
  EXPECT_EQ(relay.calls(kNull), 3U);

  relay.rewrite(kNull, [](std::string_view call, std::string reply) -> std::optional<std::string> {
    if (XdrReader(call).u32() == 100) return std::nullopt;
    return reply + XdrWriter().u32(42).take();
  });
  client.send(rpc_call(100, kNfsProgram, 3, kNull), 4);
  EXPECT_FALSE(client.receive(500ms));
  client.send(rpc_call(101, kNfsProgram, 3, kNull), 4);
  const auto rewritten = client.receive();
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->fragments, 1);
  EXPECT_EQ(words(rewritten->record), (std::vector<std::uint32_t>{101, 1, 0, 0, 0, 0, 42}));
  EXPECT_EQ(relay.calls(kNull), 5U);
}

TEST(XdrTest, EncodesAndDecodesWithPadding) {
  for (const std::string_view bytes : {"", "a", "abcd", "abcde"}) {
    SCOPED_TRACE(bytes);
    const std::string encoded = XdrWriter().opaque(bytes).u64(0x0102030405060708ULL).u32(9).take();
    EXPECT_EQ(encoded.size(), 4 + (bytes.size() + 3) / 4 * 4 + 12);
    XdrReader in(encoded);
    EXPECT_EQ(in.opaque(), bytes);
    EXPECT_EQ(in.u64(), 0x0102030405060708ULL);
    EXPECT_EQ(in.u32(), 9U);
    EXPECT_TRUE(in.rest().empty());
    EXPECT_THROW(in.u32(), std::out_of_range);
  }
  // A length beyond the data.
  EXPECT_THROW(XdrReader(XdrWriter().u32(8).u32(0).take()).opaque(), std::out_of_range);
  std::string patched = XdrWriter().u32(1).u32(2).take();
  xdr_put_u32(patched, 4, 7);
  EXPECT_EQ(words(patched), (std::vector<std::uint32_t>{1, 7}));
  EXPECT_THROW(xdr_put_u32(patched, 5, 7), std::out_of_range);
}

TEST(XdrTest, FindsResultsAndArguments) {
  // xid, REPLY, MSG_ACCEPTED, a verifier of flavour 6 with five bytes, SUCCESS, results
  const std::string reply =
      XdrWriter().u32(1).u32(1).u32(0).u32(6).opaque("12345").u32(0).u32(77).take();
  EXPECT_EQ(XdrReader(reply, rpc_reply_results_offset(reply)).u32(), 77U);
  const std::string call = rpc_call(5, kNfsProgram, 3, kGetattr, XdrWriter().u32(88).take());
  EXPECT_EQ(XdrReader(call, rpc_call_args_offset(call)).u32(), 88U);

  const std::string not_replies[] = {
      call,
      XdrWriter().u32(1).u32(1).u32(1).u32(1).u32(5).take(),         // MSG_DENIED
      XdrWriter().u32(1).u32(1).u32(0).u32(0).u32(0).u32(1).take(),  // PROG_UNAVAIL
      XdrWriter().u32(1).u32(1).u32(0).u32(0).u32(9).take(),         // cut in the verifier
  };
  for (const std::string& record : not_replies) {
    EXPECT_THROW(rpc_reply_results_offset(record), std::invalid_argument);
  }
  EXPECT_THROW(rpc_call_args_offset(reply), std::invalid_argument);
  EXPECT_THROW(rpc_call_args_offset(call.substr(0, 30)), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::testing
