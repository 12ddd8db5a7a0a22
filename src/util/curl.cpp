#include "util/curl.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velmora::util {
namespace {

// The most a declared Content-Length makes a request allocate ahead of the body.
constexpr std::uint64_t kMaxReserve = 64 * 1024 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct FreeCurlText {
  void operator()(char* text) const { curl_free(text); }
};
struct FreeUrl {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct FreeEasy {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct FreeMulti {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct FreeList {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, FreeCurlText> owned(raw);
  return std::string(raw);
}

// The wake-up line between a task that gives up and the pool thread running its transfer.
struct Cancel {
  std::mutex mu;
  bool cancelled = false;  // guarded by mu
  CURLM* multi = nullptr;  // guarded by mu; set while the transfer runs
  std::atomic<bool> seen{false};

  void cancel() {
    std::lock_guard lock(mu);
    cancelled = true;
    seen.store(true);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

struct Sink {
  std::size_t limit = 0;
  bool headers_only = false;
  bool no_body = false;
  // Streams hand the body on in blocks and never collect it here.
  bool collects_body = true;
  // Redirects are followed: a 3xx with a Location is one more interim answer.
  bool follows = false;
  long status = 0;
  bool final_headers = false;
  bool over_limit = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::optional<std::uint64_t> declared_length(const Sink& sink) {
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : sink.headers) {
    if (!iequals_ascii(name, "content-length")) continue;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size()) length = n;
  }
  return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    sink.headers.clear();
    sink.final_headers = false;
    const std::size_t space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    sink.status = status;
    return n;
  }
  if (line.empty()) {
    if (sink.status < 200) return n;  // an interim answer; the final one follows
    if (sink.follows && sink.status >= 300 && sink.status < 400 &&
        std::any_of(sink.headers.begin(), sink.headers.end(),
                    [](const auto& header) { return iequals_ascii(header.first, "location"); })) {
      return n;  // libcurl asks the next hop
    }
    sink.final_headers = true;
    if (sink.headers_only) return 0;
    if (!sink.no_body && sink.collects_body) {
      const std::optional<std::uint64_t> length = declared_length(sink);
      if (length && *length > sink.limit) {
        sink.over_limit = true;
        return 0;
      }
      // One allocation for a declared body, instead of a copy at every doubling. Capped, since
      // the declaration is the peer's word only.
      if (length) sink.body.reserve(std::min<std::uint64_t>(*length, kMaxReserve));
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !sink.headers.empty()) {
    sink.headers.back().second += " ";
    sink.headers.back().second += trim(line);
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  sink.headers.emplace_back(std::string(line.substr(0, colon)),
                            std::string(trim(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (n > sink.limit - sink.body.size()) {
    sink.over_limit = true;
    return 0;
  }
  sink.body.append(data, n);
  return n;
}

template <class T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

std::expected<HttpResponse, HttpError> transport_error(std::string message,
                                                       std::string detail = {}) {
  return std::unexpected(
      HttpError{HttpError::Kind::kTransport, std::move(message), std::move(detail)});
}

// The last Location header resolved against the URL it answered, as a redirect would follow it.
std::optional<std::string> resolve_location(
    const std::string& base, const std::vector<std::pair<std::string, std::string>>& headers) {
  const std::string* location = nullptr;
  for (const auto& [name, value] : headers) {
    if (iequals_ascii(name, "location")) location = &value;
  }
  if (location == nullptr || location->empty()) return std::nullopt;
  std::unique_ptr<CURLU, FreeUrl> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(url.get(), CURLUPART_URL);
}

using HeaderList = std::unique_ptr<curl_slist, FreeList>;

// What every outbound request sets the same way: target, method, headers and body, no proxy, no
// redirects, http and https only.
bool set_up_request(CURL* e, const HttpRequest& request, HeaderList& headers, char* error_text) {
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  bool caller_content_type = false;
  bool ok = true;
  for (const auto& [name, value] : request.headers) {
    if (iequals_ascii(name, "content-type")) caller_content_type = true;
    // "Name:" alone would tell libcurl to drop the header; "Name;" sends it empty.
    ok = ok && add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (request.body) {
    // libcurl would otherwise announce a form, and delay large bodies behind "100-continue".
    if (!caller_content_type) ok = ok && add_header("Content-Type:");
    ok = ok && add_header("Expect:");
  }
  ok = ok && set(e, CURLOPT_URL, request.url.c_str()) && set(e, CURLOPT_NOSIGNAL, 1L) &&
       set(e, CURLOPT_PROTOCOLS_STR, "http,https") && set(e, CURLOPT_ERRORBUFFER, error_text) &&
       set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.web) {
    // libcurl reads the proxy variables itself, all but the upper-case HTTP_PROXY, which it
    // leaves alone for CGI's sake; a daemon has no such caller.
    const std::string_view scheme = std::string_view(request.url).substr(0, request.url.find(':'));
    const char* lower = std::getenv("http_proxy");
    const char* upper = std::getenv("HTTP_PROXY");
    if (iequals_ascii(scheme, "http") && (lower == nullptr || *lower == '\0') && upper != nullptr &&
        *upper != '\0') {
      ok = ok && set(e, CURLOPT_PROXY, upper);
    }
    // A redirect never drops from https to plain http; libcurl itself keeps the Authorization
    // header to the first host (CURLOPT_UNRESTRICTED_AUTH stays off).
    ok = ok && set(e, CURLOPT_FOLLOWLOCATION, 1L) && set(e, CURLOPT_MAXREDIRS, 10L) &&
         set(e, CURLOPT_REDIR_PROTOCOLS_STR,
             iequals_ascii(scheme, "https") ? "https" : "http,https");
  } else {
    ok = ok && set(e, CURLOPT_PROXY, "") && set(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (request.ca_file) ok = ok && set(e, CURLOPT_CAINFO, request.ca_file->c_str());
  if (headers) ok = ok && set(e, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "HEAD") {
    ok = ok && set(e, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    ok = ok && set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) &&
         set(e, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
    if (request.method != "POST") ok = ok && set(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    ok = ok && set(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return ok;
}

HttpError failure_of(CURLcode code, const char* error_text) {
  std::string detail = error_text;
  std::string message = curl_easy_strerror(code);
  if (detail == message) detail.clear();
  return HttpError{HttpError::Kind::kTransport, std::move(message), std::move(detail)};
}

// Runs the one transfer of `multi` to its end and gives its result, or none once `stop` (asked
// before every step) says to give up.
template <class Stop>
std::optional<CURLcode> drive(CURLM* multi, int poll_ms, char* error_text, Stop stop) {
  for (;;) {
    if (stop()) return std::nullopt;
    int running = 0;
    CURLMcode step = curl_multi_perform(multi, &running);
    if (step == CURLM_OK && running == 0) {
      CURLcode code = CURLE_OK;
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) code = message->data.result;
      }
      return code;
    }
    if (step == CURLM_OK) step = curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
    if (step != CURLM_OK) {
      std::snprintf(error_text, CURL_ERROR_SIZE, "%s", curl_multi_strerror(step));
      return CURLE_FAILED_INIT;
    }
  }
}

std::expected<HttpResponse, HttpError> perform(const HttpRequest& request, Cancel& cancel) {
  global_init();
  std::unique_ptr<CURL, FreeEasy> easy(curl_easy_init());
  std::unique_ptr<CURLM, FreeMulti> multi(curl_multi_init());
  if (!easy || !multi) return transport_error("cannot create a libcurl handle");

  char error_text[CURL_ERROR_SIZE] = {};
  Sink sink;
  sink.limit = request.body_limit;
  sink.headers_only = request.headers_only;
  sink.no_body = request.method == "HEAD";
  sink.follows = request.web;

  HeaderList headers;
  CURL* e = easy.get();
  const bool ok = set_up_request(e, request, headers, error_text) &&
                  set(e, CURLOPT_HEADERFUNCTION, &on_header) && set(e, CURLOPT_HEADERDATA, &sink) &&
                  set(e, CURLOPT_WRITEFUNCTION, &on_body) && set(e, CURLOPT_WRITEDATA, &sink);
  if (!ok) return transport_error("cannot set up the libcurl request");
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return transport_error("cannot start the libcurl request");
  }
  {
    std::lock_guard lock(cancel.mu);
    if (!cancel.cancelled) cancel.multi = multi.get();
  }
  const CURLcode code = drive(multi.get(), 1000, error_text, [&cancel] {
                          return cancel.seen.load();
                        }).value_or(CURLE_ABORTED_BY_CALLBACK);
  {
    std::lock_guard lock(cancel.mu);
    cancel.multi = nullptr;
  }
  curl_multi_remove_handle(multi.get(), e);

  if (sink.over_limit) {
    return std::unexpected(HttpError{HttpError::Kind::kBodyLimit, "body over the limit", {}});
  }
  if (code != CURLE_OK && !(sink.headers_only && sink.final_headers)) {
    return std::unexpected(failure_of(code, error_text));
  }
  HttpResponse response;
  response.status = sink.status;
  response.headers = std::move(sink.headers);
  response.body = std::move(sink.body);
  if (response.status >= 300 && response.status <= 399) {
    response.redirect_url = resolve_location(request.url, response.headers);
  }
  return response;
}

}  // namespace

std::expected<CurlUrl, std::string> CurlUrl::parse(std::string_view text) {
  global_init();
  std::unique_ptr<CURLU, FreeUrl> url(curl_url());
  if (!url) return std::unexpected("out of memory");
  const std::string owned(text);
  if (owned.find('\0') != std::string::npos) return std::unexpected("URL holds a NUL byte");
  const CURLUcode rc =
      curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  CurlUrl parsed;
  parsed.text_ = url_part(url.get(), CURLUPART_URL).value_or(owned);
  parsed.scheme_ = to_lower_ascii(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
  parsed.host_ = url_part(url.get(), CURLUPART_HOST).value_or("");
  if (std::optional<std::string> port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    std::uint16_t number = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), number);
    if (ec == std::errc() && end == port->data() + port->size()) parsed.port_ = number;
  }
  parsed.user_info_ = url_part(url.get(), CURLUPART_USER).has_value() ||
                      url_part(url.get(), CURLUPART_PASSWORD).has_value();
  return parsed;
}

void set_request_header(HttpRequest& request, std::string_view name, std::string_view value) {
  auto token_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  const bool name_ok = !name.empty() && std::ranges::all_of(name, token_char);
  const bool value_ok =
      value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
  if (!name_ok || !value_ok) {
    if (!request.invalid) request.invalid = "invalid HTTP header " + std::string(name);
    return;
  }
  request.headers.emplace_back(std::string(name), std::string(value));
}

// ---- streams ------------------------------------------------------------------------------------

// libcurl 7.88 documents that a connection cache shared through CURLSH is not safe to use from
// concurrent threads, so connections are not shared that way. Instead an ended stream hands its
// multi handle, which holds the connection cache its transfer used, back to the client; the next
// stream to the same origin takes it and finds the connection there. A multi handle is used by
// one transfer at a time, so concurrent streams each open their own connection. DNS answers and
// TLS sessions are safe to share and go through the share handle.
struct HttpClient::Shared {
  // Idle handles kept beyond this are closed, oldest first, with their connections.
  static constexpr std::size_t kMaxIdle = 64;

  struct Idle {
    std::string origin;
    std::unique_ptr<CURLM, FreeMulti> multi;
  };

  CURLSH* share = nullptr;
  std::optional<std::string> user_agent;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mu;
  std::deque<Idle> idle;  // guarded by idle_mu; oldest first

  ~Shared() {
    idle.clear();
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // The idle handle that last talked to `origin`, or a new one (null when libcurl cannot make
  // one).
  std::unique_ptr<CURLM, FreeMulti> take(const std::string& origin) {
    {
      std::lock_guard lock(idle_mu);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->origin != origin) continue;
        std::unique_ptr<CURLM, FreeMulti> multi = std::move(it->multi);
        idle.erase(std::next(it).base());
        return multi;
      }
    }
    return std::unique_ptr<CURLM, FreeMulti>(curl_multi_init());
  }

  void give_back(std::string origin, std::unique_ptr<CURLM, FreeMulti> multi) {
    std::deque<Idle> dropped;
    std::lock_guard lock(idle_mu);
    idle.push_back(Idle{std::move(origin), std::move(multi)});
    while (idle.size() > kMaxIdle) {
      dropped.push_back(std::move(idle.front()));
      idle.pop_front();
    }
  }
};

HttpClient::HttpClient(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    std::optional<std::string> user_agent) {
  global_init();
  auto shared = std::make_unique<Shared>();
  shared->user_agent = std::move(user_agent);
  shared->share = curl_share_init();
  if (shared->share == nullptr) return std::unexpected("cannot create a libcurl share handle");
  CURLSH* share = shared->share;
  CURLSHcode code = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (code == CURLSHE_OK) {
    code = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  if (code == CURLSHE_OK) code = curl_share_setopt(share, CURLSHOPT_USERDATA, shared.get());
  if (code == CURLSHE_OK) code = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  if (code == CURLSHE_OK) code = curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  if (code != CURLSHE_OK) return std::unexpected(curl_share_strerror(code));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared)));
}

struct HttpStream::State {
  std::mutex mu;
  detail::WaitQueue readers;     // guarded by mu; the open wait and next()
  std::condition_variable room;  // the transfer waits here while the queue is full
  // Set once under mu together with opened, then never changed.
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool opened = false;             // guarded by mu
  std::deque<HttpBlock> blocks;    // guarded by mu
  bool ended = false;              // guarded by mu
  std::optional<HttpError> error;  // guarded by mu; how the body broke off
  bool cancelled = false;          // guarded by mu
  CURLM* multi = nullptr;          // guarded by mu; set while the transfer runs
  std::atomic<bool> cancel_seen{false};

  void cancel() {
    std::lock_guard lock(mu);
    if (cancelled) return;
    cancelled = true;
    cancel_seen.store(true);
    room.notify_all();
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  // The first end wins; a transfer that ends before the answer's headers fails the open wait.
  void end(std::optional<HttpError> failure) {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    error = std::move(failure);
    readers.wake_all();
  }
};

namespace {

using StreamState = HttpStream::State;
using Clock = std::chrono::steady_clock;

constexpr long kStreamBufferSize = 512 * 1024;

HttpError stream_error(std::string message) {
  return HttpError{HttpError::Kind::kTransport, std::move(message), {}};
}

// How often a transfer that waits (for its reader, for the source) looks whether the runtime
// that opened it is stopping: its tasks will never read again, and the runtime's end waits for
// this job.
constexpr auto kShutdownCheck = std::chrono::milliseconds(250);

// Buffers of blocks the readers have let go of, kept for the next blocks of any stream. A fresh
// block's pages are faulted in one by one as curl fills it, which cost more than the copy itself
// (and, on a host that takes back free guest memory, several times more).
class BlockBuffers {
 public:
  static BlockBuffers& instance() {
    static auto* buffers = new BlockBuffers;  // never destroyed: blocks may outlive main
    return *buffers;
  }

  std::shared_ptr<std::string> take() {
    std::unique_ptr<std::string> buffer;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!buffer) {
      buffer = std::make_unique<std::string>();
      buffer->reserve(HttpStream::kBlockSize);
    }
    return std::shared_ptr<std::string>(buffer.release(),
                                        [](std::string* done) { instance().give_back(done); });
  }

 private:
  // Enough for the queues and the writes in flight of a few dozen streams.
  static constexpr std::size_t kKept = 64;

  void give_back(std::string* done) {
    std::unique_ptr<std::string> buffer(done);
    if (buffer->capacity() < HttpStream::kBlockSize) return;
    buffer->clear();
    std::lock_guard lock(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(buffer));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> free_;
};

// The curl thread's side of one stream.
struct StreamTransfer {
  StreamState& state;
  const asio::io_context* runtime_context;  // null when unknown
  Sink sink;
  bool shutting_down = false;
  bool published = false;
  std::shared_ptr<std::string> block;
  Clock::time_point last_data = Clock::now();

  void publish() {
    std::lock_guard lock(state.mu);
    state.status = sink.status;
    state.headers = std::move(sink.headers);
    state.opened = true;
    published = true;
    state.readers.wake_all();
  }

  bool runtime_stopping() {
    shutting_down = shutting_down || (runtime_context != nullptr && runtime_context->stopped());
    return shutting_down;
  }

  // Queues the current block, first waiting while the reader is kQueuedBlocks behind. False when
  // the stream was cancelled or its runtime is stopping.
  bool hand_over(bool wait_for_room) {
    std::unique_lock lock(state.mu);
    if (wait_for_room && state.blocks.size() >= HttpStream::kQueuedBlocks) {
      while (state.blocks.size() >= HttpStream::kQueuedBlocks && !state.cancelled) {
        if (state.room.wait_for(lock, kShutdownCheck) == std::cv_status::timeout &&
            runtime_stopping()) {
          return false;
        }
      }
      // Waiting for the reader is not the source's silence.
      last_data = Clock::now();
    }
    if (state.cancelled) return false;
    state.blocks.push_back(std::move(block));
    block.reset();
    state.readers.wake_all();
    return true;
  }
};

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<StreamTransfer*>(user);
  transfer.last_data = Clock::now();
  const std::size_t n = size * count;
  if (transfer.published) return n;  // trailers
  const std::size_t taken = on_header(data, size, count, &transfer.sink);
  if (transfer.sink.final_headers) transfer.publish();
  return taken;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<StreamTransfer*>(user);
  const std::size_t n = size * count;
  std::string_view rest(data, n);
  while (!rest.empty()) {
    if (!transfer.block) transfer.block = BlockBuffers::instance().take();
    const std::size_t take = std::min(rest.size(), HttpStream::kBlockSize - transfer.block->size());
    transfer.block->append(rest.substr(0, take));
    rest.remove_prefix(take);
    if (transfer.block->size() == HttpStream::kBlockSize && !transfer.hand_over(true)) return 0;
  }
  transfer.last_data = Clock::now();
  return n;
}

std::string origin_of(const std::string& url) {
  std::expected<CurlUrl, std::string> parsed = CurlUrl::parse(url);
  if (!parsed) return url;
  return parsed->scheme() + "://" + parsed->host() + ":" +
         std::to_string(parsed->port().value_or(0));
}

// Runs one stream's transfer on a blocking-pool thread, from the request to the end of the body.
void run_stream(HttpClient& client, const HttpRequest& request, StreamState& state,
                const asio::io_context* runtime_context) {
  const std::string origin = origin_of(request.url);
  std::unique_ptr<CURLM, FreeMulti> multi = client.shared().take(origin);
  std::unique_ptr<CURL, FreeEasy> easy(curl_easy_init());
  if (!easy || !multi) return state.end(stream_error("cannot create a libcurl handle"));

  char error_text[CURL_ERROR_SIZE] = {};
  StreamTransfer transfer{state, runtime_context, {}};
  transfer.sink.collects_body = false;
  transfer.sink.follows = request.web;
  HeaderList headers;
  CURL* e = easy.get();
  const bool ok =
      set_up_request(e, request, headers, error_text) &&
      set(e, CURLOPT_SHARE, client.shared().share) &&
      set(e, CURLOPT_BUFFERSIZE, kStreamBufferSize) &&
      set(e, CURLOPT_HEADERFUNCTION, &on_stream_header) && set(e, CURLOPT_HEADERDATA, &transfer) &&
      set(e, CURLOPT_WRITEFUNCTION, &on_stream_body) && set(e, CURLOPT_WRITEDATA, &transfer) &&
      (!client.shared().user_agent ||
       set(e, CURLOPT_USERAGENT, client.shared().user_agent->c_str()));
  if (!ok) return state.end(stream_error("cannot set up the libcurl request"));
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return state.end(stream_error("cannot start the libcurl request"));
  }
  {
    std::lock_guard lock(state.mu);
    if (!state.cancelled) state.multi = multi.get();
  }
  const auto stall = request.stall_timeout;
  const int poll_ms = static_cast<int>(
      stall.count() > 0 ? std::clamp<std::int64_t>(stall.count() / 4, 1, kShutdownCheck.count())
                        : kShutdownCheck.count());
  bool stalled = false;
  const CURLcode code = drive(multi.get(), poll_ms, error_text, [&] {
                          if (state.cancel_seen.load() || transfer.runtime_stopping()) return true;
                          stalled = stall.count() > 0 && Clock::now() - transfer.last_data >= stall;
                          return stalled;
                        }).value_or(CURLE_OK);
  {
    std::lock_guard lock(state.mu);
    state.multi = nullptr;
  }
  // Removing a transfer that has not finished closes its connection: it is not reusable
  // mid-body.
  curl_multi_remove_handle(multi.get(), e);
  easy.reset();

  const bool cancelled = state.cancel_seen.load();
  if (transfer.block && !transfer.block->empty() && !cancelled && !transfer.shutting_down) {
    transfer.hand_over(false);
  }
  if (cancelled) return state.end(stream_error("transfer cancelled"));
  if (transfer.shutting_down) return state.end(stream_error("the runtime is shutting down"));
  if (stalled) {
    return state.end(stream_error("stalled: no data for " + std::to_string(stall.count()) + " ms"));
  }
  if (code != CURLE_OK) return state.end(failure_of(code, error_text));
  if (!transfer.published) return state.end(stream_error("no HTTP answer"));
  state.end(std::nullopt);
  client.shared().give_back(origin, std::move(multi));
}

// Ends the stream if its job is destroyed without having run (the pool shutting down).
struct EndUnlessRun {
  std::shared_ptr<StreamState> state;
  EndUnlessRun(std::shared_ptr<StreamState> s) : state(std::move(s)) {}
  EndUnlessRun(EndUnlessRun&&) noexcept = default;
  ~EndUnlessRun() {
    if (state) state->end(stream_error("the runtime is shutting down"));
  }
};

struct CancelUnlessDisarmed {
  StreamState* state;
  bool armed = true;
  ~CancelUnlessDisarmed() {
    if (armed) state->cancel();
  }
};

Task<std::expected<std::optional<HttpBlock>, HttpError>> stream_next(
    std::shared_ptr<StreamState> s) {
  using Result = std::expected<std::optional<HttpBlock>, HttpError>;
  if (!s) co_return std::unexpected(stream_error("the stream was moved away"));
  CancelUnlessDisarmed stop_on_abort{s.get()};
  co_await detail::park(s, s->mu, s->readers, [st = s.get()]() -> std::optional<std::uint32_t> {
    if (!st->blocks.empty() || st->ended) return 0;
    return std::nullopt;
  });
  if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    detail::throw_operation_aborted();
  }
  stop_on_abort.armed = false;
  std::lock_guard lock(s->mu);
  if (!s->blocks.empty()) {
    HttpBlock block = std::move(s->blocks.front());
    s->blocks.pop_front();
    s->room.notify_one();
    co_return Result(std::move(block));
  }
  if (s->error) co_return std::unexpected(*s->error);
  co_return Result(std::nullopt);
}

}  // namespace

HttpStream::HttpStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;

HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
  if (this != &other) {
    if (state_) state_->cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

HttpStream::~HttpStream() {
  if (state_) state_->cancel();
}

long HttpStream::status() const { return state_->status; }

const std::vector<std::pair<std::string, std::string>>& HttpStream::headers() const {
  return state_->headers;
}

std::optional<std::string_view> HttpStream::header(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : state_->headers) {
    if (iequals_ascii(key, name)) found = value;
  }
  return found;
}

Task<std::expected<std::optional<HttpBlock>, HttpError>> HttpStream::next() {
  return stream_next(state_);
}

Task<std::expected<HttpStream, HttpError>> open_http_stream(std::shared_ptr<HttpClient> client,
                                                            HttpRequest request) {
  if (request.invalid) co_return std::unexpected(stream_error(*request.invalid));
  if (!client) co_return std::unexpected(stream_error("no HTTP client"));
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) co_return std::unexpected(stream_error("no runtime"));
  auto state = std::make_shared<HttpStream::State>();
  // Leaving before the stream is handed out (an abort, a failure) stops the transfer.
  HttpStream stream(state);
  // The context this task runs on stops (and stays stopped) when the runtime ends. It outlives
  // the job only when it belongs to the runtime whose pool runs the job, which waits for its jobs
  // before it destroys its contexts.
  const auto executor = co_await asio::this_coro::executor;
  const asio::io_context* runtime_context = nullptr;
  if (runtime->on_worker_thread()) {
    runtime_context =
        &static_cast<const asio::io_context&>(asio::query(executor, asio::execution::context));
  }
  std::optional<std::string> not_started;
  try {
    const bool posted =
        runtime->blocking_pool().post([client = std::move(client), request = std::move(request),
                                       runtime_context, guard = EndUnlessRun(state)]() mutable {
          run_stream(*client, request, *guard.state, runtime_context);
          guard.state.reset();
        });
    if (!posted) not_started = "the runtime is shutting down";
  } catch (const std::system_error& e) {
    not_started = e.what();
  }
  if (not_started) co_return std::unexpected(stream_error(std::move(*not_started)));
  co_await detail::park(state, state->mu, state->readers,
                        [st = state.get()]() -> std::optional<std::uint32_t> {
                          if (st->opened || st->ended) return 0;
                          return std::nullopt;
                        });
  std::optional<HttpError> failure;
  {
    std::lock_guard lock(state->mu);
    if (!state->opened) failure = state->error.value_or(stream_error("no HTTP answer"));
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::move(stream);
}

std::string normalise_url_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string lower = to_lower_ascii(host);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, lower.c_str(), bytes.data()) == 1) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET6, bytes.data(), text.data(), text.size()) != nullptr) {
      return text.data();
    }
  }
  return lower;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

