// A stream body for the server tests, played from a script: pieces, pauses until `release` is
// notified, a failure. After the last step it ends. Records how often it was asked and when it
// was destroyed (the server drops it when the client leaves).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/serve/http.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::gateway::test {

using Piece = std::expected<std::optional<std::string_view>, std::string>;

struct StreamScript {
  struct Step {
    enum Kind { kPiece, kPause, kFail } kind = kPiece;
    std::string text;
  };
  std::vector<Step> steps;
  std::optional<std::uint64_t> length;
  // Whether the stream tells the server that a step other than a pause comes without waiting.
  bool tells_at_hand = false;
  util::Notify release;
  std::atomic<int> asked{0};
  std::atomic<bool> paused{false};
  std::atomic<bool> destroyed{false};
};

inline StreamScript::Step piece(std::string text) {
  return {StreamScript::Step::kPiece, std::move(text)};
}
inline StreamScript::Step pause() { return {StreamScript::Step::kPause, {}}; }
inline StreamScript::Step fail(std::string text) {
  return {StreamScript::Step::kFail, std::move(text)};
}

class ScriptedStream final : public StreamBody {
 public:
  explicit ScriptedStream(std::shared_ptr<StreamScript> script) : script_(std::move(script)) {}
  ~ScriptedStream() override { script_->destroyed = true; }

  std::optional<std::uint64_t> length() const override { return script_->length; }

  bool at_hand() const override {
    return script_->tells_at_hand && (position_ == script_->steps.size() ||
                                      script_->steps[position_].kind != StreamScript::Step::kPause);
  }

  util::Task<Piece> next() override {
    ++script_->asked;
    while (position_ < script_->steps.size()) {
      const StreamScript::Step& step = script_->steps[position_++];
      if (step.kind == StreamScript::Step::kPause) {
        script_->paused = true;
        co_await script_->release.notified();
        script_->paused = false;
        continue;
      }
      if (step.kind == StreamScript::Step::kFail) co_return std::unexpected(step.text);
      current_ = step.text;
      co_return std::string_view(current_);
    }
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<StreamScript> script_;
  std::size_t position_ = 0;
  std::string current_;
};

}  // namespace velmora::gateway::test
