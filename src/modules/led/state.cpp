#include "modules/led/state.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "util/fs.hpp"

namespace velmora::json {

OJson Record<led::WorkerLocalState>::to_json(const led::WorkerLocalState& state) {
  OJson out = OJson::object();
  out["version"] = state.version;
  if (state.local_models_path) out["localModelsPath"] = *state.local_models_path;
  if (!state.led_effects.empty()) out["ledEffects"] = json::to_json(state.led_effects);
  return out;
}

}  // namespace velmora::json

namespace velmora::led {

std::filesystem::path worker_state_path(const std::filesystem::path& manifest_path) {
  // Only a path that names no file at all ("" or "/") has no directory to sit in; a bare
  // relative name such as "manifest.json" lives in the working directory, and so does its state.
  if (!manifest_path.has_relative_path()) {
    return std::filesystem::path("/etc/gpu-velmora") / kWorkerStateFileName;
  }
  return manifest_path.parent_path() / kWorkerStateFileName;
}

// The file holds a folder path and one effect per GPU: a few KiB. Anything near this is not a
// state file the worker wrote, and start-up must not hold it in memory to find that out.
constexpr std::size_t kMaxWorkerStateBytes = 1 << 20;

std::mutex& worker_state_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<WorkerLocalState, std::string> load_worker_state(const std::filesystem::path& path) {
  auto text = util::read_file(path, kMaxWorkerStateBytes);
  if (!text) {
    if (text.error().is_not_found()) return WorkerLocalState{};
    return std::unexpected(text.error().to_string());
  }
  return parse_worker_state(*text);
}

std::expected<WorkerLocalState, std::string> parse_worker_state(std::string_view text) {
  auto state = json::from_text<WorkerLocalState>(text);
  if (!state) return std::unexpected(state.error().to_string());
  if (state->version != kWorkerStateVersion) {
    return std::unexpected(fmt::format("unsupported worker state version {}", state->version));
  }
  return std::move(*state);
}

namespace {

void append_pretty(std::string& out, const json::Value& value, std::size_t depth);

// The layout of json::dump_pretty with two spaces, written from the parsed values themselves: the
// ordered document keeps one member per key, so an entry with a repeated key would come back
// changed from every save.
void append_pretty(std::string& out, const json::Value::Array& items, std::size_t depth) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",\n";
    out.append(2 * (depth + 1), ' ');
    append_pretty(out, items[i], depth + 1);
  }
  out += '\n';
  out.append(2 * depth, ' ');
  out += ']';
}

void append_pretty(std::string& out, const json::Value& value, std::size_t depth) {
  if (const auto* items = value.if_array()) {
    append_pretty(out, *items, depth);
    return;
  }
  const auto* members = value.if_object();
  if (members == nullptr) {
    out += json::dump_compact(json::to_ordered(value));
    return;
  }
  if (members->empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  for (std::size_t i = 0; i < members->size(); ++i) {
    if (i > 0) out += ",\n";
    out.append(2 * (depth + 1), ' ');
    out += json::dump_compact(json::OJson((*members)[i].key));
    out += ": ";
    append_pretty(out, (*members)[i].value, depth + 1);
  }
  out += '\n';
  out.append(2 * depth, ' ');
  out += '}';
}

}  // namespace

std::string worker_state_text(const WorkerLocalState& state) {
  json::OJson doc = json::to_json(state);
  if (state.led_effects.empty()) return json::dump_pretty(doc, 2) + "\n";
  // "version" always comes first, so "ledEffects" follows a comma, last, where it belongs.
  doc.erase("ledEffects");
  std::string text = json::dump_pretty(doc, 2);
  text.resize(text.size() - 2);  // "\n}"
  text += ",\n  \"ledEffects\": ";
  append_pretty(text, state.led_effects, 1);
  text += "\n}\n";
  return text;
}

std::expected<void, std::string> save_worker_state(const std::filesystem::path& path,
                                                   const WorkerLocalState& state) {
  if (!path.has_filename()) return std::unexpected("worker state path has no parent");
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(fmt::format("create directory {}: {} (os error {})", dir.string(),
                                       ec.message(), ec.value()));
  }
  const util::WriteFileOptions options{.mode = 0600, .sync_directory = false};
  auto written = util::write_file_atomic(path, worker_state_text(state), options);
  if (!written) return std::unexpected(written.error().to_string());
  // The new content is in place; a directory that cannot be synced only weakens durability.
  (void)util::sync_directory(dir);
  return {};
}

bool file_mode_is_private(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & 07777) == 0600;
}

}  // namespace velmora::led
