// The hand-over of a node between two real worker processes: A, installed in the test's folder
// with its data gateway on, updates itself to B (served by nginx) while the test controller keeps
// both sessions and a client streams answers of an engine through the gateways; A starts B, and
// then the controller lets B drain A and B takes the node lock over (also as a systemd service),
// or the operator aborts, or B dies during the drain. The test process is the subreaper of both,
// so B, A's child, is reaped here once A has gone. Node lock and update marker have fixed paths
// and are put back as they were.
//
// The engine is a container of the test podman service, on its network, so the whole test
// (controller, nginx, workers, client) lives in that network namespace: its loopback is the only
// one the engine and the workers share.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/notify_socket.hpp"
#include "fakes/pki.hpp"
#include "fakes/test_controller.hpp"
#include "handover/store.hpp"
#include "run/worker_run.hpp"
#include "support/engine_peers.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"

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

// Whether a TCP connection to the loopback port is accepted.
bool port_answers(std::uint16_t port) {
  const util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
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
      const bool connected = port_answers(port_);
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

// The calling thread, and every thread and process it starts from now on, in the network namespace
// of the test podman service until this is destroyed. Made first, on the test's main thread.
class EngineNetwork {
 public:
  EngineNetwork() : engine_(EnginePeer::podman()) {
    if (!engine_.running()) return;
    own_ = util::UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    const util::UniqueFd engine(
        ::open(engine_network_namespace(engine_).c_str(), O_RDONLY | O_CLOEXEC));
    entered_ = own_ && engine && ::setns(engine.get(), CLONE_NEWNET) == 0;
  }
  ~EngineNetwork() {
    // Staying in the engine's network would silently change whatever this process does next.
    if (entered_ && ::setns(own_.get(), CLONE_NEWNET) != 0) std::abort();
  }
  EngineNetwork(const EngineNetwork&) = delete;
  EngineNetwork& operator=(const EngineNetwork&) = delete;

  const EnginePeer& engine() const { return engine_; }
  bool entered() const { return entered_; }

 private:
  const EnginePeer& engine_;
  util::UniqueFd own_;
  bool entered_ = false;
};

// An inference engine as a launch leaves one: a running container named and labelled like a
// launch recipe's, on the engine's "host" network, serving fake_sse_engine's streams on its
// port. The program is the build tree's, run from the host's root mounted read-only.
class StreamEngine {
 public:
  static constexpr std::string_view kImage = "vlmr-test/handover-engine:1";

  explicit StreamEngine(const EnginePeer& engine)
      : engine_(engine), port_(free_loopback_port(SOCK_STREAM)) {
    static const bool loaded = [&engine] {
      load_test_image(engine, {std::string(kImage), {"sleep", "300"}, {}, {}});
      return true;
    }();
    (void)loaded;
    const nlohmann::json labels = {{"com.gpu-velmora.engine-metrics.engine", "sse"},
                                   {"com.gpu-velmora.engine-metrics.image", kImage},
                                   {"com.gpu-velmora.engine-metrics.gpu-ids", ""},
                                   {"com.gpu-velmora.engine-metrics.port", std::to_string(port_)}};
    const nlohmann::json body = {
        {"Image", kImage},
        {"Cmd",
         {"/bin/busybox", "chroot", "/host", fake_program("sse_engine"), std::to_string(port_)}},
        {"Labels", labels},
        {"HostConfig", {{"NetworkMode", "host"}, {"Binds", {"/:/host:ro,rbind"}}}}};
    id_ = engine_json(engine, "POST",
                      "/containers/create?name=infer-handover-" + std::to_string(::getpid()),
                      body.dump())["Id"]
              .get<std::string>();
    engine_json(engine, "POST", "/containers/" + id_ + "/start");
  }
  ~StreamEngine() {
    if (!id_.empty()) engine_request(engine_, "DELETE", "/v1.41/containers/" + id_ + "?force=true");
  }
  StreamEngine(const StreamEngine&) = delete;
  StreamEngine& operator=(const StreamEngine&) = delete;

  std::uint16_t port() const { return port_; }
  std::string log() const {
    return engine_request(engine_, "GET", "/v1.41/containers/" + id_ + "/logs?stdout=1&stderr=1")
        .body;
  }

 private:
  const EnginePeer& engine_;
  std::uint16_t port_;
  std::string id_;
};

// The body of an engine stream of `events` events, as the engine writes it.
std::string stream_events_body(int events) {
  std::string body;
  for (int i = 0; i < events; ++i) body += "data: " + std::to_string(i) + "\n\n";
  return body;
}

// One stream of the engine through a data gateway: `events` events 50 ms apart, the whole answer
// bounded by `limit`.
struct GatewayStream {
  fs::path ca;
  std::uint16_t gateway_port = 0;
  std::uint16_t engine_port = 0;
  int events = 0;
  std::chrono::seconds limit{0};
};

struct StreamAnswer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// Runs `request` to its end. `on_head` gets the status of the answer's first head line (the
// status line) as soon as it is in; the transfer is given up (CURLE_ABORTED_BY_CALLBACK) once
// `cancel` is set, when given.
StreamAnswer stream_through_gateway(const GatewayStream& request,
                                    const std::function<void(long status)>& on_head,
                                    const std::atomic<bool>* cancel = nullptr) {
  struct Head {
    const std::function<void(long)>* on_head;
    bool seen = false;
  };
  StreamAnswer answer;
  Head head{&on_head};
  CURL* curl = curl_easy_init();
  const std::string url = "https://127.0.0.1:" + std::to_string(request.gateway_port) + "/engine/" +
                          std::to_string(request.engine_port) +
                          "/v1/stream?events=" + std::to_string(request.events) + "&interval_ms=50";
  curl_slist* headers = curl_slist_append(nullptr, "authorization: Bearer data-token-1");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.limit.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION,
      +[](char* data, std::size_t size, std::size_t count, void* out) {
        Head* head = static_cast<Head*>(out);
        if (!head->seen) {
          head->seen = true;
          // "HTTP/1.1 200 OK": the status follows the first space.
          const std::string_view line(data, size * count);
          long status = 0;
          if (const std::size_t space = line.find(' '); space != std::string_view::npos) {
            const std::string_view digits = line.substr(space + 1, 3);
            std::from_chars(digits.data(), digits.data() + digits.size(), status);
          }
          (*head->on_head)(status);
        }
        return size * count;
      });
  if (cancel) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancel);
    curl_easy_setopt(
        curl, CURLOPT_XFERINFOFUNCTION,
        +[](void* out, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
          return static_cast<const std::atomic<bool>*>(out)->load() ? 1 : 0;
        });
  }
  answer.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

