/*
 * Reads container logs from the Engine, either once as a single reply or as streams of numbered
 * chunks. Both ways open the log through open_container_log, which settles the framing, and pull
 * bytes from a LogSource that removes it. A stream uses two tasks joined by a channel: one reads
 * the Engine, the other gathers bytes and sends them on by time or size. LogStreams holds the
 * running streams by id under one mutex. Ending a stream silences it before aborting its task, and
 * a serial number keeps an old stream from removing the entry of its successor.
 */
#include "modules/docker/logs.hpp"

#include <algorithm>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "module/gate.hpp"
#include "modules/docker/docker.hpp"
#include "modules/docker/log_frames.hpp"
#include "util/channel.hpp"
#include "util/text.hpp"

namespace velmora::docker {
namespace {

using core::ModuleError;
using core::ModuleResult;
using Clock = std::chrono::steady_clock;

EngineError logs_malformed(std::string text) {
  return EngineError{EngineError::Kind::kMalformed, 0, std::move(text)};
}

// A container's log body with its framing taken off.
class LogSource {
 public:
  // The demuxer is built with its default for error frames, so an error the engine reports inside
  // the log fails the read.
  explicit LogSource(ContainerLogBody log)
      : body_(std::move(log.body)), demuxer_(log.multiplexed) {}

  // The next log bytes (never empty), or none at the end of the log.
  util::Task<EngineResult<std::optional<std::string>>> next() {
    // fault_ is not cleared, so every later call reports the same error.
    if (fault_) co_return std::unexpected(logs_malformed(*fault_));
    for (;;) {
      auto reading = body_.next();
      EngineResult<std::optional<std::string>> piece = co_await std::move(reading);
      if (!piece) co_return std::unexpected(piece.error());
      if (!*piece) {
        // A body that stops inside a header or payload is reported as an error, so a cut log does
        // not pass for a complete one.
        if (!demuxer_.at_frame_boundary()) {
          co_return std::unexpected(logs_malformed("the log ended inside a frame"));
        }
        co_return std::optional<std::string>();
      }
      std::string bytes;
      if (auto fed = demuxer_.feed(**piece, bytes); !fed) {
        // The frames before the fault came in the same read: they go out first.
        if (bytes.empty()) co_return std::unexpected(logs_malformed(std::move(fed.error())));
        fault_ = std::move(fed.error());
        co_return std::optional<std::string>(std::move(bytes));
      }
      // A read may bring nothing but part of a header. Then there is nothing to hand out yet, and
      // the loop reads on.
      if (!bytes.empty()) co_return std::optional<std::string>(std::move(bytes));
    }
  }

 private:
  EngineStream body_;
  FrameDemuxer demuxer_;
  std::optional<std::string> fault_;  // a logs_malformed frame met after bytes still to hand out
};

util::Task<EngineResult<LogSource>> open_log(EngineClient client, std::string container_id,
                                             bool follow, std::uint64_t tail) {
  auto opening = open_container_log(std::move(client), std::move(container_id), follow, tail);
  EngineResult<ContainerLogBody> log = co_await std::move(opening);
  if (!log) co_return std::unexpected(log.error());
  co_return LogSource(std::move(*log));
}

// ---- log streams ------------------------------------------------------------------------------

// What the reader of a stream hands to its sender.
struct LogEnd {};
struct LogFailed {
  std::string error;
};
using LogPiece = std::variant<std::string, LogEnd, LogFailed>;

// Sends the log's pieces in order and then exactly one LogEnd or LogFailed, unless a send fails
// first. A log that cannot be opened also ends as a LogFailed, so follow_log has one place to
// report errors.
util::Task<void> read_log(EngineClient client, std::string container_id, std::uint64_t tail,
                          util::Sender<LogPiece> out) {
  auto opening = open_log(std::move(client), std::move(container_id), true, tail);
  EngineResult<LogSource> source = co_await std::move(opening);
  if (!source) {
    auto sending = out.send(LogFailed{docker_error_text(source.error())});
    co_await std::move(sending);
    co_return;
  }
  for (;;) {
    auto reading = source->next();
    EngineResult<std::optional<std::string>> bytes = co_await std::move(reading);
    LogPiece piece;
    if (!bytes) {
      piece = LogFailed{docker_error_text(bytes.error())};
    } else if (!*bytes) {
      piece = LogEnd{};
    } else {
      piece = std::move(**bytes);
    }
    const bool last = !std::holds_alternative<std::string>(piece);
    auto sending = out.send(std::move(piece));
    auto sent = co_await std::move(sending);
    if (!sent || last) co_return;
  }
}

// Aborts the task when the scope that started it ends, however it ends.
struct AbortOnExit {
  util::TaskHandle<void> task;
  ~AbortOnExit() { task.abort(); }
};

// The stream's pending bytes and its chunks. A character cut at the end of a chunk waits for its
// other bytes in the next one; the last chunk decodes whatever remains.
class ChunkSender {
 public:
  ChunkSender(std::string node_id, std::string stream_id, core::OutboundSender outbound,
              std::shared_ptr<StreamSilencer> silencer)
      : node_id_(std::move(node_id)),
        stream_id_(std::move(stream_id)),
        outbound_(std::move(outbound)),
        silencer_(std::move(silencer)) {}

