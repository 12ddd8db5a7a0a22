// The check every relative path from outside (payloads, source plans, weights manifests, import
// plans) passes before it is joined to a directory. Pure and reentrant.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmora::cache {

// Accepts a non-empty path that does not begin with "/", holds neither a backslash nor a NUL,
// and whose "/"-separated components are all non-empty and neither "." nor "..". Otherwise
// "invalid <what>: expected a canonical relative path", `what` naming the path for the reader
// ("weights manifest file path").
std::expected<void, std::string> check_canonical_relative_path(std::string_view path,
                                                               std::string_view what);

}  // namespace velmora::cache
