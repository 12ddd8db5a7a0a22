// Plain HTTP/1.1 to the engines on this node: one request, its answer head awaited, its body
// streamed. Idle connections are kept per host and port and reused, so a steady stream of relayed
// requests does not pay a TCP set-up each. Shared by every connection of the data gateway; callable
// from any runtime task.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/serve/http.hpp"
#include "util/task.hpp"

namespace velmora::gateway {

struct UpstreamRequest {
  std::string method;  // standard or not, sent as given
  std::string host;    // a name or an IP text
  std::uint16_t port = 0;
  std::string target;               // path and query, as forwarded
  std::vector<HttpHeader> headers;  // sent in order; the client adds "host" and "content-length"
  std::string body;
};

struct UpstreamResponse {
  unsigned status = 0;
  std::vector<HttpHeader> headers;  // names lower case, in the engine's order
  // The rest of the answer as it arrives; its length is the engine's "content-length" when the
  // engine framed it so, else none. When it ends cleanly on a reusable connection, the connection
  // goes back to the pool.
  std::unique_ptr<StreamBody> body;
};

struct UpstreamClientOptions {
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  // Idle connections kept per host and port; more are closed when they come back.
  std::size_t max_idle_per_host = 32;
  // An idle connection older than this is not reused.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  std::size_t header_limit = 64 * 1024;
};

class UpstreamClient : public std::enable_shared_from_this<UpstreamClient> {
 public:
  explicit UpstreamClient(UpstreamClientOptions options = {});
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Sends the request and waits for the answer head. The error names what failed ("connect
  // 127.0.0.1:8000: Connection refused", "read response head: end of stream", ...). A kept
  // connection that turns out closed before any answer byte is retried once on a new one.
  util::Task<std::expected<UpstreamResponse, std::string>> send(UpstreamRequest request);

  // Idle connections kept now (tests).
  std::size_t idle_connections() const;

 private:
  struct Pool;
  UpstreamClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace velmora::gateway
