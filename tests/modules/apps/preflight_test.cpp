/*
 * Checks the report that tells whether a node can take an app before it is installed. Two tests
 * call the parsers for the proxy address and the available memory directly. The others send
 * cmd:app_preflight and read its rows, in the order docker, disk, port, memory, proxy and, when
 * asked for, kernel. The fixture replaces procfs, the free-space reading, the manifest and the
 * Docker socket, while ports and the proxy are tried on real sockets. A problem on the node shows
 * as a verdict in its row; a bad payload or an unreadable manifest fails the whole command.
 */
#include "modules/apps/preflight.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_engine.hpp"
#include "module/host.hpp"
#include "modules/docker/watchers.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"

namespace velmora::apps {
namespace {

namespace fs = std::filesystem;
using json::OJson;

TEST(AppPreflightParsing, ProxyBaseUrls) {
  struct Case {
    std::string url;
    std::optional<ProxyAddress> address;
  };
  const std::vector<Case> cases = {
      {"http://proxy:8080/v1", ProxyAddress{"http", "proxy", 8080}},
      {"https://proxy", ProxyAddress{"https", "proxy", 443}},
      {"https://proxy/path:9", ProxyAddress{"https", "proxy", 443}},
      {"ftp://proxy", ProxyAddress{"ftp", "proxy", 80}},
      {"HTTPS://proxy", ProxyAddress{"HTTPS", "proxy", 80}},
      {"http://a://b:9", ProxyAddress{"http", "a", 80}},
      {"http://host.docker.internal:4000", ProxyAddress{"http", "host.docker.internal", 4000}},
      {"proxy:8080", std::nullopt},
      {"http://:8080", std::nullopt},
      {"http://proxy:70000", std::nullopt},
      {"http://proxy:", std::nullopt},
      {"http://proxy:80x", std::nullopt},
      {"http://[::1]:8080", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_proxy_base_url(c.url), c.address);
  }
}

TEST(AppPreflightParsing, MemAvailableLines) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
  };
  // The number is taken as KiB even without a unit, and the first matching line wins, so 5 gives
  // 5120 bytes. 2^54 KiB would be 2^64 bytes, one more than fits, and is held at the maximum; one
  // KiB less still fits. A number too large to read at all gives no value instead. The label must
  // stand at the start of its line.
  const std::vector<Case> cases = {
      {"MemTotal: 100 kB\nMemAvailable:    2048 kB\n", 2048ULL * 1024},
      {"MemAvailable: 1 kB kB\n", 1024},
      {"MemAvailable: 5\nMemAvailable: 7 kB\n", 5 * 1024},
      {"MemAvailable: 18014398509481984 kB\n", kMax},  // 2^54 KiB
      {"MemAvailable: 18014398509481983 kB\n", 18014398509481983ULL * 1024},
      {"MemAvailable: x kB\n", std::nullopt},
      {"MemAvailable: \n", std::nullopt},
      {"MemAvailable: 99999999999999999999 kB\n", std::nullopt},
      {"MemFree: 5 kB\n", std::nullopt},
      {" MemAvailable: 5 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_mem_available(c.text), c.bytes);
  }
}

// A listening socket on `address`, port chosen by the system.
struct Listener {
  // Checks with EXPECT because the fatal ASSERT macros cannot be used in a constructor.
  explicit Listener(const char* address) {
    fd = util::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroing the address leaves the port at 0, which asks the system for a free one. The number
    // it chose is known once the socket is bound, so it is read back below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Nothing here accepts connections. The system completes them from the queue, which is enough
    // for a check that just needs to connect.
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  util::UniqueFd fd;
  std::uint16_t port = 0;
};

// Rows without Docker (the kit's socket does not exist), with procfs files of the test's own.
class AppPreflightTest : public ::testing::Test {
 protected:
  // Sets up a node with a readable memory size and kernel release but no Docker; the tests that
  // need an Engine replace the socket path afterwards.
  void SetUp() override {
    kit_.context()->docker_socket = kit_.dir() / "no-docker.sock";
    proc_ = kit_.dir() / "proc";
    fs::create_directories(proc_ / "sys" / "kernel");
    // 1572864 kB times 1024 is 1610612736 bytes, exactly the minimum in payload(), so the memory
    // row sits right on its limit.
    testing::write_text(proc_ / "meminfo", "MemTotal: 4096 kB\nMemAvailable: 1572864 kB\n");
    testing::write_text(proc_ / "sys" / "kernel" / "osrelease", "6.8.0-45-generic\n");
    AppsOptions options{proc_, std::chrono::seconds(3)};
    // Reads the member at each call, so a test can change the free space between two preflights of
    // the same fixture.
    options.usable_disk_bytes = [this](const fs::path&) { return free_bytes_; };
    kit_.host().provide(std::make_shared<AppsOptions>(std::move(options)));
    testing::write_text(kit_.context()->manifest_path, R"({"image":"","dataRoot":""})");
  }

