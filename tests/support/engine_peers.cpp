/*
 * Runs real container engines for tests, builds the images they load and talks to them over HTTP
 * on a Unix socket. An engine object spawns a script, polls until a ping answers and only then
 * publishes its socket, which the request functions need. Images are packed by tar with fixed
 * metadata, because the image id is computed a second time after loading. Other functions search
 * the script's process tree for the engine's network namespace and run code inside it.
 */
#include "support/engine_peers.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "support/module_kit.hpp"

namespace velmora::testing {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(30);

// Opens a fresh connection for each request, so calls from several threads share no state. Failing
// to connect, write or read throws std::runtime_error; an HTTP error status does not and is left
// to the caller.
EngineResponse request_on(const std::string& socket_path, std::string_view method,
                          std::string_view target, std::string body,
                          std::string_view content_type) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket socket(io);
  boost::system::error_code ec;
  socket.connect(boost::asio::local::stream_protocol::endpoint(socket_path), ec);
  if (ec) throw std::runtime_error(fmt::format("connect {}: {}", socket_path, ec.message()));
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "engine");
  if (!body.empty()) req.set(http::field::content_type, content_type);
  req.body() = std::move(body);
  req.prepare_payload();
  http::write(socket, req, ec);
  if (ec) throw std::runtime_error(fmt::format("{} {}: {}", method, target, ec.message()));
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the parser's much smaller default, so that a large answer does not end in an error.
  parser.body_limit(256 * 1024 * 1024);
  http::read(socket, buffer, parser, ec);
  if (ec) throw std::runtime_error(fmt::format("{} {}: {}", method, target, ec.message()));
  return {parser.get().result_int(), std::move(parser.get().body())};
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// A file that cannot be opened reads as an empty string, so a log asked for before the first start
// is empty.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Owner, group and times are fixed so that packing the same file again gives the same bytes, and
// so the same digest. load_test_image builds an image's own layer a second time and depends on
// this.
void run_tar(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/bin/tar", "--owner=0", "--group=0", "--numeric-owner",
                                "--mtime=@0"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_process(argv);
  if (result.status != 0) throw std::runtime_error("tar failed: " + result.err);
}

struct Layer {
  std::string tar;
  std::string digest;  // hex
};

// One busybox layer serves every image of the process.
const Layer& busybox_layer() {
  static std::once_flag once;
  static Layer layer;
  std::call_once(once, [] {
    TempDir work;
    auto bin = work / "root/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file("/bin/busybox", bin / "busybox");
    for (const char* applet :
         {"sh", "cat", "sleep", "echo", "true", "false", "nc", "env", "kill", "test", "httpd"}) {
      std::filesystem::create_symlink("busybox", bin / applet);
    }
    run_tar({"-cf", (work / "layer.tar").string(), "-C", (work / "root").string(), "bin"});
    layer.tar = read_file(work / "layer.tar");
    layer.digest = sha256_hex(layer.tar);
  });
  return layer;
}

std::string architecture() {
  utsname u{};
  ::uname(&u);
  std::string_view machine = u.machine;
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  return std::string(machine);
}

// The image's own layer (ImageSpec::own_layer), when it has one.
std::optional<Layer> own_layer(const ImageSpec& spec) {
  if (spec.own_layer.empty()) return std::nullopt;
  TempDir work;
  std::filesystem::create_directories(work / "root");
  write_text(work / "root/vlmr-own-layer", spec.own_layer);
  run_tar({"-cf", (work / "layer.tar").string(), "-C", (work / "root").string(), "vlmr-own-layer"});
  Layer layer;
  layer.tar = read_file(work / "layer.tar");
  layer.digest = sha256_hex(layer.tar);
  return layer;
}

// The digests (hex) of the image's layers, bottom first.
std::vector<std::string> layer_digests(const std::optional<Layer>& own) {
  std::vector<std::string> digests{busybox_layer().digest};
  if (own) digests.push_back(own->digest);
  return digests;
}

