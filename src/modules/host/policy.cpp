#include "modules/host/policy.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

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
// separators and "." name the same place, so they are left out.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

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
  return "denied";
}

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

}  // namespace velmora::model_import
