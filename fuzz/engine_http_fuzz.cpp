// Feeds arbitrary bytes to the reader the Engine client parses its answers with. The first byte
// chooses how the rest is cut into reads and whether the body is size-limited. Beyond not
// crashing: cutting the input differently never changes the outcome, a limited body stays within
// its limit, and the text made from an error answer is valid UTF-8 (it is sent to the controller
// in JSON). Cut a byte at a time, an empty chunked body trips an assertion of Beast 1.81 that is
// wrong about that case; src/util/boost_assert.cpp lets that one through and no other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "modules/docker/engine_client.hpp"
#include "modules/docker/engine_http.hpp"
#include "util/text.hpp"

namespace {

using velmora::docker::AnswerReader;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  bool ok = true;
  bool done = false;
  int status = 0;
  std::string body;
};

Outcome read_answer(std::string_view bytes, std::size_t step, std::optional<std::uint64_t> limit) {
  AnswerReader reader(limit);
  Outcome outcome;
  for (std::size_t at = 0; at < bytes.size() && outcome.ok; at += step) {
    outcome.ok = reader.feed(bytes.substr(at, step)).has_value();
    outcome.body += reader.take_body();
  }
  if (outcome.ok) {
    outcome.ok = reader.end_of_input().has_value();
    outcome.body += reader.take_body();
  }
  outcome.done = reader.done();
  if (reader.header_done()) outcome.status = reader.status();
  check(reader.body_bytes() == outcome.body.size());
  if (outcome.ok) check(outcome.done);
  if (outcome.ok && reader.header_done()) {
    const auto error =
        velmora::docker::error_from_answer(reader.status(), reader.reason(), outcome.body);
    check(velmora::util::is_utf8(error.message));
    check(velmora::docker::docker_error_text(error).starts_with("HTTP "));
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 16;
  const std::optional<std::uint64_t> limit =
      (data[0] & 0x80) != 0 ? std::nullopt : std::optional<std::uint64_t>(4096);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = read_answer(bytes, bytes.size() + 1, limit);
  const Outcome split = read_answer(bytes, step, limit);
  check(whole.ok == split.ok);
  if (whole.ok) {
    check(whole.status == split.status);
    check(whole.body == split.body);
  }
  if (limit && whole.ok) check(whole.body.size() <= *limit);
  return 0;
}
