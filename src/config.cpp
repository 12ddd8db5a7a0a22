/*
 * Turns environment variables into typed settings and holds a few values shared across the
 * process. read_worker_config builds the daemon's configuration from the small parsers here, which
 * mostly fall back to a default or an empty result on bad input; a controller URL refused by the
 * caller's check is what makes it fail. The shared values are atomics or globals behind a mutex,
 * and the mutex-guarded ones are handed out as copies, so callers hold no lock while using them.
 */
#include "config.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "build_constants.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

namespace velmora::core {

std::optional<std::string> env_string(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string text(value);
  if (!util::is_utf8(text)) return std::nullopt;
  return text;
}

// std::from_chars does not accept a plus sign, so one is stripped first; "++1" then fails the
// digit check. Leading zeros are harmless: "00080" gives 80.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The two range checks cover different sizes: "65536" fits the 32-bit value and fails the
  // comparison, while "4294967296" overflows it and is reported through ec.
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t env_port(const char* name, std::uint16_t default_port) {
  auto text = env_string(name);
  if (!text) return default_port;
  return parse_port(*text).value_or(default_port);
}

std::optional<std::string> env_non_blank(const char* name) {
  auto value = env_string(name);
  if (!value || util::trim_unicode(*value).empty()) return std::nullopt;
  return value;
}

// With pid 42 and a start time of 9000 ticks the token is "42:9000". When the stat text is absent
// or cannot be parsed, the nanosecond value takes the place of the ticks.
std::string instance_token_from(int pid, std::optional<std::string_view> stat_text,
                                std::uint64_t fallback_nanos) {
  if (stat_text) {
    if (auto ticks = util::parse_start_ticks(*stat_text)) return fmt::format("{}:{}", pid, *ticks);
  }
  return fmt::format("{}:{}", pid, fallback_nanos);
}

const std::string& process_instance_token() {
  // The initializer runs once, even with several threads calling, so a token built from the clock
  // fallback also keeps its value for later calls.
  static const std::string token = [] {
    auto stat = util::read_file("/proc/self/stat", 64 * 1024);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    return instance_token_from(static_cast<int>(::getpid()),
                               stat ? std::optional<std::string_view>(*stat) : std::nullopt,
                               static_cast<std::uint64_t>(nanos));
  }();
  return token;
}

std::optional<std::string> update_public_key_from(std::string_view embedded) {
  if (embedded.empty() || !util::is_utf8(embedded)) return std::nullopt;
  return std::string(embedded);
}

std::optional<std::string> update_public_key() {
  return update_public_key_from(build_constants::kUpdatePublicKey);
}

std::atomic<std::uint32_t>& controller_count() {
  static std::atomic<std::uint32_t> count{0};
  return count;
}

std::atomic<bool>& handover_env_consumed() {
  static std::atomic<bool> consumed{false};
  return consumed;
}

namespace {
std::shared_mutex g_release_base_mutex;
std::optional<std::string> g_release_base;
}  // namespace

std::optional<std::string> release_base() {
  // The returned copy is made before the lock is released. Readers share the mutex;
  // set_release_base takes it exclusively.
  std::shared_lock lock(g_release_base_mutex);
  return g_release_base;
}

void set_release_base(std::optional<std::string> base) {
  std::unique_lock lock(g_release_base_mutex);
  g_release_base = std::move(base);
}

namespace {
std::mutex g_managed_containers_mutex;
ManagedContainers g_managed_containers;
}  // namespace

ManagedContainers snapshot_managed_containers() {
  std::lock_guard lock(g_managed_containers_mutex);
  return g_managed_containers;
}

// The parameter is taken by value, so a copy the caller needs is made before the lock, and under
// it the list and its fingerprint are moved in together.
void store_managed_containers(ManagedContainers value) {
  std::lock_guard lock(g_managed_containers_mutex);
  g_managed_containers = std::move(value);
}

}  // namespace velmora::core

namespace velmora::core {

// For "a, ,b" the entries are "a", " " and "b"; the middle one trims to nothing and is dropped.
// Without a further comma, substr takes the whole rest and the loop ends after that entry.
std::vector<std::string> parse_controller_urls(std::optional<std::string_view> value) {
  std::vector<std::string> urls;
  if (!value) return urls;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    std::string_view entry = util::trim(rest.substr(0, comma));
    if (!entry.empty()) urls.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return urls;
}

std::map<std::string, std::string> parse_node_labels(std::optional<std::string_view> value) {
  std::map<std::string, std::string> labels;
  if (!value) return labels;
  auto parsed = json::parse(*value);
  if (!parsed) return labels;
  const json::Value::Object* object = parsed->if_object();
  if (object == nullptr) return labels;
  for (const json::Member& member : *object) {
    const std::string* text = member.value.if_string();
    // One value that is not a string discards the labels already collected too: {"a":"1","b":2}
    // gives none, not just "a".
    if (text == nullptr) return {};
    labels[member.key] = *text;
  }
  return labels;
}

bool discovery_enabled_from(std::optional<std::string_view> value, bool has_controller_urls) {
  // The comparison is exact, so "False" and "0" leave discovery on.
  if (value) return *value != "false";
  return !has_controller_urls;
}

std::filesystem::path node_id_file_path() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && util::is_utf8(std::string_view(home))) {
    return std::string(home) + "/.gpu-velmora-node-id";
  }
  return "/tmp/.gpu-velmora-node-id";
}

// A file that cannot be read or holds just whitespace is treated as missing, and a new id is
// written over it. Trimming lets a hand-edited file end in a newline.
std::string load_or_create_node_id(const std::filesystem::path& path) {
  if (auto text = util::read_file(path, 64 * 1024)) {
    std::string_view id = util::trim(*text);
    if (!id.empty()) return std::string(id);
  }
  std::string id = util::uuid_v4();
  (void)util::write_file_atomic(path, id);
  return id;
}

std::expected<WorkerConfig, WorkerError> read_worker_config(const ControllerUrlCheck& check_url) {
  WorkerConfig config;
  auto urls_text = env_string("VLMR_CONTROLLER_URLS");
  config.controller_urls = parse_controller_urls(urls_text);
  for (const std::string& url : config.controller_urls) {
    if (auto checked = check_url(url); !checked) return std::unexpected(std::move(checked.error()));
  }
  // The temporary string from env_string lives to the end of this statement and the labels are
  // copies, so the view passed in does not outlive its text.
  config.node_labels = parse_node_labels(env_string("NODE_LABELS"));
  // Depends on controller_urls being filled above. The parsed list counts, not the variable: a
  // value of "," yields no URLs, so discovery is on unless DISCOVERY_ENABLED says otherwise.
  config.discovery_enabled =
      discovery_enabled_from(env_string("DISCOVERY_ENABLED"), !config.controller_urls.empty());
  config.cluster = env_string("VLMR_CLUSTER").value_or("default");
  config.discovery_port = env_port("VLMR_DISCOVERY_PORT", 48700);
  config.display_name = env_string("NODE_DISPLAY_NAME");
  config.health_port = env_port("VLMR_WORKER_HEALTH_PORT", 8001);
  config.health_bind = env_string("VLMR_HEALTH_BIND").value_or("127.0.0.1");
  if (auto file = env_string("VLMR_SELF_ENROLL_FILE")) config.self_enroll_file = *file;
  // A given NODE_ID is used untrimmed, and the node id file is then neither read nor created.
  if (auto id = env_string("NODE_ID")) {
    config.node_id = *id;
  } else {
    config.node_id = load_or_create_node_id(node_id_file_path());
  }
  return config;
}

}  // namespace velmora::core
