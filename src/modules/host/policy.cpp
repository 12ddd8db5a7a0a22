/*
 * Splits host paths into components and judges them against two fixed directory tables, and turns
 * request text into the place it names on disk. The judgement reads nothing from the file system,
 * while resolution and the containment test do. Request text goes through the shape check first
 * and then resolution, and the resolved path is what gets judged, since a link can lead from an
 * ordinary name into a denied tree. The JSON helpers render decisions, the scope and errors for
 * the answers. No state is kept between calls.
 */
#include "modules/host/policy.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::model_import {

namespace {

namespace fs = std::filesystem;

// Tried in this order; the first that holds the path names the denial.
constexpr std::array<std::string_view, 17> kDeniedTrees = {"/bin",
                                                           "/boot",
                                                           "/dev",
                                                           "/etc",
                                                           "/lib",
                                                           "/lib32",
                                                           "/lib64",
                                                           "/libx32",
                                                           "/proc",
                                                           "/run",
                                                           "/sbin",
                                                           "/sys",
                                                           "/usr",
                                                           "/var/lib/containerd",
                                                           "/var/lib/docker",
                                                           "/var/lib/kubelet",
                                                           "/var/run"};

// Folders that hold selectable folders but are too broad to be one themselves.
constexpr std::array<std::string_view, 4> kBrowseDeeper = {"/", "/root", "/home", "/var"};

constexpr std::string_view kTraversableReason =
    "Browse to a specific subdirectory before selecting a cache folder.";
constexpr std::string_view kSelectableReason = "Allowed by the fixed node policy.";

// The components that carry meaning: a trailing "/" (an empty last element), repeated
// separators and "." name the same place, so they are left out. A path of separators only comes
// back as one element spelled as given ("//"), which is still the root.
std::vector<std::string> components(const fs::path& path) {
  // "/etc//ssl/./" becomes "/", "etc", "ssl", the same list as for "/etc/ssl".
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    out.push_back(text.find_first_not_of('/') == std::string::npos ? "/" : text);
  }
  return out;
}

constexpr std::string_view kScopeReason =
    "Sensitive system trees are excluded by the fixed node policy.";

// The size test must come first: std::equal reads as many elements of `path` as `tree` has. {"/",
// "etc", "ssl"} is under {"/", "etc"}, while {"/", "etcetera"} differs in its second element.
bool at_or_under(const std::vector<std::string>& path, const std::vector<std::string>& tree) {
  return path.size() >= tree.size() && std::equal(tree.begin(), tree.end(), path.begin());
}

}  // namespace

std::string_view browse_verdict_wire(BrowseVerdict verdict) {
  switch (verdict) {
    case BrowseVerdict::kDenied:
      return "denied";
    case BrowseVerdict::kTraversable:
      return "traversable";
    case BrowseVerdict::kSelectable:
      return "selectable";
  }
  // Reached only for a value outside the enumerators, which then reads as the strictest verdict.
  return "denied";
}

// Expects an absolute path: each table entry starts with the component "/", so a relative "etc"
// would match none of them. The broad folders match only when equal, so "/var" is traversable,
// "/var/lib/docker/x" goes on to the denied trees, and "/var/lib/models" ends up selectable.
PolicyDecision browse_scope_policy(const fs::path& path) {
  const std::vector<std::string> parts = components(path);
  for (std::string_view deeper : kBrowseDeeper) {
    if (parts == components(fs::path(deeper))) {
      return {std::string(kTraversableReason), BrowseVerdict::kTraversable};
    }
  }
  for (std::string_view tree : kDeniedTrees) {
    if (at_or_under(parts, components(fs::path(tree)))) {
      return {fmt::format("\"{}\" is at or under the system directory {}", path.native(), tree),
              BrowseVerdict::kDenied};
    }
  }
  return {std::string(kSelectableReason), BrowseVerdict::kSelectable};
}

void policy_fields(json::OJson& object, const PolicyDecision& decision) {
  object["verdict"] = std::string(browse_verdict_wire(decision.verdict));
  object["reason"] = decision.reason;
}

std::expected<std::string, core::ModuleError> check_host_path_text(std::string_view text) {
  if (util::trim_unicode(text).empty()) {
    return std::unexpected(core::ModuleError::bad_payload("path is required"));
  }
  // The system calls stop at a NUL: "/tmp/\0x" would name "/tmp" to every one of them.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(core::ModuleError::bad_payload("path must not contain a NUL byte"));
  }
  if (!text.starts_with('/')) {
    return std::unexpected(core::ModuleError::bad_payload("path must be absolute"));
  }
  // ".." is refused because resolve_host_path appends the missing tail as text. With /srv/new
  // absent, "/srv/new/../../etc" would keep "/", "srv" as its first components and be judged as a
  // folder below /srv.
  for (const fs::path& part : fs::path(text)) {
    if (part.native() == "..") {
      return std::unexpected(
          core::ModuleError::bad_payload("path traversal ('..') is not allowed"));
    }
  }
  // Returned untrimmed: trimming served only the blank test, so " /srv" has already failed as not
  // absolute.
  return std::string(text);
}

std::expected<fs::path, std::string> resolve_host_path(std::string_view text) {
  const fs::path requested(text);
  fs::path ancestor = requested;
  std::error_code ec;
  // An error from exists() counts as missing, so the climb also passes unreadable folders and
  // dangling links. It ends at "/", which is its own parent, or at the empty parent of a relative
  // name.
  while (!fs::exists(ancestor, ec)) {
    fs::path parent = ancestor.parent_path();
    if (parent.empty() || parent == ancestor) {
      return std::unexpected(std::string("path has no resolvable absolute ancestor"));
    }
    ancestor = std::move(parent);
  }
  fs::path resolved = fs::canonical(ancestor, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot resolve {}: {}", ancestor.native(), util::system_message(ec)));
  }
  // The ancestor came from `requested` by dropping trailing components, so its elements lead
  // `requested`'s; what follows them is the part still to be created.
  auto at = requested.begin();
  // If /data/models links to /mnt/m and "new" is missing, "/data/models/new" has the ancestor
  // "/data/models". This loop steps over its three elements and leaves "new", giving "/mnt/m/new".
  for (const fs::path& part : ancestor) {
    if (at == requested.end() || *at != part) {
      return std::unexpected(fmt::format("cannot resolve candidate {}", text));
    }
    ++at;
  }
  for (; at != requested.end(); ++at) {
    // A trailing "/" yields an empty last element, and appending that would end the result in a
    // separator.
    if (at->empty() || at->native() == ".") continue;
    resolved /= *at;
  }
  return resolved;
}

// Only `candidate` is canonicalised. `root` is compared as given, so the caller must pass it in
// canonical form.
bool path_is_within(const fs::path& root, const fs::path& candidate) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return false;
  return util::lexically_at_or_under(canonical, root);
}

json::OJson browse_scope_json() {
  json::OJson scope = json::OJson::object();
  scope["root"] = std::string(kBrowseRoot);
  scope["reason"] = std::string(kScopeReason);
  return scope;
}

json::OJson browse_error_json(std::string text) {
  json::OJson answer = json::OJson::object();
  answer["error"] = std::move(text);
  answer["scope"] = browse_scope_json();
  return answer;
}

}  // namespace velmora::model_import