  // Returns the object with the checks on success and the error text otherwise, so callers look
  // for "checks" or for a string to tell them apart.
  OJson preflight(OJson payload) {
    OJson reply = kit_.command_text("cmd:app_preflight", payload.dump());
    return reply["success"] == true ? reply["data"] : reply["error"];
  }

  // Asks for no free disk space and 1.5 GiB of memory. The two kernel fields are left out, and
  // with them the kernel row, unless a test adds both.
  static OJson payload(std::uint16_t port, std::string proxy) {
    OJson p = OJson::object();
    p["dataSubdir"] = "apps/wiki";
    p["hostPort"] = port;
    p["minFreeBytes"] = 0;
    p["minMemoryBytes"] = 1610612736;
    p["proxyBaseUrl"] = std::move(proxy);
    return p;
  }

  testing::ModuleKit kit_;
  fs::path proc_;
  // No value stands for free space that could not be read, which is different from 0 bytes free.
  std::optional<std::uint64_t> free_bytes_;
};

TEST_F(AppPreflightTest, RowsWithoutDockerInTheirOrder) {
  // Both listeners must live until the preflight has run: the first keeps the wanted port taken,
  // the second plays the proxy.
  Listener held("0.0.0.0");
  Listener proxy("127.0.0.1");
  OJson p = payload(held.port, "http://127.0.0.1:" + std::to_string(proxy.port) + "/api");
  // The release 6.8.0-45-generic is compared as 6.8, and the limit is inclusive, so a node on 6.8
  // is refused from 6.8 on.
  p["kernelIncompatibleFrom"] = "6.8";
  p["kernelIncompatibleReason"] = "its driver breaks on 6.8";
  const OJson answer = preflight(p);
  ASSERT_TRUE(answer.contains("checks")) << answer.dump();
  const OJson& rows = answer["checks"];
  ASSERT_EQ(rows.size(), 6u) << answer.dump();

  EXPECT_EQ(rows[0]["id"], "docker");
  EXPECT_EQ(rows[0]["verdict"], "fail");
  EXPECT_TRUE(rows[0]["detail"].get<std::string>().starts_with(
      "no Docker socket on this node: docker socket unavailable: "));
  EXPECT_EQ(rows[0]["fix"], "Install Docker on this node, or pick another one.");
  // A disk that cannot be measured is unknown and not a failure.
  EXPECT_EQ(rows[1], OJson::parse(R"({"id":"disk","verdict":"unknown","detail":"this node's )"
                                  R"(manifest declares no data root, so free space cannot be )"
                                  R"(measured","fix":""})"));
  EXPECT_EQ(rows[2]["verdict"], "fail");
  EXPECT_EQ(rows[2]["detail"],
            "port " + std::to_string(held.port) + " is already in use (Address already in use)");
  // Having exactly the needed amount passes.
  EXPECT_EQ(rows[3], OJson::parse(R"({"id":"memory","verdict":"pass",)"
                                  R"("detail":"1.5 GiB available, 1.5 GiB needed","fix":""})"));
  EXPECT_EQ(rows[4]["verdict"], "pass");
  EXPECT_EQ(rows[4]["detail"], "the proxy answers at 127.0.0.1:" + std::to_string(proxy.port));
  EXPECT_EQ(rows[5]["id"], "kernel");
  EXPECT_EQ(rows[5]["verdict"], "fail");
  EXPECT_EQ(rows[5]["detail"], "this node runs Linux 6.8, and its driver breaks on 6.8");
}

TEST_F(AppPreflightTest, KernelMemoryAndProxyEdges) {
  struct Case {
    const char* what;
    std::optional<std::string> from;
    std::optional<std::string> reason;
    std::string proxy;
    std::string meminfo;
    // The first three rows are left out, so entry 0 is compared with row 3, the memory row.
    std::vector<std::pair<std::string, std::string>> expect;  // id: "verdict detail" of rows 3..
  };
  Listener refusing("127.0.0.1");
  // Copies the port before the socket is closed, which leaves an address where nothing listens and
  // a connection is refused.
  const std::uint16_t closed = refusing.port;
  refusing.fd.reset();
  // The first row is one KiB short: it fails although both amounts print as 1.5 GiB, because bytes
  // are compared and not the rounded text. An address without a scheme and a limit such as v6.8
  // give unknown, since nothing can be concluded from them. With a kernel limit but no reason
  // there is no kernel row at all.
  const std::vector<Case> cases = {
      {"kernel below",
       "6.9",
       "r",
       "http://127.0.0.1:" + std::to_string(closed),
       "MemAvailable: 1572863 kB\n",
       {{"memory", "fail only 1.5 GiB available, 1.5 GiB needed"},
        {"proxy",
         "fail the application would not reach the proxy at 127.0.0.1:" + std::to_string(closed)},
        {"kernel", "pass Linux 6.8 is below the 6.9 this install refuses"}}},
      {"kernel unparseable",
       "v6.8",
       "r",
       "host:8080",
       "MemFree: 1 kB\n",
       {{"memory", "unknown available memory could not be read on this node"},
        {"proxy", "unknown host:8080 is not an address this check can parse"},
        {"kernel", "unknown cannot compare kernel 6.8.0-45-generic with v6.8"}}},
      {"one kernel field alone",
       "6.8",
       std::nullopt,
       "http://host.docker.internal:9",
       "MemAvailable: 1572864 kB\n",
       {{"memory", "pass 1.5 GiB available, 1.5 GiB needed"},
        {"proxy", "unknown the host gateway could not be resolved without Docker: ..."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_text(proc_ / "meminfo", c.meminfo);
    OJson p = payload(0, c.proxy);
    if (c.from) p["kernelIncompatibleFrom"] = *c.from;
    if (c.reason) p["kernelIncompatibleReason"] = *c.reason;
    const OJson answer = preflight(p);
    ASSERT_TRUE(answer.contains("checks")) << answer.dump();
    const OJson& rows = answer["checks"];
    // The exact count is what proves the missing kernel row in the last case: 3 plus 2 rows
    // instead of 3 plus 3.
    ASSERT_EQ(rows.size(), 3 + c.expect.size()) << answer.dump();
    EXPECT_EQ(rows[2]["verdict"], "pass");  // port 0 binds an ephemeral port
    for (std::size_t i = 0; i < c.expect.size(); ++i) {
      const OJson& got = rows[3 + i];
      EXPECT_EQ(got["id"], c.expect[i].first);
      const std::string text =
          got["verdict"].get<std::string>() + " " + got["detail"].get<std::string>();
      const std::string& want = c.expect[i].second;
      // Three dots at the end again mean a prefix, here because the rest is the reason the Docker
      // socket failed.
      if (want.ends_with("...")) {
        EXPECT_TRUE(text.starts_with(want.substr(0, want.size() - 3))) << text;
      } else {
        EXPECT_EQ(text, want);
      }
    }
  }
}

// The rows that ask the Engine, against a fake one: its ping, and the bridge network's gateway
// that host.docker.internal stands for (the test engine runs without a bridge).
TEST_F(AppPreflightTest, DockerRowsAndTheHostGatewayComeFromTheEngine) {
  testing::FakeEngine engine(kit_.dir() / "docker.sock");
  engine.on("GET", "/v1.41/_ping", testing::EngineReply::text(200, "OK"));
  engine.on("GET", "/v1.41/networks/bridge",
            testing::EngineReply::json(
                200, R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"172.17.0.0/16"},)"
                     R"({"Subnet":"127.0.0.0/8","Gateway":"127.0.0.1"}]}})"));
  kit_.context()->docker_socket = engine.socket();
  kit_.host().provide(std::make_shared<docker::EngineAccess>(
      docker::EngineAccess{"1.41", std::chrono::seconds(30)}));
  // The disk row needs a data root to measure, and its text names this path.
  testing::write_text(kit_.context()->manifest_path,
                      R"({"image":"","dataRoot":")" + kit_.dir().path().string() + R"("})");
  Listener proxy("127.0.0.1");

  // Free and needed space are equal at first, which passes. Asking for one byte more below must
  // fail, and an unreadable size must give unknown.
  free_bytes_ = 1610612736;
  OJson p = payload(0, "http://host.docker.internal:" + std::to_string(proxy.port) + "/v1");
  p["minFreeBytes"] = 1610612736;
  OJson rows = preflight(p)["checks"];
  ASSERT_EQ(rows.size(), 5u) << rows.dump();
  EXPECT_EQ(rows[0], OJson::parse(R"({"id":"docker","verdict":"pass",)"
                                  R"("detail":"the Docker daemon answers","fix":""})"));
  EXPECT_EQ(rows[1]["verdict"], "pass");
  EXPECT_EQ(rows[1]["detail"],
            "1.5 GiB free on " + kit_.dir().path().string() + ", 1.5 GiB needed");
  EXPECT_EQ(rows[4]["verdict"], "pass");
  // Names both the host from the payload and the gateway address it was resolved to, so the report
  // shows what was really tried.
  EXPECT_EQ(rows[4]["detail"], "the proxy answers at host.docker.internal (127.0.0.1:" +
                                   std::to_string(proxy.port) + ")");

  p["minFreeBytes"] = 1610612737;
  rows = preflight(p)["checks"];
  EXPECT_EQ(rows[1]["verdict"], "fail");
  free_bytes_ = std::nullopt;
  rows = preflight(p)["checks"];
  EXPECT_EQ(rows[1]["verdict"], "unknown");
  EXPECT_EQ(rows[1]["detail"],
            "free space on " + kit_.dir().path().string() + " could not be read");
}

// A socket that answers with an error must read differently from a missing one: the row carries
// the daemon's own message, and the advice is to start Docker, not to install it.
TEST_F(AppPreflightTest, AnEngineThatRefusesThePingFailsTheDockerRow) {
  testing::FakeEngine engine(kit_.dir() / "docker.sock");
  engine.on("GET", "/v1.41/_ping",
            testing::EngineReply::json(500, R"({"message":"daemon is shutting down"})"));
  kit_.context()->docker_socket = engine.socket();
  kit_.host().provide(std::make_shared<docker::EngineAccess>(
      docker::EngineAccess{"1.41", std::chrono::seconds(30)}));
  const OJson rows = preflight(payload(0, "http://127.0.0.1:9"))["checks"];
  // Stops here on an empty list, because the lines below read the first row.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0]["verdict"], "fail");
  const std::string detail = rows[0]["detail"].get<std::string>();
  EXPECT_TRUE(detail.starts_with("the Docker daemon did not answer: ")) << detail;
  EXPECT_NE(detail.find("daemon is shutting down"), std::string::npos) << detail;
  EXPECT_EQ(rows[0]["fix"], "Start Docker on this node, then try again.");
}

// In both cases the answer is a plain error text with no rows. The manifest is removed after the
// payload check, so each failure is seen on its own.
TEST_F(AppPreflightTest, OnlyPayloadAndManifestFailTheCommand) {
  OJson bad = payload(0, "http://x");
  bad["dataSubdir"] = "apps";
  EXPECT_EQ(preflight(bad), "bad payload: invalid dataSubdir apps: expected a path under apps/");
  fs::remove(kit_.context()->manifest_path);
  const OJson unreadable = preflight(payload(0, "http://x"));
  ASSERT_TRUE(unreadable.is_string()) << unreadable.dump();
  EXPECT_TRUE(unreadable.get<std::string>().starts_with("cannot read manifest: "));
}

}  // namespace
}  // namespace velmora::apps
