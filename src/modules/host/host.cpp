#include "modules/host/host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "module/gate.hpp"
#include "module/host.hpp"
#include "modules/host/policy.hpp"
#include "modules/staging/engine_env.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;
using core::ModuleError;
using core::ModuleResult;
using model_import::BrowseVerdict;
using model_import::PolicyDecision;

// A listing this long leaves heap behind that glibc keeps: its walk's (about as much as the
// answer again) when it ends, and its answer's once the session has written the reply. Measured
// on 200,000 folders: some 240 MB of growth, 130 MB of it kept after the reply.
constexpr std::size_t kLargeListing = 4096;
// The reply of this command is written after the command has ended, and no event of this module
// says when; a few seconds cover a large answer on any sane link. One still in flight by then
// is given back with the next large listing's or at the session's end (which trims as well).
constexpr auto kReplyWrittenAfter = std::chrono::seconds(2);

// At most one release waits at a time; later large listings ride on it.
std::atomic<bool> release_pending{false};

// Hands the freed heap of a large reply back to the system once the reply has gone, as the
// listeners do when their last connection ends. Session-owned: a closing gate cuts the wait short
// and the release runs at once.
void release_heap_after_reply(const std::shared_ptr<core::ModuleHost>& host) {
  if (release_pending.exchange(true, std::memory_order_acq_rel)) return;
  auto release = [](std::shared_ptr<core::ModuleHost> host) -> util::Task<void> {
    struct Clear {
      ~Clear() { release_pending.store(false, std::memory_order_release); }
    } clear;
    auto waiting = util::with_timeout(kReplyWrittenAfter, host->gate(kHostModuleName).closing());
    co_await std::move(waiting);
    auto trimming = util::spawn_blocking([] { ::malloc_trim(0); });
    co_await std::move(trimming);
  };
  if (!host->gate(kHostModuleName).spawn(release(host), "host heap release")) {
    release_pending.store(false, std::memory_order_release);
  }
}

std::size_t listed_dirs(const json::OJson& answer) {
  const auto dirs = answer.find("dirs");
  return dirs != answer.end() && dirs->is_array() ? dirs->size() : 0;
}

bool process_runtime() {
  return staging::configured_engine_runtime() == staging::EngineRuntime::kProcess;
}

// A missing "path", or one that is no string, is the empty text.
std::string payload_path(const json::Value& payload) {
  const json::Value* path = payload.find("path");
  const std::string* text = path ? path->if_string() : nullptr;
  return text ? *text : std::string();
}

json::OJson parent_json(const fs::path& path) {
  if (!path.has_relative_path()) return nullptr;
  return path.parent_path().native();
}

// Checked, then resolved to the place it names; both failures as the operator's text.
std::expected<fs::path, std::string> checked_host_path(std::string_view text) {
  auto checked = model_import::check_host_path_text(text);
  if (!checked) return std::unexpected(checked.error().to_string());
  return model_import::resolve_host_path(*checked);
}

bool opens_as_directory(const fs::path& path) {
  return util::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).get() >= 0;
}

// The listed entry for `name` in the directory `dir`; none when it is hidden (other than
// ".cache"), leads nowhere, is no directory or lies in a denied tree.
std::optional<json::OJson> listed_entry(const fs::path& dir, const std::string& name) {
  if (name.starts_with('.') && name != ".cache") return std::nullopt;
  std::error_code ec;
  const fs::path target = fs::canonical(dir / name, ec);
  if (ec || !fs::is_directory(target, ec)) return std::nullopt;
  const PolicyDecision decision = model_import::browse_scope_policy(target);
  if (decision.verdict == BrowseVerdict::kDenied) return std::nullopt;
  json::OJson entry = json::OJson::object();
  entry["name"] = name;
  entry["path"] = target.native();
  model_import::policy_fields(entry, decision);
  if (!opens_as_directory(target)) entry["error"] = "permission denied";
  return entry;
}

}  // namespace

