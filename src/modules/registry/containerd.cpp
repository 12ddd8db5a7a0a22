#include "modules/registry/containerd.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <grpc/grpc.h>

#include "config.hpp"
#include "modules/registry/containerd_grpc.hpp"
#include "util/text.hpp"

namespace velmora::docker {
namespace {

// gRPC's own connection failures carry no text through its C++ API; a plain connect to the same
// socket gives the operator the system's reason ("Connection refused", "Permission denied").
std::expected<void, std::string> probe_unix_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& native = path.native();
  if (native.size() >= sizeof address.sun_path) return std::unexpected("path too long");
  std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
  // Non-blocking: a listener whose backlog is full must not hold the check.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::generic_category().message(error));
  return {};
}

std::string namespace_failure(std::string_view error) {
  return "containerd namespace " + std::string(kContainerdNamespace) + ": " + std::string(error);
}

const char* state_name(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "idle";
    case GRPC_CHANNEL_CONNECTING:
      return "connecting";
    case GRPC_CHANNEL_READY:
      return "ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "transient failure";
    case GRPC_CHANNEL_SHUTDOWN:
      return "shut down";
  }
  return "unknown";
}

std::expected<std::string, std::string> check_store(
    const std::vector<std::filesystem::path>& candidates) {
  auto channel = connect_containerd(candidates);
  if (!channel) return std::unexpected(std::move(channel.error()));
  if (!(*channel)->WaitForConnected(std::chrono::system_clock::now() + kContainerdDeadline)) {
    return std::unexpected(
        std::string("containerd service unavailable: Deadline Exceeded (channel ") +
        state_name((*channel)->GetState(false)) + ")");
  }
  auto listed = containerd_blocking_call<images_v1::ListImagesResponse>(
      **channel, "/containerd.services.images.v1.Images/List",
      moby_list_images_request(images_v1::ListImagesRequest{}));
  if (!listed) return std::unexpected(namespace_failure(listed.error()));
  return "containerd namespace " + std::string(kContainerdNamespace) + " is readable";
}

}  // namespace

std::vector<std::filesystem::path> containerd_socket_path() {
  std::vector<std::filesystem::path> candidates;
  if (auto configured = core::env_string("VLMR_CONTAINERD_SOCKET");
      configured && !util::trim_unicode(*configured).empty()) {
    candidates.emplace_back(*configured);
  }
  candidates.emplace_back("/run/containerd/containerd.sock");
  candidates.emplace_back("/run/docker/containerd/containerd.sock");
  return candidates;
}

bool uses_containerd_snapshotter(const json::Value& info) {
  const json::Value* status = info.find("DriverStatus");
  if (status == nullptr || status->if_array() == nullptr) return false;
  for (const json::Value& pair : *status->if_array()) {
    if (pair.if_array() == nullptr) continue;
    for (const json::Value& text : *pair.if_array()) {
      if (text.if_string() != nullptr &&
          text.if_string()->starts_with("io.containerd.snapshotter.")) {
        return true;
      }
    }
  }
  return false;
}

namespace {

std::shared_ptr<grpc::Channel> new_channel(const std::filesystem::path& path) {
  grpc::ChannelArguments arguments;
  // The transport dials the socket; the authority is only a placeholder.
  arguments.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "[::]");
  // A stream's window is otherwise about one message: containerd then waits for every window
  // update, and over a socket with no delay to speak of that wait, not the bytes, sets the rate.
  // The registry's reader bounds what it reads ahead itself.
  arguments.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kContainerdStreamWindow);
  return grpc::CreateCustomChannel("unix:" + path.string(), grpc::InsecureChannelCredentials(),
                                   arguments);
}

// The first candidate that exists and accepts a connection, else the failure text.
template <class Open>
std::expected<std::shared_ptr<grpc::Channel>, std::string> first_answering(
    const std::vector<std::filesystem::path>& candidates, Open open) {
  std::vector<std::string> failures;
  for (const std::filesystem::path& path : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    if (auto probed = probe_unix_socket(path); !probed) {
      failures.push_back(path.string() + ": " + probed.error());
      continue;
    }
    return open(path);
  }
  if (failures.empty()) return std::unexpected("containerd socket not found");
  std::string text = "containerd socket unavailable (";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) text += "; ";
    text += failures[i];
  }
  return std::unexpected(text + ")");
}

}  // namespace

std::expected<std::shared_ptr<grpc::Channel>, std::string> connect_containerd(
    const std::vector<std::filesystem::path>& candidates) {
  return first_answering(candidates, new_channel);
}

// gRPC receives a stream's bytes into slices of up to 64 KiB and frees them on its callback
// threads, a message's worth at a time. With glibc's default thresholds each such free leaves
// the top of that thread's heap free past the 128 KiB trim threshold and hands the pages back
// (madvise, a TLB shoot-down on every CPU), only for the next message to fault them in again:
// on a layer of gigabytes that costs several times the copying. Keeping up to kHeapSlack of free
// heap per arena, and serving allocations below kMmapFloor from the heap, stops that churn.
// Fixed thresholds also end glibc's own adjustment, so the mmap floor is set with them.
void keep_heap_for_streams() {
  constexpr int kHeapSlack = 64 << 20;
  constexpr int kMmapFloor = 32 << 20;
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::mallopt(M_TRIM_THRESHOLD, kHeapSlack);
    (void)::mallopt(M_MMAP_THRESHOLD, kMmapFloor);
  });
}

std::expected<std::shared_ptr<grpc::Channel>, std::string> shared_containerd_channel(
    const std::vector<std::filesystem::path>& candidates) {
  keep_heap_for_streams();
  static std::mutex mu;
  static std::map<std::filesystem::path, std::shared_ptr<grpc::Channel>> channels;
  return first_answering(candidates, [](const std::filesystem::path& path) {
    std::lock_guard lock(mu);
    std::shared_ptr<grpc::Channel>& channel = channels[path];
    // gRPC reconnects a channel by itself, but only after a back-off; the socket has just
    // accepted a connection, so a channel that failed is replaced rather than waited for.
    if (!channel || channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE ||
        channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
      channel = new_channel(path);
    }
    return channel;
  });
}

std::string grpc_status_text(const grpc::Status& status) {
  if (!status.error_message().empty()) return status.error_message();
  return "status code " + std::to_string(static_cast<int>(status.error_code()));
}

util::Task<std::expected<std::string, std::string>> query_containerd_image_store(
    EngineClient engine, std::vector<std::filesystem::path> candidates) {
  auto asking = engine.request_json("GET", "/info");
  EngineResult<json::Value> info = co_await std::move(asking);
  if (!info || !uses_containerd_snapshotter(*info)) {
    co_return std::unexpected(std::string(kNotOnContainerdStore));
  }
  auto checking = util::spawn_blocking(
      [candidates = std::move(candidates)] { return check_store(candidates); });
  co_return co_await std::move(checking);
}

}  // namespace velmora::docker