// A stream held open through a gateway on a thread of its own: from its answer head on, that
// gateway has it in flight for certain until it ends, which makes an open stream an event a test
// can wait for rather than a matter of timing. Destroyed before its end, it is ended by the
// client.
class HeldStream {
 public:
  explicit HeldStream(GatewayStream request) : request_(std::move(request)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    thread_ = std::thread([this] {
      StreamAnswer answer = stream_through_gateway(
          request_, [this](long status) { head_status_ = status; }, &cancel_);
      std::lock_guard lock(mu_);
      answer_ = std::move(answer);
    });
  }
  ~HeldStream() {
    cancel_ = true;
    thread_.join();
  }
  HeldStream(const HeldStream&) = delete;
  HeldStream& operator=(const HeldStream&) = delete;

  // The status of the answer head once it is in within `limit`; none if it is not, or if the
  // stream ended without one.
  std::optional<long> wait_head(std::chrono::seconds limit) {
    eventually([&] { return head_status_ != 0 || ended(); }, limit);
    if (head_status_ == 0) return std::nullopt;
    return head_status_.load();
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return answer_.has_value();
  }
  // The whole answer once the stream has ended within `limit`.
  std::optional<StreamAnswer> wait_end(std::chrono::seconds limit) {
    if (!eventually([&] { return ended(); }, limit)) return std::nullopt;
    std::lock_guard lock(mu_);
    return answer_;
  }

 private:
  GatewayStream request_;
  std::atomic<long> head_status_{0};
  std::atomic<bool> cancel_{false};
  std::mutex mu_;
  std::optional<StreamAnswer> answer_;  // guarded by mu_; once ended
  std::thread thread_;
};

// A client of the engine through the data gateway: a new stream every 50 ms, each 40 events
// 50 ms apart (about 2 s), to the gateway port set last, each answer checked whole. Counted per
// gateway port. At most as many are open at once as an unloaded machine keeps open: on a slow one
// the streams last longer, and an open-ended load would pile up past the gateway's connection
// limit, whose evictions would then cut streams the hand-over never touched. A stream goes to the
// port set when it starts but reaches that gateway only after its connection and handshake:
// moving the clients does not stop the streams already on their way.
class StreamLoad {
 public:
  static constexpr int kEvents = 40;
  static constexpr std::size_t kMostOpen = kEvents;

  struct Tally {
    std::uint64_t started = 0;
    std::uint64_t completed = 0;
    std::uint64_t refused_or_reset = 0;
    std::uint64_t failed = 0;  // any other error, a status other than 200, an answer cut short
    std::uint64_t unanswered = 0;  // started, with neither an answer head nor an end yet
    std::vector<std::string> errors;  // the first few
  };

