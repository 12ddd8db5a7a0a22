/*
 * Examines whether this node can take an app and answers one row per check: Docker, disk, port,
 * memory, proxy and, when asked, kernel. A check that finds a problem yields a "fail" row with
 * advice, and one that cannot measure yields "unknown", so one bad result does not stop the
 * others. Only a refused dataSubdir or an unreadable node manifest ends the command with an error.
 * app_preflight awaits the checks one after another, which fixes the row order and lets them share
 * one list without a lock. File and port checks run on the blocking pool, Docker and proxy checks
 * as coroutines.
 */
#include "modules/apps/preflight.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "modules/docker/watchers.hpp"
#include "modules/host/app_rules.hpp"
#include "modules/manifest.hpp"
#include "modules/model_import/disk_reservation.hpp"
#include "modules/staging/ports.hpp"
#include "util/fs.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

namespace velmora::apps {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The name containers use for their host. The node itself may not resolve it, so proxy_row
// replaces it with the gateway of Docker's bridge network before connecting.
constexpr std::string_view kHostGateway = "host.docker.internal";

// For "pass" and "unknown" rows, whose fix stays empty. Rows that fail go through fail_check,
// which demands a fix text.
PreflightCheck row(std::string_view id, std::string_view verdict, std::string detail) {
  return PreflightCheck{id, verdict, std::move(detail), {}};
}

// Opening the access and pinging fail separately, because the advice differs: install Docker in
// the first case, start it in the second. Both references must outlive the await; app_preflight
// keeps what they refer to in its own frame.
util::Task<PreflightCheck> docker_row(const docker::EngineAccess& access,
                                      const core::ModuleContext& context) {
  auto engine = access.open(context);
  if (!engine) {
    co_return fail_check("docker", fmt::format("no Docker socket on this node: {}", engine.error()),
                         "Install Docker on this node, or pick another one.");
  }
  auto pinging = engine->ping();
  auto pinged = co_await std::move(pinging);
  if (!pinged) {
    co_return fail_check("docker",
                         fmt::format("the Docker daemon did not answer: {}",
                                     docker::docker_error_text(pinged.error())),
                         "Start Docker on this node, then try again.");
  }
  co_return row("docker", "pass", "the Docker daemon answers");
}

// A usable_disk_bytes function set in the options replaces the real measurement. The minimum is
// inclusive, so exactly 10 GiB free passes a need of 10 GiB. No data root or no reading gives
// "unknown", never "fail", as neither says the disk is full.
PreflightCheck disk_row(const AppsOptions& options, std::string_view data_root,
                        std::uint64_t minimum) {
  if (data_root.empty()) {
    return row("disk", "unknown",
               "this node's manifest declares no data root, so free space cannot be measured");
  }
  const std::optional<std::uint64_t> free = options.usable_disk_bytes
                                                ? options.usable_disk_bytes(data_root)
                                                : model_import::usable_disk_bytes(data_root);
  if (!free)
    return row("disk", "unknown", fmt::format("free space on {} could not be read", data_root));
  if (*free >= minimum) {
    return row("disk", "pass",
               fmt::format("{} free on {}, {} needed", host::format_gib(*free), data_root,
                           host::format_gib(minimum)));
  }
  return fail_check("disk",
                    fmt::format("only {} free on {}, {} needed", host::format_gib(*free), data_root,
                                host::format_gib(minimum)),
                    "Free disk space on this node, or install on a node with more room.");
}

// Decides by actually trying to listen on the port, so any holder counts, whether a container or
// not. The answer describes this moment; a launch can still find the port taken later.
PreflightCheck port_row(std::uint16_t port) {
  auto listened = staging::try_listen_host_port(port);
  if (listened) return row("port", "pass", fmt::format("port {} is free", port));
  return fail_check(
      "port", fmt::format("port {} is already in use ({})", port, listened.error()),
      "Stop whatever holds that port on this node, or uninstall the application that took it.");
}

// An unreadable meminfo and one without a usable MemAvailable line both come out as "unknown". As
// with the disk, having exactly the minimum passes.
PreflightCheck memory_row(const std::filesystem::path& proc_root, std::uint64_t minimum) {
  auto text = util::read_file(proc_root / "meminfo", 1 << 20);
  const std::optional<std::uint64_t> available = text ? parse_mem_available(*text) : std::nullopt;
  if (!available)
    return row("memory", "unknown", "available memory could not be read on this node");
  if (*available >= minimum) {
    return row("memory", "pass",
               fmt::format("{} available, {} needed", host::format_gib(*available),
                           host::format_gib(minimum)));
  }
  return fail_check("memory",
                    fmt::format("only {} available, {} needed", host::format_gib(*available),
                                host::format_gib(minimum)),
                    "Free memory on this node, or install on a node with more.");
}

// The first IPAM entry of the "bridge" network that carries a Gateway decides; none when the
// inspection fails, no entry carries one or it is empty.
util::Task<std::optional<std::string>> bridge_gateway(const docker::EngineClient& engine) {
  auto inspecting = engine.request_json("GET", "/networks/bridge");
  auto inspected = co_await std::move(inspecting);
  if (!inspected) co_return std::nullopt;
  // Each level may be missing or of another type, and the null carried from step to step ends in
  // the single check of `entries`.
  const json::Value* ipam = inspected->find("IPAM");
  const json::Value* config = ipam != nullptr ? ipam->find("Config") : nullptr;
  const json::Value::Array* entries = config != nullptr ? config->if_array() : nullptr;
  if (entries == nullptr) co_return std::nullopt;
  for (const json::Value& entry : *entries) {
    const json::Value* gateway = entry.find("Gateway");
    if (gateway == nullptr) continue;
    const std::string* text = gateway->if_string();
    // An entry without the Gateway key is skipped, but one that has the key ends the search
    // whatever it holds. So an empty Gateway in the first entry gives none even when the second
    // entry has a real one.
    if (text == nullptr || text->empty()) co_return std::nullopt;
    co_return *text;
  }
  co_return std::nullopt;
}

// The difference decides the verdict: kNoAddress, a lookup that succeeded with an empty list,
// becomes "unknown", while kFailed, which includes a lookup error or timeout, becomes "fail".
enum class Reach { kConnected, kNoAddress, kFailed };

// Tries the resolved endpoints in order and stops at the first that accepts. `deadline` limits
// only the lookup; the connection attempts have no limit of their own and rely on the with_timeout
// that proxy_row puts around the whole call.
util::Task<Reach> connect_once(std::string host, std::uint16_t port, Clock::time_point deadline) {
  // The lookup runs on the blocking pool and is bounded by the deadline itself.
  auto resolving = util::resolve_with_deadline(host, port, deadline);
  util::Resolved resolved = co_await std::move(resolving);
  if (resolved.timed_out || resolved.error) co_return Reach::kFailed;
  if (resolved.endpoints.empty()) co_return Reach::kNoAddress;
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  for (const auto& entry : resolved.endpoints) {
    boost::system::error_code ignored;
    // async_connect opens a closed socket for the endpoint's own protocol. Without the close, a
    // socket left open by a failed IPv4 attempt would be reused for an IPv6 endpoint. On the first
    // pass there is nothing to close.
    socket.close(ignored);
    auto connecting = socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    // as_tuple hands the error back as a value instead of throwing, which lets the loop go on to
    // the next endpoint.
    auto [ec] = co_await std::move(connecting);
    if (!ec) co_return Reach::kConnected;
  }
  co_return Reach::kFailed;
}

// Checks from the node whether the proxy address accepts a connection. Things that keep the check
// from knowing where to connect, such as an unparsable URL, no Docker for the host gateway or no
// gateway found, give "unknown"; a known address that does not accept gives "fail".
util::Task<PreflightCheck> proxy_row(std::string url, const docker::EngineAccess& access,
                                     const core::ModuleContext& context, Clock::duration timeout) {
  const std::optional<ProxyAddress> address = parse_proxy_base_url(url);
  if (!address) {
    co_return row("proxy", "unknown",
                  fmt::format("{} is not an address this check can parse", url));
  }
  // `target_host` is what gets dialled and `label` is what the row shows. They part only for the
  // host gateway, where the label keeps the name the app will use and adds the address it stands
  // for.
  std::string target_host = address->host;
  std::string label = fmt::format("{}:{}", address->host, address->port);
  // Docker is consulted only for this exact name, so any other proxy host can be checked on a node
  // without Docker.
  if (address->host == kHostGateway) {
    auto engine = access.open(context);
    if (!engine) {
      co_return row(
          "proxy", "unknown",
          fmt::format("the host gateway could not be resolved without Docker: {}", engine.error()));
    }
    auto finding = bridge_gateway(*engine);
    std::optional<std::string> gateway = co_await std::move(finding);
    if (!gateway) {
      co_return row(
          "proxy", "unknown",
          fmt::format("the address {} resolves to on this node is unknown", kHostGateway));
    }
    target_host = *gateway;
    label = fmt::format("{} ({}:{})", kHostGateway, *gateway, address->port);
  }
  // The clock starts after the gateway lookup, so time spent asking Docker does not shorten the
  // connection attempt. The same span bounds the name lookup through the deadline and the lookup
  // plus connecting through with_timeout.
  const Clock::time_point deadline = Clock::now() + timeout;
  auto connecting = connect_once(target_host, address->port, deadline);
  auto bounded = util::with_timeout(timeout, std::move(connecting));
  const std::optional<Reach> reached = co_await std::move(bounded);
  // An accepted TCP connection is enough; no request is sent. When the time runs out `reached` is
  // empty, equals neither value tested here, and falls through to the "fail" row.
  if (reached == Reach::kConnected) {
    co_return row("proxy", "pass", fmt::format("the proxy answers at {}", label));
  }
  if (reached == Reach::kNoAddress) {
    co_return row("proxy", "unknown",
                  fmt::format("{} could not be resolved from this node", label));
  }
  co_return fail_check("proxy",
                       fmt::format("the application would not reach the proxy at {}", label),
                       "Publish the proxy port on an address this node can reach, or the "
                       "application will start and serve nothing.");
}

// `from` is the first kernel version refused, itself included: with "6.12", a node on 6.12 fails
// and one on 5.15 passes. If either version cannot be parsed the verdict is "unknown", since no
// comparison is possible.
PreflightCheck kernel_row(const std::filesystem::path& proc_root, std::string_view from,
                          std::string_view reason) {
  auto release = util::read_file(proc_root / "sys" / "kernel" / "osrelease", 4096);
  if (!release) {
    return row("kernel", "unknown",
               fmt::format("cannot read the kernel version: {}", release.error().to_string()));
  }
  // The kernel ends osrelease with a newline, which would otherwise end up in the row's text.
  const std::string_view node_text = util::trim(*release);
  const auto node = host::parse_kernel_version(node_text);
  const auto refused = host::parse_kernel_version(from);
  if (!node || !refused) {
    return row("kernel", "unknown",
               fmt::format("cannot compare kernel {} with {}", node_text, from));
  }
  if (*node >= *refused) {
    return fail_check(
        "kernel",
        fmt::format("this node runs Linux {}.{}, and {}", node->major, node->minor, reason),
        "Install this application on a node with an older kernel, or wait for a "
        "compatible image upstream.");
  }
  return row("kernel", "pass",
             fmt::format("Linux {}.{} is below the {} this install refuses", node->major,
                         node->minor, from));
}

}  // namespace

