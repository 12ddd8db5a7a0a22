#include "gateway/serve/http2.hpp"

#include <nghttp2/nghttp2.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <span>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "gateway/serve/transport.hpp"
#include "util/text.hpp"

namespace velmora::gateway {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A stream may have this much request body in flight; the handler's reading reopens it, so an
// upload runs at the speed the handler takes it while a stream buffers at most this.
constexpr std::int32_t kStreamWindow = 1 << 20;
// All streams of a connection together.
constexpr std::int32_t kConnectionWindow = 4 << 20;
constexpr std::size_t kHttp2ReadChunk = 64 * 1024;
constexpr std::size_t kFrameHeader = 9;
// The library cuts DATA frames at this size (the least every peer accepts) unless asked for more;
// flow control can make a frame shorter, never longer.
constexpr std::size_t kDataFramePayload = 16384;
// The GOAWAY of a closing connection gets this long to leave; the client is going away anyway.
constexpr Clock::duration kClosingFlushLimit = std::chrono::seconds(1);
// Client stream resets: a burst, then so many per second; beyond that the connection is closed.
constexpr std::uint64_t kResetBurst = 1000;
constexpr std::uint64_t kResetRate = 33;

long long http2_millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool is_cancellation(const boost::system::system_error& error) {
  return error.code() == asio::error::operation_aborted;
}

// Framing and persistence belong to the server, and HTTP/2 forbids the connection-specific
// fields outright.
bool is_withheld_header(std::string_view lower_name) {
  static constexpr std::array<std::string_view, 7> kWithheld = {
      "content-length", "date",    "connection",      "transfer-encoding",
      "keep-alive",     "upgrade", "proxy-connection"};
  return std::find(kWithheld.begin(), kWithheld.end(), lower_name) != kWithheld.end();
}

std::string_view as_view(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

// One coroutine's wake-up on the connection's strand. A notify that comes before the wait is
// kept, so none is lost between a check and the wait that follows it.
struct Wakeup {
  explicit Wakeup(const asio::any_io_executor& strand) : timer(strand) {}

  void notify() {
    signalled = true;
    if (waiting) timer.cancel();
  }

  asio::steady_timer timer;
  bool signalled = false;
  bool waiting = false;
};

// True when notified, false when `deadline` passed first. Throws operation_aborted when the
// waiting task is cancelled.
util::Task<bool> wait_until(Wakeup& w, Clock::time_point deadline) {
  if (std::exchange(w.signalled, false)) co_return true;
  w.timer.expires_at(deadline);
  w.waiting = true;
  util::Task<std::tuple<error_code>> expiring =
      w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(expiring);
  w.waiting = false;
  if (util::detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    util::detail::throw_operation_aborted();
  }
  co_return std::exchange(w.signalled, false);
}

struct AnswerBudget;

// Answer bytes handed to the library. File bytes are laid out as the DATA frames they become:
// each payload slot of `slot` bytes follows room for its frame header, so a run of frames leaves
// in one piece of memory. With `slot` 0 the payload is contiguous. A buffer that counts against
// its connection's budget gives its payload back when the last frame referring to it is written.
struct AnswerBuffer {
  AnswerBuffer() = default;
  AnswerBuffer(const AnswerBuffer&) = delete;
  AnswerBuffer& operator=(const AnswerBuffer&) = delete;
  ~AnswerBuffer();

  std::string bytes;
  std::size_t payload = 0;
  std::size_t slot = 0;
  std::shared_ptr<AnswerBudget> budget;  // null for an answer's own text

  // Where payload byte `i` lies in `bytes`.
  std::size_t at(std::size_t i) const {
    return slot == 0 ? i : (i / slot) * (slot + kFrameHeader) + kFrameHeader + i % slot;
  }
  // Payload bytes from `i` to the end of its slot (or of the payload).
  std::size_t run(std::size_t i) const {
    return slot == 0 ? payload - i : std::min(payload - i, slot - i % slot);
  }
  // Room for `n` payload bytes laid out in slots of `slot_size` (0: contiguous).
  void layout(std::size_t n, std::size_t slot_size) {
    payload = n;
    slot = slot_size;
    const std::size_t need = slot == 0 || n == 0 ? n : at(n - 1) + 1;
    // Every byte is overwritten by the file or the piece before it is sent.
    if (bytes.size() < need)
      bytes.resize_and_overwrite(need, [](char*, std::size_t k) { return k; });
  }
};

struct Stream : std::enable_shared_from_this<Stream> {
  Stream(std::int32_t stream_id, const asio::any_io_executor& strand)
      : id(stream_id), body_ready(strand), out_taken(strand) {}

  const std::int32_t id;

  // The request as its HEADERS arrive.
  std::string method;
  std::string path;
  std::string authority;
  std::vector<HttpHeader> headers;
  std::size_t header_bytes = 0;
  bool header_too_large = false;

  // The request body: DATA not yet handed to the handler, and the piece it holds now.
  std::string received;
  std::string piece;
  bool body_ended = false;
  // The handler answered: DATA still coming is dropped as it arrives.
  bool answered = false;
  std::optional<std::string> body_failure;
  Wakeup body_ready;

  // The answer body: `out` is being cut into DATA frames; `framed` bytes of it went into frames
  // and `queued` of those into the connection's outgoing bytes, which reference `out`.
  std::shared_ptr<AnswerBuffer> out;
  std::size_t framed = 0;
  std::size_t queued = 0;
  bool out_ended = false;
  bool deferred = false;
  Clock::time_point last_taken;
  Wakeup out_taken;

  bool closed = false;
  util::TaskHandle<void> task;
};

// The answer bytes a connection holds in buffers (read from files, copied from stream pieces)
// until they are written to the socket, against its cap. Touched on the connection's strand only;
// a buffer dropped elsewhere (by a file read on the blocking pool that outlived its stream) gives
// its bytes back through the strand.
struct AnswerBudget {
  AnswerBudget(const asio::any_io_executor& s, std::size_t limit, std::shared_ptr<BufferGauge> g)
      : strand(s), cap(limit), gauge(std::move(g)) {}

  std::size_t free() const { return held < cap ? cap - held : 0; }

  void charge(std::size_t n) {
    held += n;
    if (gauge) gauge->add(n);
  }

  void release(std::size_t n) {
    held -= std::min(held, n);
    wake();
  }

  // Every stream waiting for room looks again.
  void wake() {
    for (const std::weak_ptr<Stream>& waiter : std::exchange(waiting, {})) {
      if (std::shared_ptr<Stream> s = waiter.lock()) s->out_taken.notify();
    }
  }

  const asio::any_io_executor strand;
  const std::size_t cap;
  const std::shared_ptr<BufferGauge> gauge;
  std::size_t held = 0;
  std::vector<std::weak_ptr<Stream>> waiting;
};

AnswerBuffer::~AnswerBuffer() {
  if (!budget || payload == 0) return;
  // Memory is freed here, wherever this runs; the count waits for the strand.
  if (budget->gauge) budget->gauge->remove(payload);
  try {
    const asio::any_io_executor strand = budget->strand;
    asio::dispatch(strand, [held = std::move(budget), n = payload] { held->release(n); });
  } catch (...) {
    // Without the strand the connection is over: nobody waits for room any more.
  }
}

// The bytes waiting to be written: the library's own frames copied, DATA payloads referenced where
// they lie (a file slice, a copied stream piece) and kept alive until written. Progress is kept
// in the segments themselves, so more may be appended while a write waits.
struct Outgoing {
  struct Segment {
    const char* data = nullptr;  // null: `offset` into `copied`
    std::size_t offset = 0;
    std::size_t length = 0;
    std::shared_ptr<const void> keep;
  };
  // Pieces handed to one write; the transport takes at most a few dozen at once.
  static constexpr std::size_t kViewsPerWrite = 64;

  std::string copied;
  std::vector<Segment> segments;
  std::size_t head = 0;  // segments before it are written
  std::vector<std::string_view> views;

  bool empty() const { return head == segments.size(); }

  void copy(const std::uint8_t* data, std::size_t length) {
    if (length == 0) return;
    if (!empty() && segments.back().data == nullptr) {
      segments.back().length += length;
    } else {
      segments.push_back({nullptr, copied.size(), length, nullptr});
    }
    copied.append(reinterpret_cast<const char*>(data), length);
  }

  // A piece that continues the last one in memory extends it: a run of frames laid out together
  // is written as one piece.
  void reference(const char* data, std::size_t length, std::shared_ptr<const void> keep) {
    if (length == 0) return;
    if (!empty()) {
      Segment& last = segments.back();
      if (last.data != nullptr && last.data + last.length == data && last.keep == keep) {
        last.length += length;
        return;
      }
    }
    segments.push_back({data, 0, length, std::move(keep)});
  }

  // The next pieces to write, as views valid until the next append.
  std::span<const std::string_view> next_views() {
    views.clear();
    for (std::size_t i = head; i < segments.size() && views.size() < kViewsPerWrite; ++i) {
      const Segment& s = segments[i];
      views.emplace_back(s.data != nullptr ? s.data : copied.data() + s.offset, s.length);
    }
    return views;
  }

  void written(std::size_t n) {
    while (n > 0) {
      Segment& s = segments[head];
      const std::size_t k = std::min(n, s.length);
      if (s.data != nullptr) {
        s.data += k;
      } else {
        s.offset += k;
      }
      s.length -= k;
      n -= k;
      if (s.length == 0) {
        s.keep.reset();
        ++head;
      }
    }
    if (empty()) {
      copied.clear();
      segments.clear();
      head = 0;
    }
  }
};

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

struct Http2Connection : std::enable_shared_from_this<Http2Connection> {
  Http2Connection(std::unique_ptr<Transport> t, const asio::any_io_executor& s, RequestHandler h,
                  HttpConnectionOptions o)
      : transport(std::move(t)),
        strand(s),
        handler(std::move(h)),
        options(o),
        writer(s),
        idle(s),
        idle_since(Clock::now()),
        budget(std::make_shared<AnswerBudget>(s, o.http2_answer_budget, o.answer_gauge)) {}

  std::shared_ptr<Stream> find(std::int32_t id) const {
    const auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  void wake_writer() { writer.notify(); }

  void reset_stream(Stream& s, std::uint32_t code) {
    if (s.closed || ended) return;
    nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, s.id, code);
    wake_writer();
  }

  // Hands the answer's next bytes to the library (or tells it the body is over).
  void resume(Stream& s) {
    if (s.closed || ended) return;
    if (std::exchange(s.deferred, false)) nghttp2_session_resume_data(session.get(), s.id);
    wake_writer();
  }

  std::unique_ptr<Transport> transport;
  const asio::any_io_executor strand;
  const RequestHandler handler;
  const HttpConnectionOptions options;
  std::unique_ptr<nghttp2_session, SessionDeleter> session;

  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams;
  // Streams whose request header is complete, started once the library has returned.
  std::vector<std::shared_ptr<Stream>> starting;
  std::vector<util::TaskHandle<void>> tasks;
  Outgoing outgoing;
  Wakeup writer;
  Wakeup idle;
  Clock::time_point idle_since;
  const std::shared_ptr<AnswerBudget> budget;
  // Set when the connection is over: nothing touches the session for a stream any more.
  bool ended = false;
  // The client broke the protocol: the library has queued its GOAWAY.
  bool protocol_error = false;
};

using BodyPiece = std::expected<std::optional<std::string_view>, std::string>;

util::Task<BodyPiece> read_body_piece(std::shared_ptr<Http2Connection> c,
                                      std::shared_ptr<Stream> s) {
  if (s->answered) co_return std::unexpected(std::string("request body read after the answer"));
  if (s->body_failure) co_return std::unexpected(*s->body_failure);
  const Clock::time_point deadline = Clock::now() + c->options.header_read_timeout;
  for (;;) {
    if (!s->received.empty()) {
      s->piece.swap(s->received);
      s->received.clear();
      if (!s->closed && !c->ended) {
        // Taken by the handler: the client may send as much again.
        nghttp2_session_consume(c->session.get(), s->id, s->piece.size());
        c->wake_writer();
      }
      co_return std::string_view(s->piece);
    }
    if (s->body_ended) co_return std::nullopt;
    if (s->closed || c->ended) {
      s->body_failure = "connection closed inside a request body";
      co_return std::unexpected(*s->body_failure);
    }
    if (Clock::now() >= deadline) {
      s->body_failure = "request body read timed out";
      co_return std::unexpected(*s->body_failure);
    }
    util::Task<bool> waiting = wait_until(s->body_ready, deadline);
    co_await std::move(waiting);
  }
}

class StreamRequestBody final : public RequestBody {
 public:
  StreamRequestBody(std::shared_ptr<Http2Connection> c, std::shared_ptr<Stream> s,
                    std::optional<std::uint64_t> declared)
      : c_(std::move(c)), s_(std::move(s)), declared_(declared) {}

  std::optional<std::uint64_t> declared_length() const override { return declared_; }
  util::Task<BodyPiece> next() override { return read_body_piece(c_, s_); }

 private:
  std::shared_ptr<Http2Connection> c_;
  std::shared_ptr<Stream> s_;
  std::optional<std::uint64_t> declared_;
};

std::optional<std::uint64_t> parse_length(const std::string* text) {
  if (text == nullptr || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// ---- library callbacks: no exception may leave them ----

Http2Connection& conn_of(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                void* user_data) {
  try {
    conn_of(user_data).outgoing.copy(data, length);
    return static_cast<ssize_t>(length);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int on_send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                 std::size_t length, nghttp2_data_source* source, void* user_data) {
  try {
    Http2Connection& c = conn_of(user_data);
    Stream& s = *static_cast<Stream*>(source->ptr);
    // Null once the stream let its buffer go with all of it taken: only an empty frame (the end
    // of the answer) can follow.
    AnswerBuffer* out = s.out.get();
    if (length > 0 && out == nullptr) return NGHTTP2_ERR_CALLBACK_FAILURE;
    const std::size_t padding = frame->data.padlen;
    if (length > 0 && out->slot != 0 && s.queued % out->slot == 0 && padding == 0) {
      // The frame starts its slot: the header goes into the room before it.
      char* room = out->bytes.data() + out->at(s.queued) - kFrameHeader;
      std::copy_n(framehd, kFrameHeader, room);
      c.outgoing.reference(room, kFrameHeader + length, s.out);
    } else {
      c.outgoing.copy(framehd, kFrameHeader);
      if (padding > 0) {
        const auto pad_length = static_cast<std::uint8_t>(padding - 1);
        c.outgoing.copy(&pad_length, 1);
      }
      // A frame without payload (the end of an answer) points nowhere into the buffer.
      if (length > 0) c.outgoing.reference(out->bytes.data() + out->at(s.queued), length, s.out);
    }
    s.queued += length;
    if (padding > 1) {
      const std::string zeros(padding - 1, '\0');
      c.outgoing.copy(reinterpret_cast<const std::uint8_t*>(zeros.data()), zeros.size());
    }
    s.last_taken = Clock::now();
    if (out == nullptr || s.queued == out->payload) s.out_taken.notify();
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

ssize_t read_answer_data(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                         std::uint32_t* flags, nghttp2_data_source* source, void*) {
  Stream& s = *static_cast<Stream*>(source->ptr);
  // A frame never spans two slots: the header room of the next one lies between them.
  const std::size_t available = s.out ? s.out->run(s.framed) : 0;
  if (available == 0 && !s.out_ended) {
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n = std::min(length, available);
  s.framed += n;
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (s.out_ended && s.framed == (s.out ? s.out->payload : 0)) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  try {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Connection& c = conn_of(user_data);
    const bool was_idle = c.streams.empty();
    c.streams[frame->hd.stream_id] = std::make_shared<Stream>(frame->hd.stream_id, c.strand);
    if (was_idle) c.idle.notify();
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* user_data) {
  try {
    // Trailers are read and dropped; the request is complete without them.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Connection& c = conn_of(user_data);
    std::shared_ptr<Stream> s = c.find(frame->hd.stream_id);
    if (!s || s->header_too_large) return 0;
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > c.options.header_limit) {
      // Nothing more of this header list is kept; the stream is answered 431.
      s->header_too_large = true;
      s->headers = {};
      return 0;
    }
    const std::string_view n = as_view(name, namelen);
    const std::string_view v = as_view(value, valuelen);
    if (n == ":method") {
      s->method = v;
    } else if (n == ":path") {
      s->path = v;
    } else if (n == ":authority") {
      s->authority = v;
    } else if (!n.starts_with(':')) {
      s->headers.push_back({std::string(n), std::string(v)});
    }
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  try {
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE || frame->hd.type == NGHTTP2_SETTINGS) {
      // A window opened (or its initial size changed): streams waiting for room look again.
      conn_of(user_data).budget->wake();
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Connection& c = conn_of(user_data);
    std::shared_ptr<Stream> s = c.find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c.starting.push_back(s);
      if (c.options.on_request_head) c.options.on_request_head();
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      s->body_ended = true;
      s->body_ready.notify();
    }
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                  const std::uint8_t* data, std::size_t length, void* user_data) {
  try {
    Http2Connection& c = conn_of(user_data);
    std::shared_ptr<Stream> s = c.find(stream_id);
    // Dropped unread: the connection's window is returned, the stream's is not, so the client
    // cannot push the rest of a body nobody reads.
    if (!s || s->answered) {
      nghttp2_session_consume_connection(session, length);
      return 0;
    }
    s->received.append(reinterpret_cast<const char*>(data), length);
    s->body_ready.notify();
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  try {
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Connection& c = conn_of(user_data);
    std::shared_ptr<Stream> s = c.find(frame->hd.stream_id);
    // The answer is complete while the client still sends a body nobody reads: stop it.
    if (s && s->answered && !s->body_ended) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t,
                    void* user_data) {
  try {
    Http2Connection& c = conn_of(user_data);
    const auto it = c.streams.find(stream_id);
    if (it == c.streams.end()) return 0;
    std::shared_ptr<Stream> s = std::move(it->second);
    c.streams.erase(it);
    s->closed = true;
    // Received but never handed over: the connection's window must still get it back.
    if (!s->received.empty()) {
      nghttp2_session_consume_connection(session, s->received.size());
      s->received.clear();
    }
    // Reset by the client, or over: whatever the handler or its answer still does is dropped.
    s->task.abort();
    s->body_ready.notify();
    s->out_taken.notify();
    if (c.streams.empty()) {
      c.idle_since = Clock::now();
      c.idle.notify();
      if (c.options.on_idle) c.options.on_idle();
    }
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

std::expected<void, std::string> make_session(Http2Connection& c) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) {
    return std::unexpected(std::string("HTTP/2 session: out of memory"));
  }
  nghttp2_session_callbacks_set_send_callback(callbacks, on_send);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, on_send_data);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);

  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return std::unexpected(std::string("HTTP/2 session: out of memory"));
  }
  // Window updates follow what the handlers have read, so a stream never buffers more than its
  // window.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetRate);

  nghttp2_session* session = nullptr;
  const int rv = nghttp2_session_server_new2(&session, callbacks, &c, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return std::unexpected(fmt::format("HTTP/2 session: {}", nghttp2_strerror(rv)));
  c.session.reset(session);

  const std::array<nghttp2_settings_entry, 3> settings = {{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(std::min<std::size_t>(
           c.options.header_limit, std::numeric_limits<std::uint32_t>::max()))},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
  }};
  int submitted =
      nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  if (submitted == 0) {
    submitted =
        nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  }
  if (submitted != 0) {
    return std::unexpected(fmt::format("HTTP/2 settings: {}", nghttp2_strerror(submitted)));
  }
  return {};
}

// ---- one stream ----

// Waits until the library has taken all of `out` into frames. A client that takes nothing of
// this stream for the send-stall limit has the stream cut off. False: the stream is gone.
util::Task<bool> wait_taken(Http2Connection& c, Stream& s) {
  s.last_taken = Clock::now();
  for (;;) {
    if (s.closed || c.ended) co_return false;
    if (!s.out || s.queued == s.out->payload) co_return true;
    const Clock::time_point deadline = s.last_taken + c.options.send_stall_timeout;
    if (Clock::now() >= deadline) {
      c.reset_stream(s, NGHTTP2_CANCEL);
      co_return false;
    }
    util::Task<bool> waiting = wait_until(s.out_taken, deadline);
    co_await std::move(waiting);
  }
}

// How many answer bytes, up to `want`, the stream may take now: what the client's windows for
// the stream and the connection allow and the connection's budget has free. 0 while a window is
// shut, or while the budget has less free than a frame's worth, so that streams that wait for
// room do not go on in slivers.
std::size_t room(Http2Connection& c, Stream& s, std::size_t want) {
  const std::int32_t stream_window =
      nghttp2_session_get_stream_remote_window_size(c.session.get(), s.id);
  const std::int32_t connection_window = nghttp2_session_get_remote_window_size(c.session.get());
  if (stream_window <= 0 || connection_window <= 0) return 0;
  const std::size_t allowed = std::min(
      {want, static_cast<std::size_t>(stream_window), static_cast<std::size_t>(connection_window)});
  const std::size_t free = c.budget->free();
  if (free < std::min(allowed, kDataFramePayload)) return 0;
  return std::min(allowed, free);
}

// Waits until room() gives the stream something and returns it. None: the stream is gone, or
// the client left it without room for the send-stall limit and it has been cut off.
util::Task<std::optional<std::size_t>> wait_room(Http2Connection& c, Stream& s, std::size_t want) {
  // All of the last buffer is in frames (wait_taken): what still waits to be written keeps it,
  // and the budget gets it back once written rather than when this stream reads again.
  if (s.out && s.queued == s.out->payload) {
    s.out.reset();
    s.framed = 0;
    s.queued = 0;
  }
  for (;;) {
    if (s.closed || c.ended) co_return std::nullopt;
    if (const std::size_t n = room(c, s, want); n > 0) co_return n;
    const Clock::time_point deadline = s.last_taken + c.options.send_stall_timeout;
    if (Clock::now() >= deadline) {
      c.reset_stream(s, NGHTTP2_CANCEL);
      co_return std::nullopt;
    }
    // Woken when the client opens a window or written bytes free the budget.
    c.budget->waiting.push_back(s.weak_from_this());
    util::Task<bool> waiting = wait_until(s.out_taken, deadline);
    co_await std::move(waiting);
  }
}

// A buffer for the stream's next `n` answer bytes, counted against the connection's budget. The
// one it had is let go: frames still waiting to be written keep it alive until they are.
std::shared_ptr<AnswerBuffer> charged_buffer(Http2Connection& c, Stream& s, std::size_t n,
                                             std::size_t slot) {
  s.out.reset();
  auto buffer = std::make_shared<AnswerBuffer>();
  buffer->layout(n, slot);
  c.budget->charge(n);
  buffer->budget = c.budget;
  return buffer;
}

void hand_over(Http2Connection& c, Stream& s, std::shared_ptr<AnswerBuffer> buffer, bool last) {
  s.out = std::move(buffer);
  s.framed = 0;
  s.queued = 0;
  s.out_ended = last;
  c.resume(s);
}

// Reads `buffer`'s payload from `offset` in one call where the kernel allows, straight into the
// frames' slots. False: the file ended early or could not be read.
bool read_slots(int fd, AnswerBuffer& buffer, std::uint64_t offset) {
  std::array<iovec, 128> iov{};
  std::size_t filled = 0;
  while (filled < buffer.payload) {
    std::size_t count = 0;
    std::size_t asked = 0;
    while (count < iov.size() && filled + asked < buffer.payload) {
      const std::size_t i = filled + asked;
      const std::size_t n = buffer.run(i);
      iov[count++] = {buffer.bytes.data() + buffer.at(i), n};
      asked += n;
    }
    const ssize_t got =
        ::preadv(fd, iov.data(), static_cast<int>(count), static_cast<off_t>(offset + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

util::Task<void> send_file(Http2Connection& c, Stream& s, FileBody& file) {
  std::uint64_t offset = file.offset;
  std::uint64_t remaining = file.length;
  while (remaining > 0) {
    util::Task<bool> waiting = wait_taken(c, s);
    if (!co_await std::move(waiting)) co_return;
    // Read only what the client can take now: a stream it does not read holds no more than its
    // window, and all streams together no more than the budget.
    util::Task<std::optional<std::size_t>> making_room =
        wait_room(c, s, static_cast<std::size_t>(std::min(remaining, kFileBodyStep)));
    const std::optional<std::size_t> granted = co_await std::move(making_room);
    if (!granted) co_return;
    const std::uint64_t step = *granted;
    // Counted before the pacing wait, so that streams waiting for their slot cannot all take the
    // same free budget.
    std::shared_ptr<AnswerBuffer> buffer = charged_buffer(c, s, *granted, kDataFramePayload);
    if (file.pace) {
      util::Task<void> paced = file.pace(step);
      co_await std::move(paced);
      if (s.closed || c.ended) co_return;
    }
    // Read on the blocking pool: the connection's one thread is left to frame and write, and a
    // file not in the page cache holds up no other stream. The frame waits for the job, so the
    // descriptor outlives it.
    auto reading = util::spawn_blocking(
        [fd = file.file.get(), buffer, offset] { return read_slots(fd, *buffer, offset); });
    const bool read = co_await std::move(reading);
    if (s.closed || c.ended) co_return;
    if (!read) {
      // Fewer bytes than the declared length were promised: the answer is broken.
      c.reset_stream(s, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    offset += step;
    remaining -= step;
    hand_over(c, s, std::move(buffer), remaining == 0);
  }
  util::Task<bool> draining = wait_taken(c, s);
  co_await std::move(draining);
}

util::Task<void> send_stream(Http2Connection& c, Stream& s, StreamBody& stream,
                             std::optional<std::uint64_t> length) {
  std::uint64_t sent = 0;
  for (;;) {
    util::Task<bool> waiting = wait_taken(c, s);
    if (!co_await std::move(waiting)) co_return;
    // The next piece is asked for only once the client can take some of it; a piece may go
    // beyond the budget by its own size.
    if (!length || sent < *length) {
      util::Task<std::optional<std::size_t>> making_room = wait_room(c, s, kDataFramePayload);
      if (!co_await std::move(making_room)) co_return;
    }
    util::Task<BodyPiece> producing = stream.next();
    const BodyPiece got = co_await std::move(producing);
    if (s.closed || c.ended) co_return;
    if (!got) {
      c.reset_stream(s, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    if (!*got) {
      if (length && sent != *length) {
        c.reset_stream(s, NGHTTP2_INTERNAL_ERROR);
        co_return;
      }
      s.out_ended = true;
      c.resume(s);
      break;
    }
    const std::string_view piece = **got;
    if (piece.empty()) continue;
    if (length && piece.size() > *length - sent) {
      c.reset_stream(s, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    // Copied: the piece is only valid until the next call, and the stream may be dropped while
    // its bytes still wait to be written.
    std::shared_ptr<AnswerBuffer> buffer = charged_buffer(c, s, piece.size(), 0);
    std::copy(piece.begin(), piece.end(), buffer->bytes.begin());
    sent += piece.size();
    hand_over(c, s, std::move(buffer), false);
  }
  util::Task<bool> draining = wait_taken(c, s);
  co_await std::move(draining);
}

GatewayResponse fixed_answer(unsigned status) {
  GatewayResponse response;
  response.status = status;
  return response;
}

util::Task<void> run_stream(std::shared_ptr<Http2Connection> c, std::shared_ptr<Stream> s) {
  GatewayResponse response;
  if (s->header_too_large) {
    response = fixed_answer(431);
  } else if (s->method.empty() || s->path.empty()) {
    response = fixed_answer(400);
  } else {
    GatewayRequest request;
    request.method = s->method;
    request.target = s->path;
    request.headers = std::move(s->headers);
    if (!s->authority.empty() && request.header("host") == nullptr) {
      request.headers.insert(request.headers.begin(), HttpHeader{"host", s->authority});
    }
    request.body =
        std::make_shared<StreamRequestBody>(c, s, parse_length(request.header("content-length")));
    try {
      util::Task<GatewayResponse> handled = c->handler(std::move(request));
      response = co_await std::move(handled);
    } catch (const boost::system::system_error& error) {
      if (is_cancellation(error)) throw;
      c->reset_stream(*s, NGHTTP2_INTERNAL_ERROR);
      co_return;
    } catch (const std::exception&) {
      c->reset_stream(*s, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
  }
  if (s->closed || c->ended) co_return;

  s->answered = true;
  if (!s->received.empty()) {
    nghttp2_session_consume_connection(c->session.get(), s->received.size());
    s->received = {};
  }

  unsigned status = response.status;
  // An informational status cannot end an HTTP/2 exchange.
  if (status < 200 || status > 999) status = 500;
  const bool bodiless_status = status == 204 || status == 304;
  const bool send_body = s->method != "HEAD" && !bodiless_status;
  std::optional<std::uint64_t> length;
  if (!bodiless_status) length = announced_length(response);
  if (!send_body) {
    response.file.reset();
    response.stream.reset();
    response.body.clear();
  } else if (response.file) {
    response.stream.reset();
  }

  const std::string status_text = std::to_string(status);
  const std::string length_text = length ? std::to_string(*length) : std::string();
  const std::string date(http_date());
  std::vector<std::string> names;
  names.reserve(response.headers.size());
  std::vector<nghttp2_nv> fields;
  fields.reserve(response.headers.size() + 3);
  const auto field = [&fields](std::string_view name, std::string_view value) {
    fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  field(":status", status_text);
  for (const HttpHeader& header : response.headers) {
    if (!is_header_token(header.name) || !is_safe_header_value(header.value)) continue;
    names.push_back(util::to_lower_ascii(header.name));
    if (is_withheld_header(names.back())) {
      names.pop_back();
      continue;
    }
    field(names.back(), header.value);
  }
  if (length) field("content-length", length_text);
  field("date", date);

  const bool has_body = send_body && ((response.file && response.file->length > 0) ||
                                      response.stream || !response.body.empty());
  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = read_answer_data;
  if (has_body && !response.file && !response.stream) {
    s->out = std::make_shared<AnswerBuffer>();
    s->out->payload = response.body.size();
    s->out->bytes = std::move(response.body);
    s->out_ended = true;
  }
  const int rv = nghttp2_submit_response(c->session.get(), s->id, fields.data(), fields.size(),
                                         has_body ? &provider : nullptr);
  if (rv != 0) {
    c->reset_stream(*s, NGHTTP2_INTERNAL_ERROR);
    co_return;
  }
  c->wake_writer();
  if (!has_body) co_return;

  if (response.file) {
    util::Task<void> sending = send_file(*c, *s, *response.file);
    co_await std::move(sending);
  } else if (response.stream) {
    util::Task<void> sending = send_stream(*c, *s, *response.stream, length);
    co_await std::move(sending);
  } else {
    util::Task<bool> draining = wait_taken(*c, *s);
    co_await std::move(draining);
  }
}

void start_streams(Http2Connection& c) {
  std::vector<std::shared_ptr<Stream>> ready = std::exchange(c.starting, {});
  if (!ready.empty()) {
    std::erase_if(c.tasks, [](const util::TaskHandle<void>& t) { return t.is_finished(); });
  }
  for (std::shared_ptr<Stream>& s : ready) {
    if (s->closed || c.ended) continue;
    // Started on the connection's strand: a stream's task and the session are never touched
    // at once.
    std::shared_ptr<Http2Connection> self = c.shared_from_this();
    util::Task<void> task = run_stream(std::move(self), s);
    s->task = util::spawn_on(c.strand, std::move(task), "http2 stream");
    c.tasks.push_back(s->task);
  }
}

// ---- the connection's loops ----

util::Task<std::optional<std::string>> flush(Http2Connection& c, Clock::duration stall) {
  Outgoing& out = c.outgoing;
  while (!out.empty()) {
    std::expected<std::size_t, error_code> taken = c.transport->try_write(out.next_views(), false);
    if (!taken) co_return "send answer: " + taken.error().message();
    if (*taken > 0) {
      out.written(*taken);
      continue;
    }
    util::Task<error_code> waiting = c.transport->wait_writable();
    util::Task<std::optional<error_code>> bounded = util::with_timeout(stall, std::move(waiting));
    const std::optional<error_code> waited = co_await std::move(bounded);
    if (!waited) co_return fmt::format("client accepted no data for {} ms", http2_millis(stall));
    if (*waited) co_return "wait to send: " + waited->message();
  }
  co_return std::nullopt;
}

util::Task<std::optional<std::string>> write_loop(Http2Connection& c) {
  for (;;) {
    const int rv = nghttp2_session_send(c.session.get());
    if (rv != 0) co_return fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(rv));
    if (!c.outgoing.empty()) {
      util::Task<std::optional<std::string>> flushing = flush(c, c.options.send_stall_timeout);
      std::optional<std::string> failure = co_await std::move(flushing);
      if (failure) co_return failure;
      continue;
    }
    if (nghttp2_session_want_read(c.session.get()) == 0 &&
        nghttp2_session_want_write(c.session.get()) == 0) {
      co_return std::nullopt;
    }
    util::Task<bool> waiting = wait_until(c.writer, Clock::time_point::max());
    co_await std::move(waiting);
  }
}

std::optional<std::string> feed(Http2Connection& c, const void* data, std::size_t size) {
  const ssize_t rv =
      nghttp2_session_mem_recv(c.session.get(), static_cast<const std::uint8_t*>(data), size);
  if (rv < 0) {
    c.protocol_error = true;
    return fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(rv)));
  }
  start_streams(c);
  c.wake_writer();
  return std::nullopt;
}

util::Task<std::optional<std::string>> read_loop(Http2Connection& c, std::string received) {
  if (std::optional<std::string> failure = feed(c, received.data(), received.size())) {
    co_return failure;
  }
  received = {};
  std::vector<char> buffer(kHttp2ReadChunk);
  for (;;) {
    if (nghttp2_session_want_read(c.session.get()) == 0 &&
        nghttp2_session_want_write(c.session.get()) == 0) {
      co_return std::nullopt;
    }
    util::Task<std::pair<error_code, std::size_t>> reading =
        c.transport->read_some(buffer.data(), buffer.size());
    const auto [ec, n] = co_await std::move(reading);
    if (n == 0) {
      // The client's end (or its reset) drops whatever its streams still wait for.
      if (!ec || ec == asio::error::eof || ec == asio::error::connection_reset) {
        co_return std::nullopt;
      }
      co_return "read request: " + ec.message();
    }
    if (std::optional<std::string> failure = feed(c, buffer.data(), n)) co_return failure;
  }
}

// Ends when no stream has been open for the limit.
util::Task<std::string> idle_watch(Http2Connection& c) {
  const Clock::duration limit = c.options.header_read_timeout;
  for (;;) {
    Clock::time_point deadline = Clock::time_point::max();
    if (c.streams.empty()) {
      deadline = c.idle_since + limit;
      if (Clock::now() >= deadline)
        co_return fmt::format("no stream within {} ms", http2_millis(limit));
    }
    util::Task<bool> waiting = wait_until(c.idle, deadline);
    co_await std::move(waiting);
  }
}

util::Task<std::optional<std::string>> write_or_idle(Http2Connection& c, bool& idled) {
  util::Task<std::optional<std::string>> writing = write_loop(c);
  util::Task<std::string> watching = idle_watch(c);
  util::Task<std::variant<std::optional<std::string>, std::string>> raced =
      util::race(std::move(writing), std::move(watching));
  std::variant<std::optional<std::string>, std::string> outcome = co_await std::move(raced);
  if (outcome.index() == 1) {
    idled = true;
    co_return std::move(std::get<1>(outcome));
  }
  co_return std::move(std::get<0>(outcome));
}

// Cancels every stream task and waits for each to unwind, so no handler outlives the
// connection. A task is let go of only once it has ended, so an interrupted call can be repeated.
util::Task<void> drop_streams(Http2Connection& c) {
  c.ended = true;
  for (const util::TaskHandle<void>& task : c.tasks) task.abort();
  while (!c.tasks.empty()) {
    util::Task<std::expected<void, util::JoinError>> joining = c.tasks.back().join();
    co_await std::move(joining);
    c.tasks.pop_back();
  }
}

util::Task<std::optional<std::string>> serve(std::shared_ptr<Http2Connection> c,
                                             std::string received) {
  if (std::expected<void, std::string> made = make_session(*c); !made) co_return made.error();

  bool idled = false;
  util::Task<std::optional<std::string>> reading = read_loop(*c, std::move(received));
  util::Task<std::optional<std::string>> writing = write_or_idle(*c, idled);
  util::Task<std::variant<std::optional<std::string>, std::optional<std::string>>> raced =
      util::race(std::move(reading), std::move(writing));
  std::variant<std::optional<std::string>, std::optional<std::string>> outcome =
      co_await std::move(raced);
  // An abort can end the loops with plain results (a cancelled read returns its error): it
  // travels on from here, and the caller drops the streams.
  if (util::detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    util::detail::throw_operation_aborted();
  }
  std::optional<std::string> result =
      outcome.index() == 0 ? std::move(std::get<0>(outcome)) : std::move(std::get<1>(outcome));

  util::Task<void> dropping = drop_streams(*c);
  co_await std::move(dropping);
  if (idled) {
    nghttp2_submit_goaway(c->session.get(), NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(c->session.get()),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  }
  // The GOAWAY that tells the client why gets a short try.
  if ((idled || c->protocol_error) && nghttp2_session_send(c->session.get()) == 0) {
    util::Task<std::optional<std::string>> flushing = flush(*c, kClosingFlushLimit);
    co_await std::move(flushing);
  }
  c->transport->shutdown_send();
  co_return result;
}

}  // namespace

util::Task<std::optional<std::string>> serve_http2_connection(std::unique_ptr<Transport> transport,
                                                              std::string received,
                                                              RequestHandler handler,
                                                              HttpConnectionOptions options) {
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto c =
      std::make_shared<Http2Connection>(std::move(transport), strand, std::move(handler), options);
  std::optional<std::string> result;
  bool aborted = false;
  try {
    util::Task<std::optional<std::string>> served = serve(c, std::move(received));
    result = co_await std::move(served);
  } catch (const boost::system::system_error& error) {
    aborted = is_cancellation(error);
    if (!aborted) result = error.what();
  } catch (const std::exception& error) {
    result = error.what();
  }
  if (aborted) co_await asio::this_coro::reset_cancellation_state();
  util::Task<void> dropping = drop_streams(*c);
  co_await std::move(dropping);
  // A request body a handler handed on may keep the connection object alive; the socket ends
  // here all the same.
  c->streams.clear();
  c->transport.reset();
  if (aborted) util::detail::throw_operation_aborted();
  co_return result;
}

}  // namespace velmora::gateway
