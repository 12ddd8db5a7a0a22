// containerd's gRPC API as the registry's readers use it: a channel to containerd's socket and
// calls in the "moby" namespace. Pulls in gRPC and the generated messages, so only the .cpp files
// that talk to containerd include it (never a widely included header).
//
// Everything here blocks except `containerd_unary_call`, `containerd_stream_call` and
// `ContainerdStream`, which run the call on the blocking pool; call the blocking functions from
// the blocking pool only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/sync_stream.h>

#include "containerd/services/content/v1/content.grpc.pb.h"
#include "containerd/services/images/v1/images.grpc.pb.h"
#include "modules/registry/containerd.hpp"
#include "util/channel.hpp"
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

// How long a server stream may go without its next message before it is given up: the stream
// itself has no deadline (a layer of gigabytes read at a paced rate takes as long as it takes),
// but a containerd that stops answering must not hold a pool thread for ever.
inline constexpr std::chrono::seconds kContainerdStreamStall{60};

// Batches read ahead of the consumer: enough to keep the pool busy while the consumer sends,
// few enough that a stream never sits in memory whole.
inline constexpr std::size_t kContainerdStreamQueue = 4;

// One trip to the blocking pool reads messages until they hold this many bytes (or the stream
// ends). containerd sends its content in small messages (tens of KiB); a trip and a queue hand-off
// for each would cost more than the bytes themselves.
inline constexpr std::size_t kContainerdStreamBatchBytes = 1u << 20;

namespace detail {

template <class Response>
struct StreamItem {
  enum class Kind : std::uint8_t { kMessages, kEnd, kFailed };
  Kind kind = Kind::kFailed;
  std::vector<Response> messages;  // kMessages: at least one, in order
  std::string error;               // kFailed
};

// The gRPC objects of one server-streaming call. Shared by the producer and each blocking read it
// starts, so that a read whose wait was given up (stall, or the consumer left) still finds them
// alive until it returns. Reads run one at a time, each on the blocking pool.
template <class Response, class Request>
class StreamCall {
 public:
  StreamCall(std::shared_ptr<grpc::Channel> channel, std::string method,
             NamespacedRequest<Request> request)
      : channel_(std::move(channel)),
        method_(std::move(method)),
        // The method's name is referenced, not copied: it lives in method_ beside it.
        rpc_(method_.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING),
        request_(std::move(request.message)),
        context_(std::make_shared<grpc::ClientContext>()) {
    for (const auto& [key, value] : request.metadata) context_->AddMetadata(key, value);
  }
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;

  // Runs where the last holder lets go: after the last read returned. A stream left before its
  // end is cancelled first, so its status is at hand and Finish does not wait.
  ~StreamCall() {
    if (reader_ && !finished_) {
      context_->TryCancel();
      (void)reader_->Finish();
    }
  }

  // TryCancel may come from any thread, also before the call has started.
  const std::shared_ptr<grpc::ClientContext>& context() const { return context_; }

  // Blocking: starts the call on first use, then the next messages (up to about `batch_bytes`),
  // or, once they are all taken, the end or the failure.
  StreamItem<Response> read(std::size_t batch_bytes) {
    using Item = StreamItem<Response>;
    if (last_) return std::exchange(*last_, Item{});
    if (!reader_) {
      reader_.reset(grpc::internal::ClientReaderFactory<Response>::Create(
          channel_.get(), rpc_, context_.get(), request_));
    }
    Item item;
    item.kind = Item::Kind::kMessages;
    std::size_t taken = 0;
    while (taken < batch_bytes) {
      Response message;
      if (!reader_->Read(&message)) {
        finished_ = true;
        const grpc::Status status = reader_->Finish();
        Item last;
        if (status.ok()) {
          last.kind = Item::Kind::kEnd;
        } else {
          last.error = grpc_status_text(status);
        }
        if (item.messages.empty()) return last;
        // The messages read before the end go first; the end follows on the next read.
        last_ = std::move(last);
        break;
      }
      taken += message.ByteSizeLong();
      item.messages.push_back(std::move(message));
    }
    return item;
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string method_;
  grpc::internal::RpcMethod rpc_;
  Request request_;
  std::shared_ptr<grpc::ClientContext> context_;
  std::unique_ptr<grpc::ClientReader<Response>> reader_;
  bool finished_ = false;
  std::optional<StreamItem<Response>> last_;
};

// Reads the stream into `out` until its end or failure, each read on the blocking pool and given
// up after `stall`. The last item sent is always the end or a failure; a closed channel (the
// consumer left) ends it quietly.
template <class Response, class Request>
util::Task<void> pump_containerd_stream(std::shared_ptr<StreamCall<Response, Request>> call,
                                        util::Sender<StreamItem<Response>> out,
                                        std::chrono::steady_clock::duration stall,
                                        std::size_t batch_bytes) {
  using Item = StreamItem<Response>;
  for (;;) {
    util::Task<Item> reading =
        util::spawn_blocking([call, batch_bytes](std::stop_token stop) {
          // A read held up by a stalled peer returns once the call is cancelled.
          std::stop_callback cancel_call(stop, [&call] { call->context()->TryCancel(); });
          return call->read(batch_bytes);
        });
    util::Task<std::optional<Item>> waiting = util::with_timeout(stall, std::move(reading));
    std::optional<Item> item = co_await std::move(waiting);
    if (!item) {
      item.emplace();
      item->error =
          "containerd sent nothing for " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(stall).count()) +
          " ms";
    }
    const bool last = item->kind != Item::Kind::kMessages;
    util::Task<std::expected<void, util::SendError<Item>>> sending = out.send(std::move(*item));
    const std::expected<void, util::SendError<Item>> sent = co_await std::move(sending);
    if (!sent || last) co_return;
  }
}

}  // namespace detail

