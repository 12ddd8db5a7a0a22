// containerd's gRPC API as the registry's readers use it: a channel to containerd's socket and
// calls in the "moby" namespace. Pulls in gRPC and the generated messages, so only the .cpp files
// that talk to containerd include it (never a widely included header).
//
// Everything here blocks except `containerd_unary_call` and `containerd_stream_call`, which run
// the call on the blocking pool, and `ContainerdStream`, which runs on gRPC's callback API; call
// the blocking functions from the blocking pool only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/sync_stream.h>

#include "containerd/services/content/v1/content.grpc.pb.h"
#include "containerd/services/images/v1/images.grpc.pb.h"
#include "modules/registry/containerd.hpp"
#include "util/channel.hpp"
#include "util/runtime.hpp"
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

// Like connect_containerd, but the channel to a socket is made once per process and shared by
// every caller (gRPC multiplexes their calls on one connection): the registry's reads pay for a
// channel and its connection once, not once per request. A channel that has failed is replaced.
std::expected<std::shared_ptr<grpc::Channel>, std::string> shared_containerd_channel(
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
// but a containerd that stops answering must not hold the reader for ever.
inline constexpr std::chrono::seconds kContainerdStreamStall{60};

// Messages read ahead of the consumer: enough to keep containerd sending while the consumer
// sends, few enough that a stream never sits in memory whole (containerd's messages are 1 MiB).
inline constexpr std::size_t kContainerdStreamQueue = 4;

// The HTTP/2 window a stream of a containerd channel opens to containerd.
inline constexpr int kContainerdStreamWindow = 8 << 20;

namespace detail {

template <class Response>
struct StreamItem {
  enum class Kind : std::uint8_t { kMessage, kNoMore, kEnd, kFailed };
  Kind kind = Kind::kFailed;
  std::unique_ptr<Response> message;  // kMessage
  std::string error;                  // kFailed
};

// The reading side of one server-streaming call on gRPC's callback API: no thread waits on
// containerd, and messages are parsed into a few recycled message objects, so a layer's data
// lands in buffers that are already mapped and warm rather than in a fresh allocation per message.
// A read is outstanding only while a recycled message is free for it: that is the read-ahead
// bound, and gRPC's flow control passes it on to containerd.
//
// Lives until gRPC's OnDone, which waits for the hold the consumer keeps for as long as it may
// still start a read (until it has seen kNoMore, or left); `gone` opens once it has been deleted.
template <class Response, class Request>
class StreamReactor final : public grpc::ClientReadReactor<Response> {
 public:
  using Item = StreamItem<Response>;

  StreamReactor(util::Sender<Item> out, NamespacedRequest<Request> request, std::size_t messages,
                std::shared_ptr<std::latch> gone)
      : out_(std::move(out)), request_(std::move(request.message)), gone_(std::move(gone)) {
    for (const auto& [key, value] : request.metadata) context_.AddMetadata(key, value);
    for (std::size_t i = 0; i < messages; ++i) free_.push_back(std::make_unique<Response>());
  }

  // Starts the call and its first read; the reactor is the call's from here on.
  void start(grpc::ChannelInterface* channel, const grpc::internal::RpcMethod& method) {
    grpc::internal::ClientCallbackReaderFactory<Response>::Create(channel, method, &context_,
                                                                  &request_, this);
    this->AddHold();
    reading_ = free_.back().get();
    held_.push_back(std::move(free_.back()));
    free_.pop_back();
    this->StartRead(reading_);
    this->StartCall();
  }

  // From the consumer: a message it has done with. Starts the next read when none is
  // outstanding. Never called after release_hold().
  void recycle(std::unique_ptr<Response> message) {
    Response* next = nullptr;
    {
      std::lock_guard lock(mu_);
      free_.push_back(std::move(message));
      if (reading_ != nullptr || no_more_) return;
      next = take_free_locked();
    }
    // Started on the blocking pool, not here: a read whose bytes are already in gRPC's buffers
    // completes inside StartRead, and the consumer's thread (the one that encrypts and sends the
    // answer) would then also parse the message. The hold keeps the reactor until the read has
    // been started.
    // The consumer's own hold keeps the reactor for the rest of this call.
    this->AddHold();
    util::Runtime* runtime = util::Runtime::current();
    bool posted = false;
    if (runtime != nullptr) {
      try {
        posted = runtime->blocking_pool().post(ReadStart(this, next));
      } catch (const std::system_error&) {
        // No pool thread to be had: the read starts here after all.
      }
    }
    if (!posted) this->StartRead(next);
  }

  // From the consumer, once: it starts no further read. Cancels the call unless it has ended;
  // the reactor may be gone when this returns.
  void release_hold(bool cancel) {
    if (cancel) context_.TryCancel();
    this->RemoveHold();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      {
        std::lock_guard lock(mu_);
        no_more_ = true;
        reading_ = nullptr;
      }
      (void)out_.try_send(Item{Item::Kind::kNoMore, nullptr, {}});
      return;
    }
    Response* next = nullptr;
    std::unique_ptr<Response> done;
    {
      std::lock_guard lock(mu_);
      done = take_held_locked(reading_);
      reading_ = nullptr;
      if (!free_.empty()) next = take_free_locked();
    }
    // The queue holds every message there is and the two last items, so it is never full; a
    // consumer that left has closed it, and the message is then simply dropped.
    (void)out_.try_send(Item{Item::Kind::kMessage, std::move(done), {}});
    if (next != nullptr) this->StartRead(next);
  }

  void OnDone(const grpc::Status& status) override {
    Item last;
    if (status.ok()) {
      last.kind = Item::Kind::kEnd;
    } else {
      last.error = grpc_status_text(status);
    }
    (void)out_.try_send(std::move(last));
    const std::shared_ptr<std::latch> gone = gone_;
    delete this;
    gone->count_down();
  }

 private:
  // A read to start on the blocking pool, with the hold taken for it. A job the pool drops unrun
  // (it is shutting down, or refused it) only gives the hold back.
  class ReadStart {
   public:
    ReadStart(StreamReactor* reactor, Response* into) : reactor_(reactor), into_(into) {}
    ReadStart(ReadStart&& other) noexcept
        : reactor_(std::exchange(other.reactor_, nullptr)), into_(other.into_) {}
    ReadStart(const ReadStart&) = delete;
    ReadStart& operator=(const ReadStart&) = delete;
    ReadStart& operator=(ReadStart&&) = delete;
    ~ReadStart() {
      if (reactor_ != nullptr) reactor_->RemoveHold();
    }
    void operator()() {
      StreamReactor* reactor = std::exchange(reactor_, nullptr);
      reactor->StartRead(into_);
      reactor->RemoveHold();
    }

   private:
    StreamReactor* reactor_;
    Response* into_;
  };

  Response* take_free_locked() {
    reading_ = free_.back().get();
    held_.push_back(std::move(free_.back()));
    free_.pop_back();
    return reading_;
  }
  std::unique_ptr<Response> take_held_locked(Response* message) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->get() == message) {
        std::unique_ptr<Response> taken = std::move(*it);
        held_.erase(it);
        return taken;
      }
    }
    return nullptr;
  }

  util::Sender<Item> out_;
  Request request_;
  std::shared_ptr<std::latch> gone_;
  grpc::ClientContext context_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Response>> free_;
  std::vector<std::unique_ptr<Response>> held_;  // the one being read into
  Response* reading_ = nullptr;
  bool no_more_ = false;
};

}  // namespace detail

