/*
 * Checks the answers that gateway_error_response builds from gateway errors: status, exact JSON
 * body and headers in order. The first test walks a table that pairs an error with its expected
 * answer, and body_of supplies the JSON envelope the rows share. The second test passes awkward
 * text through engine_unreachable to check JSON escaping and the replacement of bytes that are not
 * UTF-8.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/relay.hpp"

namespace velmora::gateway {
namespace {

// The order of `extra` matters: it is compared by index with the headers that follow content-type.
struct ErrorCase {
  GatewayError error;
  unsigned status;
  std::string body;
  std::vector<HttpHeader> extra;  // after content-type
};

// Joins its arguments without escaping, so a caller must pass text already in its JSON-escaped
// form. The bodies are compared as strings, which fixes the order of the keys as well.
std::string body_of(const std::string& message, const std::string& code) {
  return R"({"error":{"message":")" + message + R"(","type":"gateway_error","code":")" + code +
         R"("}})";
}

TEST(GatewayErrorResponse, EveryVariantHasItsStatusBodyAndHeaders) {
  // The byte range error appears with both ends of the 64-bit range. 18446744073709551615 is 2^64
  // - 1, which would print as -1 if the size passed through a signed type.
  const std::vector<ErrorCase> cases = {
      {GatewayError::missing_or_invalid_data_token(),
       401,
       body_of("missing or invalid data token", "unauthorized"),
       {}},
      {GatewayError::no_such_engine_route(), 404, body_of("no such engine route", "not_found"), {}},
      {GatewayError::engine_unreachable("read request body: connection reset"),
       502,
       body_of("engine unreachable: read request body: connection reset", "bad_gateway"),
       {}},
      {GatewayError::body_too_large(),
       413,
       body_of("request body exceeds the 67108864-byte cap", "payload_too_large"),
       {}},
      {GatewayError::peer_serving_forbidden(),
       403,
       body_of("peer file serving is forbidden", "forbidden"),
       {}},
      {GatewayError::transfer_session_busy(),
       429,
       body_of("another peer transfer session is active", "too_many_requests"),
       {{"retry-after", "1"}}},
      {GatewayError::invalid_byte_range(0),
       416,
       body_of("invalid byte range", "range_not_satisfiable"),
       {{"content-range", "bytes */0"}}},
      {GatewayError::invalid_byte_range(18446744073709551615u),
       416,
       body_of("invalid byte range", "range_not_satisfiable"),
       {{"content-range", "bytes */18446744073709551615"}}},
      {GatewayError::registry_auth_required(),
       401,
       body_of("registry authentication required", "unauthorized"),
       {{"www-authenticate", "Basic realm=\"vlmr\""}}},
      {GatewayError::method_not_allowed(),
       405,
       body_of("method not allowed", "method_not_allowed"),
       {}},
      {GatewayError::gateway_draining(),
       503,
       body_of("gateway generation is draining", "gateway_draining"),
       {}},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.body);
    const GatewayResponse response = gateway_error_response(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_FALSE(response.file.has_value());
    // Fatal on a mismatch, because the lines below index into the headers. A row with one extra
    // header expects exactly two.
    ASSERT_EQ(response.headers.size(), 1 + c.extra.size());
    EXPECT_EQ(response.headers[0].name, "content-type");
    EXPECT_EQ(response.headers[0].value, "application/json");
    for (std::size_t i = 0; i < c.extra.size(); ++i) {
      EXPECT_EQ(response.headers[1 + i].name, c.extra[i].name);
      EXPECT_EQ(response.headers[1 + i].value, c.extra[i].value);
    }
  }
}

// The engine's error text is caller input: quotes and control characters must come out as JSON
// escapes, and bytes that are not UTF-8 must not make the answer fail.
TEST(GatewayErrorResponse, UnreachableTextIsEscapedIntoValidJson) {
  // The text holds real quotes, a line feed and one backslash. The raw string below spells the
  // escapes that must stand in the body.
  const GatewayResponse quoted =
      gateway_error_response(GatewayError::engine_unreachable("bad \"header\"\n\\"));
  EXPECT_EQ(quoted.body, body_of(R"(engine unreachable: bad \"header\"\n\\)", "bad_gateway"));

  // The byte 0xFF cannot occur in UTF-8. It must come out as U+FFFD, whose encoding is EF BF BD,
  // while the x before it stays.
  const GatewayResponse binary =
      gateway_error_response(GatewayError::engine_unreachable(std::string("x\xff", 2)));
  EXPECT_EQ(binary.status, 502u);
  EXPECT_EQ(binary.body, body_of("engine unreachable: x\xEF\xBF\xBD", "bad_gateway"));
}

}  // namespace
}  // namespace velmora::gateway