  StreamLoad(fs::path ca, std::uint16_t engine_port, std::uint16_t gateway_port)
      : ca_(std::move(ca)), engine_port_(engine_port), port_(gateway_port) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    expected_ = stream_events_body(kEvents);
    thread_ = std::thread([this] { run(); });
  }
  ~StreamLoad() { stop(); }
  StreamLoad(const StreamLoad&) = delete;
  StreamLoad& operator=(const StreamLoad&) = delete;

  // New streams go to `port` from now on (and start again after a pause).
  void send_to(std::uint16_t port) {
    std::lock_guard lock(mu_);
    port_ = port;
  }
  // No new stream until the next send_to.
  void pause() {
    std::lock_guard lock(mu_);
    port_ = 0;
  }
  // Waits until `count` more streams to `port` have completed than when called.
  bool wait_completed(std::uint16_t port, std::uint64_t count, std::chrono::seconds limit) {
    const std::uint64_t from = tally(port).completed;
    return eventually([&] { return tally(port).completed >= from + count; }, limit);
  }
  // Waits until every stream started to `port` has had its answer head or has ended: that gateway
  // has taken each of them in or turned it away, and none of them can still reach it later.
  bool wait_answered(std::uint16_t port, std::chrono::seconds limit) {
    return eventually([&] { return tally(port).unanswered == 0; }, limit);
  }
  // Starts no more and waits for the open ones to end.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::list<Stream> open;
    {
      std::lock_guard lock(mu_);
      open.swap(streams_);
    }
    for (Stream& stream : open) stream.thread.join();
  }

  Tally tally(std::uint16_t port) {
    std::lock_guard lock(mu_);
    return tallies_[port];
  }
  std::string summary(std::uint16_t port) {
    const Tally t = tally(port);
    std::string text = std::to_string(t.started) + " started, " + std::to_string(t.completed) +
                       " completed, " + std::to_string(t.refused_or_reset) + " refused or reset, " +
                       std::to_string(t.failed) + " failed or cut short";
    for (const std::string& error : t.errors) text += "; " + error;
    return text;
  }

 private:
  struct Stream {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void run() {
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        // A finished stream has recorded its outcome, so joining it here cannot wait for mu_.
        std::erase_if(streams_, [](Stream& stream) {
          if (!*stream.done) return false;
          stream.thread.join();
          return true;
        });
        if (port_ != 0 && streams_.size() < kMostOpen) {
          ++tallies_[port_].started;
          ++tallies_[port_].unanswered;
          auto done = std::make_shared<std::atomic<bool>>(false);
          streams_.push_back({std::thread([this, port = port_, done] {
                                stream(port);
                                *done = true;
                              }),
                              done});
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // The first line of the answer head (the status line) counts the stream answered.
  struct Answer {
    std::uint16_t port;
    bool seen = false;
  };
  void answered(Answer& answer) {
    if (answer.seen) return;
    answer.seen = true;
    std::lock_guard lock(mu_);
    --tallies_[answer.port].unanswered;
  }

  void stream(std::uint16_t port) {
    Answer answer{port};
    const auto [code, status, body] = stream_through_gateway(
        {ca_, port, engine_port_, kEvents, 60s}, [this, &answer](long) { answered(answer); });
    answered(answer);
    std::lock_guard lock(mu_);
    Tally& tally = tallies_[port];
    std::string error;
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) {
      ++tally.refused_or_reset;
      error = curl_easy_strerror(code);
    } else if (code != CURLE_OK || status != 200 || body != expected_) {
      ++tally.failed;
      error = code != CURLE_OK ? std::string(curl_easy_strerror(code))
                               : "HTTP " + std::to_string(status) + ", " +
                                     std::to_string(body.size()) + " bytes: " + body.substr(0, 120);
    } else {
      ++tally.completed;
    }
    if (!error.empty() && tally.errors.size() < 3) tally.errors.push_back(std::move(error));
  }

  fs::path ca_;
  std::uint16_t engine_port_;
  std::string expected_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::uint16_t port_;                      // guarded by mu_; 0: paused
  std::list<Stream> streams_;               // guarded by mu_
  std::map<std::uint16_t, Tally> tallies_;  // guarded by mu_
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

// Where the cgroup v2 hierarchy is mounted, if it is.
std::optional<fs::path> cgroup2_root() {
  std::ifstream mounts("/proc/self/mounts");
  std::string device;
  std::string mount_point;
  std::string type;
  std::string rest;
  while (mounts >> device >> mount_point >> type && std::getline(mounts, rest)) {
    if (type == "cgroup2") return fs::path(mount_point);
  }
  return std::nullopt;
}

// A scratch cgroup whose leaf is named like the worker's unit, so that a worker in it finds its
// service in /proc/self/cgroup as it would under systemd.
class ScratchCgroup {
 public:
  ScratchCgroup() {
    const std::optional<fs::path> root = cgroup2_root();
    if (!root) {
      error_ = "no cgroup2 hierarchy is mounted";
      return;
    }
    parent_ = *root / ("vlmr-handover-" + std::to_string(::getpid()));
    std::error_code ec;
    if (fs::create_directory(parent_, ec)) fs::create_directory(leaf(), ec);
    if (ec) {
      error_ = "cannot make a cgroup in " + root->string() + ": " + ec.message();
      remove();
    }
  }
  ~ScratchCgroup() { remove(); }
  ScratchCgroup(const ScratchCgroup&) = delete;
  ScratchCgroup& operator=(const ScratchCgroup&) = delete;

  // Why the cgroup could not be made; empty when it was.
  const std::string& error() const { return error_; }
  fs::path procs() const { return leaf() / "cgroup.procs"; }

  // Removes leaf and parent; false while a process is still in them.
  bool remove() {
    if (parent_.empty()) return true;
    ::rmdir(leaf().c_str());
    if (::rmdir(parent_.c_str()) != 0 && errno != ENOENT) return false;
    parent_.clear();
    return true;
  }

 private:
  fs::path leaf() const { return parent_ / "gpu-velmora-worker.service"; }

  std::string error_;
  fs::path parent_;
};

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
                       "VLMR_HANDOVER_DATA_PORT=" + std::to_string(free_loopback_port(SOCK_STREAM)),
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

  const fs::path& dir() const { return dir_.path(); }
  fs::path exe() const { return dir_ / "bin" / "gpu-velmora-worker"; }
  fs::path backup() const { return dir_ / "bin" / "gpu-velmora-worker.bak"; }
  fs::path runtime() const { return dir_ / "run"; }
  fs::path log() const { return dir_ / "worker.log"; }
  std::uint16_t health_port() const { return health_port_; }
  std::uint16_t gateway_port() const { return gateway_port_; }
  // The CA the gateway's certificate chains to.
  fs::path ca() const { return dir_ / "ca.pem"; }
  TestController& controller() { return controller_; }
  pid_t a_pid() const { return a_pid_; }
  // The worker's environment; variables added later win.
  const std::vector<std::string>& env() const { return env_; }
  void add_env(const std::vector<std::string>& variables) {
    env_.insert(env_.end(), variables.begin(), variables.end());
  }

  // Installs A, enrolls it, gives it the data gateway's credentials and starts it (moved into the
  // cgroup of `cgroup_procs` before it runs, when given); empty once it has registered.
  std::string start_a(const fs::path& cgroup_procs = {}) {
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
    write_text(ca(), pki.root.cert_pem);
    std::vector<std::string> command = worker_command(env_, {"run"}, exe().string());
    if (!cgroup_procs.empty()) {
      command.insert(command.begin(),
                     {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", cgroup_procs.string()});
    }
    a_pid_ = spawn_tied_child(command, log().string());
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
  // B has gone and A, its parent, has reaped it.
  void forget_b() { b_pid_ = -1; }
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

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The moments a road has besides its sessions and health probes; none where it has no such moment.
struct RoadTimes {
  std::optional<std::int64_t> a_exit_to_b_lock;
  std::optional<std::int64_t> answer_to_complete;
  // B was killed with streams open: those are cut, the only streams a road may lose.
  bool b_killed = false;
};

std::string milliseconds_or_none(const std::optional<std::int64_t>& ms) {
  return ms ? std::to_string(*ms) + " ms" : std::string("n/a");
}

// A's hand-over to B, up to B's "replacement_ready".
class NodeHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    VLMR_REQUIRE_UPDATE_BUILDS();
    VLMR_REQUIRE_ENGINE(network_.engine());
    ASSERT_TRUE(network_.entered())
        << "cannot enter the network namespace of the test podman service";
    NginxPeer& nginx = NginxPeer::instance();
    VLMR_REQUIRE_NGINX(nginx);
    url_ = node_.serve_b(nginx);
    engine_.emplace(network_.engine());
    ASSERT_TRUE(eventually([&] { return port_answers(engine_->port()); }, 30s)) << engine_->log();
    node_.add_env({"DOCKER_HOST=unix://" + network_.engine().socket()});
  }

  // Starts A (in the cgroup of `cgroup_procs` when given) and has it update itself to B; returns
  // once B has registered with the hand-over's generation and recorded "replacement_ready".
  void start_handover(const fs::path& cgroup_procs = {}) {
    ASSERT_EQ(node_.start_a(cgroup_procs), "");
    a_pid_ = node_.a_pid();
    ASSERT_TRUE(eventually([&] { return !listening_socket_inodes(a_pid_).empty(); }, 30s));
    a_listening_ = listening_socket_inodes(a_pid_);
    health_.emplace(node_.health_port());
    // A found the engine it did not launch; streams are open on A when the update comes.
    load_.emplace(node_.ca(), engine_->port(), node_.gateway_port());
    ASSERT_TRUE(load_->wait_completed(node_.gateway_port(), 1, 30s))
        << load_->summary(node_.gateway_port()) << "\n"
        << read_text(node_.log());

    const OJson reply =
        node_.command(0, "cmd:worker_self_update", OJson{{"version", kBuildB}, {"url", url_}});
    answered_at_ = wall_ms();
    ASSERT_EQ(reply.value("success", false), true) << reply.dump();
    const OJson& data = reply["data"];
    EXPECT_EQ(data.value("handover", false), true) << data.dump();
    EXPECT_EQ(data.value("version", ""), kBuildB) << data.dump();
    generation_ = data.value("generation", "");
    ASSERT_EQ(generation_.size(), 32u) << data.dump();

    // The same update sent again is answered from the hand-over under way, which it leaves
    // alone: no second swap, no second replacement.
    const OJson again =
        node_.command(0, "cmd:worker_self_update", OJson{{"version", kBuildB}, {"url", url_}});
    EXPECT_EQ(again.value("success", false), true) << again.dump();
    EXPECT_EQ(again["data"], data) << again.dump();

    const std::optional<OJson> b_register = node_.controller().wait_ws_frame(
        1,
        [&](const OJson& f) {
          return f.value("type", "") == "worker:register" &&
                 f["payload"].value("handoverGeneration", "") == generation_;
        },
        60s);
    ASSERT_TRUE(b_register) << read_text(node_.log());
    EXPECT_EQ((*b_register)["payload"]["buildInfo"].value("buildId", ""), kBuildB);
    ASSERT_TRUE(record_reaches(update::HandoverState::ReplacementReady, 60s))
        << read_text(node_.log());
    const auto ready = record_in(node_.runtime());
    ASSERT_TRUE(ready && ready->replacement_pid);
    b_pid_ = static_cast<pid_t>(*ready->replacement_pid);
    node_.adopt_b(b_pid_);
    EXPECT_EQ(ready->gateway_port, data.value("gatewayPort", 0)) << data.dump();
    b_port_ = ready->gateway_port;
  }

  // The controller authorizes the drain: A exits 0, B owns the node lock, reports the hand-over
  // complete and holds nothing of A's; B is stopped at the end. `on_a_exit` runs as soon as A's
  // exit is seen.
  void complete_handover(const std::function<void()>& on_a_exit = {}) {
    ASSERT_NO_FATAL_FAILURE(move_streams_to_b());
    const OJson drain = node_.command(1, "cmd:handover_drain", OJson{{"generation", generation_}});
    EXPECT_EQ(drain.value("success", false), true) << drain.dump();

    const std::optional<int> a_exit = node_.wait_a_exit(120s);
    a_exited_at_ = wall_ms();
    ASSERT_TRUE(a_exit) << read_text(node_.log());
    if (on_a_exit) on_a_exit();
    EXPECT_TRUE(exited_with(*a_exit, 0)) << *a_exit << "\n" << read_text(node_.log());
    ASSERT_TRUE(
        eventually([&] { return read_text(kNodeLockPath) == std::to_string(b_pid_) + "\n"; }, 30s))
        << read_text(node_.log());
    const std::int64_t b_locked_at = wall_ms();

    const std::optional<OJson> complete =
        node_.controller().wait_ws_type(1, "worker:handover_complete", 60s);
    ASSERT_TRUE(complete) << read_text(node_.log());
    const std::int64_t completed_at = wall_ms();
    const OJson& event = (*complete)["payload"];
    EXPECT_EQ(event.value("generation", ""), generation_) << event.dump();
    EXPECT_EQ(event.value("systemdBarrierFailures", -1), 0) << event.dump();
    EXPECT_TRUE(event.contains("nodeId")) << event.dump();
    EXPECT_FALSE(event.contains("aborted")) << event.dump();
    const auto done = record_in(node_.runtime());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, update::HandoverState::Complete);
    EXPECT_EQ(done->token, "");
    EXPECT_FALSE(fs::exists(update::handover_claim_path(node_.runtime())));

    EXPECT_EQ(digest_of(node_.exe()), digest_of(build_b()));
    EXPECT_EQ(digest_of(node_.backup()), digest_of(build_a()));
    for (const std::string& inode : listening_socket_inodes(b_pid_)) {
      EXPECT_FALSE(a_listening_.contains(inode)) << "B holds A's listening socket " << inode;
    }
    EXPECT_EQ(descriptors_of(b_pid_, kNodeLockPath), 1u);

    report({.a_exit_to_b_lock = b_locked_at - a_exited_at_,
            .answer_to_complete = completed_at - answered_at_});

    const std::optional<int> b_exit = node_.stop_b();
    ASSERT_TRUE(b_exit);
    EXPECT_TRUE(exited_with(*b_exit, 0)) << *b_exit << "\n" << read_text(node_.log());
  }

  // New streams go to B, and the drain is authorized only once the last streams sent to A have
  // reached it: a stream still on its way when A's drain starts would be a new stream to a
  // draining generation, which A rightly turns away.
  void move_streams_to_b() {
    load_->send_to(b_port_);
    ASSERT_TRUE(load_->wait_answered(node_.gateway_port(), 30s))
        << load_->summary(node_.gateway_port());
  }

  // Ends the stream load and prints the road's figures: no stream was refused, reset, failed or
  // cut short on either gateway port (but those B had open when it was killed), both served, and
  // the controller never lacked a session of the node for 2 s.
  void report(const RoadTimes& times) {
    load_->stop();
    const std::int64_t session_gap = longest_session_gap(node_.controller(), wall_ms());
    std::printf(
        "hand-over figures (%s): controller session gap %lld ms; A exit to B owning the node lock "
        "%s; command answer to worker:handover_complete %s; health probes refused %llu of %llu; "
        "streams on A's port %u: %s; on B's port %u: %s\n",
        ::testing::UnitTest::GetInstance()->current_test_info()->name(),
        static_cast<long long>(session_gap), milliseconds_or_none(times.a_exit_to_b_lock).c_str(),
        milliseconds_or_none(times.answer_to_complete).c_str(),
        static_cast<unsigned long long>(health_->refused()),
        static_cast<unsigned long long>(health_->probes()), node_.gateway_port(),
        load_->summary(node_.gateway_port()).c_str(), b_port_, load_->summary(b_port_).c_str());
    EXPECT_LT(session_gap, 2000);
    for (const std::uint16_t port : {node_.gateway_port(), b_port_}) {
      if (port == b_port_ && times.b_killed) continue;
      const StreamLoad::Tally tally = load_->tally(port);
      EXPECT_GT(tally.completed, 0u) << "no stream through port " << port;
      EXPECT_EQ(tally.refused_or_reset, 0u) << load_->summary(port);
      EXPECT_EQ(tally.failed, 0u) << load_->summary(port);
    }
  }

  // Whether the hand-over record reaches `state` within `limit`.
  bool record_reaches(update::HandoverState state, std::chrono::seconds limit) {
    return eventually(
        [&] {
          auto record = record_in(node_.runtime());
          return record && record->state == state;
        },
        limit);
  }

  // A, still running its own build, serves the controller on its first session with no
  // hand-over record left.
  void expect_a_serves_on() {
    const OJson status = node_.command(0, "cmd:handover_status", OJson::object());
    EXPECT_EQ(status.value("success", false), true) << status.dump();
    EXPECT_EQ(status["data"]["handover"], nullptr) << status.dump();
    EXPECT_EQ(status["data"].value("ownsKernelLock", false), true) << status.dump();
    EXPECT_EQ(read_text(kNodeLockPath), std::to_string(a_pid_) + "\n");
    EXPECT_EQ(digest_of(node_.exe()), digest_of(build_a()));
  }

  // Replacements started by hand with hand-over variables that do not match a record are refused
  // and leave it as it was: A's live "replacement_ready" record, and copies of it in a runtime
  // directory of their own as A wrote it before B claimed it ("prepared"), so that each wrong
  // variable alone is what refuses them.
  void expect_hand_started_replacements_refused() {
    const std::optional<update::HandoverRecord> live = record_in(node_.runtime());
    ASSERT_TRUE(live);
    update::HandoverRecord prepared = *live;
    prepared.state = update::HandoverState::Prepared;
    update::HandoverRecord expired = prepared;
    expired.expires_at_ms = static_cast<std::uint64_t>(wall_ms()) - 1000;
    std::string wrong_token = live->token;
    wrong_token.back() = wrong_token.back() == '0' ? '1' : '0';

    struct Case {
      std::string name;
      std::optional<update::HandoverRecord> copy;  // none: A's live record
      std::string token;
      std::uint32_t old_pid;
      std::uint16_t port;
    };
    const std::vector<Case> cases = {
        {"the live record, already claimed", std::nullopt, live->token, live->old_pid,
         live->gateway_port},
        {"wrong token", prepared, wrong_token, live->old_pid, live->gateway_port},
        {"wrong old pid", prepared, live->token, static_cast<std::uint32_t>(::getpid()),
         live->gateway_port},
        {"wrong port", prepared, live->token, live->old_pid,
         static_cast<std::uint16_t>(live->gateway_port + 1)},
        {"expired record", expired, live->token, live->old_pid, live->gateway_port},
    };
    const fs::path copies = node_.dir() / "hand-started";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fs::path runtime = node_.runtime();
      if (c.copy) {
        runtime = copies / std::to_string(&c - cases.data());
        fs::create_directories(runtime);
        ASSERT_TRUE(update::write_handover_record(update::handover_record_path(runtime), *c.copy)
                        .has_value());
      }
      const fs::path record = update::handover_record_path(runtime);
      const fs::path claim = update::handover_claim_path(runtime);
      const std::string record_before = read_text(record);
      const std::string claim_before = read_text(claim);
      std::vector<std::string> env = node_.env();
      env.insert(
          env.end(),
          {"VLMR_RUNTIME_DIR=" + runtime.string(), "VLMR_HANDOVER_GENERATION=" + live->generation,
           "VLMR_HANDOVER_TOKEN=" + c.token, "VLMR_HANDOVER_OLD_PID=" + std::to_string(c.old_pid),
           "VLMR_HANDOVER_GATEWAY_PORT=" + std::to_string(c.port)});
      const ProcessResult run =
          run_process(worker_command(env, {"run"}, build_b().string()), {.timeout_seconds = 30});
      EXPECT_NE(run.status, 0);
      EXPECT_NE((run.out + run.err)
                    .find("handover authorization does not match the live lock holder and "
                          "replacement"),
                std::string::npos)
          << run.out << run.err;
      EXPECT_EQ(read_text(record), record_before);
      EXPECT_EQ(read_text(claim), claim_before);
    }
    EXPECT_EQ(*record_in(node_.runtime()), *live);
  }

  EngineNetwork network_;                // first: everything below lives in the engine's network
  std::optional<ScratchCgroup> cgroup_;  // outlives the node's processes
  HandoverNode node_;
  std::optional<StreamEngine> engine_;
  std::optional<StreamLoad> load_;
  std::string url_;
  std::optional<PortProbes> health_;
  std::uint16_t b_port_ = 0;
  pid_t a_pid_ = -1;
  pid_t b_pid_ = -1;
  std::set<std::string> a_listening_;
  std::string generation_;
  std::int64_t answered_at_ = 0;
  std::int64_t a_exited_at_ = 0;
};

TEST_F(NodeHandover, TheNodeIsHandedToTheNewBuildWithoutLosingTheController) {
  ASSERT_NO_FATAL_FAILURE(start_handover());
  complete_handover();
}

// Under systemd the main-process role follows the node: A names B the main process before it
// exits, and B names itself again once it owns the node lock.
TEST_F(NodeHandover, AsAServiceTheMainProcessFollowsTheNodeToTheNewBuild) {
  cgroup_.emplace();
  if (!cgroup_->error().empty()) GTEST_SKIP() << cgroup_->error();
  auto systemd = NotifySocket::abstract("vlmr-handover-" + std::to_string(::getpid()),
                                        NotifySocket::BarrierMode::kAcknowledge);
  const fs::path bin = node_.dir() / "systemd-bin";
  fs::create_directories(bin);
  fs::create_symlink(fake_program("systemctl"), bin / "systemctl");
  node_.add_env({"INVOCATION_ID=0123456789abcdef0123456789abcdef",
                 "NOTIFY_SOCKET=" + systemd.address(), "FAKE_SYSTEMCTL_NOTIFY_ACCESS=all",
                 "PATH=" + bin.string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"});
  const auto main_pids = [&systemd] {
    std::vector<std::string> found;
    for (const std::string& text : systemd.drain()) {
      if (text.starts_with("MAINPID=")) found.push_back(text.substr(0, text.find('\n')));
    }
    return found;
  };

  ASSERT_NO_FATAL_FAILURE(start_handover(cgroup_->procs()));
  EXPECT_EQ(main_pids(), std::vector<std::string>{}) << "before the drain";
  // B names itself only once it owns the node lock, after A's exit: what came before is A's.
  std::vector<std::string> before_a_exit;
  ASSERT_NO_FATAL_FAILURE(complete_handover([&] { before_a_exit = main_pids(); }));
  const std::string b_main = "MAINPID=" + std::to_string(b_pid_);
  std::vector<std::string> seen = before_a_exit;
  const std::vector<std::string> later = main_pids();
  seen.insert(seen.end(), later.begin(), later.end());
  EXPECT_EQ(seen, (std::vector<std::string>{b_main, b_main}));
  EXPECT_FALSE(before_a_exit.empty()) << "A did not name B the main process before it exited";
  EXPECT_TRUE(cgroup_->remove()) << "a process is left in the scratch cgroup";
}

// The operator aborts after B is ready and serving streams: A takes its own build back and
// serves on in the session it never left (so it has no reason to register again), and B finishes
// its streams and goes once A has finalized the abort.
TEST_F(NodeHandover, AnAbortedHandoverLeavesTheNodeWithTheOldBuild) {
  ASSERT_NO_FATAL_FAILURE(start_handover());
  load_->send_to(b_port_);
  ASSERT_TRUE(load_->wait_completed(b_port_, 1, 30s)) << load_->summary(b_port_);

  const OJson aborted = node_.command(1, "cmd:handover_abort", OJson{{"generation", generation_}});
  ASSERT_EQ(aborted.value("success", false), true) << aborted.dump();
  EXPECT_EQ(aborted["data"],
            (OJson{{"ok", true}, {"generation", generation_}, {"oldResuming", true}}));
  load_->send_to(node_.gateway_port());
  ASSERT_TRUE(record_reaches(update::HandoverState::OldResumed, 30s)) << read_text(node_.log());
  EXPECT_EQ(digest_of(node_.exe()), digest_of(build_a()));
  const OJson marker = read_marker();
  EXPECT_EQ(marker.value("state", ""), "rolled_back") << marker.dump();
  EXPECT_EQ(marker.value("rollback_reason", ""), "worker handover was aborted by the operator")
      << marker.dump();

  // B drains once the abort is finalized: the last streams sent to it must have reached it.
  ASSERT_TRUE(load_->wait_answered(b_port_, 30s)) << load_->summary(b_port_);
  const OJson finalized =
      node_.command(0, "cmd:handover_abort_finalize", OJson{{"generation", generation_}});
  ASSERT_EQ(finalized.value("success", false), true) << finalized.dump();
  EXPECT_EQ(finalized["data"], (OJson{{"ok", true}, {"generation", generation_}}));
  const std::optional<OJson> complete =
      node_.controller().wait_ws_type(0, "worker:handover_complete", 60s);
  ASSERT_TRUE(complete) << read_text(node_.log());
  const std::int64_t completed_at = wall_ms();
  const OJson& event = (*complete)["payload"];
  EXPECT_EQ(event.value("generation", ""), generation_) << event.dump();
  EXPECT_EQ(event.value("aborted", false), true) << event.dump();
  EXPECT_EQ(event.value("systemdBarrierFailures", -1), 0) << event.dump();
  EXPECT_TRUE(event.contains("nodeId")) << event.dump();
  EXPECT_TRUE(eventually([&] { return process_gone(b_pid_); }, 10s)) << read_text(node_.log());
  EXPECT_TRUE(eventually(
      [&] {
        return log_has(node_.log(), "the replacement worker of the aborted handover exited") &&
               log_has(node_.log(), "status=\"exit status: 0\"");
      },
      10s))
      << read_text(node_.log());
  if (process_gone(b_pid_)) node_.forget_b();
  EXPECT_FALSE(fs::exists(update::handover_record_path(node_.runtime())));
  EXPECT_FALSE(fs::exists(update::handover_claim_path(node_.runtime())));
  expect_a_serves_on();
  EXPECT_FALSE(node_.controller().wait_ws_ended(0, 0ms));
  report({.answer_to_complete = completed_at - answered_at_});
}

// B dies while A drains its streams (replacements started by hand before that change nothing):
// A reaps it, reopens its gateway, takes its own build back, marks the update rolled back, drops
// the record and serves on; its streams are untouched: one A had open through the drain and the
// rollback runs to its end.
TEST_F(NodeHandover, AReplacementKilledDuringTheDrainRollsTheUpdateBack) {
  ASSERT_NO_FATAL_FAILURE(start_handover());
  ASSERT_NO_FATAL_FAILURE(expect_hand_started_replacements_refused());
  // The stream A drains, open on A for certain from its answer head on. It must last until A has
  // seen B die, as A commits the hand-over once it has no stream left: its 30 s are many times
  // what the steps up to the rollback take on a slow, loaded machine.
  constexpr int kHeldEvents = 600;
  HeldStream held({node_.ca(), node_.gateway_port(), engine_->port(), kHeldEvents, 120s});
  ASSERT_EQ(held.wait_head(30s), 200) << read_text(node_.log());
  ASSERT_NO_FATAL_FAILURE(move_streams_to_b());
  const OJson drain = node_.command(1, "cmd:handover_drain", OJson{{"generation", generation_}});
  EXPECT_EQ(drain.value("success", false), true) << drain.dump();
  ASSERT_TRUE(record_reaches(update::HandoverState::Draining, 30s)) << read_text(node_.log());
  EXPECT_GT(record_in(node_.runtime())->active_streams, 0u) << "A has no stream left to drain";
  load_->pause();
  ASSERT_EQ(::kill(b_pid_, SIGKILL), 0);
  ASSERT_TRUE(
      eventually([&] { return !fs::exists(update::handover_record_path(node_.runtime())); }, 30s))
      << read_text(node_.log());
  EXPECT_TRUE(process_gone(b_pid_)) << "A did not reap B";
  if (process_gone(b_pid_)) node_.forget_b();
  const OJson marker = read_marker();
  EXPECT_EQ(marker.value("state", ""), "rolled_back") << marker.dump();
  EXPECT_TRUE(marker.value("rollback_reason", "")
                  .starts_with("replacement worker exited during inference drain: "))
      << marker.dump();
  expect_a_serves_on();
  load_->send_to(node_.gateway_port());
  EXPECT_TRUE(load_->wait_completed(node_.gateway_port(), 1, 30s))
      << load_->summary(node_.gateway_port());
  report({.b_killed = true});

  const std::optional<StreamAnswer> end = held.wait_end(120s);
  ASSERT_TRUE(end) << "the held stream outlived its own bound";
  EXPECT_EQ(end->code, CURLE_OK) << curl_easy_strerror(end->code);
  EXPECT_EQ(end->status, 200);
  EXPECT_EQ(end->body, stream_events_body(kHeldEvents))
      << end->body.size() << " bytes, ending: "
      << end->body.substr(end->body.size() - std::min<std::size_t>(end->body.size(), 60));
}

}  // namespace
}  // namespace velmora::testing
