// Reading one Engine answer from bytes as they arrive, apart from any socket, so that the client
// and the fuzz target run the same parser over the same input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "modules/docker/engine_client.hpp"

namespace velmora::docker {

// An answer body larger than this is not something the Engine sends for a whole-body request
// (an image list of thousands of tags still fits); it is refused rather than held in memory.
inline constexpr std::uint64_t kMaxEngineAnswerBytes = 64 * 1024 * 1024;

// A push parser for one HTTP/1.1 answer: status line, headers, and a body framed by
// Content-Length, chunked transfer coding, or the end of the connection. Body bytes are handed
// out with take_body() as they are parsed, so a streamed body never accumulates here. Every
// failure is a kMalformed EngineError naming what was wrong. Not thread-safe; one answer per
// reader.
class AnswerReader {
 public:
  // `body_limit`: the most body bytes accepted (a larger Content-Length is refused at once);
  // none for a body read as a stream.
  explicit AnswerReader(std::optional<std::uint64_t> body_limit);
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Parses as much of `bytes` as completes something; an incomplete rest is kept for the next
  // call. Bytes after a complete answer are ignored.
  std::expected<void, EngineError> feed(std::string_view bytes);
  // The peer closed the connection: completes a body that runs to the end of the connection,
  // and is an error for anything else left incomplete.
  std::expected<void, EngineError> end_of_input();

  bool header_done() const;
  bool done() const;
  // Valid once header_done().
  int status() const;
  const std::string& reason() const;
  const std::string& content_type() const;

  // The body bytes parsed since the last call (possibly none).
  std::string take_body();
  // Body bytes parsed so far in all.
  std::uint64_t body_bytes() const;

 private:
  class Parser;
  std::unique_ptr<Parser> parser_;
  std::string pending_;  // input the parser has not consumed yet (an incomplete header)
};

// The error for a non-2xx answer: the engine's JSON "message" when the body is a JSON object
// with a string "message", else the body's text (trimmed, cut to a readable length), else the
// reason phrase.
EngineError error_from_answer(int status, std::string_view reason, std::string_view body);

}  // namespace velmora::docker