std::optional<ProxyAddress> parse_proxy_base_url(std::string_view url) {
  const std::size_t split = url.find("://");
  if (split == std::string_view::npos) return std::nullopt;
  ProxyAddress out;
  out.scheme = std::string(url.substr(0, split));
  std::string_view rest = url.substr(split + 3);
  if (const std::size_t again = rest.find("://"); again != std::string_view::npos) {
    rest = rest.substr(0, again);
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host = authority;
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port_text = authority.substr(colon + 1);
    const auto [ptr, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), out.port);
    if (port_text.empty() || ec != std::errc{} || ptr != port_text.data() + port_text.size()) {
      return std::nullopt;
    }
  } else {
    // Only the exact scheme "https" implies 443; every other scheme, whatever it is, gets 80.
    out.port = out.scheme == "https" ? 443 : 80;
  }
  if (host.empty()) return std::nullopt;
  out.host = std::string(host);
  return out;
}

// Finds the first MemAvailable line and converts its KiB figure to bytes: "MemAvailable:   2048
// kB" gives 2097152. A malformed figure on that line ends the search with none.
std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  while (!meminfo.empty()) {
    const std::size_t end = meminfo.find('\n');
    const std::string_view line = meminfo.substr(0, end);
    // The line is taken off the input before it is tested, so `continue` always moves forward, and
    // a last line without a newline leaves an empty view that ends the loop.
    meminfo = end == std::string_view::npos ? std::string_view{} : meminfo.substr(end + 1);
    if (!line.starts_with(kKey)) continue;
    std::string_view value = util::trim(line.substr(kKey.size()));
    while (value.ends_with(" kB")) value.remove_suffix(3);
    value = util::trim(value);
    std::uint64_t kib = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
    if (value.empty() || ec != std::errc{} || ptr != value.data() + value.size()) {
      return std::nullopt;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // A figure above 18014398509481983 KiB would overflow when multiplied by 1024, so it is held
    // at the largest 64-bit value and does not wrap to a small one.
    return kib > kMax / 1024 ? kMax : kib * 1024;
  }
  return std::nullopt;
}

