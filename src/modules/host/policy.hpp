// The fixed node path policy: which host folders the operator may pick (a cache, an import
// source, a folder to create), which are only stepping stones towards such a folder, and which
// system trees stay out of reach. The host browser, the model-folder probe, the app containers
// and the cache scan all judge host paths with it and show its reason.
//
// The judgement is lexical: it never touches the file system, so it sees the path exactly as
// given. Callers canonicalise first (symbolic links, "..") when the path may lead elsewhere.
// Every function may run on any thread.
//
// The path functions below are what every command taking a host path from the controller
// applies before the policy: a shape check of the text, then its resolution to the place it
// names on this host.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "module.hpp"
#include "util/json.hpp"

namespace velmora::model_import {

enum class BrowseVerdict { kDenied, kTraversable, kSelectable };

// "denied", "traversable" or "selectable".
std::string_view browse_verdict_wire(BrowseVerdict verdict);

struct PolicyDecision {
  // Shown to the operator.
  std::string reason;
  BrowseVerdict verdict = BrowseVerdict::kDenied;

  bool operator==(const PolicyDecision&) const = default;
};

// Compared component by component ("/etc/" is "/etc", "/etcetera" is not under it): a path equal
// to one of "/", "/root", "/home" or "/var" is traversable; one at or under a system tree
// ("/etc", "/usr", "/var/lib/docker"...) is denied; anything else is selectable.
PolicyDecision browse_scope_policy(const std::filesystem::path& path);

// Adds "verdict" (the wire value) and then "reason" to `object`.
void policy_fields(json::OJson& object, const PolicyDecision& decision);

// The folder shown to the operator as the top of what can be browsed.
inline constexpr std::string_view kBrowseRoot = "/";

// `text` unchanged when it names an absolute place without going up: a bad payload "path is
// required" when it is blank, "path must not contain a NUL byte" when it holds one (the system
// would see only the text before it), "path must be absolute" when it does not begin with "/",
// "path traversal ('..') is not allowed" when a component is "..". A name like "..." or "..x" is
// an ordinary name; repeated "/" and "." components count for nothing.
std::expected<std::string, core::ModuleError> check_host_path_text(std::string_view text);

// The place `text` (absolute) names: its nearest existing ancestor canonicalised (links
// followed), with the rest of `text` appended, so the result may not exist yet. The failure is
// a text for the operator ("cannot resolve <ancestor>: <system error>", ...). Reads the file
// system.
std::expected<std::filesystem::path, std::string> resolve_host_path(std::string_view text);

// Whether the canonical form of `candidate` is `root` or lies below it, component by component;
// false when `candidate` cannot be canonicalised (it does not exist, a link dangles or loops).
// Reads the file system.
bool path_is_within(const std::filesystem::path& root, const std::filesystem::path& candidate);

// {"root": "/", "reason": ...}: the scope of browsing, for the operator's view.
json::OJson browse_scope_json();

// {"error": text, "scope": browse_scope_json()}.
json::OJson browse_error_json(std::string text);

}  // namespace velmora::model_import
