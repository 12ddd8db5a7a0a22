// A plain HTTP/1.1 server on 127.0.0.1 for what nginx cannot do on demand: answers that break
// off after k bytes, stall, send more than was asked, or carry a Retry-After as an HTTP date.
// It serves byte buffers by path with single byte ranges (206, Content-Range), and a script per
// path overrides the next answers one by one; once a path's script is used up, its buffer is
// served normally. Every request is recorded.
//
// Test helper: runs on a thread and io_context of its own; set-up failures throw. Every member is
// callable from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora::testing {

struct ScriptedAnswer {
  // A status other than 0 answers with it, these headers and an empty body instead of content.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Serve the whole buffer with 200 even when a range was asked for.
  bool ignore_range = false;
  // Close the connection after this many body bytes (the declared length stays the full one).
  std::optional<std::size_t> truncate_after;
  // After `stall_after` body bytes, send nothing for `stall`, then close the connection.
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall{0};
  // Bytes appended beyond what was asked for, included in the declared length.
  std::size_t extra = 0;
};

struct ScriptedRequest {
  std::string method;
  std::string target;
  std::optional<std::string> range;          // the Range header, if sent
  std::optional<std::string> authorization;  // the Authorization header, if sent
};

class ScriptedHttp {
 public:
  ScriptedHttp();
  // Listens on 127.0.0.1 of the network namespace `network_namespace` (a "/proc/<pid>/ns/net"
  // path), for a client that lives there, such as a container engine in namespaces of its own.
  explicit ScriptedHttp(const std::filesystem::path& network_namespace);
  ~ScriptedHttp();
  ScriptedHttp(const ScriptedHttp&) = delete;
  ScriptedHttp& operator=(const ScriptedHttp&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;

  // Serves `content` at `path` (404 for paths without content).
  void serve(const std::string& path, std::string content);
  // The next answers for `path`, one per request, after any still queued.
  void script(const std::string& path, std::vector<ScriptedAnswer> answers);
  std::vector<ScriptedRequest> requests() const;
  std::vector<ScriptedRequest> requests(const std::string& path) const;

 private:
  void accept();
  struct Plan {
    std::string head;
    std::shared_ptr<const std::string> content;  // the body is [offset, offset + length) of it,
    std::size_t offset = 0;                      // then `extra` filler bytes
    std::size_t length = 0;
    std::size_t extra = 0;
    std::optional<std::size_t> cut;  // send this many body bytes, then stall/close
    std::chrono::milliseconds stall{0};
  };
  Plan answer(const ScriptedRequest& request);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> content_;  // guarded by mu_
  std::map<std::string, std::deque<ScriptedAnswer>> scripts_;          // guarded by mu_
  std::vector<ScriptedRequest> requests_;                              // guarded by mu_
  std::thread thread_;
};

}  // namespace velmora::testing
