// The Engine's image inventory as the controller sees it ("worker:images_event"): one entry per
// repository tag, read with GET "/images/json" on the Docker Engine's Unix socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module.hpp"
#include "modules/docker/engine_client.hpp"
#include "modules/docker/watchers.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::docker {

inline constexpr std::size_t kMaxImagesInEvent = 256;
inline constexpr std::string_view kImagesEventType = "worker:images_event";

// False only for the placeholder tag "<none>:<none>" the Engine lists for an untagged image.
inline bool is_real_image_tag(std::string_view tag) { return tag != "<none>:<none>"; }

struct ImageInventoryEntry {
  std::string ref;
  std::string image_id;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> manifest_digest;

  bool operator==(const ImageInventoryEntry&) const = default;
};

struct ImageInventory {
  std::vector<ImageInventoryEntry> entries;
  bool truncated = false;  // a 257th entry was due
};

// Walks the Engine's image list in its order: every tag but "<none>:<none>" is one entry, its
// digest the first repository digest of the same repository. An answer that is not a JSON array
// of objects is an error (no event is sent for it).
std::expected<ImageInventory, std::string> image_inventory_from_engine(std::string_view body);

// {"nodeId", "images": [{ref, imageId, sizeBytes, manifestDigest?}...], "truncated"?: true}.
json::OJson images_event_payload(std::string_view node_id, const ImageInventory& inventory);

// The inventory of the Engine behind `client`, or none when the Engine cannot be reached or
// answers something unusable.
util::Task<std::optional<ImageInventory>> list_engine_images(EngineClient client);

// The message `type` with the images payload; the one form of the event whoever sends it.
core::WsMessage serialize_images_payload(std::string_view type, std::string_view node_id,
                                         const ImageInventory& inventory);

// "worker:images_event" for the Engine opened with `access` as the context says (its socket, else
// the environment's), or none when the Engine cannot be opened or listed. The session's start-up
// event (through the registry module's registration hook) and every later one come from here.
util::Task<std::optional<core::WsMessage>> images_event(
    EngineAccess access, std::shared_ptr<const core::ModuleContext> context);

// images_event() offered to the context's outbound channel without waiting; nothing is sent when
// there is no event.
util::Task<void> emit_images_event(EngineAccess access,
                                   std::shared_ptr<const core::ModuleContext> context);

}  // namespace velmora::docker
