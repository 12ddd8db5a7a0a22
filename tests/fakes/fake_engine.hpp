// A scripted stand-in for the Docker Engine API: an HTTP/1.1 server on a Unix socket, for the
// cases the real engine cannot show (a newer API version, an engine that never answers, broken
// HTTP). Each connection carries one request and is closed after its answer.
//
// Test helper: runs on a thread and io_context of its own; set-up failures throw. Every member is
// callable from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace velmora::testing {

struct EngineReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Not empty: the body goes out chunked, one chunk per piece, each after `pause`.
  std::vector<std::string> chunks;
  std::chrono::milliseconds pause{0};
  // Set: these bytes go out instead of an HTTP answer, then the connection is closed.
  std::optional<std::string> raw;
  // The request is read and never answered; the connection stays open until the client closes it.
  bool never = false;

  static EngineReply json(int status, std::string body);
  static EngineReply text(int status, std::string body);
  static EngineReply chunked(std::vector<std::string> pieces, std::chrono::milliseconds pause);
  static EngineReply raw_bytes(std::string bytes);
  static EngineReply never_answer();
};

struct EngineRequest {
  std::string method;
  std::string target;
  std::string body;
  std::string content_type;
  std::string host;
};

class FakeEngine {
 public:
  // Listens at `socket`, which must not exist yet; removes it on destruction.
  explicit FakeEngine(std::filesystem::path socket);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  const std::filesystem::path& socket() const { return socket_; }

  // Answers `method` requests for exactly `target`, or for every target beginning with it when
  // `prefix`. Exact rules are looked up first, then prefix rules in the order they were added; a
  // request no rule matches gets 404 {"message":"page not found"}.
  void on(std::string method, std::string target, EngineReply reply, bool prefix = false);
  // An exact rule that answers only the next `times` requests it matches and is then dropped, so
  // a rule added after it for the same target answers from then on (a resource that appears).
  void on_times(std::string method, std::string target, EngineReply reply, std::size_t times);

  // Every request read so far, in arrival order.
  std::vector<EngineRequest> requests() const;
  // Connections accepted whose client has not closed them yet (or whose answer is still going).
  std::size_t open_connections() const { return open_.load(); }

 private:
  struct Rule {
    std::string method;
    std::string target;
    bool prefix = false;
    EngineReply reply;
    std::optional<std::size_t> remaining;
  };

  EngineReply reply_for(const EngineRequest& request);
  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<void> session(boost::asio::local::stream_protocol::socket peer);

  std::filesystem::path socket_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;              // guarded by mu_
  std::vector<EngineRequest> requests_;  // guarded by mu_
  std::atomic<std::size_t> open_{0};
  // Destroyed first, by hand, so that the suspended sessions it drops still find the members
  // above alive.
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
  std::thread thread_;
};

}  // namespace velmora::testing
