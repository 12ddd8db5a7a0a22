// The hand-over of a node between two real worker processes: A, installed in the test's folder
// with its data gateway on, updates itself to B (served by nginx) while the test controller keeps
// both sessions; A starts B, the controller lets B drain A, and B takes the node lock over. The
// test process is the subreaper of both, so B, A's child, is reaped here once A has gone. Node
// lock and update marker have fixed paths and are put back as they were.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/pki.hpp"
#include "fakes/test_controller.hpp"
#include "handover/store.hpp"
#include "run/worker_run.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Connects to a loopback TCP port every 10 ms and counts the refusals: the gap an owner change of
// the health port leaves.
class PortProbes {
 public:
  explicit PortProbes(std::uint16_t port) : port_(port) {
    thread_ = std::thread([this] { run(); });
  }
  ~PortProbes() {
    stop_ = true;
    thread_.join();
  }
  PortProbes(const PortProbes&) = delete;
  PortProbes& operator=(const PortProbes&) = delete;

  std::uint64_t probes() const { return probes_; }
  std::uint64_t refused() const { return refused_; }

 private:
  void run() {
    while (!stop_) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool connected =
          ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      ++probes_;
      if (!connected) ++refused_;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> probes_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::thread thread_;
};

// The longest time, from the first registration on, in which the controller held no registered
// session of the node (a session counts from its "worker:register" to its end).
std::int64_t longest_session_gap(const TestController& controller, std::int64_t until_ms) {
  struct Span {
    std::int64_t from = 0;
    std::int64_t to = 0;
  };
  std::vector<Span> spans;
  std::vector<std::optional<std::int64_t>> registered;
  std::vector<std::optional<std::int64_t>> ended;
  for (const OJson& event : controller.ws_events()) {
    const std::size_t n = event.value("connection", std::size_t(0));
    if (registered.size() <= n) {
      registered.resize(n + 1);
      ended.resize(n + 1);
    }
    const std::int64_t at = event.value("at_ms", std::int64_t(0));
    if (event.value("event", "") == "frame" && event["frame"].is_object() &&
        event["frame"].value("type", "") == "worker:register" && !registered[n]) {
      registered[n] = at;
    }
    if (event.value("event", "") == "ended") ended[n] = at;
  }
  for (std::size_t n = 0; n < registered.size(); ++n) {
    if (registered[n]) spans.push_back({*registered[n], ended[n].value_or(until_ms)});
  }
  if (spans.empty()) return until_ms;
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.from < b.from; });
  std::int64_t gap = 0;
  std::int64_t covered = spans.front().to;
  for (const Span& span : spans) {
    gap = std::max(gap, span.from - covered);
    covered = std::max(covered, span.to);
  }
  return std::max(gap, until_ms - covered);
}

// The inodes of the sockets `pid` holds that listen on TCP.
std::set<std::string> listening_socket_inodes(pid_t pid) {
  std::set<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_text(table));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string field; fields >> field;) f.push_back(field);
      if (f.size() > 9 && f[3] == "0A") listening.insert(f[9]);
    }
  }
  std::set<std::string> held;
  std::error_code ec;
  for (const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:[")) {
      const std::string inode = target.substr(8, target.size() - 9);
      if (listening.contains(inode)) held.insert(inode);
    }
  }
  return held;
}

// How many descriptors of `pid` open `path`.
std::size_t descriptors_of(pid_t pid, const fs::path& path) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    if (fs::read_symlink(entry.path(), ec) == path) ++count;
  }
  return count;
}

std::optional<update::HandoverRecord> record_in(const fs::path& runtime) {
  auto record = update::read_handover_record(update::handover_record_path(runtime));
  if (!record) return std::nullopt;
  return *record;
}

// A node whose worker is installed at $T/bin/gpu-velmora-worker, enrolled with the test
// controller, with its data gateway on (credentials of the test PKI) and its state all in $T.
class HandoverNode {
 public:
  HandoverNode()
      : controller_(dir_ / "controller"),
        gateway_port_(free_loopback_port(SOCK_STREAM)),
        health_port_(free_loopback_port(SOCK_STREAM)) {
    env_ = worker_env(dir_.path(),
                      {"VLMR_DATA_GATEWAY=on", "VLMR_DATA_PORT=" + std::to_string(gateway_port_),
                       "VLMR_WORKER_HEALTH_PORT=" + std::to_string(health_port_)});
    fs::create_directories(dir_ / "bin");
    // B is A's child: once A has gone it is reparented here, so the test can reap it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~HandoverNode() {
    for (pid_t pid : {b_pid_, a_pid_}) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::error_code ec;
    if (!served_.empty()) fs::remove_all(served_, ec);
  }
  HandoverNode(const HandoverNode&) = delete;
  HandoverNode& operator=(const HandoverNode&) = delete;

