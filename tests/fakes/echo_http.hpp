// A plain HTTP/1.1 server on 127.0.0.1 that answers every request with 200 and the request's own
// body (nginx cannot echo a body), and records what it received. Set `hold` to read requests and
// never answer them, for clients that must give up.
//
// Test helper: runs on a thread and io_context of its own; set-up failures throw. Every member is
// callable from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora::testing {

struct EchoedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case; the last value of each
  std::string body;
};

class EchoHttp {
 public:
  EchoHttp();
  ~EchoHttp();
  EchoHttp(const EchoHttp&) = delete;
  EchoHttp& operator=(const EchoHttp&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<EchoedRequest> requests() const;
  // Connections accepted and not yet closed by the client.
  int open_connections() const { return open_.load(); }

  std::atomic<bool> hold{false};

 private:
  void accept();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> open_{0};
  mutable std::mutex mu_;
  std::vector<EchoedRequest> requests_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace velmora::testing
