// One controller session: connect (mutually authenticated TLS WebSocket), register, run the
// modules and read controller messages until the connection ends. The connection loop runs one
// session per pass and acts on how it ended.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "error.hpp"
#include "identity.hpp"
#include "module/host.hpp"
#include "module/registry.hpp"
#include "modules/cache/roots.hpp"
#include "util/task.hpp"
#include "worker_context.hpp"

namespace velmora::link {

struct SessionEnded {
  bool operator==(const SessionEnded&) const = default;
};
struct SessionRejected {
  bool operator==(const SessionRejected&) const = default;
};
struct SessionRefused {
  std::string reason;
  bool operator==(const SessionRefused&) const = default;
};
struct SessionRedirect {
  std::string url;  // a WebSocket URL of the leading controller
  bool operator==(const SessionRedirect&) const = default;
};
struct SessionProtocolMismatch {
  std::string expected_revision;
  std::string received_revision;
  std::optional<std::string> release_base;
  std::optional<std::string> build_id;
  bool operator==(const SessionProtocolMismatch&) const = default;
};

// How one session ended. A session that fails before it has an outcome (TLS, WebSocket or
// registration failure) returns a WorkerError instead.
using SessionOutcome = std::variant<SessionEnded, SessionRejected, SessionRefused, SessionRedirect,
                                    SessionProtocolMismatch>;

// Everything one session borrows from the connection loop. Timings are parameters so tests can
// scale them down.
struct SessionParams {
  std::string ws_url;  // "wss://host:port/ws/worker"
  link::Identity identity;
  std::shared_ptr<const core::WorkerContext> worker;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds keepalive{10'000};

  // Where the acknowledgement's credentials and the data gateway's key live; empty:
  // identity_dir().
  std::filesystem::path identity_dir;
  // The installation id file; empty: machine_id_path().
  std::filesystem::path machine_id_file;
  // The runtime directory (hand-over record); empty: update::runtime_dir().
  std::filesystem::path runtime_dir;
  // The Docker Engine's socket; none: DOCKER_HOST when it names a "unix://" socket, else
  // "/var/run/docker.sock".
  std::optional<std::filesystem::path> docker_socket;
  // The process's module host; none: a host of this session's own with the production modules.
  std::shared_ptr<core::ModuleHost> host;
  // How long module work may take to wind down when the session ends before it is aborted.
  std::chrono::milliseconds module_grace{5000};
  // What the model cache roots are resolved against; none: this process's environment.
  std::optional<cache::CacheEnvironment> cache_environment;
};

// Runs on the runtime. Cancellable: aborting it tears the session down in the same order as an
// ordinary end (writer and command tasks, shutdown hooks, module gates). The host's event sink
// carries this session's channel while it runs; the host's gates are open only while it runs.
util::Task<std::expected<SessionOutcome, core::WorkerError>> run_controller_session(
    SessionParams params);

}  // namespace velmora::link