  // Bytes that came since the last flush (a carried character start does not count).
  bool holds_new_bytes() const { return pending_.size() > carried_; }
  std::size_t size() const { return pending_.size(); }
  Clock::time_point last_flush() const { return last_flush_; }
  bool outbound_closed() const { return outbound_.is_closed(); }

  void append(std::string_view bytes) { pending_.append(bytes); }

  void flush(bool eof = false, std::optional<std::string> error = std::nullopt) {
    // At the end no more bytes can come, so nothing is held back and a cut character is decoded as
    // it is.
    const std::size_t keep = eof ? 0 : incomplete_utf8_tail(pending_);
    carried_ = keep;
    // Also true when nothing is pending at all, so an empty chunk goes out only to mark the end.
    // The time is still reset, which starts a new period.
    if (!eof && keep == pending_.size()) {  // nothing whole to send yet
      last_flush_ = Clock::now();
      return;
    }
    json::OJson payload = json::OJson::object();
    payload["nodeId"] = node_id_;
    payload["streamId"] = stream_id_;
    // Numbers start at 0 and rise by one with each chunk built, including one that is then dropped
    // because the stream was silenced.
    payload["seq"] = seq_++;
    payload["data"] =
        util::utf8_lossy(std::string_view(pending_).substr(0, pending_.size() - keep));
    if (eof) payload["eof"] = true;
    if (error) payload["error"] = std::move(*error);
    // With 100 bytes pending and 2 held back, 98 were decoded above and the last 2 stay for the
    // next chunk.
    pending_.erase(0, pending_.size() - keep);
    core::WsMessage chunk = core::worker_message("worker:log_chunk", std::move(payload));
    // The period runs from the chunk's own time stamp, so that the controller never sees two
    // chunks closer than it even when this thread was held up while building one.
    last_flush_ = Clock::now();
    // The lock covers both the test and the send, so the flag cannot be set under this mutex
    // between the two.
    std::lock_guard lock(silencer_->mu);
    if (silencer_->silenced) return;
    core::send_worker_event(outbound_, std::move(chunk));
  }

