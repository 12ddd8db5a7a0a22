// Feeds arbitrary bytes as a host path from the controller, and checks what the commands rely
// on: the text check accepts exactly the non-blank absolute texts without a NUL or a ".."
// component and hands them back unchanged, and the path policy judges by components: spellings of
// the same components get the same verdict, and everything below a denied folder is denied.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "modules/host/policy.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::model_import::browse_scope_policy;
using velmora::model_import::BrowseVerdict;

void check(bool ok) {
  if (!ok) std::abort();
}

bool has_dot_dot(std::string_view text) {
  for (const fs::path& part : fs::path(text)) {
    if (part.native() == "..") return true;
  }
  return false;
}

// The same components spelled with doubled separators, "." steps and a trailing "/".
std::string respelled(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '/') out += "./";
  }
  return out + "/";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto checked = velmora::model_import::check_host_path_text(in);
  const bool valid = !velmora::util::trim_unicode(in).empty() && in.starts_with('/') &&
                     in.find('\0') == std::string_view::npos && !has_dot_dot(in);
  check(checked.has_value() == valid);
  if (checked) check(*checked == in);

  const auto decision = browse_scope_policy(fs::path(in));
  check(!decision.reason.empty());
  if (!in.empty() && in.find('\0') == std::string_view::npos) {
    check(browse_scope_policy(fs::path(respelled(in))).verdict == decision.verdict);
  }
  if (decision.verdict == BrowseVerdict::kDenied) {
    check(decision.reason.find(in) != std::string::npos);
    check(browse_scope_policy(fs::path(std::string(in) + "/child")).verdict ==
          BrowseVerdict::kDenied);
  }
  return 0;
}
