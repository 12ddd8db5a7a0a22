// The error of copying a repository into a cache or the shared origin and of the origin writes:
// its text for the controller and the failure-kind code that tells the controller which side
// failed (the origin, this node's files, or neither).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "module.hpp"
#include "modules/cache/copy.hpp"

namespace velmora::cache {

enum class SeedErrorKind : std::uint8_t {
  kOriginCall,  // an NFS operation on the origin failed; the message as it is (kind 9)
  kLocal,       // a local file operation of an upload, or a fixed seed message (kind 10)
  kMessage,     // any other message (kind 8)
  kCopy,        // the cache copy failed: describe_copy_error
  kConflict,    // another revision holds the destination (no kind)
  kExhausted,   // "nfs origin: seed failed after <attempts> attempts: <last error>"
};

struct SeedError {
  SeedErrorKind kind = SeedErrorKind::kMessage;
  std::string message;  // the message kinds and kConflict
  CopyError copy;       // kCopy
  // kExhausted: the attempts made and the last one's error (none when none was recorded).
  std::uint32_t attempts = 0;
  std::shared_ptr<const SeedError> last;

  static SeedError origin_call(std::string message);
  static SeedError local(std::string message);
  static SeedError other(std::string message);
  static SeedError copy_failed(CopyError error);
  static SeedError conflict(std::string message);
  static SeedError exhausted(std::uint32_t attempts, std::optional<SeedError> last);
};

std::string describe_seed_error(const SeedError& error);

// None for a conflict and for the copy's conflict, other and cancelled cases.
std::optional<std::uint8_t> seed_error_kind(const SeedError& error);

// The command failure: the text with the kind when there is one, else a plain failure.
core::ModuleError seed_error_failure(const SeedError& error);

}  // namespace velmora::cache
