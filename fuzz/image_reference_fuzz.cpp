// Feeds arbitrary text to the image reference parser and checks what pulls rely on: the tag or
// digest is the input's own tail, qualifying a repository twice changes nothing, and the pull
// arguments are the parts put together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/registry/references.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::docker;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const ImageReference parts = parse_image_reference(in);
  check(normalize_image_repository(parts.repository) == parts.repository);
  check(parts.is_digest == (in.find('@') != std::string_view::npos));
  if (parts.is_digest || parts.reference != "latest" || in.ends_with("latest")) {
    check(in.ends_with(parts.reference));
  }
  const PullArguments pull = canonical_image_reference(in);
  if (parts.is_digest) {
    check(pull.image == parts.repository + "@" + parts.reference && pull.tag.empty());
  } else {
    check(pull.image == parts.repository && pull.tag == parts.reference);
  }
  return 0;
}
