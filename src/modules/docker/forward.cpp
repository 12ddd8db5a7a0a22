#include "modules/docker/forward.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "modules/docker/docker.hpp"
#include "util/arith.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::docker {
namespace {

using core::ModuleError;
using core::ModuleResult;

constexpr std::string_view kForwardLogTarget = "gpu_velmora_worker::modules::docker";
constexpr int kHealthMaxRedirects = 10;

// The whole text must be a decimal number that fits 16 bits: "8080" gives 8080, while "65536",
// "80x", "-1" and an empty text give none. The comparison with the end pointer is what refuses
// trailing characters.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::optional<std::array<unsigned char, 4>> ipv4(const std::string& host) {
  std::array<unsigned char, 4> bytes{};
  if (::inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<std::array<unsigned char, 16>> ipv6(const std::string& host) {
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

// Works on the address bytes, so different spellings of one IPv6 address get the same answer. A
// host name is neither form of address and gives false; it is not resolved here.
bool link_local(const std::string& host) {
  if (auto v4 = ipv4(host)) return (*v4)[0] == 169 && (*v4)[1] == 254;
  if (auto v6 = ipv6(host)) {
    // fe80::/10 fixes ten bits, the first byte and the top two of the second: febf::1 matches
    // because 0xbf & 0xc0 is 0x80, fec0::1 does not because 0xc0 & 0xc0 is 0xc0.
    if ((*v6)[0] == 0xfe && ((*v6)[1] & 0xc0) == 0x80) return true;
    // An IPv4-mapped address reaches the IPv4 host it maps.
    const std::array<unsigned char, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(mapped.begin(), mapped.end(), v6->begin()) && (*v6)[12] == 169 &&
           (*v6)[13] == 254;
  }
  return false;
}

bool loopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  const auto v4 = ipv4(host);
  return v4 && (*v4)[0] == 127;
}

bool token_char(unsigned char c) {
  // isalnum depends on the locale and may accept bytes above 0x7f, so the second test keeps
  // letters and digits to ASCII.
  if (std::isalnum(c) != 0 && c < 0x80) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    // The cast matters: a plain char may be negative, which isalnum must not be given.
    return token_char(static_cast<unsigned char>(c));
  });
}

// What a response header value must be to reach the controller: visible ASCII, spaces, tabs.
bool visible_text(std::string_view value) {
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c < 0x7f);
  });
}

std::string cap_text() {
  return fmt::format("http_forward: response body exceeds the {}-byte cap", kForwardBodyCap);
}

// "http_forward: " + the error + ": " + each cause.
std::string transport_text(const util::HttpError& error) {
  std::string text = "http_forward: " + error.message;
  if (!error.detail.empty()) text += ": " + error.detail;
  return text;
}

// `next` is the address of the hop that was not followed, so the controller can see where the
// chain stopped.
std::string redirect_text(std::string_view next, std::string_view cause) {
  return fmt::format("http_forward: error following redirect for url ({}): {}", next, cause);
}

bool leads_to_loopback(const util::CurlUrl& url) {
  return (url.scheme() == "http" || url.scheme() == "https") && url.host() == "127.0.0.1" &&
         !url.has_user_info();
}

}  // namespace