util::Task<core::ModuleResult> app_preflight(PreflightPayload payload,
                                             std::shared_ptr<core::ModuleContext> context,
                                             AppsOptions options) {
  if (auto checked = host::check_app_data_subdir(payload.data_subdir); !checked) {
    co_return std::unexpected(core::ModuleError::bad_payload(std::move(checked.error())));
  }
  const docker::EngineAccess access = docker::engine_access(*context->host);
  std::vector<PreflightCheck> rows;
  auto docker_check = docker_row(access, *context);
  rows.push_back(co_await std::move(docker_check));

  auto reading = util::spawn_blocking(
      [path = context->manifest_path] { return core::load_node_manifest(path); });
  auto manifest = co_await std::move(reading);
  // Unlike a failed check, an unreadable manifest ends the command, and the Docker row already
  // gathered is dropped with it.
  if (!manifest) co_return std::unexpected(core::ModuleError::failed(std::move(manifest.error())));
  const std::string data_root(util::trim_unicode(manifest->data_root));

  // The lambda works on this coroutine's locals by reference. That holds because the coroutine is
  // suspended until the lambda has finished, so nothing else touches `rows` meanwhile. The three
  // checks keep their order inside one blocking job.
  auto local_checks = util::spawn_blocking([&] {
    rows.push_back(disk_row(options, data_root, payload.min_free_bytes));
    rows.push_back(port_row(payload.host_port));
    rows.push_back(memory_row(options.proc_root, payload.min_memory_bytes));
  });
  co_await std::move(local_checks);

  auto proxy_check =
      proxy_row(payload.proxy_base_url, access, *context, options.proxy_connect_timeout);
  rows.push_back(co_await std::move(proxy_check));

  // With just one of the two fields given, the answer has no kernel row at all, rather than an
  // "unknown" one.
  if (payload.kernel_incompatible_from && payload.kernel_incompatible_reason) {
    auto kernel_check = util::spawn_blocking([&] {
      return kernel_row(options.proc_root, *payload.kernel_incompatible_from,
                        *payload.kernel_incompatible_reason);
    });
    rows.push_back(co_await std::move(kernel_check));
  }

  json::OJson checks = json::OJson::array();
  for (const PreflightCheck& check : rows) checks.push_back(preflight_check_json(check));
  json::OJson answer = json::OJson::object();
  answer["checks"] = std::move(checks);
  co_return answer;
}

}  // namespace velmora::apps
