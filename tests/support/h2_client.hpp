// A small blocking HTTP/2 client for tests: prior knowledge over plain TCP, or over TLS without
// ALPN, with requests and stream resets made by hand and what the server sends kept per stream.
// Everything happens on the calling thread, inside run_until().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::testing {

struct H2Exchange {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t data_frames = 0;
  bool ended = false;                  // the server's END_STREAM
  std::optional<std::uint32_t> reset;  // the server's RST_STREAM code
  bool closed = false;

  std::optional<std::string> header(std::string_view name) const;
};

struct H2ClientOptions {
  bool tls = false;
  // The one protocol offered in ALPN over TLS; none offers nothing.
  std::optional<std::string> alpn;
  // Stream and connection receive windows of the client.
  std::uint32_t window = 16u << 20;
};

class H2Client {
 public:
  // Connects to 127.0.0.1:port; the preface and the client's SETTINGS leave with the first
  // flush. connected() tells whether the TCP (and TLS) connection is up.
  explicit H2Client(std::uint16_t port, H2ClientOptions options = {});
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool connected() const { return connected_; }

  // Queues a request; `body` is sent as DATA (a request without one ends with its HEADERS).
  // With `end` false the request stays open after its body.
  std::int32_t request(std::string_view method, std::string_view path,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       std::optional<std::string> body = std::nullopt, bool end = true);
  // Queues RST_STREAM(CANCEL) for the stream.
  void reset(std::int32_t stream);
  // Writes everything queued, without reading. False when the connection failed.
  bool flush();

  // Sends and receives until `done()` holds (true), the server closes the connection or the
  // limit passes (false).
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Until the stream is closed.
  bool finish(std::int32_t stream, std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Never null for a stream this client opened.
  const H2Exchange& exchange(std::int32_t stream) { return exchanges_[stream]; }
  // The server closed the connection (or broke it).
  bool server_closed() const { return closed_; }
  // The error code of the server's GOAWAY, once one arrived.
  std::optional<std::uint32_t> goaway() const { return goaway_; }

  struct Impl;

 private:
  bool write_all(const std::uint8_t* data, std::size_t size);
  // One read from the connection into the session; false when it ended or failed.
  bool receive(std::chrono::milliseconds wait);

  std::unique_ptr<Impl> impl_;
  bool connected_ = false;
  bool closed_ = false;
  std::optional<std::uint32_t> goaway_;
  std::map<std::int32_t, H2Exchange> exchanges_;
  struct Upload {
    std::string body;
    std::size_t offset = 0;
    bool end = true;
  };
  std::map<std::int32_t, Upload> uploads_;

  friend struct H2ClientCallbacks;
};

}  // namespace velmora::testing
