/*
 * Parses an HTTP answer from pieces of any size and turns error answers into EngineError. The
 * caller passes received bytes to feed(), which drives a Beast parser whose callbacks store
 * status, reason, content type and body, and fetches the body with take_body(). When the peer
 * closes, end_of_input() decides whether the answer was complete. Bytes the parser cannot use yet
 * wait in pending_ for the next feed().
 */
#include "modules/docker/engine_http.hpp"

#include <utility>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::docker {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// Engine headers are a few hundred bytes; this leaves room for proxies in between without
// letting a peer that never ends its header grow the buffer.
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
// An error answer's body shown as text (an HTML page from a proxy, say) is cut here.
constexpr std::size_t kMaxErrorTextUnits = 512;

EngineError malformed(std::string message) {
  return EngineError{EngineError::Kind::kMalformed, 0, std::move(message)};
}

// Exact multiples of a MiB print as such: 67108864 gives "64 MiB", while 1000 gives "1000 bytes".
std::string limit_text(std::uint64_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

// Collects what Beast reports through its callbacks. The public fields are read and emptied by
// AnswerReader.
class AnswerReader::Parser final : public http::basic_parser<false> {
 public:
  explicit Parser(std::optional<std::uint64_t> limit) : limit_(limit) {
    if (limit) {
      body_limit(*limit);
    } else {
      // Beast has a default body limit of its own, so an unlimited stream must lift it explicitly.
      body_limit(boost::none);
    }
    header_limit(kMaxHeaderBytes);
    // Without eager mode put() would stop after the header; with it, body bytes in the same input
    // are parsed in the same call.
    eager(true);
  }

  int status = 0;
  std::string reason;
  std::string content_type;
  std::string body;  // parsed, not yet taken
  std::uint64_t body_total = 0;
  // Kept only so that feed() can name the limit in its error text.
  std::optional<std::uint64_t> limit_;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code& ec) override {
    // Beast requires this override, but a response parser does not call it.
    ec = http::error::bad_version;
  }
  void on_response_impl(int code, beast::string_view phrase, int, error_code&) override {
    status = code;
    reason.assign(phrase.data(), phrase.size());
  }
  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     error_code&) override {
    // assign() replaces the value, so the last of several Content-Type fields counts.
    if (name == http::field::content_type) content_type.assign(value.data(), value.size());
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view piece, error_code&) override {
    body.append(piece.data(), piece.size());
    body_total += piece.size();
    // Reporting the full size tells Beast that the piece was consumed.
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, error_code& ec) override {
    // Chunked and plain bodies end up in the same string, which is why chunk boundaries are not
    // visible to the reader's users.
    return on_body_impl(piece, ec);
  }
  void on_finish_impl(error_code&) override {}
};

AnswerReader::AnswerReader(std::optional<std::uint64_t> body_limit)
    : parser_(std::make_unique<Parser>(body_limit)) {}

AnswerReader::~AnswerReader() = default;

std::expected<void, EngineError> AnswerReader::feed(std::string_view bytes) {
  if (parser_->is_done()) return {};
  // The parser needs the complete header in one contiguous block. If "HTTP/1.1 20" arrives first,
  // nothing is consumed and it stays here until the rest is appended.
  pending_.append(bytes);
  std::size_t offset = 0;
  while (offset < pending_.size() && !parser_->is_done()) {
    error_code ec;
    const std::size_t used = parser_->put(
        boost::asio::const_buffer(pending_.data() + offset, pending_.size() - offset), ec);
    offset += used;
    // Not a failure: the unused bytes are kept for the next call.
    if (ec == http::error::need_more) break;
    if (ec == http::error::body_limit) {
      return std::unexpected(
          malformed("answer body larger than " + limit_text(parser_->limit_.value_or(0))));
    }
    if (ec == http::error::header_limit) {
      return std::unexpected(
          malformed("answer header larger than " + std::to_string(kMaxHeaderBytes) + " bytes"));
    }
    if (ec) return std::unexpected(malformed("not an HTTP answer: " + ec.message()));
    // No progress and no error would otherwise repeat this loop forever.
    if (used == 0) break;
  }
  // Drops just the consumed front, so no byte is parsed twice. Whatever follows a finished answer
  // is discarded below.
  pending_.erase(0, offset);
  if (parser_->is_done()) pending_.clear();
  return {};
}

std::expected<void, EngineError> AnswerReader::end_of_input() {
  if (parser_->is_done()) return {};
  if (!parser_->got_some()) {
    return std::unexpected(malformed("the engine closed the connection without answering"));
  }
  error_code ec;
  // An answer with neither a length nor chunks ends when the connection closes, and put_eof() then
  // marks it done. If a promised length or the last chunk is missing, it sets an error instead.
  parser_->put_eof(ec);
  if (!ec) return {};
  return std::unexpected(malformed(parser_->is_header_done()
                                       ? "the engine closed the connection before the answer body "
                                         "was complete"
                                       : "the engine closed the connection in the answer header"));
}

bool AnswerReader::header_done() const { return parser_->is_header_done(); }
bool AnswerReader::done() const { return parser_->is_done(); }
int AnswerReader::status() const { return parser_->status; }
const std::string& AnswerReader::reason() const { return parser_->reason; }
const std::string& AnswerReader::content_type() const { return parser_->content_type; }
std::uint64_t AnswerReader::body_bytes() const { return parser_->body_total; }

// Leaves an empty string behind, so each byte is handed out once and a long stream does not pile
// up in memory. body_total keeps counting across calls.
std::string AnswerReader::take_body() { return std::exchange(parser_->body, std::string()); }

// Picks the message in order of preference: a JSON body's "message" string, then the trimmed body
// text, then the reason phrase. {"message":"No such container: x"} gives the inner text uncut,
// while an HTML page is shortened to 512 units.
EngineError error_from_answer(int status, std::string_view reason, std::string_view body) {
  EngineError error{EngineError::Kind::kAnswer, status, {}};
  if (auto parsed = json::parse(body)) {
    if (const json::Value* message = parsed->find("message")) {
      if (const std::string* text = message->if_string()) {
        error.message = *text;
        return error;
      }
    }
  }
  const std::string text = util::utf8_lossy(util::trim(body));
  error.message = util::truncate_utf16(text, kMaxErrorTextUnits);
  if (error.message.empty()) error.message = util::utf8_lossy(util::trim(reason));
  return error;
}

}  // namespace velmora::docker
