// The fixed node path policy: which host folders the operator may pick (a cache, an import
// source, a folder to create), which are only stepping stones towards such a folder, and which
// system trees stay out of reach. The host browser, the model-folder probe, the app containers
// and the cache scan all judge host paths with it and show its reason.
//
// The judgement is lexical: it never touches the file system, so it sees the path exactly as
// given. Callers canonicalise first (symbolic links, "..") when the path may lead elsewhere.
// Every function may run on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace velmora::model_import