 private:
  std::string node_id_;
  std::string stream_id_;
  core::OutboundSender outbound_;
  std::shared_ptr<StreamSilencer> silencer_;
  std::string pending_;
  std::size_t carried_ = 0;  // bytes of pending_ held back by the last flush
  std::uint64_t seq_ = 0;
  Clock::time_point last_flush_ = Clock::now();
};

util::Task<void> follow_log(EngineClient client, LogStreamStartPayload payload, std::string node_id,
                            core::OutboundSender outbound, std::shared_ptr<StreamSilencer> silencer,
                            std::chrono::milliseconds period) {
  // The Engine is read in a task of its own, so a wait that runs out in the loop below gives up
  // only a receive from the channel and never a read in progress.
  auto [tx, rx] = util::channel<LogPiece>(8);
  // Declared after the channel's receiving end and so destroyed before it: the reader is told to
  // stop on every way out of this function.
  AbortOnExit reader{
      util::spawn(read_log(std::move(client), payload.container_id, payload.tail, std::move(tx)),
                  "log stream reader")};
  ChunkSender chunks(std::move(node_id), payload.stream_id, std::move(outbound),
                     std::move(silencer));
  for (;;) {
    // With new bytes waiting, the wait is what is left of the period: for a period of 100 ms and a
    // flush 30 ms ago, 70 ms. The max turns an overdue flush into a wait of zero. With no new
    // bytes a full period passes, after which the loop still looks whether the outbound side has
    // closed.
    const Clock::duration wait =
        chunks.holds_new_bytes()
            ? std::max(Clock::duration::zero(), chunks.last_flush() + period - Clock::now())
            : Clock::duration(period);
    auto next_piece = rx.recv();
    auto receiving = util::with_timeout(wait, std::move(next_piece));
    std::optional<std::optional<LogPiece>> received = co_await std::move(receiving);
    // Two layers of optional: the outer one is empty when the wait ran out, the inner one when the
    // channel ended without a LogEnd or LogFailed.
    if (!received) {
      if (chunks.holds_new_bytes()) chunks.flush();
      if (chunks.outbound_closed()) co_return;
      continue;
    }
    if (!*received) {
      // The reader went away without a closing piece, so the controller still gets a last chunk,
      // with an error in it.
      chunks.flush(true, "the log reader stopped");
      co_return;
    }
    LogPiece& piece = **received;
    if (auto* bytes = std::get_if<std::string>(&piece)) {
      chunks.append(*bytes);
      // After a quiet spell the last flush is already a period old, so the first new bytes go out
      // at once. In a busy log, bytes gather until the period is over or kLogFlushBytes is
      // reached.
      if (Clock::now() - chunks.last_flush() >= period || chunks.size() >= kLogFlushBytes) {
        chunks.flush();
        if (chunks.outbound_closed()) co_return;
      }
    } else if (auto* failed = std::get_if<LogFailed>(&piece)) {
      chunks.flush(true, std::move(failed->error));
      co_return;
    } else {
      chunks.flush(true);
      co_return;
    }
  }
}

// The stream until it ends by itself or its gate closes; either way it then leaves the table
// (`ended`).
util::Task<void> run_stream(util::Task<void> following, core::Gate& gate,
                            std::function<void()> ended) {
  // The gate is held by reference and so must outlive this task, which is spawned through that
  // same gate.
  auto closing = gate.closing();
  auto racing = util::race(std::move(following), std::move(closing));
  co_await std::move(racing);
  ended();
}

}  // namespace

util::Task<EngineResult<ContainerLogBody>> open_container_log(EngineClient client,
                                                              std::string container_id, bool follow,
                                                              std::uint64_t tail) {
  const std::string base = "/containers/" + path_segment(container_id);
  std::optional<bool> multiplexed;
  // For an engine that does not label its logs, the container's settings are fetched first, and a
  // failure there ends the call before the log is opened.
  if (!labels_log_framing(client.api_version())) {
    auto inspecting = client.request_json("GET", base + "/json");
    EngineResult<json::Value> inspected = co_await std::move(inspecting);
    if (!inspected) co_return std::unexpected(inspected.error());
    const json::Value* config = inspected->find("Config");
    const json::Value* tty = config != nullptr ? config->find("Tty") : nullptr;
    // Only a Tty that is present and true means raw bytes; a missing or non-boolean value is taken
    // as frames.
    multiplexed = !(tty != nullptr && tty->if_bool() != nullptr && *tty->if_bool());
  }
  const Query query = {{"follow", follow ? "true" : "false"},
                       {"stdout", "true"},
                       {"stderr", "true"},
                       {"timestamps", "false"},
                       {"since", "0"},
                       {"until", "0"},
                       {"tail", std::to_string(tail)}};
  auto opening = client.stream("GET", base + "/logs", query);
  EngineResult<EngineStream> body = co_await std::move(opening);
  if (!body) co_return std::unexpected(body.error());
  // An answer taken from the container's settings stands; the content type decides only when there
  // is none.
  if (!multiplexed) multiplexed = is_multiplexed_type(body->content_type());
  co_return ContainerLogBody{std::move(*body), *multiplexed};
}

util::Task<ModuleResult> read_container_log(EngineClient client, LogsPayload payload) {
  // Checked before the Engine is contacted, so a bad tail is reported as the payload's error and
  // not as a failed read.
  if (payload.tail < 1 || payload.tail > 10000) {
    co_return std::unexpected(ModuleError::bad_payload("tail must be between 1 and 10000"));
  }
  auto failed = [](const EngineError& error) {
    return std::unexpected(ModuleError::failed("logs: " + docker_error_text(error)));
  };
  auto opening = open_log(std::move(client), payload.container_id, false, payload.tail);
  EngineResult<LogSource> source = co_await std::move(opening);
  if (!source) co_return failed(source.error());
  std::string log;
  for (;;) {
    auto reading = source->next();
    EngineResult<std::optional<std::string>> bytes = co_await std::move(reading);
    if (!bytes) co_return failed(bytes.error());
    if (!*bytes) break;
    // log never grows beyond kMaxLogReplyBytes, so the subtraction cannot wrap. With a limit of
    // 100 and 90 bytes held, a piece of 10 still fits, while one of 15 adds its first 10 bytes and
    // ends the reply with the marker.
    if ((*bytes)->size() > kMaxLogReplyBytes - log.size()) {
      log.append(std::string_view(**bytes).substr(0, kMaxLogReplyBytes - log.size()));
      // The cut may fall inside a character, which the lossy decoding turns into valid text. The
      // marker is added after it and does not count towards the limit.
      std::string text = util::utf8_lossy(std::move(log));
      text += kLogTruncatedMarker;
      co_return json::OJson(std::move(text));
    }
    log += **bytes;
  }
  co_return json::OJson(util::utf8_lossy(std::move(log)));
}

// Silencing comes first: a flush that tests the flag after that drops its chunk, even if the abort
// has not reached the task yet.
void LogStreams::end(const Entry& entry) {
  entry.silencer->silence();
  entry.task.abort();
}

LogStreams::~LogStreams() {
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : entries_) end(entry);
}