json::OJson browse_host(const json::Value& payload) {
  std::string requested = payload_path(payload);
  if (util::trim_unicode(requested).empty()) requested = std::string(model_import::kBrowseRoot);

  auto resolved = checked_host_path(requested);
  if (!resolved) return model_import::browse_error_json(std::move(resolved.error()));
  const PolicyDecision resolved_decision = model_import::browse_scope_policy(*resolved);
  if (resolved_decision.verdict == BrowseVerdict::kDenied) {
    return model_import::browse_error_json(resolved_decision.reason);
  }

  std::error_code ec;
  const fs::path canonical = fs::canonical(requested, ec);
  if (ec) {
    json::OJson answer = json::OJson::object();
    answer["path"] = resolved->native();
    answer["exists"] = false;
    answer["parent"] = parent_json(*resolved);
    answer["dirs"] = json::OJson::array();
    answer["scope"] = model_import::browse_scope_json();
    model_import::policy_fields(answer, resolved_decision);
    return answer;
  }
  // The place itself is judged, not the name it was reached by: a link into /etc is /etc.
  const PolicyDecision decision = model_import::browse_scope_policy(canonical);
  if (decision.verdict == BrowseVerdict::kDenied) {
    return model_import::browse_error_json(decision.reason);
  }

  util::UniqueFd dir_fd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* stream = dir_fd ? util::duplicate_dir_stream(dir_fd.get()) : nullptr;
  if (stream == nullptr) {
    const int err = errno;
    return model_import::browse_error_json("cannot read directory: " + util::errno_message(err));
  }
  std::vector<std::pair<std::string, json::OJson>> entries;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (auto listed = listed_entry(canonical, name)) entries.emplace_back(name, std::move(*listed));
  }
  ::closedir(stream);
  std::ranges::stable_sort(entries, {}, &std::pair<std::string, json::OJson>::first);

  json::OJson dirs = json::OJson::array();
  for (auto& [name, entry] : entries) dirs.push_back(std::move(entry));
  json::OJson answer = json::OJson::object();
  answer["path"] = canonical.native();
  answer["exists"] = true;
  answer["parent"] = parent_json(canonical);
  answer["dirs"] = std::move(dirs);
  answer["scope"] = model_import::browse_scope_json();
  model_import::policy_fields(answer, decision);
  return answer;
}

std::expected<void, util::IoError> create_host_directories(const fs::path& resolved) {
  const fs::path below_root = resolved.relative_path();
  if (below_root.empty()) return {};
  auto root = util::open_directory(resolved.root_path());
  if (!root) return std::unexpected(std::move(root.error()));
  auto created = util::create_directories_below(root->get(), below_root, resolved.root_path());
  if (!created) return std::unexpected(std::move(created.error()));
  return {};
}

ModuleResult make_host_directory(const json::Value& payload) {
  auto checked = model_import::check_host_path_text(payload_path(payload));
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto resolved = model_import::resolve_host_path(*checked);
  if (!resolved) return std::unexpected(ModuleError::failed(std::move(resolved.error())));
  const PolicyDecision decision = model_import::browse_scope_policy(*resolved);
  if (decision.verdict != BrowseVerdict::kSelectable) {
    return std::unexpected(ModuleError::failed(decision.reason));
  }
  if (auto created = create_host_directories(*resolved); !created) {
    return std::unexpected(ModuleError::failed(
        fmt::format("cannot create {}: {}", resolved->native(), created.error().system_message())));
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(*resolved, ec);
  if (ec) {
    return std::unexpected(ModuleError::failed(fmt::format(
        "created but cannot verify {}: {}", resolved->native(), util::system_message(ec))));
  }
  const PolicyDecision verified = model_import::browse_scope_policy(canonical);
  if (verified.verdict != BrowseVerdict::kSelectable) {
    return std::unexpected(ModuleError::failed(verified.reason));
  }
  json::OJson answer = json::OJson::object();
  answer["ok"] = true;
  answer["path"] = canonical.native();
  answer["exists"] = true;
  return answer;
}

HostModule::HostModule() {
  table_
      .on<json::Value>(kHostMkdirCommand,
                       [](json::Value payload,
                          std::shared_ptr<core::ModuleContext>) -> util::Task<ModuleResult> {
                         auto work = [payload = std::move(payload)] {
                           return make_host_directory(payload);
                         };
                         auto running = util::spawn_blocking(std::move(work));
                         co_return co_await std::move(running);
                       })
      .on<json::Value>(
          kHostBrowseCommand,
          [](json::Value payload,
             std::shared_ptr<core::ModuleContext> context) -> util::Task<ModuleResult> {
            auto work = [payload = std::move(payload)] {
              json::OJson answer = browse_host(payload);
              const bool large = listed_dirs(answer) >= kLargeListing;
              // The walk's garbage now; the answer's after it is written.
              if (large) ::malloc_trim(0);
              return std::pair{std::move(answer), large};
            };
            auto running = util::spawn_blocking(std::move(work));
            auto [answer, large] = co_await std::move(running);
            if (large && context && context->host) {
              release_heap_after_reply(context->host);
            }
            co_return std::move(answer);
          });
}

util::Task<ModuleResult> HostModule::handle(std::string type, json::Value payload,
                                            std::shared_ptr<core::ModuleContext> context) const {
  if (!table_.owns(type)) {
    return core::CommandTable::ready(
        std::unexpected(ModuleError::unavailable("host owns no command " + type)));
  }
  if (process_runtime()) {
    return core::CommandTable::ready(
        std::unexpected(ModuleError::unavailable(std::string(kHostProcessRuntimeDetail))));
  }
  return table_.handle(type, std::move(payload), std::move(context));
}

core::ModuleStatus HostModule::status(const core::ModuleContext&) const {
  if (process_runtime()) {
    return core::ModuleStatus{name(), false, std::string(kHostProcessRuntimeDetail)};
  }
  return core::ModuleStatus{
      name(), true,
      fmt::format("fixed browse scope {}; system paths excluded", model_import::kBrowseRoot)};
}

std::unique_ptr<core::Module> make_host_module(core::ModuleHost&) {
  return std::make_unique<HostModule>();
}

}  // namespace velmora::host