std::vector<ForwardTarget> parse_forward_targets(std::string_view list) {
  std::vector<ForwardTarget> targets;
  std::size_t start = 0;
  while (start <= list.size()) {
    // A missing comma gives npos, which min turns into the end of the list. The last entry then
    // sets start to size + 1 and so ends the loop.
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view entry = util::trim(list.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    std::string_view host = entry;
    std::optional<std::uint16_t> port;
    bool valid = true;
    if (entry.front() == '[') {
      // With no closing bracket both parts stay empty and the entry is invalid. For "[::1]:8000"
      // the host is "::1" and the rest ":8000"; a rest that does not begin with a colon is
      // refused, as in "[::1]8000".
      const std::size_t close = entry.find(']');
      const std::string_view rest =
          close == std::string_view::npos ? std::string_view() : entry.substr(close + 1);
      host = close == std::string_view::npos ? std::string_view() : entry.substr(1, close - 1);
      valid = close != std::string_view::npos && ipv6(std::string(host)).has_value();
      if (valid && !rest.empty()) {
        port = rest.front() == ':' ? parse_port(rest.substr(1)) : std::nullopt;
        valid = port.has_value();
      }
    } else if (const std::size_t colon = entry.find(':');
               colon != std::string_view::npos && entry.find(':', colon + 1) == entry.npos) {
      // Exactly one colon separates a host from its port, so "gpu1:" is invalid for its empty
      // port. Two or more colons without brackets skip this branch, and the whole entry is kept as
      // the host with no port, as a bare IPv6 address needs.
      host = entry.substr(0, colon);
      port = parse_port(entry.substr(colon + 1));
      valid = port.has_value();
    }
    if (!valid || host.empty()) {
      log::warn(kForwardLogTarget, "ignoring an invalid VLMR_HTTP_FORWARD_ALLOWED_HOSTS entry",
                {{"entry", std::string(entry)}});
      continue;
    }
    // check_forward_target normalises the URL's host with the same function; both sides have to
    // use it, or the plain comparison there would miss equal hosts.
    targets.push_back(ForwardTarget{util::normalise_url_host(host), port});
  }
  return targets;
}

std::expected<util::CurlUrl, std::string> check_forward_target(
    std::string_view url, std::span<const ForwardTarget> allowed) {
  std::expected<util::CurlUrl, std::string> parsed = util::CurlUrl::parse(url);
  if (!parsed) {
    return std::unexpected(fmt::format("http_forward: invalid URL {}: {}", url, parsed.error()));
  }
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return std::unexpected(
        fmt::format("http_forward: scheme {} is not allowed (http/https only)", parsed->scheme()));
  }
  if (parsed->host().empty()) return std::unexpected("http_forward: URL has no host");
  const std::string host = util::normalise_url_host(parsed->host());
  // This comes before the loopback and list checks, so that no entry of the list can let such an
  // address through.
  if (link_local(host)) {
    return std::unexpected(
        fmt::format("http_forward: link-local address {} is never an allowed target", host));
  }
  // Loopback needs no entry in the list, whatever the port.
  if (loopback(host)) return parsed;
  // An entry without a port matches every port of its host; "gpu1:8000" matches gpu1 on port 8000
  // and on no other.
  const bool listed = std::ranges::any_of(allowed, [&](const ForwardTarget& target) {
    return target.host == host && (!target.port || target.port == parsed->port());
  });
  if (listed) return parsed;
  return std::unexpected(
      fmt::format("http_forward: host {} is not allowed — add it to "
                  "VLMR_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)",
                  host));
}

std::expected<void, std::string> check_method(std::string_view method) {
  if (!is_token(method)) return std::unexpected("method: invalid HTTP method");
  return {};
}

// The name must be a token. The value may hold tabs and any byte from 0x20 up except 0x7f, so
// bytes above 0x7f pass, but a carriage return or line feed, which would end the header line, does
// not. The refusal gives the header's name and leaves its value out.
std::expected<void, std::string> check_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) {
    return std::unexpected(fmt::format("header name {}: invalid HTTP header name", name));
  }
  const bool value_ok = std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
  if (!value_ok) {
    return std::unexpected(fmt::format("header value {}: failed to parse header value", name));
  }
  return {};
}

std::expected<std::string, std::string> health_check_url(std::uint16_t port,
                                                         std::string_view path) {
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  std::expected<util::CurlUrl, std::string> parsed = util::CurlUrl::parse(url);
  if (!parsed) return std::unexpected(fmt::format("health check URL {}: {}", url, parsed.error()));
  if (!leads_to_loopback(*parsed)) {
    return std::unexpected(fmt::format("health check URL {} does not lead to 127.0.0.1 (host {}{})",
                                       url, parsed->host(),
                                       parsed->has_user_info() ? ", with user information" : ""));
  }
  // The parsed URL's own text goes back, so what is requested is what was checked.
  return parsed->text();
}

namespace {

// One poll: whether `url` answers with success. Redirects are followed as an HTTP client
// would, but only while they stay on 127.0.0.1; one that leaves counts as a failed poll.
util::Task<bool> health_poll(std::string url, std::chrono::milliseconds request_timeout) {
  std::expected<util::CurlUrl, std::string> first = util::CurlUrl::parse(url);
  if (!first) co_return false;
  // The first URL is not checked again here: health_check passes only what health_check_url
  // accepted. The callback sees the later hops.
  util::RedirectHops hops(std::move(*first), kHealthMaxRedirects,
                          [](const std::string& next) -> std::expected<util::CurlUrl, std::string> {
                            std::expected<util::CurlUrl, std::string> hop =
                                util::CurlUrl::parse(next);
                            if (!hop || !leads_to_loopback(*hop)) {
                              return std::unexpected(std::string("leaves 127.0.0.1"));
                            }
                            return hop;
                          });
  util::HttpRequest request;
  request.timeout = request_timeout;
  // Only the status decides a poll, so the body is not needed.
  request.headers_only = true;
  auto sending = util::http_request_following(std::move(request), hops);
  std::expected<util::HttpResponse, util::HttpError> answer = co_await std::move(sending);
  // A transport error, a refused redirect or one redirect too many leaves no answer and counts as
  // a failed poll, like any status outside 200 to 299.
  co_return answer && answer->status >= 200 && answer->status <= 299;
}

}  // namespace

