/*
 * Drives one nghttp2 client session over a blocking socket, optionally through OpenSSL. Requests
 * and resets are only queued in the session; flush() moves the queued bytes to the socket, and
 * receive() feeds arriving bytes back into the session. While that happens nghttp2 calls the
 * callbacks, which record the results in exchanges_ and goaway_ and take request bodies from
 * uploads_. run_until() alternates the two directions until the caller's condition holds. The
 * connection must be up before a request is queued, because the session is created last in the
 * constructor.
 */
#include "support/h2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace velmora::testing {

// Gives the first match in arrival order, compared case-sensitively; HTTP/2 field names travel in
// lower case, so ask in lower case. The status is kept apart and is not found here.
std::optional<std::string> H2Exchange::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

struct H2Client::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;

  // Any of these may still be unset when the constructor returned early. SSL_free does not close a
  // descriptor given with SSL_set_fd, so it is closed separately, after everything that uses it.
  ~Impl() {
    if (session != nullptr) nghttp2_session_del(session);
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

struct H2ClientCallbacks {
  static H2Client& client(void* user_data) { return *static_cast<H2Client*>(user_data); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user_data) {
    // Interim responses and trailers are HEADERS frames too. Their fields are appended to the same
    // list, and a later status replaces an earlier one: 103 followed by 200 leaves 200.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Exchange& e = client(user_data).exchanges_[frame->hd.stream_id];
    const std::string n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      e.status = std::stoi(v);
    } else {
      e.headers.emplace_back(n, v);
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                     std::size_t length, void* user_data) {
    H2Exchange& e = client(user_data).exchanges_[stream];
    e.body.append(reinterpret_cast<const char*>(data), length);
    ++e.data_frames;
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    H2Client& c = client(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) c.goaway_ = frame->goaway.error_code;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      c.exchanges_[frame->hd.stream_id].reset = frame->rst_stream.error_code;
    }
    // This marks only the server's half as finished. A request held open with end false can have
    // ended set while closed stays false, since the stream closes once both halves are done or it
    // is reset.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      c.exchanges_[frame->hd.stream_id].ended = true;
    }
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream, std::uint32_t, void* user_data) {
    H2Client& c = client(user_data);
    c.exchanges_[stream].closed = true;
    // Only the unsent body is dropped; the exchange stays so that a test can read it after the
    // stream has closed.
    c.uploads_.erase(stream);
    return 0;
  }

  static ssize_t read_upload(nghttp2_session*, std::int32_t stream, std::uint8_t* buf,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                             void* user_data) {
    H2Client& c = client(user_data);
    auto it = c.uploads_.find(stream);
    if (it == c.uploads_.end()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    H2Client::Upload& up = it->second;
    const std::size_t n = std::min(length, up.body.size() - up.offset);
    // Deferring makes nghttp2 stop asking for this stream's data, which keeps the request open
    // without an END_STREAM. An empty body with end set passes this check and finishes below with
    // zero bytes and the EOF flag.
    if (n == 0 && !up.end) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buf, up.body.data() + up.offset, n);
    up.offset += n;
    // For a body of 20000 bytes read with a length of 16384, the first call copies 16384 and the
    // second 3616, and only the second sets EOF.
    if (up.offset == up.body.size() && up.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Client::H2Client(std::uint16_t port, H2ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(impl_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  int one = 1;
  ::setsockopt(impl_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (options.tls) {
    impl_->ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_NONE, nullptr);
    if (options.alpn) {
      // ALPN takes each name with a one-byte length in front: h2 becomes the byte 2 and then the
      // two letters, 3 bytes in all.
      std::string wire(1, static_cast<char>(options.alpn->size()));
      wire += *options.alpn;
      SSL_CTX_set_alpn_protos(impl_->ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()));
    }
    impl_->ssl = SSL_new(impl_->ctx);
    SSL_set_fd(impl_->ssl, impl_->fd);
    if (SSL_connect(impl_->ssl) != 1) return;
  }

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, H2ClientCallbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, H2ClientCallbacks::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, H2ClientCallbacks::on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, H2ClientCallbacks::on_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Until the server's SETTINGS arrive, its stream limit is not assumed: a test can exceed it.
  nghttp2_option_set_peer_max_concurrent_streams(option, 1000);
  // The session keeps this object's address as user data for every callback, so the client must
  // stay where it is. The callbacks and options are copied, which lets both be freed right after.
  nghttp2_session_client_new2(&impl_->session, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  const std::array<nghttp2_settings_entry, 1> settings = {
      {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.window}}};
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // The SETTINGS entry covers only the windows of streams. The connection window, stream 0, is not
  // changed by SETTINGS and has to be raised separately, or it would limit large bodies first.
  nghttp2_session_set_local_window_size(impl_->session, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(options.window));
  connected_ = true;
}

H2Client::~H2Client() = default;

std::int32_t H2Client::request(std::string_view method, std::string_view path,
                               std::vector<std::pair<std::string, std::string>> headers,
                               std::optional<std::string> body, bool end) {
  // Pseudo-header fields must come before ordinary ones, so the caller's headers are appended
  // after these four.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", std::string(method)},
      {":scheme", impl_->ssl != nullptr ? "https" : "http"},
      {":authority", "127.0.0.1"},
      {":path", std::string(path)}};
  fields.insert(fields.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                   reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = H2ClientCallbacks::read_upload;
  const std::int32_t id = nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(),
                                                 body ? &provider : nullptr, nullptr);
  if (id > 0) {
    exchanges_[id];
    // Storing the body after submitting is early enough, because read_upload runs only when
    // flush() asks the session for output. A failed submission returns a negative id and records
    // nothing.
    if (body) uploads_[id] = Upload{std::move(*body), 0, end};
  }
  return id;
}

void H2Client::reset(std::int32_t stream) {
  nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
}

bool H2Client::write_all(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = 0;
    if (impl_->ssl != nullptr) {
      n = SSL_write(impl_->ssl, data, static_cast<int>(size));
    } else {
      // A plain send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to
      // a closed peer into an error instead of a SIGPIPE that would end the test process.
      n = ::send(impl_->fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool H2Client::flush() {
  if (!connected_ || closed_) return false;
  for (;;) {
    const std::uint8_t* data = nullptr;
    // The returned bytes belong to the session and are valid only until the next call, so they are
    // written out completely before the loop asks again.
    const ssize_t n = nghttp2_session_mem_send(impl_->session, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(data, static_cast<std::size_t>(n))) {
      closed_ = true;
      return false;
    }
  }
}

bool H2Client::receive(std::chrono::milliseconds wait) {
  // Bytes OpenSSL has already decrypted no longer show up in poll, so waiting on the socket could
  // stall while data is at hand.
  const bool buffered = impl_->ssl != nullptr && SSL_pending(impl_->ssl) > 0;
  if (!buffered) {
    pollfd p{impl_->fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(wait.count(), 0)));
    // A timeout is not a failure: true means the connection is still usable, not that something
    // was read.
    if (ready <= 0) return true;
  }
  std::array<std::uint8_t, 64 * 1024> buf{};
  ssize_t n = 0;
  if (impl_->ssl != nullptr) {
    n = SSL_read(impl_->ssl, buf.data(), static_cast<int>(buf.size()));
  } else {
    n = ::recv(impl_->fd, buf.data(), buf.size(), 0);
  }
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  if (nghttp2_session_mem_recv(impl_->session, buf.data(), static_cast<std::size_t>(n)) < 0) {
    closed_ = true;
    return false;
  }
  return true;
}

bool H2Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // Even when sending or receiving fails, the condition is asked once more, since what arrived
    // earlier may already satisfy it.
    if (!flush()) return done();
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waits are cut to 50 ms so that the condition and the deadline are checked regularly; with
    // 120 ms left and a silent server they last about 50, 50 and 20 ms.
    if (!receive(std::min(left, std::chrono::milliseconds(50)))) return done();
  }
}

bool H2Client::finish(std::int32_t stream, std::chrono::milliseconds limit) {
  return run_until([this, stream] { return exchanges_[stream].closed; }, limit);
}

}  // namespace velmora::testing