std::expected<void, ModuleError> LogStreams::start(EngineClient client,
                                                   LogStreamStartPayload payload,
                                                   std::shared_ptr<core::ModuleContext> context,
                                                   core::Gate& gate) {
  // Copied here because the payload is moved into follow_log on the next lines while the id is
  // still needed as the table's key.
  std::string stream_id = payload.stream_id;
  auto silencer = std::make_shared<StreamSilencer>();
  util::Task<void> following = follow_log(std::move(client), std::move(payload), context->node_id,
                                          context->outbound, silencer, flush_period_);
  // Held until the entry is stored. A stream that finishes at once calls ended(), which needs the
  // same mutex, and so finds its entry; otherwise it could look too early and leave a dead entry
  // behind.
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxLogStreams) {
    return std::unexpected(ModuleError::failed("too many log streams"));
  }
  const std::uint64_t serial = ++next_serial_;
  // A weak pointer, so that a running stream does not keep the table alive; once the table is gone
  // there is nothing left to remove.
  auto ended = [table = weak_from_this(), stream_id, serial] {
    if (auto streams = table.lock()) streams->ended(stream_id, serial);
  };
  std::optional<util::TaskHandle<void>> task = gate.spawn(
      run_stream(std::move(following), gate, std::move(ended)), "log stream " + stream_id);
  // Nothing has been changed in the table at this point, so a refused start leaves a running
  // stream of the same id as it was.
  if (!task) return std::unexpected(ModuleError::failed("log streams end with the session"));
  auto [it, inserted] = entries_.try_emplace(stream_id);
  // Starting an id that is already running replaces the old stream: it is silenced and aborted
  // before the new entry takes its place.
  if (!inserted) end(it->second);
  it->second = Entry{serial, std::move(*task), std::move(silencer)};
  return {};
}

// False when the id is not in the table, which includes a stream that has already ended by itself.
// The entry is moved out under the lock and ended after the lock is released.
bool LogStreams::stop(const std::string& stream_id) {
  std::optional<Entry> removed;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(stream_id);
    if (it == entries_.end()) return false;
    removed = std::move(it->second);
    entries_.erase(it);
  }
  end(*removed);
  return true;
}

std::size_t LogStreams::running() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void LogStreams::ended(const std::string& stream_id, std::uint64_t serial) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(stream_id);
  // Suppose "a" starts with serial 1 and is started again with serial 2. If the first stream still
  // reports its end, it finds serial 2 under the id and leaves that entry alone.
  if (it != entries_.end() && it->second.serial == serial) entries_.erase(it);
}

}  // namespace velmora::docker
