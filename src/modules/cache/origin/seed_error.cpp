/*
 * Builds the errors a seed can end with and turns them into a text and an optional numeric kind
 * for a ModuleError. The factories set the kind and only the fields that kind uses, and the
 * readers switch on the kind to pick the same fields. An exhausted error wraps the last attempt's
 * error, and both readers recurse into it, so the cause decides the text and the number.
 */
#include "modules/cache/origin/seed_error.hpp"

#include <utility>

#include <fmt/format.h>

namespace velmora::cache {

namespace {

constexpr std::uint8_t kMessageKind = 8;
constexpr std::uint8_t kOriginKind = 9;
constexpr std::uint8_t kLocalKind = 10;
// Zero is a real kind here; having no kind is expressed by an empty optional.
constexpr std::uint8_t kTaskKind = 0;

SeedError with_message(SeedErrorKind kind, std::string message) {
  SeedError error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

}  // namespace

SeedError SeedError::origin_call(std::string message) {
  return with_message(SeedErrorKind::kOriginCall, std::move(message));
}

SeedError SeedError::local(std::string message) {
  return with_message(SeedErrorKind::kLocal, std::move(message));
}

SeedError SeedError::other(std::string message) {
  return with_message(SeedErrorKind::kMessage, std::move(message));
}

SeedError SeedError::copy_failed(CopyError copy) {
  SeedError error;
  error.kind = SeedErrorKind::kCopy;
  error.copy = std::move(copy);
  return error;
}

SeedError SeedError::conflict(std::string message) {
  return with_message(SeedErrorKind::kConflict, std::move(message));
}

SeedError SeedError::exhausted(std::uint32_t attempts, std::optional<SeedError> last) {
  SeedError error;
  error.kind = SeedErrorKind::kExhausted;
  error.attempts = attempts;
  // An object cannot contain itself by value, so the last error is held through a pointer, which
  // stays null when there was none.
  if (last) error.last = std::make_shared<const SeedError>(std::move(*last));
  return error;
}

// After 3 attempts ending in a local error "x" this gives "nfs origin: seed failed after 3
// attempts: x".
std::string describe_seed_error(const SeedError& error) {
  switch (error.kind) {
    case SeedErrorKind::kCopy:
      return describe_copy_error(error.copy);
    case SeedErrorKind::kExhausted:
      return fmt::format("nfs origin: seed failed after {} attempts: {}", error.attempts,
                         error.last ? describe_seed_error(*error.last)
                                    : std::string("nfs origin: seed made no attempt"));
    case SeedErrorKind::kOriginCall:
    case SeedErrorKind::kLocal:
    case SeedErrorKind::kMessage:
    case SeedErrorKind::kConflict:
      break;
  }
  return error.message;
}

// An exhausted error takes its cause's number: 10 for a local one, none for a conflict or when no
// last error is held.
std::optional<std::uint8_t> seed_error_kind(const SeedError& error) {
  switch (error.kind) {
    case SeedErrorKind::kOriginCall:
      return kOriginKind;
    case SeedErrorKind::kLocal:
      return kLocalKind;
    case SeedErrorKind::kMessage:
      return kMessageKind;
    case SeedErrorKind::kConflict:
      return std::nullopt;
    case SeedErrorKind::kExhausted:
      if (!error.last) return std::nullopt;
      return seed_error_kind(*error.last);
    case SeedErrorKind::kCopy:
      switch (error.copy.kind) {
        case CopyErrorKind::kMessage:
        case CopyErrorKind::kSystem:
        case CopyErrorKind::kStep:
          return kOriginKind;
        case CopyErrorKind::kTaskFailure:
          return kTaskKind;
        case CopyErrorKind::kConflict:
        case CopyErrorKind::kOther:
        case CopyErrorKind::kCancelled:
          return std::nullopt;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

core::ModuleError seed_error_failure(const SeedError& error) {
  const std::optional<std::uint8_t> kind = seed_error_kind(error);
  // This tests whether a kind is present, not its value, so a task failure with kind 0 still
  // passes its number on.
  if (!kind) return core::ModuleError::failed(describe_seed_error(error));
  return core::ModuleError::failed(describe_seed_error(error), *kind);
}

}  // namespace velmora::cache
