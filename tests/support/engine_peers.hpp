// Real container engines for tests: dockerd (Engine API up to 1.41) and podman's Engine API
// service, each started by scripts/engine-peer.sh in its own namespaces with its state in a
// temporary directory; test images built here from the host's static busybox; and a plain HTTP
// client on the engine's socket for setting up and checking what the code under test did.
//
// Containers really run. Network modes that work: "none" and "host" (the engine's private
// namespace, loopback only) on both engines; dockerd's default also starts (it has no bridge).
// Use "none" with podman.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "module/registry.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {

class ModuleKit;

enum class EngineKind { docker, podman };

// One running engine. Not thread-safe to stop; `socket()` and the requests below may be used from
// any thread while it runs.
class EnginePeer {
 public:
  // The engine of this test process, started on the first call (a few seconds) and stopped when
  // the process exits. The first call must come from a thread that lives until then (the test's
  // main thread): the engine is bound to that thread's life, so that it also goes when the
  // process dies without running its exit handlers.
  static EnginePeer& docker();
  static EnginePeer& podman();

  // A separate engine, for tests of starting and stopping itself. Blocks until it answers or has
  // failed (see `skip_reason` and `error`).
  explicit EnginePeer(EngineKind kind);
  // With `started` false only the state folder is made: the engine runs at start(), on the socket
  // `socket_path()` names from the beginning (for code that must meet an engine that comes later).
  EnginePeer(EngineKind kind, bool started);
  ~EnginePeer();
  EnginePeer(const EnginePeer&) = delete;
  EnginePeer& operator=(const EnginePeer&) = delete;

  // Stops the containers, the engine and its namespaces and waits for all of them (a few
  // seconds). Idempotent.
  void stop();
  // Starts the engine again after stop() (or a deferred construction) with the same state folder
  // and socket path: its images and containers are still there. Blocks as the constructor does.
  void start();
  // stop() then start(): an engine restart as the code under test sees it.
  void restart();

  EngineKind kind() const { return kind_; }
  bool running() const { return pid_ > 0 && !skip_reason_ && !error_; }
  // The engine's API socket (empty unless running).
  const std::string& socket() const { return socket_; }
  // Where the socket is whenever the engine runs.
  std::string socket_path() const;
  // Why the engine cannot run on this machine: tests skip.
  const std::optional<std::string>& skip_reason() const { return skip_reason_; }
  // Why it failed to start although it should have: tests fail.
  const std::optional<std::string>& error() const { return error_; }
  // The starting script's process (the engine goes when it goes), and the engine's state folder.
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // What the engine has logged so far, for failure messages.
  std::string log() const;

 private:
  EngineKind kind_;
  TempDir dir_;
  pid_t pid_ = -1;
  std::string socket_;
  std::optional<std::string> skip_reason_;
  std::optional<std::string> error_;
};

// The network namespace the running engine lives in ("/proc/<pid>/ns/net" of one of its
// processes), where its 127.0.0.1 is: a server meant for the engine to reach listens there.
// Throws std::runtime_error when the engine does not run.
std::filesystem::path engine_network_namespace(const EnginePeer& peer);

// Runs `fn` on the calling thread inside the engine's network namespace, then puts the thread
// back into its own (aborting the process when it cannot: staying there would silently change
// every later test). Threads `fn` starts stay in the engine's namespace. Throws
// std::runtime_error when the namespace cannot be entered; rethrows what `fn` throws.
void in_network_of(const EnginePeer& peer, const std::function<void()>& fn);

// A module kit whose runtime threads, and the blocking-pool threads they start, live in the
// engine's network namespace: containers on the engine's "host" network listen on the engine's
// loopback, which the code under test must reach.
std::unique_ptr<ModuleKit> kit_in_network_of(
    const EnginePeer& peer, core::ModuleCatalog catalog = core::production_catalog());

// Skips the current test when `peer` cannot run here, fails it when it should have but did not.
#define VLMR_REQUIRE_ENGINE(peer)                                                \
  do {                                                                           \
    if ((peer).skip_reason()) GTEST_SKIP() << *(peer).skip_reason();             \
    if ((peer).error()) GTEST_FAIL() << *(peer).error() << "\n" << (peer).log(); \
  } while (0)

struct EngineResponse {
  unsigned status = 0;
  std::string body;
  // The body parsed as JSON; throws when it is not.
  nlohmann::json json() const;
};

// One HTTP/1.1 request on the engine's socket (`target` with its version prefix, e.g.
// "/v1.41/containers/json"). Throws std::runtime_error when the engine cannot be reached.
EngineResponse engine_request(const EnginePeer& peer, std::string_view method,
                              std::string_view target, std::string body = {},
                              std::string_view content_type = "application/json");

// engine_request at API 1.41 as JSON (null for an empty body). Throws std::runtime_error naming
// the request for an answer of 300 or above.
nlohmann::json engine_json(const EnginePeer& peer, std::string_view method, std::string target,
                           std::string body = {});

struct ImageHealthcheck {
  std::vector<std::string> test;  // e.g. {"CMD-SHELL", "test -f /tmp/ready"}
  std::chrono::milliseconds interval{1000};
  // The engine's own default: a check's verdict must come from its command, not from how long a
  // loaded machine takes to start it inside the container (a timed-out check counts as failed).
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds start_period{0};
  int retries = 3;
};

// The root file system holds /bin/busybox and the applets sh, cat, sleep, echo, true, false,
// nc, env, kill, test and httpd as symlinks to it; PATH is /bin unless `env` sets it.
struct ImageSpec {
  std::string name;  // name:tag
  std::vector<std::string> cmd;
  std::vector<std::string> env;  // "K=V"
  std::optional<ImageHealthcheck> healthcheck;
  // The config's "created" time (RFC 3339); unset: the epoch, so the image looks old.
  std::optional<std::string> created;
  // Non-empty: a second layer holding this text as /vlmr-own-layer. Every test image shares the
  // busybox layer, which an engine that keeps any of them never fetches again; a test that
  // deletes its image (forget_image) to pull it anew, or breaks a layer in a registry, gives its
  // image a text no other image has (e.g. the test's name) and works on this layer.
  std::string own_layer;
};

// The image as a docker-save tarball.
std::string test_image_tar(const ImageSpec& spec);

// Builds the image and loads it into the engine (POST /images/load). Returns the image id
// ("sha256:..."). Throws std::runtime_error when the engine refuses it.
std::string load_test_image(const EnginePeer& peer, const ImageSpec& spec);

}  // namespace velmora::testing
