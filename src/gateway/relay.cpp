#include "gateway/relay.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "util/json.hpp"

namespace velmora::gateway {

namespace {

struct ErrorShape {
  unsigned status;
  const char* code;
};

ErrorShape shape_of(GatewayError::Kind kind) {
  using Kind = GatewayError::Kind;
  switch (kind) {
    case Kind::kMissingOrInvalidDataToken:
      return {401, "unauthorized"};
    case Kind::kNoSuchEngineRoute:
      return {404, "not_found"};
    case Kind::kEngineUnreachable:
      return {502, "bad_gateway"};
    case Kind::kBodyTooLarge:
      return {413, "payload_too_large"};
    case Kind::kPeerServingForbidden:
      return {403, "forbidden"};
    case Kind::kTransferSessionBusy:
      return {429, "too_many_requests"};
    case Kind::kInvalidByteRange:
      return {416, "range_not_satisfiable"};
    case Kind::kRegistryAuthRequired:
      return {401, "unauthorized"};
    case Kind::kMethodNotAllowed:
      return {405, "method_not_allowed"};
    case Kind::kGatewayDraining:
      return {503, "gateway_draining"};
  }
  return {404, "not_found"};
}

std::string message_of(const GatewayError& error) {
  using Kind = GatewayError::Kind;
  switch (error.kind) {
    case Kind::kMissingOrInvalidDataToken:
      return "missing or invalid data token";
    case Kind::kNoSuchEngineRoute:
      return "no such engine route";
    case Kind::kEngineUnreachable:
      return "engine unreachable: " + error.text;
    case Kind::kBodyTooLarge:
      // The cap, not the refused body's size: the client learns the limit it has to respect.
      return fmt::format("request body exceeds the {}-byte cap", kRelayBodyCap);
    case Kind::kPeerServingForbidden:
      return "peer file serving is forbidden";
    case Kind::kTransferSessionBusy:
      return "another peer transfer session is active";
    case Kind::kInvalidByteRange:
      return "invalid byte range";
    case Kind::kRegistryAuthRequired:
      return "registry authentication required";
    case Kind::kMethodNotAllowed:
      return "method not allowed";
    case Kind::kGatewayDraining:
      return "gateway generation is draining";
  }
  return "no such engine route";
}

}  // namespace

GatewayResponse gateway_error_response(GatewayError error) {
  const ErrorShape shape = shape_of(error.kind);

  json::OJson inner = json::OJson::object();
  inner["message"] = message_of(error);
  inner["type"] = "gateway_error";
  inner["code"] = shape.code;
  json::OJson document = json::OJson::object();
  document["error"] = std::move(inner);

  GatewayResponse response;
  response.status = shape.status;
  response.headers.push_back({"content-type", "application/json"});
  switch (error.kind) {
    case GatewayError::Kind::kTransferSessionBusy:
      response.headers.push_back({"retry-after", "1"});
      break;
    case GatewayError::Kind::kInvalidByteRange:
      response.headers.push_back({"content-range", fmt::format("bytes */{}", error.file_size)});
      break;
    case GatewayError::Kind::kRegistryAuthRequired:
      response.headers.push_back({"www-authenticate", "Basic realm=\"vlmr\""});
      break;
    default:
      break;
  }
  response.body = json::dump_compact(document);
  return response;
}

}  // namespace velmora::gateway
