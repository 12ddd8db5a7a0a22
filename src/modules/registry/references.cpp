/*
 * Turns the text of an image reference into the repository and tag or digest that a pull needs,
 * and decodes the repository names of the LAN registry. Both canonical forms go through
 * parse_image_reference, which cuts the tag or digest off before it qualifies the repository, so
 * the test for a registry host does not mistake a tag for a port. The functions share no state.
 */
#include "modules/registry/references.hpp"

#include "util/text.hpp"

namespace velmora::docker {
namespace {

// The position of a ":" that starts a tag: the last one, when it comes after the last "/".
std::string_view::size_type tag_colon(std::string_view name) {
  const auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return colon;
  const auto slash = name.rfind('/');
  // In "localhost:5000/app" the last colon is at 9 and the slash at 14, so the colon belongs to
  // the port and the name has no tag.
  if (slash != std::string_view::npos && colon < slash) return std::string_view::npos;
  return colon;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string normalize_image_repository(std::string_view repository) {
  const auto slash = repository.find('/');
  // Without a "/", `slash` is npos and this is the whole text, so a bare "localhost" is taken for
  // a host and returned unchanged.
  const std::string_view first = repository.substr(0, slash);
  if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
    return std::string(repository);
  }
  std::string qualified(kDefaultRegistryHost);
  qualified += '/';
  // "redis" becomes "docker.io/library/redis", while "team/app" becomes "docker.io/team/app".
  if (slash == std::string_view::npos) qualified += "library/";
  qualified += repository;
  return qualified;
}

ImageReference parse_image_reference(std::string_view text) {
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view name = text.substr(0, at);
    // A tag left on would make "redis:7" look like a host and port, and the default registry would
    // not be added.
    if (const auto colon = tag_colon(name); colon != std::string_view::npos) {
      name = name.substr(0, colon);
    }
    return {normalize_image_repository(name), std::string(text.substr(at + 1)), true};
  }
  if (const auto colon = tag_colon(text); colon != std::string_view::npos) {
    return {normalize_image_repository(text.substr(0, colon)), std::string(text.substr(colon + 1)),
            false};
  }
  return {normalize_image_repository(text), "latest", false};
}

PullArguments canonical_image_reference(std::string_view text) {
  ImageReference parts = parse_image_reference(text);
  if (parts.is_digest) return {parts.repository + "@" + parts.reference, ""};
  return {std::move(parts.repository), std::move(parts.reference)};
}

std::expected<std::string, std::string> canonical_image_reference_text(std::string_view text) {
  if (util::trim_unicode(text).empty()) return std::unexpected(std::string("image is required"));
  const ImageReference parts = parse_image_reference(text);
  return parts.repository + (parts.is_digest ? "@" : ":") + parts.reference;
}

std::optional<std::string> decode_lan_repository_name(std::string_view name) {
  if (!name.starts_with(kLanRepositoryPrefix)) return std::nullopt;
  const std::string_view hex = name.substr(kLanRepositoryPrefix.size());
  // The even length lets the loop read hex[i + 1] without a check of its own.
  if (hex.size() < 2 || hex.size() > 510 || hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  if (!util::is_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace velmora::docker