// One server-streaming call (".../Content/Read") read message by message, a few messages ahead
// of the consumer. Dropping the stream cancels the call. Owned and read by one task (one next()
// at a time); its destruction may happen on any thread but one of gRPC's, and waits for the call
// to wind down (a cancelled call ends at once, but a read start queued on the blocking pool is
// waited for).
//
// The stream holds the channel until the reactor is gone. The reactor's ClientContext holds it
// too, and the reactor is deleted in OnDone, on a gRPC thread: were the context's reference the
// last, the channel would be destroyed on that thread. Where gRPC serves callbacks from one
// completion queue and thread group shared by all channels (as it does here), the last channel
// to go shuts that queue down and deletes it while the thread it runs on still serves the queue.
template <class Response, class Request>
class ContainerdStream {
 public:
  using Item = detail::StreamItem<Response>;

  ContainerdStream(std::shared_ptr<grpc::Channel> channel,
                   detail::StreamReactor<Response, Request>* reactor,
                   std::shared_ptr<std::latch> reactor_gone, util::Receiver<Item> items,
                   std::chrono::steady_clock::duration stall)
      : channel_(std::move(channel)),
        reactor_(reactor),
        reactor_gone_(std::move(reactor_gone)),
        items_(std::move(items)),
        stall_(stall) {}
  ContainerdStream(const ContainerdStream&) = delete;
  ContainerdStream& operator=(const ContainerdStream&) = delete;
  ~ContainerdStream() {
    current_.reset();
    if (reactor_ != nullptr) reactor_->release_hold(true);
    reactor_gone_->wait();
  }