namespace {

// The request's time limit shared by all its hops: each gets what the earlier ones left.
class HopTimer {
 public:
  explicit HopTimer(std::chrono::milliseconds limit)
      : limit_(limit), start_(std::chrono::steady_clock::now()) {}
  std::chrono::milliseconds left() const {
    if (limit_.count() == 0) return limit_;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    return std::max(limit_ - spent, std::chrono::milliseconds(1));
  }

 private:
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

RedirectHops::RedirectHops(CurlUrl first, int max_redirects, Check check)
    : current_(std::move(first)), max_redirects_(max_redirects), check_(std::move(check)) {}

std::expected<bool, HttpError> RedirectHops::follow(
    HttpRequest& request, long status,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  if (!is_redirect_status(status)) return false;
  const std::optional<std::string> next = resolve_location(current_.text(), headers);
  if (!next) return false;
  if (redirects_ == max_redirects_) {
    return std::unexpected(HttpError{HttpError::Kind::kTooManyRedirects,
                                     "more than " + std::to_string(max_redirects_) + " redirects",
                                     {},
                                     *next});
  }
  std::expected<CurlUrl, std::string> hop = check_(*next);
  if (!hop) {
    return std::unexpected(
        HttpError{HttpError::Kind::kRedirectRefused, std::move(hop.error()), {}, *next});
  }
  ++redirects_;
  const bool to_get = (status == 303 && request.method != "HEAD") ||
                      ((status == 301 || status == 302) && request.method == "POST");
  if (to_get) {
    request.method = "GET";
    request.body.reset();
    std::erase_if(request.headers, [](const auto& header) {
      return iequals_ascii(header.first, "content-type") ||
             iequals_ascii(header.first, "content-length");
    });
  }
  const bool same_origin = current_.scheme() == hop->scheme() &&
                           normalise_url_host(current_.host()) == normalise_url_host(hop->host()) &&
                           current_.port() == hop->port();
  if (!same_origin) {
    std::erase_if(request.headers, [](const auto& header) {
      return iequals_ascii(header.first, "authorization") ||
             iequals_ascii(header.first, "cookie") ||
             iequals_ascii(header.first, "proxy-authorization");
    });
  }
  current_ = std::move(*hop);
  request.url = current_.text();
  return true;
}

Task<std::expected<HttpResponse, HttpError>> http_request_following(HttpRequest request,
                                                                    RedirectHops& hops) {
  request.url = hops.current().text();
  const HopTimer timer(request.timeout);
  for (;;) {
    request.timeout = timer.left();
    auto sending = http_request(request);
    std::expected<HttpResponse, HttpError> answer = co_await std::move(sending);
    if (!answer) co_return answer;
    std::expected<bool, HttpError> next = hops.follow(request, answer->status, answer->headers);
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) co_return answer;
  }
}

Task<std::expected<HttpStream, HttpError>> open_http_stream_following(
    std::shared_ptr<HttpClient> client, HttpRequest request, RedirectHops& hops) {
  request.url = hops.current().text();
  const HopTimer timer(request.timeout);
  for (;;) {
    request.timeout = timer.left();
    auto opening = open_http_stream(client, request);
    std::expected<HttpStream, HttpError> stream = co_await std::move(opening);
    if (!stream) co_return stream;
    std::expected<bool, HttpError> next = hops.follow(request, stream->status(), stream->headers());
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) co_return stream;
  }
}

Task<std::expected<HttpResponse, HttpError>> http_request(HttpRequest request) {
  if (request.invalid) co_return transport_error(*request.invalid);
  auto cancel = std::make_shared<Cancel>();
  auto running =
      spawn_blocking([request = std::move(request), cancel](std::stop_token stop) {
        std::stop_callback stop_transfer(stop, [&cancel] { cancel->cancel(); });
        return perform(request, *cancel);
      });
  co_return co_await std::move(running);
}

}  // namespace velmora::util
