/*
 * Turns the Engine's image list into the message the controller receives. emit_images_event awaits
 * images_event, which opens the Engine, has list_engine_images fetch and parse the list, and
 * passes the result to serialize_images_payload for the JSON. The parser says what was wrong with
 * an answer, but list_engine_images drops that text: from there on a failure is an empty optional
 * and no event goes out. An Engine without images still gives an event, with an empty array.
 */
#include "modules/registry/images.hpp"

#include <utility>

namespace velmora::docker {
namespace {

// A missing key or a value that is not an array gives an empty list, and items that are not
// strings are skipped, so an image with a null RepoTags adds no entry instead of failing the whole
// list.
std::vector<std::string> strings_of(const json::Value* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (const auto* items = value->if_array()) {
    for (const auto& item : *items) {
      if (const auto* text = item.if_string()) out.push_back(*text);
    }
  }
  return out;
}

std::optional<std::string> digest_for(std::string_view tag,
                                      const std::vector<std::string>& digests) {
  // The last colon is the one before the tag, as a registry host may carry a port:
  // "localhost:5000/app:1.2" gives the prefix "localhost:5000/app@", and
  // "localhost:5000/app@sha256:ab" then yields "sha256:ab". The "@" in the prefix keeps "app" from
  // matching "app2@...".
  const auto colon = tag.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string prefix = std::string(tag.substr(0, colon)) + "@";
  for (const auto& digest : digests) {
    if (digest.starts_with(prefix)) return digest.substr(prefix.size());
  }
  return std::nullopt;
}

}  // namespace

std::expected<ImageInventory, std::string> image_inventory_from_engine(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected("image list: " + parsed.error().to_string());
  const auto* images = parsed->if_array();
  if (images == nullptr) return std::unexpected(std::string("image list: not a JSON array"));
  ImageInventory inventory;
  for (const auto& image : *images) {
    // One entry of the wrong type rejects the whole list, while a missing or mistyped field inside
    // an object only leaves its default: an empty id, size 0 or no digest.
    if (image.if_object() == nullptr) {
      return std::unexpected(std::string("image list: an entry is not an object"));
    }
    const json::Value* id = image.find("Id");
    const std::string image_id = id != nullptr && id->if_string() ? *id->if_string() : "";
    std::uint64_t size = 0;
    if (const json::Value* raw = image.find("Size")) {
      if (auto unsigned_size = raw->as_u64()) size = *unsigned_size;
    }
    const std::vector<std::string> digests = strings_of(image.find("RepoDigests"));
    for (const auto& tag : strings_of(image.find("RepoTags"))) {
      if (!is_real_image_tag(tag)) continue;
      // Tested after the placeholder check and before the push, so exactly 256 real tags are not
      // marked truncated. Returning here leaves the remaining images unchecked.
      if (inventory.entries.size() == kMaxImagesInEvent) {
        inventory.truncated = true;
        return inventory;
      }
      inventory.entries.push_back({tag, image_id, size, digest_for(tag, digests)});
    }
  }
  return inventory;
}

json::OJson images_event_payload(std::string_view node_id, const ImageInventory& inventory) {
  json::OJson images = json::OJson::array();
  for (const auto& entry : inventory.entries) {
    json::OJson item = json::OJson::object();
    item["ref"] = entry.ref;
    item["imageId"] = entry.image_id;
    item["sizeBytes"] = entry.size_bytes;
    if (entry.manifest_digest) item["manifestDigest"] = *entry.manifest_digest;
    images.push_back(std::move(item));
  }
  json::OJson payload = json::OJson::object();
  payload["nodeId"] = std::string(node_id);
  payload["images"] = std::move(images);
  if (inventory.truncated) payload["truncated"] = true;
  return payload;
}

util::Task<std::optional<ImageInventory>> list_engine_images(EngineClient client) {
  auto listing = client.request("GET", "/images/json");
  EngineResult<EngineAnswer> answer = co_await std::move(listing);
  if (!answer) co_return std::nullopt;
  auto inventory = image_inventory_from_engine(answer->body);
  if (!inventory) co_return std::nullopt;
  co_return std::move(*inventory);
}

core::WsMessage serialize_images_payload(std::string_view type, std::string_view node_id,
                                         const ImageInventory& inventory) {
  return core::worker_message(std::string(type), images_event_payload(node_id, inventory));
}

util::Task<std::optional<core::WsMessage>> images_event(
    EngineAccess access, std::shared_ptr<const core::ModuleContext> context) {
  auto client = access.open(*context);
  if (!client) co_return std::nullopt;
  auto listing = list_engine_images(std::move(*client));
  std::optional<ImageInventory> images = co_await std::move(listing);
  if (!images) co_return std::nullopt;
  co_return serialize_images_payload(kImagesEventType, context->node_id, *images);
}

util::Task<void> emit_images_event(EngineAccess access,
                                   std::shared_ptr<const core::ModuleContext> context) {
  // The context is copied into the call, not moved, because its outbound channel is needed after
  // the await.
  auto building = images_event(std::move(access), context);
  std::optional<core::WsMessage> event = co_await std::move(building);
  if (event) core::send_worker_event(context->outbound, std::move(*event));
}

}  // namespace velmora::docker
