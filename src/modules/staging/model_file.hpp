// The local GGUF file an engine loads when its recipe asks for one: picked from the model's staged
// snapshot in the primary cache and given as the path the engine sees.
//
// resolve_launch_model_file only reads directories and changes nothing, but it blocks on the disk:
// call it from the blocking pool. Both functions may run on any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "modules/staging/payloads.hpp"

namespace velmora::staging {

// "hub/<repository folder>/snapshots/<revision>/<relpath>", relative to a cache root.
std::string snapshot_file_relpath(std::string_view repo_id, std::string_view revision,
                                  std::string_view relpath);

// `host_root` and `container_root` are the primary cache root as the host and as engine
// containers see it; the result is under the container view for the "docker" runtime and under
// the host view otherwise.
//
// The revision is the model's own when its snapshot folder exists, else the one refs/ names. A
// model revision that is not a single path component is never joined into a path: it counts as
// not given. The GGUF files of the snapshot (mmproj projectors left out) are grouped into
// quantisations, shards of one model together; the pin (`gguf_file`) chooses one of them by its
// group name, relative path, file name or the file name without the shard suffix. Without a pin
// the snapshot must hold exactly one quantisation. The chosen quantisation's first file in byte
// order is the result. Errors are the operator-facing texts.
std::expected<std::string, std::string> resolve_launch_model_file(std::string_view host_root,
                                                                  std::string_view container_root,
                                                                  std::string_view runtime_name,
                                                                  const ModelRef& model);

}  // namespace velmora::staging
