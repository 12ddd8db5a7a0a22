// HTTP from the docker module to engines: "cmd:health_check" polls an engine's port on this host
// until it answers with success, and "cmd:http_forward" performs one request for the controller.
// A health check follows redirects only while they stay on 127.0.0.1.
//
// Forwarding reaches loopback and the operator's allowed targets only, checked for the payload's
// URL and again for every redirect (redirects are followed here, never by the HTTP client, so no
// hop escapes the check). Link-local addresses (cloud metadata services live there) are never a
// target, listed or not. Both commands run their requests on the blocking pool (util/curl.hpp),
// so a command abandoned at its worker time-out stops its transfer at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "module.hpp"
#include "util/curl.hpp"

namespace velmora::docker {

struct HealthCheckPayload;
struct HttpForwardPayload;

inline constexpr std::size_t kForwardBodyCap = 8 * 1024 * 1024;
inline constexpr int kForwardMaxRedirects = 5;
inline constexpr std::chrono::milliseconds kForwardRequestTimeout{300'000};

// One entry of VLMR_HTTP_FORWARD_ALLOWED_HOSTS: a host (lower case; an IPv6 address without
// brackets, in its canonical form) and the one port it allows, or every port.
struct ForwardTarget {
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const ForwardTarget&) const = default;
};

// The comma list as the module reads it at session start: entries trimmed, empty ones skipped;
// "host", "host:port", "[v6]", "[v6]:port", or a bare IPv6 address. An entry that is none of
// these (a port that is not a number, an unclosed bracket) is skipped and logged once here.
std::vector<ForwardTarget> parse_forward_targets(std::string_view list);

// Checks a URL (the payload's or a redirect's) against loopback and `allowed`. Returns the URL
// as it will be requested, or the refusal text ("http_forward: ...").
std::expected<util::CurlUrl, std::string> check_forward_target(
    std::string_view url, std::span<const ForwardTarget> allowed);

// The request pieces of a payload, checked: "method: ...", "header name N: ...",
// "header value N: ..." on refusal.
std::expected<void, std::string> check_method(std::string_view method);
std::expected<void, std::string> check_header(std::string_view name, std::string_view value);

// "http://127.0.0.1:" + port + path, joined without a separator; refused (the text names the
// URL) unless it parses to host 127.0.0.1 without user information, so that a path such as
// "@169.254.169.254/" cannot move the check to another host.
std::expected<std::string, std::string> health_check_url(std::uint16_t port, std::string_view path);

struct HealthTiming {
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds poll{5000};
};

util::Task<core::ModuleResult> health_check(HealthCheckPayload payload, HealthTiming timing);

util::Task<core::ModuleResult> http_forward(
    HttpForwardPayload payload, std::shared_ptr<const std::vector<ForwardTarget>> allowed);

}  // namespace velmora::docker
