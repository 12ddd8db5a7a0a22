#include "util/curl.hpp"

#include <algorithm>
#include <curl/curl.h>

#include <atomic>
#include <charconv>
#include <mutex>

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

struct CancelOnExit {
  std::shared_ptr<Cancel> cancel;
  ~CancelOnExit() { cancel->cancel(); }
};

struct Sink {
  std::size_t limit = 0;
  bool headers_only = false;
  bool no_body = false;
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
    sink.final_headers = true;
    if (sink.headers_only) return 0;
    if (!sink.no_body) {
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

  std::unique_ptr<curl_slist, FreeList> headers;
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

  CURL* e = easy.get();
  ok = ok && set(e, CURLOPT_URL, request.url.c_str()) && set(e, CURLOPT_PROXY, "") &&
       set(e, CURLOPT_NOSIGNAL, 1L) && set(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
       set(e, CURLOPT_FOLLOWLOCATION, 0L) && set(e, CURLOPT_ERRORBUFFER, error_text) &&
       set(e, CURLOPT_HEADERFUNCTION, &on_header) && set(e, CURLOPT_HEADERDATA, &sink) &&
       set(e, CURLOPT_WRITEFUNCTION, &on_body) && set(e, CURLOPT_WRITEDATA, &sink) &&
       set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (headers) ok = ok && set(e, CURLOPT_HTTPHEADER, headers.get());
  if (sink.no_body) {
    ok = ok && set(e, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    ok = ok && set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) &&
         set(e, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
    if (request.method != "POST") ok = ok && set(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    ok = ok && set(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!ok) return transport_error("cannot set up the libcurl request");
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return transport_error("cannot start the libcurl request");
  }
  {
    std::lock_guard lock(cancel.mu);
    if (!cancel.cancelled) cancel.multi = multi.get();
  }
  CURLcode code = CURLE_OK;
  for (;;) {
    if (cancel.seen.load()) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    CURLMcode step = curl_multi_perform(multi.get(), &running);
    if (step == CURLM_OK && running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE) code = message->data.result;
      }
      break;
    }
    if (step == CURLM_OK) step = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (step != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      std::snprintf(error_text, sizeof error_text, "%s", curl_multi_strerror(step));
      break;
    }
  }
  {
    std::lock_guard lock(cancel.mu);
    cancel.multi = nullptr;
  }
  curl_multi_remove_handle(multi.get(), e);

  if (sink.over_limit) {
    return std::unexpected(HttpError{HttpError::Kind::kBodyLimit, "body over the limit", {}});
  }
  if (code != CURLE_OK && !(sink.headers_only && sink.final_headers)) {
    std::string detail = error_text;
    const std::string message = curl_easy_strerror(code);
    if (detail == message) detail.clear();
    return transport_error(message, std::move(detail));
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

// ---- streams (stand-in) -------------------------------------------------------------------------

struct HttpClient::Shared {};

HttpClient::HttpClient(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create() {
  global_init();
  return std::shared_ptr<HttpClient>(new HttpClient(std::make_unique<Shared>()));
}

struct HttpStream::State {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

HttpStream::HttpStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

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
  co_return std::optional<HttpBlock>();
}

Task<std::expected<HttpStream, HttpError>> open_http_stream(std::shared_ptr<HttpClient> client,
                                                            HttpRequest request) {
  (void)client;
  (void)request;
  co_return std::unexpected(
      HttpError{HttpError::Kind::kTransport, "streams are not built yet", {}});
}

Task<std::expected<HttpResponse, HttpError>> http_request(HttpRequest request) {
  if (request.invalid) co_return transport_error(*request.invalid);
  auto cancel = std::make_shared<Cancel>();
  CancelOnExit wake_on_exit{cancel};
  auto running =
      spawn_blocking([request = std::move(request), cancel] { return perform(request, *cancel); });
  co_return co_await std::move(running);
}

}  // namespace velmora::util
