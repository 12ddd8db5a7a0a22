// Container logs for the controller: one bounded read ("cmd:docker_logs") and live streams that
// follow a log and send it as "worker:log_chunk" events ("cmd:log_stream_start" /
// "cmd:log_stream_stop").
//
// A stream is long-running work of the docker module's gate: it ends when the container's log
// ends, when the read fails, when the session's outbound channel closes, when it is stopped, and
// when the gate closes at the end of the session. Its events are offered without waiting; a chunk
// the channel cannot take is lost and its `seq` with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "module.hpp"
#include "modules/docker/engine_client.hpp"
#include "util/task.hpp"

namespace velmora::core {
class Gate;
}

namespace velmora::docker {

struct LogsPayload;
struct LogStreamStartPayload;

inline constexpr std::size_t kMaxLogReplyBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kLogTruncatedMarker =
    "\n[GPU Velmora: log output truncated at 2 MiB]\n";
inline constexpr std::size_t kMaxLogStreams = 32;
inline constexpr std::size_t kLogFlushBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kLogFlushPeriod{500};

// A container's log body as the engine sends it, and whether it comes in frames (FrameDemuxer)
// or raw.
struct ContainerLogBody {
  EngineStream body;
  bool multiplexed = true;
};

// Requests the container's standard output and error: the last `tail` lines, followed or not,
// without time stamps. How the body is framed comes from its content type where the engine's
// version labels it, else from the container's Tty flag (one inspection more). Fails with the
// engine's error for either request.
util::Task<EngineResult<ContainerLogBody>> open_container_log(EngineClient client,
                                                              std::string container_id, bool follow,
                                                              std::uint64_t tail);

// "cmd:docker_logs": the last `tail` lines (1 to 10000) of the container's standard output and
// error, in the order the engine sends them, as one string of at most 2 MiB of log bytes (the
// marker follows when there were more). Fails with "logs: " and the engine's error.
util::Task<core::ModuleResult> read_container_log(EngineClient client, LogsPayload payload);

// Lets a stream be silenced from another thread: once silence() returns, the stream sends no
// chunk any more, even one it was about to send when its task was aborted.
struct StreamSilencer {
  std::mutex mu;
  bool silenced = false;  // guarded by mu
  void silence() {
    std::lock_guard lock(mu);
    silenced = true;
  }
};

// The running log streams of one module, by stream id. Callable from any thread; the lock is
// never held across a request or a send.
class LogStreams : public std::enable_shared_from_this<LogStreams> {
 public:
  explicit LogStreams(std::chrono::milliseconds flush_period = kLogFlushPeriod)
      : flush_period_(flush_period) {}
  ~LogStreams();

  // Starts following the container's log as a task of `gate`, under the payload's stream id. A
  // stream already running under that id is aborted and replaced. Fails with "too many log
  // streams" when 32 are running (a replacement included), and when the gate is closed.
  std::expected<void, core::ModuleError> start(EngineClient client, LogStreamStartPayload payload,
                                               std::shared_ptr<core::ModuleContext> context,
                                               core::Gate& gate);

  // Aborts the stream held under `stream_id`: it sends nothing more. False when none is held.
  bool stop(const std::string& stream_id);

  std::size_t running() const;

 private:
  struct Entry {
    std::uint64_t serial = 0;
    util::TaskHandle<void> task;
    std::shared_ptr<StreamSilencer> silencer;
  };
  static void end(const Entry& entry);

  // A stream that ended by itself leaves the table, unless a newer stream holds its id by now.
  void ended(const std::string& stream_id, std::uint64_t serial);

  const std::chrono::milliseconds flush_period_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
  std::uint64_t next_serial_ = 0;         // guarded by mu_
};

}  // namespace velmora::docker