// One server-streaming call (".../Content/Read") read message by message: a producer task reads
// ahead on the blocking pool, a batch of messages at a time, into a queue of a few batches, so
// neither the whole stream nor a blocked thread is ever held on the consumer's behalf. Dropping the
// stream cancels the call and the producer; a read in progress returns promptly and finishes the
// call on its pool thread. Owned and read by one task (one next() at a time); its destruction may
// happen on any thread.
template <class Response>
class ContainerdStream {
 public:
  ContainerdStream(std::shared_ptr<grpc::ClientContext> context,
                   util::Receiver<detail::StreamItem<Response>> items,
                   util::TaskHandle<void> producer)
      : context_(std::move(context)), items_(std::move(items)), producer_(std::move(producer)) {}
  ContainerdStream(const ContainerdStream&) = delete;
  ContainerdStream& operator=(const ContainerdStream&) = delete;
  ~ContainerdStream() {
    context_->TryCancel();
    producer_.abort();
  }

  // The next message; none at the stream's end; the status text when containerd failed the
  // stream, or a text saying it stalled. After the end or a failure, every further call gives
  // that same outcome again.
  util::Task<std::expected<std::optional<Response>, std::string>> next() {
    using Item = detail::StreamItem<Response>;
    if (std::optional<Response> ready = take_ready()) co_return std::move(ready);
    if (outcome_) co_return *outcome_;
    util::Task<std::optional<Item>> receiving = items_.recv();
    std::optional<Item> item = co_await std::move(receiving);
    if (!item) {
      // The producer went away without an end: nothing it read may pass for a whole stream.
      outcome_.emplace(std::unexpected(std::string("containerd stream ended without a status")));
      co_return *outcome_;
    }
    switch (item->kind) {
      case Item::Kind::kMessages:
        batch_ = std::move(item->messages);
        taken_ = 0;
        co_return take_ready();
      case Item::Kind::kEnd:
        outcome_.emplace(std::optional<Response>());
        break;
      case Item::Kind::kFailed:
        outcome_.emplace(std::unexpected(std::move(item->error)));
        break;
    }
    co_return *outcome_;
  }

  // The next message if one has already arrived; never waits. Lets a consumer gather what is at
  // hand into one piece.
  std::optional<Response> take_ready() {
    if (taken_ >= batch_.size()) return std::nullopt;
    return std::move(batch_[taken_++]);
  }

 private:
  std::shared_ptr<grpc::ClientContext> context_;
  util::Receiver<detail::StreamItem<Response>> items_;
  util::TaskHandle<void> producer_;
  std::optional<std::expected<std::optional<Response>, std::string>> outcome_;
  std::vector<Response> batch_;
  std::size_t taken_ = 0;
};

// Starts the call and its producer on the current runtime (call from a runtime thread); nothing
// blocks here. A failure to connect or a refusal shows in the first next().
template <class Response, class Request>
std::unique_ptr<ContainerdStream<Response>> open_containerd_stream(
    std::shared_ptr<grpc::Channel> channel, std::string method, NamespacedRequest<Request> request,
    std::chrono::steady_clock::duration stall = kContainerdStreamStall,
    std::size_t queue = kContainerdStreamQueue,
    std::size_t batch_bytes = kContainerdStreamBatchBytes) {
  auto call = std::make_shared<detail::StreamCall<Response, Request>>(
      std::move(channel), std::move(method), std::move(request));
  std::shared_ptr<grpc::ClientContext> context = call->context();
  auto [out, items] = util::channel<detail::StreamItem<Response>>(queue);
  util::TaskHandle<void> producer = util::spawn(
      detail::pump_containerd_stream(std::move(call), std::move(out), stall, batch_bytes),
      "containerd stream");
  return std::make_unique<ContainerdStream<Response>>(std::move(context), std::move(items),
                                                      std::move(producer));
}

}  // namespace velmora::docker