  fs::path exe() const { return dir_ / "bin" / "gpu-velmora-worker"; }
  fs::path backup() const { return dir_ / "bin" / "gpu-velmora-worker.bak"; }
  fs::path runtime() const { return dir_ / "run"; }
  fs::path log() const { return dir_ / "worker.log"; }
  std::uint16_t health_port() const { return health_port_; }
  TestController& controller() { return controller_; }
  pid_t a_pid() const { return a_pid_; }

  // Installs A, enrolls it, gives it the data gateway's credentials and starts it; empty once it
  // has registered.
  std::string start_a() {
    fs::copy_file(build_a(), exe(), fs::copy_options::overwrite_existing);
    const ProcessResult enrolled = run_process(
        worker_command(env_, {"enroll", "--controller", controller_.url(), "--token-stdin"},
                       exe().string()),
        {.stdin_text = controller_.token() + "\n"});
    if (enrolled.status != 0) return "enroll failed: " + enrolled.err;
    const TestPki& pki = TestPki::shared();
    const fs::path identity = dir_ / "identity";
    write_text(identity / "data_gateway_key.pem", pki.leaf.key_pem);
    write_text(identity / "data_gateway_cert.pem", pki.chain_pem(pki.leaf));
    write_text(identity / "data_token", "data-token-1\n");
    a_pid_ = spawn_tied_child(worker_command(env_, {"run"}, exe().string()), log().string());
    if (a_pid_ <= 0) return "A did not start";
    if (!controller_.wait_ws_type(0, "worker:gpu_inventory", 30s)) {
      return "A did not register:\n" + read_text(log());
    }
    return {};
  }

  // B and its signature served by nginx; the url of B.
  std::string serve_b(NginxPeer& nginx) {
    const std::string folder = "handover-" + dir_.path().filename().string();
    served_ = nginx.dir() / "www" / folder;
    fs::create_directories(served_);
    fs::copy_file(build_b(), served_ / "gpu-velmora-worker");
    fs::copy_file(fs::path(build_b().string() + ".minisig"),
                  served_ / "gpu-velmora-worker.minisig");
    return nginx.url("/files/" + folder + "/gpu-velmora-worker");
  }

  OJson command(std::size_t connection, std::string_view type, const OJson& payload) {
    const std::string id = controller_.ws_command(connection, type, payload);
    std::optional<OJson> reply = controller_.wait_ws_reply(connection, id, 60s);
    if (!reply) return OJson{{"missing", read_text(log())}};
    return *reply;
  }

  // A's wait status once it has exited within `limit`.
  std::optional<int> wait_a_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(a_pid_, &status, WNOHANG) == a_pid_) {
        a_pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  void adopt_b(pid_t pid) { b_pid_ = pid; }
  // Stops B as a service manager would; its wait status.
  std::optional<int> stop_b() {
    if (b_pid_ <= 0) return std::nullopt;
    ::kill(b_pid_, SIGTERM);
    int status = 0;
    const pid_t reaped = ::waitpid(b_pid_, &status, 0);
    b_pid_ = -1;
    return reaped > 0 ? std::optional<int>(status) : std::nullopt;
  }

 private:
  NodeLockFile lock_;
  UpdateMarkerFile marker_;
  TempDir dir_;
  TestController controller_;
  std::uint16_t gateway_port_;
  std::uint16_t health_port_;
  std::vector<std::string> env_;
  fs::path served_;
  pid_t a_pid_ = -1;
  pid_t b_pid_ = -1;
};

