// Boost's assertion handler for the instrumented builds (sanitizers, fuzzing), which compile with
// assertions on. It reports and aborts like the default one, except for one assertion Beast 1.81
// states wrongly: parse_chunk_header asserts that a pending last chunk has at least five bytes
// ("\r\n0\r\n"), but when the last chunk is the first one there is no leading CRLF, so after
// "0\r\n" alone the next call may see four. The code after it handles that case (it looks for the
// end of the trailer and asks for more), as the release build shows, and Beast corrected the
// assertion to three bytes in 1.86. Aborting there would make an answer delivered a byte at a
// time look like a parser fault.
#ifdef BOOST_ENABLE_ASSERT_HANDLER

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/assert.hpp>
#include <boost/version.hpp>

namespace {

bool known_wrong(std::string_view expr, std::string_view function, std::string_view file) {
#if BOOST_VERSION < 108600
  return expr == "n >= 5" && function.find("parse_chunk_header") != std::string_view::npos &&
         file.ends_with("beast/http/impl/basic_parser.ipp");
#else
  (void)expr;
  (void)function;
  (void)file;
  return false;
#endif
}

}  // namespace

namespace boost {

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  if (known_wrong(expr, function, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s\n", file, line, function, expr,
               msg != nullptr ? ": " : ".", msg != nullptr ? msg : "");
  std::fflush(stderr);
  std::abort();
}

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  assertion_failed_msg(expr, nullptr, function, file, line);
}

}  // namespace boost

#endif
