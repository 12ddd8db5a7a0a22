// Image references as the worker pulls them, and the repository names of the LAN image registry.
//
// Pure functions of their text; callable from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::docker {

// Where a repository without a registry host of its own is pulled from.
inline constexpr std::string_view kDefaultRegistryHost = "docker.io";
// The prefix of every repository the LAN registry serves; the rest is the hexadecimal form of the
// repository text, so any repository name (dots, colons, ports) is a single valid path segment.
inline constexpr std::string_view kLanRepositoryPrefix = "vlmr/";

struct ImageReference {
  std::string repository;  // qualified (normalize_image_repository)
  std::string reference;   // the tag (possibly empty) or the digest
  bool is_digest = false;

  bool operator==(const ImageReference&) const = default;
};

// Splits at the last "@" (a digest; a tag given with it is dropped), else at a last ":" that comes
// after the last "/" (a ":" before it belongs to a registry's host and port), else the tag is
// "latest".
ImageReference parse_image_reference(std::string_view text);

// The repository qualified with a registry: unchanged when its first component names a host
// (holds "." or ":", or is "localhost"), else the default registry's host, "library/" for a
// single-component name, and the name.
std::string normalize_image_repository(std::string_view repository);

// The arguments of an image pull ("fromImage", "tag"): repository and tag, or for a digest the
// repository + "@" + digest with an empty tag.
struct PullArguments {
  std::string image;
  std::string tag;

  bool operator==(const PullArguments&) const = default;
};
PullArguments canonical_image_reference(std::string_view text);

// The same reference as one text: "repository@digest" or "repository:tag". Fails for a blank
// reference, which names no image.
std::expected<std::string, std::string> canonical_image_reference_text(std::string_view text);

// The repository a LAN registry name stands for: "vlmr/" and 2 to 510 hexadecimal digits of
// either case (two per byte) whose bytes are valid UTF-8. None for anything else.
std::optional<std::string> decode_lan_repository_name(std::string_view name);

}  // namespace velmora::docker
