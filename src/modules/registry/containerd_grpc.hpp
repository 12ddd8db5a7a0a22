// containerd's gRPC API as the registry's readers use it: a channel to containerd's socket and
// calls in the "moby" namespace. Pulls in gRPC and the generated messages, so only the .cpp files
// that talk to containerd include it (never a widely included header).
//
// Everything here blocks except `containerd_unary_call` and `containerd_stream_call`, which run
// the call on the blocking pool; call the blocking functions from the blocking pool only.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/sync_stream.h>

#include "containerd/services/content/v1/content.grpc.pb.h"
#include "containerd/services/images/v1/images.grpc.pb.h"
#include "modules/registry/containerd.hpp"
#include "util/task.hpp"

namespace velmora::docker {

namespace images_v1 = ::containerd::services::images::v1;
namespace content_v1 = ::containerd::services::content::v1;

inline constexpr std::string_view kContainerdNamespaceKey = "containerd-namespace";

// How long the readiness wait and each call may take. A containerd that accepts connections but
// never answers would otherwise hold the caller (and a registration waiting on the check) for
// ever.
inline constexpr std::chrono::seconds kContainerdDeadline{3};

// A request message with the metadata every call carries (a ClientContext cannot be copied or
// reused, so the metadata travels beside the message and is applied per call).
template <class Message>
struct NamespacedRequest {
  Message message;
  std::vector<std::pair<std::string, std::string>> metadata;
};

template <class Message>
NamespacedRequest<Message> moby_namespaced_request(Message message) {
  return {std::move(message),
          {{std::string(kContainerdNamespaceKey), std::string(kContainerdNamespace)}}};
}

inline NamespacedRequest<images_v1::ListImagesRequest> moby_list_images_request(
    images_v1::ListImagesRequest message) {
  return moby_namespaced_request(std::move(message));
}

// A channel to the first candidate that accepts a connection; candidates that do not exist are
// skipped. Fails with "containerd socket not found" when none exists, else with "containerd
// socket unavailable (<path>: <error>; ...)". Blocks briefly (one non-blocking connect per
// candidate); the channel itself connects lazily.
std::expected<std::shared_ptr<grpc::Channel>, std::string> connect_containerd(
    const std::vector<std::filesystem::path>& candidates = containerd_socket_path());

// The status as one text: its message, or the code's name when the message is empty.
std::string grpc_status_text(const grpc::Status& status);

namespace detail {

inline std::unique_ptr<grpc::ClientContext> namespaced_context(
    const std::vector<std::pair<std::string, std::string>>& metadata,
    std::chrono::steady_clock::duration timeout) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + timeout);
  for (const auto& [key, value] : metadata) context->AddMetadata(key, value);
  return context;
}

}  // namespace detail

// One unary call, blocking the calling thread at most `timeout`. The error is the status text.
template <class Response, class Request>
std::expected<Response, std::string> containerd_blocking_call(
    grpc::Channel& channel, const std::string& method, const NamespacedRequest<Request>& request,
    std::chrono::steady_clock::duration timeout = kContainerdDeadline) {
  auto context = detail::namespaced_context(request.metadata, timeout);
  const grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
  Response response;
  const grpc::Status status =
      grpc::internal::BlockingUnaryCall<Request, Response, grpc::protobuf::MessageLite,
                                        grpc::protobuf::MessageLite>(&channel, rpc, context.get(),
                                                                     request.message, &response);
  if (!status.ok()) return std::unexpected(grpc_status_text(status));
  return response;
}

// A unary call ("/containerd.services.images.v1.Images/Get", ".../Content/Info") on the blocking
// pool: the decoded response or the status text. The channel is shared with the pool thread.
template <class Response, class Request>
util::Task<std::expected<Response, std::string>> containerd_unary_call(
    std::shared_ptr<grpc::Channel> channel, std::string method, NamespacedRequest<Request> request,
    std::chrono::steady_clock::duration timeout = kContainerdDeadline) {
  auto call = util::spawn_blocking([channel = std::move(channel), method = std::move(method),
                                    request = std::move(request), timeout]() {
    return containerd_blocking_call<Response>(*channel, method, request, timeout);
  });
  co_return co_await std::move(call);
}

// A server-streaming call ("/containerd.services.content.v1.Content/Read") on the blocking pool:
// every response message in order, or the status text. The whole stream must end within
// `timeout`.
template <class Response, class Request>
util::Task<std::expected<std::vector<Response>, std::string>> containerd_stream_call(
    std::shared_ptr<grpc::Channel> channel, std::string method, NamespacedRequest<Request> request,
    std::chrono::steady_clock::duration timeout = kContainerdDeadline) {
  auto call = util::spawn_blocking(
      [channel = std::move(channel), method = std::move(method), request = std::move(request),
       timeout]() -> std::expected<std::vector<Response>, std::string> {
        auto context = detail::namespaced_context(request.metadata, timeout);
        // The method's name is referenced, not copied, for as long as the call runs.
        const grpc::internal::RpcMethod rpc(method.c_str(),
                                            grpc::internal::RpcMethod::SERVER_STREAMING);
        std::unique_ptr<grpc::ClientReader<Response>> reader(
            grpc::internal::ClientReaderFactory<Response>::Create(channel.get(), rpc, context.get(),
                                                                  request.message));
        std::vector<Response> responses;
        for (Response response; reader->Read(&response);) responses.push_back(std::move(response));
        const grpc::Status status = reader->Finish();
        if (!status.ok()) return std::unexpected(grpc_status_text(status));
        return responses;
      });
  co_return co_await std::move(call);
}

}  // namespace velmora::docker
