/*
 * Drives an NFS origin through opening, path lookup, cancellation and closing, against a live peer
 * server, a relay that alters its replies, and local sockets that never answer. Most tests open
 * through a helper that blocks on the coroutine, then tell success from failure by a lookup or by
 * the exact error text. The peer is one shared instance, so tests that write files use a folder of
 * their own, and the test that pauses the server has to resume it. The credential and URL tests
 * need no server, and the two tests about unanswered connections bring their own listeners.
 */
#include "modules/cache/origin/nfs/mod.hpp"

#include <arpa/inet.h>
#include <unistd.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "modules/cache/origin/nfs/rpc.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "support/nfs_peer.hpp"
#include "support/rpc_relay.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::NfsPeer;
using testing::RpcRelay;

// The procedure number by which the relay picks the replies to rewrite or drop.
constexpr std::uint32_t kFsinfo = 19;

// For the waits a test means to run out. Everything else gets the product's own limits: those
// calls are meant to be answered, and a loaded machine may take a while to answer them.
NfsLimits short_limits() { return NfsLimits{.call = 1s, .mount = 1s, .unmount = 1s}; }

// A fresh folder in the export for one test, named after it.
fs::path test_folder(const NfsPeer& peer) {
  // Set only while a test is running, so this helper has to be called from a test body.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = peer.export_dir() / (std::string(info->test_suite_name()) + "." + info->name());
  // Clears what an earlier run left behind; a folder that does not exist is no error here.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string relative_to_export(const NfsPeer& peer, const fs::path& dir) {
  return dir.lexically_relative(peer.export_dir()).string();
}

// Blocks the calling thread until the coroutine has finished. Leaving out the limits gives the
// defaults of NfsLimits.
std::expected<NfsOrigin, std::string> open(util::Runtime& runtime, core::NfsOrigin settings,
                                           NfsLimits limits = {}) {
  return runtime.block_on(open_nfs_origin(std::move(settings), limits));
}

// False has two causes: a lookup that failed also marks the test as failed, while a server that
// answers "not found" returns false quietly and leaves the verdict to the caller.
bool has_entry(util::Runtime& runtime, NfsOrigin& origin, const std::string& name) {
  auto found = runtime.block_on(nfs_lookup_path(origin, origin.root, name));
  EXPECT_TRUE(found) << (found ? "" : found.error());
  return found && std::holds_alternative<NfsFound>(*found);
}

TEST(NfsAuth, CredentialBody) {
  struct Case {
    std::optional<std::uint32_t> uid, gid;
    std::uint32_t sent_uid, sent_gid;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt, 0, 0}, Case{1000, 100, 1000, 100}}) {
    // The function takes plain numbers, so the fallback of an absent id to 0 is made here, not in
    // the code under test.
    const std::string body = nfs_auth_unix_body(c.uid.value_or(0), c.gid.value_or(0));
    std::string expected("vlmr", 4);
    // XDR string: the length 0x12 = 18, the 18 characters, then two zero bytes to reach a multiple
    // of four. The explicit size 4 is needed because the literal starts with a zero byte, where a
    // plain C string would end.
    expected += std::string("\0\0\0\x12", 4) + "gpu-velmora-worker" + std::string(2, '\0');
    auto be = [](std::uint32_t v) {
      const std::uint32_t n = htonl(v);
      return std::string(reinterpret_cast<const char*>(&n), 4);
    };
    // The last zero is the count of supplementary groups, an empty list.
    expected += be(c.sent_uid) + be(c.sent_gid) + be(0);
    EXPECT_EQ(body, expected);
  }
}

// Slashes at the outer ends are trimmed and a missing leading one is supplied, but inner ones
// stay: "/export/" with "/models//shared/" gives "/export/models//shared".
TEST(NfsOriginUrl, TrimsExportAndSubpath) {
  struct Case {
    std::string export_path;
    std::optional<std::string> subpath;
    std::string url;
  };
  for (const Case& c :
       {Case{"/export", std::nullopt, "nfs://h/export"},
        Case{"/export/", std::string("/models//shared/"), "nfs://h/export/models//shared"},
        Case{"export", std::string("m"), "nfs://h/export/m"}}) {
    core::NfsOrigin settings{.host = "h", .export_path = c.export_path, .subpath = c.subpath};
    EXPECT_EQ(nfs_origin_url(settings), c.url);
    EXPECT_EQ(nfs_origin_url(core::SharedOrigin(settings)), c.url);
  }
  // A path origin has no scheme or host; its text is the bare path.
  EXPECT_EQ(nfs_origin_url(core::SharedOrigin(core::PathOrigin{"/srv/models"})), "/srv/models");
}