TEST(NodeHandover, TheNodeIsHandedToTheNewBuildWithoutLosingTheController) {
  VLMR_REQUIRE_UPDATE_BUILDS();
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  HandoverNode node;
  const std::string url = node.serve_b(nginx);
  ASSERT_EQ(node.start_a(), "");
  const pid_t a_pid = node.a_pid();
  ASSERT_TRUE(eventually([&] { return !listening_socket_inodes(a_pid).empty(); }, 30s));
  const std::set<std::string> a_listening = listening_socket_inodes(a_pid);
  PortProbes health(node.health_port());

  const OJson reply =
      node.command(0, "cmd:worker_self_update", OJson{{"version", kBuildB}, {"url", url}});
  const std::int64_t answered_at = wall_ms();
  ASSERT_EQ(reply.value("success", false), true) << reply.dump();
  const OJson& data = reply["data"];
  EXPECT_EQ(data.value("handover", false), true) << data.dump();
  EXPECT_EQ(data.value("version", ""), kBuildB) << data.dump();
  const std::string generation = data.value("generation", "");
  ASSERT_EQ(generation.size(), 32u) << data.dump();

  const OJson again =
      node.command(0, "cmd:worker_self_update", OJson{{"version", kBuildB}, {"url", url}});
  EXPECT_EQ(again.value("error", ""), "a worker self-update handover is already active")
      << again.dump();

  const std::optional<OJson> b_register = node.controller().wait_ws_frame(
      1,
      [&](const OJson& f) {
        return f.value("type", "") == "worker:register" &&
               f["payload"].value("handoverGeneration", "") == generation;
      },
      60s);
  ASSERT_TRUE(b_register) << read_text(node.log());
  EXPECT_EQ((*b_register)["payload"]["buildInfo"].value("buildId", ""), kBuildB);
  ASSERT_TRUE(eventually(
      [&] {
        auto record = record_in(node.runtime());
        return record && record->state == update::HandoverState::ReplacementReady;
      },
      60s))
      << read_text(node.log());
  const auto ready = record_in(node.runtime());
  ASSERT_TRUE(ready && ready->replacement_pid);
  const pid_t b_pid = static_cast<pid_t>(*ready->replacement_pid);
  node.adopt_b(b_pid);
  EXPECT_EQ(ready->gateway_port, data.value("gatewayPort", 0)) << data.dump();

  const OJson drain = node.command(1, "cmd:handover_drain", OJson{{"generation", generation}});
  EXPECT_EQ(drain.value("success", false), true) << drain.dump();

  const std::optional<int> a_exit = node.wait_a_exit(120s);
  const std::int64_t a_exited_at = wall_ms();
  ASSERT_TRUE(a_exit) << read_text(node.log());
  EXPECT_TRUE(exited_with(*a_exit, 0)) << *a_exit << "\n" << read_text(node.log());
  ASSERT_TRUE(
      eventually([&] { return read_text(kNodeLockPath) == std::to_string(b_pid) + "\n"; }, 30s))
      << read_text(node.log());
  const std::int64_t b_locked_at = wall_ms();

  const std::optional<OJson> complete =
      node.controller().wait_ws_type(1, "worker:handover_complete", 60s);
  ASSERT_TRUE(complete) << read_text(node.log());
  const std::int64_t completed_at = wall_ms();
  const OJson& event = (*complete)["payload"];
  EXPECT_EQ(event.value("generation", ""), generation) << event.dump();
  EXPECT_EQ(event.value("systemdBarrierFailures", -1), 0) << event.dump();
  EXPECT_TRUE(event.contains("nodeId")) << event.dump();
  const auto done = record_in(node.runtime());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, update::HandoverState::Complete);
  EXPECT_EQ(done->token, "");
  EXPECT_FALSE(fs::exists(update::handover_claim_path(node.runtime())));

  EXPECT_EQ(digest_of(node.exe()), digest_of(build_b()));
  EXPECT_EQ(digest_of(node.backup()), digest_of(build_a()));
  for (const std::string& inode : listening_socket_inodes(b_pid)) {
    EXPECT_FALSE(a_listening.contains(inode)) << "B holds A's listening socket " << inode;
  }
  EXPECT_EQ(descriptors_of(b_pid, kNodeLockPath), 1u);

  const std::int64_t session_gap = longest_session_gap(node.controller(), wall_ms());
  std::printf(
      "hand-over figures: controller session gap %lld ms; A exit to B owning the node lock %lld "
      "ms; command answer to worker:handover_complete %lld ms; health probes refused %llu of "
      "%llu\n",
      static_cast<long long>(session_gap), static_cast<long long>(b_locked_at - a_exited_at),
      static_cast<long long>(completed_at - answered_at),
      static_cast<unsigned long long>(health.refused()),
      static_cast<unsigned long long>(health.probes()));
  EXPECT_LT(session_gap, 2000);

  const std::optional<int> b_exit = node.stop_b();
  ASSERT_TRUE(b_exit);
  EXPECT_TRUE(exited_with(*b_exit, 0)) << *b_exit << "\n" << read_text(node.log());
}

}  // namespace
}  // namespace velmora::testing
