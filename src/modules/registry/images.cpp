#include "modules/registry/images.hpp"

#include <system_error>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "config.hpp"

namespace velmora::docker {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kDefaultDockerSocket = "/var/run/docker.sock";
// An image list of thousands of tags still fits; anything larger is not an Engine answer.
constexpr std::size_t kMaxEngineAnswerBytes = 64 * 1024 * 1024;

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
      if (tag == "<none>:<none>") continue;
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

std::filesystem::path docker_socket_path() {
  constexpr std::string_view kScheme = "unix://";
  if (auto host = core::env_string("DOCKER_HOST"); host && host->starts_with(kScheme)) {
    return host->substr(kScheme.size());
  }
  return std::filesystem::path(kDefaultDockerSocket);
}

util::Task<std::expected<std::string, std::string>> engine_get(
    std::filesystem::path socket, std::string target, std::chrono::steady_clock::duration timeout) {
  std::error_code exists_ec;
  if (!std::filesystem::exists(socket, exists_ec)) {
    co_return std::unexpected("docker socket unavailable: " + socket.string() + ": " +
                              (exists_ec ? exists_ec.message() : std::string("not found")));
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  beast::basic_stream<local> stream(executor);
  stream.expires_after(timeout);
  auto connecting = stream.async_connect(local::endpoint(socket.string()), kUseTuple);
  std::tuple<boost::system::error_code> connected = co_await std::move(connecting);
  if (const auto ec = std::get<0>(connected); ec) {
    co_return std::unexpected("docker socket unavailable: " + ec.message());
  }
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "docker");
  request.set(http::field::user_agent, "gpu-velmora-worker");
  auto writing = http::async_write(stream, request, kUseTuple);
  std::tuple<boost::system::error_code, std::size_t> written = co_await std::move(writing);
  if (const auto ec = std::get<0>(written); ec) {
    co_return std::unexpected("GET " + target + ": " + ec.message());
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxEngineAnswerBytes);
  auto reading = http::async_read(stream, buffer, parser, kUseTuple);
  std::tuple<boost::system::error_code, std::size_t> read = co_await std::move(reading);
  if (const auto ec = std::get<0>(read); ec) {
    co_return std::unexpected("GET " + target + ": " + ec.message());
  }
  auto& response = parser.get();
  if (response.result_int() != 200) {
    co_return std::unexpected("GET " + target + ": HTTP " + std::to_string(response.result_int()));
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(local::socket::shutdown_both, ignored);
  co_return std::move(response.body());
}

util::Task<std::optional<ImageInventory>> list_engine_images(std::filesystem::path socket) {
  auto getting = engine_get(std::move(socket), "/images/json");
  std::expected<std::string, std::string> body = co_await std::move(getting);
  if (!body) co_return std::nullopt;
  auto inventory = image_inventory_from_engine(*body);
  if (!inventory) co_return std::nullopt;
  co_return std::move(*inventory);
}

util::Task<void> contribute_images_event(core::RegistrationContributions& registration,
                                         std::shared_ptr<core::ModuleContext> context) {
  std::filesystem::path socket =
      context->docker_socket.empty() ? docker_socket_path() : context->docker_socket;
  auto listing = list_engine_images(std::move(socket));
  std::optional<ImageInventory> images = co_await std::move(listing);
  if (!images) co_return;
  registration.events.push_back(core::worker_message(
      std::string(kImagesEventType), images_event_payload(context->node_id, *images)));
}

}  // namespace velmora::docker