TEST(NfsOriginOpen, MountsWithGivenPortsAndFailsWithoutPortmapper) {
  NfsPeer& peer = NfsPeer::instance();
  VLMR_REQUIRE_NFS(peer);
  util::Runtime runtime(2);
  const fs::path dir = test_folder(peer);
  testing::write_text(dir / "marker", "x");

  auto opened = open(runtime, peer.settings(relative_to_export(peer, dir)));
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds an origin.
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(has_entry(runtime, *opened, "marker"));
  EXPECT_EQ(opened->read_size, kNfsMaxTransferSize);
  runtime.block_on(close_nfs_origin(std::move(*opened)));

  // The host's network namespace has no portmapper: without both ports there is nobody to ask.
  for (int missing = 0; missing < 2; ++missing) {
    // A fresh copy each round, so that exactly one port is absent: the NFS port in round 0, the
    // mount port in round 1.
    core::NfsOrigin settings = peer.settings();
    (missing == 0 ? settings.nfs_port : settings.mount_port).reset();
    auto failed = open(runtime, settings);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("nfs origin: mount nfs://127.0.0.1/export failed: "))
        << failed.error();
    // The NFSv4 hint belongs to a server that answers without offering NFSv3, not to a port that
    // could not be found out.
    EXPECT_EQ(failed.error().find("NFSv4-only"), std::string::npos) << failed.error();
  }
}

TEST(NfsOriginOpen, NfsV4OnlyServerGetsTheHint) {
  NfsPeer& peer = NfsPeer::instance();
  VLMR_REQUIRE_NFS(peer);
  util::Runtime runtime(2);
  core::NfsOrigin settings = peer.settings();
  // Both ports lead to the NFSv4 server, which answers a MOUNT call with "program unavailable".
  // That is a reply, not silence, and the hint is appended to the usual mount failure text.
  settings.nfs_port = peer.v4_only_port();
  settings.mount_port = peer.v4_only_port();
  auto failed = open(runtime, settings);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("nfs origin: mount nfs://127.0.0.1/export failed: "))
      << failed.error();
  EXPECT_TRUE(failed.error().ends_with(
      " (the server offers no NFSv3 service — it may be NFSv4-only; declare an already-mounted "
      "path instead)"))
      << failed.error();
}

// The export refuses NFS calls from ports at or above 1024 (its MNT still succeeds).
TEST(NfsOriginOpen, ReservedPortsReachAnExportThatDemandsThem) {
  NfsPeer& peer = NfsPeer::instance();
  VLMR_REQUIRE_NFS(peer);
  util::Runtime runtime(2);
  const core::NfsOrigin settings = peer.reserved_settings();
  // connect_nfs_origin takes an address that is already resolved, and lets the test choose the
  // kind of source port that open_nfs_origin takes no argument for.
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  for (const bool privileged : {true, false}) {
    auto connected = runtime.block_on(connect_nfs_origin(settings, loopback, privileged, {}));
    ASSERT_TRUE(connected) << connected.error();
    // Mounting succeeds in both rounds, so only a real NFS call tells them apart. A name that does
    // not exist is enough: "not found" proves that the server accepted the call.
    auto looked = runtime.block_on(nfs_lookup_path(*connected, connected->root, "absent"));
    if (privileged) {
      ASSERT_TRUE(looked) << looked.error();
      EXPECT_TRUE(std::holds_alternative<NfsNotFound>(*looked));
    } else {
      ASSERT_FALSE(looked);
      EXPECT_TRUE(looked.error().starts_with("nfs origin lookup: ")) << looked.error();
    }
    runtime.block_on(close_nfs_origin(std::move(*connected)));
  }
  // The full open is given no hint about ports; a lookup that gets an answer shows that it ended
  // up on a reserved one.
  auto opened = open(runtime, settings);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(runtime.block_on(nfs_lookup_path(*opened, opened->root, "absent")).has_value());
}

TEST(NfsOriginOpen, HostNameIsResolved) {
  NfsPeer& peer = NfsPeer::instance();
  VLMR_REQUIRE_NFS(peer);
  util::Runtime runtime(2);
  core::NfsOrigin settings = peer.settings();
  settings.host = "localhost";
  auto opened = open(runtime, settings);
  EXPECT_TRUE(opened) << opened.error();
  // The .invalid top-level domain is reserved and never resolves, so this fails in the resolver,
  // before any connection.
  settings.host = "origin.invalid";
  auto failed = open(runtime, settings);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("nfs origin: resolve host origin.invalid: "))
      << failed.error();
}