  // The next message, valid until the next call; null at the stream's end; the status text when
  // containerd failed the stream, or a text saying it stalled. After the end or a failure, every
  // further call gives that same outcome again.
  util::Task<std::expected<const Response*, std::string>> next() {
    if (current_ && reactor_ != nullptr) reactor_->recycle(std::move(current_));
    current_.reset();
    while (!outcome_) {
      util::Task<std::optional<std::optional<Item>>> waiting =
          util::with_timeout(stall_, items_.recv());
      std::optional<std::optional<Item>> got = co_await std::move(waiting);
      if (!got) {
        fail("containerd sent nothing for " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(stall_).count()) +
             " ms");
        break;
      }
      if (!*got) {
        fail("containerd stream ended without a status");
        break;
      }
      Item& item = **got;
      switch (item.kind) {
        case Item::Kind::kMessage:
          current_ = std::move(item.message);
          co_return current_.get();
        case Item::Kind::kNoMore:
          // Nothing more to read: the call may now finish and report its status.
          release(false);
          break;
        case Item::Kind::kEnd:
          outcome_.emplace(nullptr);
          break;
        case Item::Kind::kFailed:
          outcome_.emplace(std::unexpected(std::move(item.error)));
          break;
      }
    }
    co_return *outcome_;
  }

 private:
  void release(bool cancel) {
    if (reactor_ == nullptr) return;
    std::exchange(reactor_, nullptr)->release_hold(cancel);
  }
  void fail(std::string text) {
    release(true);
    outcome_.emplace(std::unexpected(std::move(text)));
  }

  std::shared_ptr<grpc::Channel> channel_;
  detail::StreamReactor<Response, Request>* reactor_;
  std::shared_ptr<std::latch> reactor_gone_;
  util::Receiver<Item> items_;
  std::chrono::steady_clock::duration stall_;
  std::unique_ptr<Response> current_;
  std::optional<std::expected<const Response*, std::string>> outcome_;
};

// Starts the call; nothing blocks here. A failure to connect or a refusal shows in the first
// next(). The method's name must outlive the call: the method paths are string constants.
template <class Response, class Request>
std::unique_ptr<ContainerdStream<Response, Request>> open_containerd_stream(
    const std::shared_ptr<grpc::Channel>& channel, const char* method,
    NamespacedRequest<Request> request,
    std::chrono::steady_clock::duration stall = kContainerdStreamStall,
    std::size_t queue = kContainerdStreamQueue) {
  const std::size_t messages = std::max<std::size_t>(queue, 1) + 1;
  auto [out, items] = util::channel<detail::StreamItem<Response>>(messages + 2);
  auto gone = std::make_shared<std::latch>(1);
  auto* reactor = new detail::StreamReactor<Response, Request>(std::move(out), std::move(request),
                                                               messages, gone);
  const grpc::internal::RpcMethod rpc(method, grpc::internal::RpcMethod::SERVER_STREAMING);
  reactor->start(channel.get(), rpc);
  return std::make_unique<ContainerdStream<Response, Request>>(channel, reactor, std::move(gone),
                                                               std::move(items), stall);
}

}  // namespace velmora::docker
