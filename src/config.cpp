#include "config.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <fmt/format.h>

#include "build_constants.hpp"
#include "util/text.hpp"

namespace velmora::core {

std::optional<std::string> env_string(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string text(value);
  if (!util::is_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t env_port(const char* name, std::uint16_t default_port) {
  auto text = env_string(name);
  if (!text) return default_port;
  return parse_port(*text).value_or(default_port);
}

std::string instance_token_from(int pid, std::optional<std::string_view> stat_text,
                                std::uint64_t fallback_nanos) {
  if (stat_text) {
    // The command name may hold spaces and parentheses: fields count from
    // after the last ") ".
    auto close = stat_text->rfind(") ");
    if (close != std::string_view::npos) {
      std::string_view rest = stat_text->substr(close + 2);
      int field = 0;
      std::size_t pos = 0;
      while (pos < rest.size()) {
        std::size_t end = rest.find(' ', pos);
        if (end == std::string_view::npos) end = rest.size();
        if (++field == 20) {
          std::string_view start = util::trim(rest.substr(pos, end - pos));
          if (!start.empty()) return fmt::format("{}:{}", pid, start);
          break;
        }
        pos = end + 1;
      }
    }
  }
  return fmt::format("{}:{}", pid, fallback_nanos);
}

const std::string& process_instance_token() {
  static const std::string token = [] {
    std::optional<std::string> stat;
    std::ifstream in("/proc/self/stat");
    if (in) {
      std::stringstream buf;
      buf << in.rdbuf();
      stat = buf.str();
    }
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    return instance_token_from(static_cast<int>(::getpid()), stat,
                               static_cast<std::uint64_t>(nanos));
  }();
  return token;
}

std::optional<std::string> update_public_key() {
  std::string key(build_constants::kUpdatePublicKey);
  if (key.empty() || !util::is_utf8(key)) return std::nullopt;
  return key;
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
  std::shared_lock lock(g_release_base_mutex);
  return g_release_base;
}

void set_release_base(std::optional<std::string> base) {
  std::unique_lock lock(g_release_base_mutex);
  g_release_base = std::move(base);
}

}  // namespace velmora::core