TEST(NfsOriginOpen, SubpathIsWalkedComponentByComponent) {
  NfsPeer& peer = NfsPeer::instance();
  VLMR_REQUIRE_NFS(peer);
  util::Runtime runtime(2);
  const fs::path dir = test_folder(peer);
  const std::string base = relative_to_export(peer, dir);
  fs::create_directories(dir / "models" / "shared");
  testing::write_text(dir / "models" / "shared" / "marker", "x");
  testing::write_text(dir / "models" / "f", "x");

  // The leading, doubled and trailing slashes must not produce empty components to look up.
  auto opened = open(runtime, peer.settings("/" + base + "/models//shared/"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(has_entry(runtime, *opened, "marker"));

  struct Case {
    std::string subpath;
    std::string component;
  };
  // In the first case "f" is a regular file, so the walk stops there and the error names "f", not
  // the "x" behind it. In the second the last component itself is missing.
  for (const Case& c : {Case{base + "/models/f/x", "f"}, Case{base + "/models/absent", "absent"}}) {
    auto failed = open(runtime, peer.settings(c.subpath));
    ASSERT_FALSE(failed) << c.subpath;
    EXPECT_EQ(failed.error(), "nfs origin: subpath component \"" + c.component +
                                  "\" not found under nfs://127.0.0.1/export/" + c.subpath);
  }
}

// FSINFO results ganesha would never send, through the relay.
TEST(NfsOriginOpen, TransferSizesFollowFsinfo) {
  NfsPeer& peer = NfsPeer::instance();
  VLMR_REQUIRE_NFS(peer);
  util::Runtime runtime(2);
  RpcRelay relay(peer.nfs_port());
  core::NfsOrigin settings = peer.settings();
  // Only NFS calls pass through the relay; the mount port still leads straight to the server.
  settings.nfs_port = relay.port();

  // FSINFO3resok: status, post_op_attr, then rtmax, rtpref, rtmult, wtmax...
  relay.rewrite(kFsinfo, [](std::string_view, std::string reply) -> std::optional<std::string> {
    testing::XdrReader in(reply, testing::rpc_reply_results_offset(reply));
    // A nonzero status means a failed result with another layout, so it is passed on untouched.
    if (in.u32() != 0) return reply;
    // The attributes are optional: a flag word, followed by 84 bytes only if it is set. Skipping
    // them unconditionally would put the patches below in the wrong fields.
    if (in.u32() != 0) in.skip(84);
    const std::size_t rtmax = in.offset();
    testing::xdr_put_u32(reply, rtmax, 4u << 20);
    // Twelve bytes on, past rtmax, rtpref and rtmult at four bytes each, lies wtmax. The zero
    // there is no usable size.
    testing::xdr_put_u32(reply, rtmax + 12, 0);
    return reply;
  });
  auto opened = open(runtime, settings);
  ASSERT_TRUE(opened) << opened.error();
  // The advertised 4 MiB is cut to 1 MiB for reads, while the zero for writes falls back to
  // 262144.
  EXPECT_EQ(opened->read_size, 1048576u);
  EXPECT_EQ(opened->write_size, 262144u);
  runtime.block_on(close_nfs_origin(std::move(*opened)));

  // FSINFO is the one call of this open under the call limit (the mount has its own), so only
  // the unanswered FSINFO waits it out.
  relay.rewrite(kFsinfo, [](std::string_view, std::string) -> std::optional<std::string> {
    return std::nullopt;
  });
  opened = open(runtime, settings, NfsLimits{.call = 1s});
  // An unanswered FSINFO does not fail the open; both sizes take the fallback instead.
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->read_size, 262144u);
  EXPECT_EQ(opened->write_size, 262144u);
}

TEST(NfsOriginOpen, SilentServerTimesOut) {
  util::Runtime runtime(2);
  testing::SilentTcpListener mute;
  core::NfsOrigin settings{.host = "127.0.0.1",
                           .export_path = "/export",
                           .nfs_port = mute.port(),
                           .mount_port = mute.port()};
  const auto started = std::chrono::steady_clock::now();
  auto failed = open(runtime, settings, short_limits());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(failed);
  // The text names the limit of a single attempt, although the whole open takes at least two
  // seconds.
  EXPECT_EQ(failed.error(), "nfs origin: nfs://127.0.0.1/export did not answer after 1s");
  // Both attempts, each within its own limit.
  EXPECT_GE(took, 2s);
  // Leaves three seconds of slack over the two limits for a loaded machine.
  EXPECT_LT(took, 5s);
}

// A listener whose accept queue is full: the kernel drops further handshakes, so a connection to
// it stays under way until the client gives up.
class FullListener {
 public:
  FullListener() {
    // The port stays zero in the address, so the kernel picks a free one, and getsockname writes
    // it back for the fillers to connect to. Linux still queues one finished connection with a
    // backlog of 0, hence several fillers.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("listener");
    }
    port_ = ntohs(address.sin_port);
    for (int& filler : fillers_) {
      // Non-blocking, because a connect whose handshake is dropped would otherwise hold up the
      // constructor. The result is ignored: a connection still in progress is what is wanted.
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
    }
    // Lets the fillers settle, so that a count taken after construction is a steady baseline.
    std::this_thread::sleep_for(100ms);
  }
  ~FullListener() {
    for (int filler : fillers_) ::close(filler);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

  // Connections of this host to the listener still waiting for their handshake (SYN_SENT).
  std::size_t connecting() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    const std::string remote = fmt::format("0100007F:{:04X}", port_);
    std::size_t connecting = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, peer, state;
      fields >> slot >> local >> peer >> state;
      // Comparing the remote column selects the connecting side; the listener's own row has this
      // address in the local column.
      if (peer == remote && state == "02") ++connecting;
    }
    return connecting;
  }

 private:
  int listener_ = -1;
  int fillers_[4] = {-1, -1, -1, -1};
  std::uint16_t port_ = 0;
};