// The text must come out the same each time for one spec, since its SHA-256 serves as the config's
// file name and as the image id. nlohmann::json writes object keys in sorted order, so the order
// of the assignments here does not matter.
std::string image_config(const ImageSpec& spec, const std::vector<std::string>& layer_digests) {
  nlohmann::json config = nlohmann::json::object();
  if (!spec.cmd.empty()) config["Cmd"] = spec.cmd;
  std::vector<std::string> env = spec.env;
  if (std::none_of(env.begin(), env.end(), [](const auto& e) { return e.starts_with("PATH="); })) {
    env.insert(env.begin(), "PATH=/bin");
  }
  config["Env"] = env;
  if (spec.healthcheck) {
    const auto& h = *spec.healthcheck;
    // The config holds durations as integer nanoseconds: an interval of 1000 ms is written as
    // 1000000000.
    auto ns = [](std::chrono::milliseconds d) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    };
    config["Healthcheck"] = {{"Test", h.test},
                             {"Interval", ns(h.interval)},
                             {"Timeout", ns(h.timeout)},
                             {"StartPeriod", ns(h.start_period)},
                             {"Retries", h.retries}};
  }
  // A diff id is the digest of the uncompressed layer tar. The layers are stored uncompressed, so
  // the digest of the file serves directly.
  nlohmann::json diff_ids = nlohmann::json::array();
  for (const std::string& digest : layer_digests) diff_ids.push_back("sha256:" + digest);
  nlohmann::json image = {
      {"architecture", architecture()},
      {"os", "linux"},
      {"created", spec.created.value_or("1970-01-01T00:00:00Z")},
      {"config", config},
      {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}},
  };
  return image.dump();
}

// Walks back one newline per line wanted. A newline at the very end counts as one of them: with
// "a\nb\nc\n" and 3, the newlines at 5, 3 and 1 are found and "b\nc\n" remains. A text with too
// few newlines comes back whole.
std::string tail(const std::string& text, std::size_t lines) {
  std::size_t pos = text.size();
  while (lines-- > 0 && pos > 0) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos == text.size() ? pos : pos + 1);
}