util::Task<ModuleResult> health_check(HealthCheckPayload payload, HealthTiming timing) {
  std::expected<std::string, std::string> url = health_check_url(payload.port, payload.path);
  if (!url) co_return std::unexpected(ModuleError::bad_payload(url.error()));
  const auto deadline =
      std::chrono::steady_clock::now() + util::bounded_wait_ms(payload.timeout_ms);
  // The deadline is looked at only after a failed poll, so even a time-out of 0 gets one attempt,
  // and a success counts however late it comes.
  for (;;) {
    auto polling = health_poll(*url, timing.request_timeout);
    // Success carries no data: the reply is a default-constructed JSON value.
    if (co_await std::move(polling)) co_return json::OJson();
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(
          ModuleError::failed(fmt::format("health check on port {}{} timed out after {}ms",
                                          payload.port, payload.path, payload.timeout_ms)));
    }
    auto pausing = util::sleep_for(timing.poll);
    co_await std::move(pausing);
  }
}

util::Task<ModuleResult> http_forward(HttpForwardPayload payload,
                                      std::shared_ptr<const std::vector<ForwardTarget>> allowed) {
  // `allowed` is a parameter held by value, so it keeps the list alive across the suspension
  // below, where the redirect callback still reads it.
  std::expected<util::CurlUrl, std::string> target = check_forward_target(payload.url, *allowed);
  if (!target) co_return std::unexpected(ModuleError::bad_payload(target.error()));
  if (auto method = check_method(payload.method); !method) {
    co_return std::unexpected(ModuleError::bad_payload(method.error()));
  }
  util::HttpRequest request;
  for (const auto& [name, value] : payload.headers) {
    if (auto header = check_header(name, value); !header) {
      co_return std::unexpected(ModuleError::bad_payload(header.error()));
    }
    request.headers.emplace_back(name, value);
  }
  request.method = payload.method;
  // For other methods a body in the payload is dropped. The comparison is case-sensitive, so
  // "post" passes check_method but is sent without its body.
  if (payload.method == "POST" || payload.method == "PUT" || payload.method == "PATCH") {
    request.body = std::move(payload.body);
  }
  request.timeout = kForwardRequestTimeout;
  request.body_limit = kForwardBodyCap;

  // The limit and the callback apply to the redirects; the first URL was checked above.
  util::RedirectHops hops(
      std::move(*target), kForwardMaxRedirects,
      [&allowed](const std::string& next) { return check_forward_target(next, *allowed); });
  auto sending = util::http_request_following(std::move(request), hops);
  std::expected<util::HttpResponse, util::HttpError> answer = co_await std::move(sending);
  if (!answer) {
    const util::HttpError& error = answer.error();
    switch (error.kind) {
      case util::HttpError::Kind::kBodyLimit:
        co_return std::unexpected(ModuleError::failed(cap_text()));
      case util::HttpError::Kind::kTooManyRedirects:
        co_return std::unexpected(
            ModuleError::failed(redirect_text(error.location, "http_forward: " + error.message)));
      case util::HttpError::Kind::kRedirectRefused:
        co_return std::unexpected(ModuleError::failed(
            redirect_text(error.location, "redirect refused: " + error.message)));
      case util::HttpError::Kind::kTransport:
        break;
    }
    co_return std::unexpected(ModuleError::failed(transport_text(error)));
  }
  json::OJson headers = json::OJson::object();
  for (const auto& [name, value] : answer->headers) {
    // Headers that fail either test are left out and the answer still succeeds. Names are folded
    // to lower case, so "ETag" and "etag" share one key and the later value replaces the earlier.
    if (is_token(name) && visible_text(value)) headers[util::to_lower_ascii(name)] = value;
  }
  json::OJson result = json::OJson::object();
  result["status"] = answer->status;
  result["headers"] = std::move(headers);
  // The body becomes a JSON string, so bytes that are not UTF-8 have to be replaced first.
  result["body"] = util::utf8_lossy(std::move(answer->body));
  co_return result;
}

}  // namespace velmora::docker