// Abandoned half-way through its handshake, a connection gives back what the RPC client holds
// for it (the sanitizer run reports a leak otherwise).
TEST(NfsOriginOpen, AnOpenAbandonedWhileConnectingUnwinds) {
  util::Runtime runtime(2);
  FullListener full;
  core::NfsOrigin settings{.host = "127.0.0.1",
                           .export_path = "/export",
                           .nfs_port = full.port(),
                           .mount_port = full.port()};
  // Fillers may themselves be stuck in the handshake, so the open is recognised by a count above
  // this baseline, not by a nonzero one.
  const std::size_t fillers = full.connecting();
  // Far longer than the test: the open ends only by being abandoned.
  auto opening =
      util::spawn(runtime.executor(), open_nfs_origin(settings, NfsLimits{.mount = 600s}), "open");
  // The result is kept and checked only after the join, so the task is aborted and awaited
  // whatever the outcome.
  const bool under_way = testing::eventually([&] { return full.connecting() > fillers; }, 60s);
  EXPECT_FALSE(opening.is_finished());
  opening.abort();
  // Waits until the aborted task has unwound, while the runtime and the listener still exist. It
  // yields no origin, only an error.
  auto joined = runtime.block_on(opening.join());
  EXPECT_TRUE(under_way) << "the open never started its connection";
  EXPECT_FALSE(joined);
}

TEST(NfsOriginCall, StoppedServerTimesOutAndCancellationUnwinds) {
  NfsPeer& peer = NfsPeer::instance();
  VLMR_REQUIRE_NFS(peer);
  util::Runtime runtime(2);
  auto opened = open(runtime, peer.settings());
  ASSERT_TRUE(opened) << opened.error();
  // Shortened only after the open, which therefore ran under the default limits.
  opened->limits.call = 1s;
  peer.pause();
  // Resumes the shared server even when an assertion returns early; otherwise later tests would
  // meet a silent one. Declared after the origin, it is destroyed first, so the server runs again
  // before the origin goes away.
  struct Resume {
    NfsPeer& peer;
    ~Resume() { peer.resume(); }
  } resume{peer};

  auto failed = runtime.block_on(nfs_lookup_path(*opened, opened->root, "anything"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "nfs origin lookup: no answer after 1s");

  // A task cancelled while its call waits unwinds at once, whatever the call limit.
  opened->limits.call = 60s;
  const auto started = std::chrono::steady_clock::now();
  // The timeout of 200ms cancels the lookup, whose own limit is 60s. Returning within 5s therefore
  // shows that the cancellation ended the wait, not the call limit.
  auto raced = runtime.block_on(
      util::with_timeout(200ms, nfs_lookup_path(*opened, opened->root, "anything")));
  EXPECT_FALSE(raced.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace velmora::cache