// A killed starter leaves the cgroups it named after itself; their processes die with the engine's
// namespace, a moment after the starter.
void remove_cgroups(const std::string& name) {
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           "/sys/fs/cgroup", std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A whole path component has to match, so the name vlmr-engine-12 does not select
    // vlmr-engine-123, while the cgroups below a matching one are selected too.
    if (it->is_directory() && std::any_of(it->path().begin(), it->path().end(),
                                          [&](const auto& p) { return p == name; })) {
      dirs.push_back(it->path());
    }
  }
  // Deepest first: a cgroup goes only once it has no children.
  std::sort(dirs.begin(), dirs.end(),
            [](const auto& a, const auto& b) { return a.string().size() > b.string().size(); });
  for (const auto& dir : dirs) {
    // Only EBUSY is retried, as processes may still be dying: up to 50 tries with 20 ms between
    // them, about one second a folder. Another error gives the folder up at once.
    for (int attempt = 0; attempt < 50 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace

std::filesystem::path engine_network_namespace(const EnginePeer& peer) {
  if (!peer.running()) throw std::runtime_error("the engine does not run");
  // The children of every thread of `pid`, as the kernel lists them.
  auto children_of = [](pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
      std::ifstream in(task.path() / "children");
      for (pid_t child = 0; in >> child;) children.push_back(child);
    }
    return children;
  };
  std::error_code ec;
  const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  // The nearest descendant of the starting script whose network differs from this process's: the
  // engine's namespace. Containers further down have namespaces of their own, and their process
  // ids may be lower than the engine's once the ids have wrapped, so the walk goes level by level
  // from the script, never in process-id order.
  std::vector<pid_t> level{peer.pid()};
  while (!level.empty()) {
    std::vector<pid_t> next;
    for (const pid_t pid : level) {
      const std::filesystem::path ns = fmt::format("/proc/{}/ns/net", pid);
      std::error_code link_ec;
      const std::filesystem::path target = std::filesystem::read_symlink(ns, link_ec);
      // The link's text identifies the namespace, so a different text means a different network.
      // An unreadable link, as of a process that has just ended, does not stop the search.
      if (!link_ec && target != own) return ns;
      const std::vector<pid_t> children = children_of(pid);
      next.insert(next.end(), children.begin(), children.end());
    }
    level = std::move(next);
  }
  throw std::runtime_error("no network namespace below engine process " +
                           std::to_string(peer.pid()));
}

void in_network_of(const EnginePeer& peer, const std::function<void()>& fn) {
  // setns moves only the calling thread, so its namespace is taken from thread-self and not from
  // the process. The open descriptor is what leads back after the switch.
  const util::UniqueFd own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  const util::UniqueFd engine(::open(engine_network_namespace(peer).c_str(), O_RDONLY | O_CLOEXEC));
  if (!own || !engine || ::setns(engine.get(), CLONE_NEWNET) != 0) {
    throw std::runtime_error("cannot enter the engine's network namespace");
  }
  try {
    fn();
  } catch (...) {
    if (::setns(own.get(), CLONE_NEWNET) != 0) std::abort();
    throw;
  }
  if (::setns(own.get(), CLONE_NEWNET) != 0) std::abort();
}

std::unique_ptr<ModuleKit> kit_in_network_of(const EnginePeer& peer, core::ModuleCatalog catalog) {
  std::unique_ptr<ModuleKit> kit;
  // Linux threads inherit the network namespace of the thread that creates them, so it is enough
  // that the constructor runs inside; the caller is back in its own when the kit is returned.
  in_network_of(peer, [&] { kit = std::make_unique<ModuleKit>(std::move(catalog)); });
  return kit;
}

EnginePeer& EnginePeer::docker() {
  static EnginePeer peer(EngineKind::docker);
  return peer;
}

EnginePeer& EnginePeer::podman() {
  static EnginePeer peer(EngineKind::podman);
  return peer;
}

EnginePeer::EnginePeer(EngineKind kind) : EnginePeer(kind, true) {}

EnginePeer::EnginePeer(EngineKind kind, bool started) : kind_(kind) {
  if (started) start();
}

std::string EnginePeer::socket_path() const { return (dir_ / "state" / "engine.sock").string(); }

void EnginePeer::restart() {
  stop();
  start();
}

// Does nothing while a script process is held. Otherwise it ends with socket_, skip_reason_ or
// error_ set, and the old reasons are cleared first so that a new try is judged on its own.
void EnginePeer::start() {
  if (pid_ > 0) return;
  skip_reason_.reset();
  error_.reset();
  const std::string name = kind_ == EngineKind::docker ? "docker" : "podman";
  const std::string script = source_dir() + "/scripts/engine-peer.sh";
  const std::string state = (dir_ / "state").string();
  const std::string log_path = (dir_ / "engine.log").string();
  const auto started = Clock::now();
  pid_ = spawn_tied_child({"/bin/bash", script, name, state}, log_path);
  if (pid_ < 0) {
    error_ = "cannot start " + script + " (log " + log_path + ")";
    return;
  }

  const std::string socket_path = this->socket_path();
  while (Clock::now() - started < kStartLimit) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the script, so its number may be reused; dropping it keeps stop() from
      // signalling a stranger.
      pid_ = -1;
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (code == 77) {
        skip_reason_ = tail(log(), 3);
      } else {
        error_ = fmt::format("{} exited with status {} while starting", script, code);
      }
      return;
    }
    // The file check only saves pointless connects. Readiness is a ping answered with 200, since a
    // socket file can exist with nobody listening.
    if (std::filesystem::exists(socket_path)) {
      try {
        if (request_on(socket_path, "GET", "/_ping", {}, {}).status == 200) {
          socket_ = socket_path;
          std::fprintf(stderr, "%s ready in %.1f s at %s\n", name.c_str(),
                       std::chrono::duration<double>(Clock::now() - started).count(),
                       socket_path.c_str());
          return;
        }
      } catch (const std::runtime_error&) {
        // Not listening yet.
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Set before stop(), which clears the socket and the process id but leaves the error for the
  // caller to read.
  error_ = fmt::format("{} did not answer within {} s", name, kStartLimit.count());
  stop();
}

EnginePeer::~EnginePeer() { stop(); }

void EnginePeer::stop() {
  socket_.clear();
  if (pid_ <= 0) return;
  const int status = stop_tied_child(pid_, kStopLimit);
  // The cgroups are named after the script's process id, so this has to come before pid_ is reset.
  if (!WIFEXITED(status)) remove_cgroups("vlmr-engine-" + std::to_string(pid_));
  pid_ = -1;
}

std::string EnginePeer::log() const { return read_file(dir_ / "engine.log"); }

nlohmann::json EngineResponse::json() const { return nlohmann::json::parse(body); }

EngineResponse engine_request(const EnginePeer& peer, std::string_view method,
                              std::string_view target, std::string body,
                              std::string_view content_type) {
  if (peer.socket().empty()) throw std::runtime_error("the engine is not running");
  return request_on(peer.socket(), method, target, std::move(body), content_type);
}

// Lays out the docker-save form in a work folder: a folder per layer and a config, each named by
// its digest, and a manifest that ties them together. The tar members are listed by name, so
// image.tar, written into the same folder, does not take itself in.
std::string test_image_tar(const ImageSpec& spec) {
  const std::optional<Layer> own = own_layer(spec);
  std::vector<const Layer*> layers{&busybox_layer()};
  if (own) layers.push_back(&*own);
  const std::string config = image_config(spec, layer_digests(own));
  const std::string config_name = sha256_hex(config) + ".json";
  TempDir work;
  std::vector<std::string> tar_args{"-cf", (work / "image.tar").string(), "-C",
                                    work.path().string(), "manifest.json", config_name};
  nlohmann::json layer_names = nlohmann::json::array();
  for (const Layer* layer : layers) {
    std::filesystem::create_directories(work / layer->digest);
    write_text(work / layer->digest / "layer.tar", layer->tar);
    layer_names.push_back(layer->digest + "/layer.tar");
    tar_args.push_back(layer->digest);
  }
  write_text(work / config_name, config);
  // Layers runs bottom first, in the same order as diff_ids in the config, because the engine
  // pairs the two by position.
  nlohmann::json manifest = nlohmann::json::array(
      {{{"Config", config_name}, {"RepoTags", {spec.name}}, {"Layers", layer_names}}});
  write_text(work / "manifest.json", manifest.dump());
  run_tar(tar_args);
  return read_file(work / "image.tar");
}

std::string load_test_image(const EnginePeer& peer, const ImageSpec& spec) {
  std::string tar = test_image_tar(spec);
  auto response = engine_request(peer, "POST", "/v1.41/images/load?quiet=1", std::move(tar),
                                 "application/x-tar");
  // dockerd reports a refused tarball inside a 200 answer's stream.
  if (response.status != 200 || response.body.find("\"error") != std::string::npos) {
    throw std::runtime_error(
        fmt::format("loading {}: HTTP {} {}", spec.name, response.status, response.body));
  }
  // The id is the digest of the config, worked out again here and not read from the answer. It is
  // right only while test_image_tar and this call produce the same config, own layer included.
  return "sha256:" + sha256_hex(image_config(spec, layer_digests(own_layer(spec))));
}

nlohmann::json engine_json(const EnginePeer& peer, std::string_view method, std::string target,
                           std::string body) {
  auto response = engine_request(peer, method, "/v1.41" + target, std::move(body));
  // A redirect counts as a failure as well. An answer without a body, such as a 204, gives a null
  // value below, since parsing an empty text would throw.
  if (response.status >= 300) {
    throw std::runtime_error(
        fmt::format("{} {}: HTTP {} {}", method, target, response.status, response.body));
  }
  return response.body.empty() ? nlohmann::json() : response.json();
}

}  // namespace velmora::testing
