// The Docker Engine API client: HTTP/1.1 over the engine's Unix socket.
//
// Every request goes to "/v" + the client's API version + the path, the ping included; there is
// no version negotiation, so an engine older than the version answers with its own HTTP 400
// ("client version 1.45 is too new ...") and that is the error. Path segments and query values
// are percent-encoded, so a container id holding "/", "?", "#" or "%" names a container and never
// another endpoint; ordinary ids and names go out byte for byte.
//
// An answer (status line, headers, and a body that is not streamed) must arrive within the
// client's request time-out. A streamed body (events, followed logs, pulls) is bounded only for
// its answer header: once the stream has begun it is read for as long as the caller wants.
//
// Errors carry what failed: the engine's HTTP status and its "message" for an error answer, the
// system error for the socket. docker_error_text() is their display text, which commands append
// to their step prefix ("start_container: " + text).
//
// A client is a value (the socket path, the version, the time-out): copy it freely. Its
// operations are coroutines that run on the caller's executor; any number may run at once, each
// on a connection of its own, and each keeps what it needs, so the client may go away before an
// operation ends. Aborting the awaiting task closes that connection at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::docker {

inline constexpr std::string_view kEngineApiVersion = "1.45";
inline constexpr std::chrono::seconds kEngineRequestTimeout{120};
inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";

struct EngineError {
  enum class Kind {
    kSocket,    // connecting to or talking over the socket failed
    kTimeout,   // no complete answer within the request time-out
    kAnswer,    // the engine answered with an error status (status and message set)
    kMalformed  // the answer is not HTTP, is cut short, too large, or its body is unusable
  };
  Kind kind = Kind::kSocket;
  int status = 0;       // HTTP status of an error answer; 0 otherwise
  std::string message;  // the engine's "message", or what went wrong

  bool is_status(int code) const { return kind == Kind::kAnswer && status == code; }
};

// The display text of an engine error: for an error answer it holds the HTTP status and the
// engine's message (so "could not select device driver ..." reaches the controller as the engine
// wrote it).
std::string docker_error_text(const EngineError& error);

template <class T>
using EngineResult = std::expected<T, EngineError>;

using Query = std::vector<std::pair<std::string, std::string>>;
// Request header fields beyond those every request carries (e.g. "X-Registry-Auth" of a pull).
using Headers = std::vector<std::pair<std::string, std::string>>;

// One answer with a complete body.
struct EngineAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// A streamed body being read. Each next() yields the next piece of the body as it arrives
// (chunk boundaries are not preserved), or none at its end. Destroying the stream closes the
// connection. Use it from one task at a time.
class EngineStream {
 public:
  class Impl;
  explicit EngineStream(std::unique_ptr<Impl> impl);
  EngineStream(EngineStream&&) noexcept;
  EngineStream& operator=(EngineStream&&) noexcept;
  ~EngineStream();

  int status() const;
  const std::string& content_type() const;
  util::Task<EngineResult<std::optional<std::string>>> next();

 private:
  std::unique_ptr<Impl> impl_;
};

class EngineClient {
 public:
  EngineClient(std::filesystem::path socket,
               std::string api_version = std::string(kEngineApiVersion),
               std::chrono::steady_clock::duration request_timeout = kEngineRequestTimeout);

  const std::filesystem::path& socket() const { return socket_; }
  const std::string& api_version() const { return api_version_; }

  // The request with `path` (segments already built with path_segment()), `query` and an
  // optional JSON body. A 2xx answer is returned whole; any other status is an kAnswer error.
  util::Task<EngineResult<EngineAnswer>> request(std::string method, std::string path,
                                                 Query query = {},
                                                 std::optional<std::string> json_body = {}) const;

  // request() whose 2xx body is parsed as JSON (an empty body gives null).
  util::Task<EngineResult<json::Value>> request_json(
      std::string method, std::string path, Query query = {},
      std::optional<std::string> json_body = {}) const;

  // Starts a request whose body is read as a stream; the request time-out covers only the
  // answer's header. A non-2xx answer is read whole (within the time-out) and is an error.
  util::Task<EngineResult<EngineStream>> stream(std::string method, std::string path,
                                                Query query = {},
                                                std::optional<std::string> body = {},
                                                std::string content_type = "application/json",
                                                Headers headers = {}) const;

  // GET "/_ping".
  util::Task<EngineResult<void>> ping() const;

 private:
  std::filesystem::path socket_;
  std::string api_version_;
  std::chrono::steady_clock::duration request_timeout_;
};

// `segment` percent-encoded for one path segment: unreserved characters stay, everything else
// (among them "/", "?", "#", "%") becomes %XX.
std::string path_segment(std::string_view segment);

// Opens the engine API: DOCKER_HOST when it begins with "unix://", else
// "unix:///var/run/docker.sock" (any other scheme is ignored); the socket path must exist. The
// error is "docker socket unavailable: " and why.
// The client of the socket at `path` (a test seam and connect_docker's last step); the path
// must exist, else "docker socket unavailable: " and why.
std::expected<EngineClient, std::string> open_docker_socket(
    const std::filesystem::path& path, std::string api_version = std::string(kEngineApiVersion),
    std::chrono::steady_clock::duration request_timeout = kEngineRequestTimeout);

std::expected<EngineClient, std::string> connect_docker(
    std::string api_version = std::string(kEngineApiVersion),
    std::chrono::steady_clock::duration request_timeout = kEngineRequestTimeout);

}  // namespace velmora::docker
