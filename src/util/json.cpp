/*
 * Turns JSON text into a Value tree that remembers source positions, converts between that tree
 * and OJson, and renders floats and quoted strings for messages. parse() runs a recursive-descent
 * Parser over the text. Its methods share one cursor, return false on failure, and leave the
 * message and position in error_, which run() hands back as the unexpected result. Repeated object
 * keys survive parsing, so find_repeated_key can report them, while find and to_ordered let the
 * last one win. Trees built by from_ordered carry no source positions.
 */
#include "util/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_set>

namespace velmora::json {

std::string dump_compact(const OJson& value) {
  // An indent of -1 selects single-line output. The replace handler substitutes U+FFFD for invalid
  // UTF-8, where the library's default handler would throw.
  return value.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::string dump_pretty(const OJson& value, int indent) {
  // Clamping matters because a negative indent would switch dump to its single-line form. Zero
  // still breaks lines, just without leading spaces.
  return value.dump(std::max(indent, 0), ' ', false, OJson::error_handler_t::replace);
}

std::string ParseError::to_string() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

// The parser hands non-negative integers over as uint64, so the unsigned case is needed for
// ordinary numbers such as 5. Values above 2^63 - 1 give nullopt instead of wrapping to a negative
// number, and doubles are not converted even when integral.
std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

// Stricter than as_i64: a number held as int64 gives nullopt even when it is not negative.
std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;
}

// Integers beyond 2^53 in magnitude may be rounded, since a double has a 53-bit significand.
std::optional<double> Value::as_f64() const {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* object = if_object();
  if (object == nullptr) return nullptr;
  // Searching from the back makes the last of several equal keys win, which agrees with the
  // overwriting in to_ordered. The returned pointer refers into this Value's own members, so it
  // must not outlive them.
  for (auto it = object->rbegin(); it != object->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// Variants compare equal only when they hold the same alternative, so an int64 1 and a uint64 1
// are different here.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

namespace {

// parse_value decrements the budget before testing it for zero, so 127 nested containers are
// accepted and opening the 128th fails.
constexpr int kMaxDepth = 128;

enum class Code {
  kEofWhileParsingList,
  kEofWhileParsingObject,
  kEofWhileParsingString,
  kEofWhileParsingValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedSomeIdent,
  kExpectedSomeValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicodeCodePoint,
  kControlCharacterWhileParsingString,
  kKeyMustBeAString,
  kLoneLeadingSurrogateInHexEscape,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimitExceeded,
};

// The return after the switch is reached only by a value that is none of the enumerators.
std::string_view code_text(Code code) {
  switch (code) {
    case Code::kEofWhileParsingList:
      return "EOF while parsing a list";
    case Code::kEofWhileParsingObject:
      return "EOF while parsing an object";
    case Code::kEofWhileParsingString:
      return "EOF while parsing a string";
    case Code::kEofWhileParsingValue:
      return "EOF while parsing a value";
    case Code::kExpectedColon:
      return "expected `:`";
    case Code::kExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Code::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Code::kExpectedSomeIdent:
      return "expected ident";
    case Code::kExpectedSomeValue:
      return "expected value";
    case Code::kInvalidEscape:
      return "invalid escape";
    case Code::kInvalidNumber:
      return "invalid number";
    case Code::kNumberOutOfRange:
      return "number out of range";
    case Code::kInvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Code::kControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::kKeyMustBeAString:
      return "key must be a string";
    case Code::kLoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Code::kTrailingComma:
      return "trailing comma";
    case Code::kTrailingCharacters:
      return "trailing characters";
    case Code::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Code::kRecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// Takes an int so that the -1 from peek() at the end of input can be passed straight in and counts
// as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hex digit. decode_hex relies on that sign to spot bad
// input.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the shortest encoding for the code point: U+00E9 becomes C3 (0xC0 | 3) and A9 (0x80 |
// 0x29). There is no check for surrogates or for values above U+10FFFF. The caller,
// parse_unicode_escape, passes neither.
void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Rust's str::from_utf8 rules: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    // lo and hi bound the second byte only, and later bytes may span 80..BF. The narrowed bounds
    // do the special work: E0 needs A0 or more and F0 needs 90 or more to exclude overlong forms,
    // ED stops at 9F to exclude surrogates, and F4 stops at 8F to stay within U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c == 0xE0) {
      extra = 2;
      lo = 0xA0;
    } else if (c == 0xED) {
      extra = 2;
      hi = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF) {
      extra = 2;
    } else if (c == 0xF0) {
      extra = 3;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      extra = 3;
    } else if (c == 0xF4) {
      extra = 3;
      hi = 0x8F;
    } else {
      // Reached by stray continuation bytes, by C0 and C1, which could only begin overlong forms,
      // and by F5 and above.
      return false;
    }
    // The sequence takes extra + 1 bytes, so this must come before p[1] and the following bytes
    // are read.
    if (end - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= extra; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += extra + 1;
  }
  return true;
}

// Mirrors serde_json's deserializer step by step: which byte has been consumed
// when an error is raised decides the reported column, and controllers match
// on those texts.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Meant for one call per Parser, because the cursor, line and depth fields are not reset.
  // Whitespace after the root value is accepted, and anything else there is an error.
  std::expected<Value, ParseError> run() {
    Value root;
    if (!parse_value(root)) return std::unexpected(std::move(error_));
    if (skip_whitespace() >= 0) {
      fail_peek(Code::kTrailingCharacters);
      return std::unexpected(std::move(error_));
    }
    return root;
  }

 private:
  // The cast to unsigned char keeps bytes of 0x80 and above from turning negative and being
  // mistaken for the -1 that marks the end.
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }

  // Newlines outside strings only occur as whitespace, so tracking them here
  // keeps `here()` exact for every node boundary.
  int skip_whitespace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return static_cast<unsigned char>(c);
      }
      ++pos_;
    }
    return -1;
  }

  // Columns count bytes already consumed on the line, so the position before the first byte of a
  // line has column 0.
  Position here() const { return Position{line_, pos_ - line_start_}; }

  Position position_of(std::size_t index) const {
    std::string_view before = text_.substr(0, index);
    std::size_t last_newline = before.rfind('\n');
    std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    return Position{line, index - line_start};
  }

  // serde's `error`: position after the bytes consumed so far.
  bool fail(Code code) {
    error_ = ParseError{std::string(code_text(code)), position_of(pos_)};
    return false;
  }
  // serde's `peek_error`: the peeked byte counts as consumed.
  bool fail_peek(Code code) {
    error_ =
        ParseError{std::string(code_text(code)), position_of(std::min(text_.size(), pos_ + 1))};
    return false;
  }

  // Skips leading whitespace, dispatches on the first byte and records the span from that byte to
  // just past the value, without surrounding whitespace. On failure out gets no span.
  bool parse_value(Value& out) {
    int c = skip_whitespace();
    if (c < 0) return fail_peek(Code::kEofWhileParsingValue);
    Position start = here();
    switch (c) {
      case 'n':
        ++pos_;
        if (!parse_ident("ull")) return false;
        out = Value(nullptr);
        break;
      case 't':
        ++pos_;
        if (!parse_ident("rue")) return false;
        out = Value(true);
        break;
      case 'f':
        ++pos_;
        if (!parse_ident("alse")) return false;
        out = Value(false);
        break;
      case '-':
        // The sign is consumed here, and parse_number steps back one byte to include it in the
        // text given to from_chars.
        ++pos_;
        if (!parse_number(false, out)) return false;
        break;
      case '"': {
        ++pos_;
        std::string s;
        if (!parse_string(s)) return false;
        out = Value(std::move(s));
        break;
      }
      case '[':
        // The budget is restored only after the container closes successfully. A failure leaves it
        // reduced, which has no effect since the whole parse then stops.
        if (--depth_left_ == 0) return fail_peek(Code::kRecursionLimitExceeded);
        ++pos_;
        if (!parse_array(out)) return false;
        ++depth_left_;
        break;
      case '{':
        if (--depth_left_ == 0) return fail_peek(Code::kRecursionLimitExceeded);
        ++pos_;
        if (!parse_object(out)) return false;
        ++depth_left_;
        break;
      default:
        // The digit is left unconsumed, because parse_number reads the lead digit itself.
        if (is_digit(c)) {
          if (!parse_number(true, out)) return false;
          break;
        }
        return fail_peek(Code::kExpectedSomeValue);
    }
    out.set_span(start, here());
    return true;
  }

  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (pos_ == text_.size()) return fail(Code::kEofWhileParsingValue);
      // The byte is consumed before it is compared, so a mismatch counts in the column: "nux"
      // fails at column 3.
      if (text_[pos_++] != expected) return fail(Code::kExpectedSomeIdent);
    }
    return true;
  }

  // Entered just after '[', leaves just after ']'.
  bool parse_array(Value& out) {
    Value::Array items;
    bool first = true;
    while (true) {
      int c = skip_whitespace();
      if (c == ']') break;
      // A comma counts as a separator only after the first element. In "[,1]" it falls through to
      // parse_value, which reports an expected value.
      if (c == ',' && !first) {
        ++pos_;
        c = skip_whitespace();
      } else if (c >= 0) {
        if (!first) return fail_peek(Code::kExpectedListCommaOrEnd);
        first = false;
      } else {
        return fail_peek(Code::kEofWhileParsingList);
      }
      // Only reachable after a comma, as in "[1,]", because a closing bracket in any other place
      // has already ended the loop.
      if (c == ']') return fail_peek(Code::kTrailingComma);
      if (c < 0) return fail_peek(Code::kEofWhileParsingValue);
      // The element is parsed in place. Nested arrays fill their own local vectors, so the
      // reference from back() stays valid during the recursion.
      items.emplace_back();
      if (!parse_value(items.back())) return false;
    }
    ++pos_;
    out = Value(std::move(items));
    return true;
  }

  // Entered just after '{', leaves just after '}'.
  bool parse_object(Value& out) {
    Value::Object members;
    bool first = true;
    while (true) {
      int c = skip_whitespace();
      if (c == '}') break;
      if (c == ',' && !first) {
        ++pos_;
        c = skip_whitespace();
      } else if (c >= 0) {
        if (!first) return fail_peek(Code::kExpectedObjectCommaOrEnd);
        first = false;
      } else {
        return fail_peek(Code::kEofWhileParsingObject);
      }
      if (c == '}') return fail_peek(Code::kTrailingComma);
      if (c < 0) return fail_peek(Code::kEofWhileParsingValue);
      if (c != '"') return fail_peek(Code::kKeyMustBeAString);
      ++pos_;
      Member member;
      if (!parse_string(member.key)) return false;
      // Taken before whitespace is skipped, so it marks the point just after the key's closing
      // quote, not the colon.
      member.key_end = here();
      c = skip_whitespace();
      if (c < 0) return fail_peek(Code::kEofWhileParsingObject);
      if (c != ':') return fail_peek(Code::kExpectedColon);
      ++pos_;
      if (!parse_value(member.value)) return false;
      members.push_back(std::move(member));
    }
    ++pos_;
    out = Value(std::move(members));
    return true;
  }

  // Entered just after the opening quote, leaves just after the closing one.
  bool parse_string(std::string& out) {
    std::size_t run_start = pos_;
    while (true) {
      while (pos_ < text_.size()) {
        auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (pos_ == text_.size()) return fail(Code::kEofWhileParsingString);
      char c = text_[pos_];
      out.append(text_.substr(run_start, pos_ - run_start));
      ++pos_;
      if (c == '"') {
        // Validation covers the whole decoded string and waits for the closing quote. Bad bytes
        // are therefore reported just past that quote, not where they occur.
        if (!valid_utf8(out)) return fail(Code::kInvalidUnicodeCodePoint);
        return true;
      }
      if (c != '\\') return fail(Code::kControlCharacterWhileParsingString);
      if (!parse_escape(out)) return false;
      // The next run starts after the escape, otherwise its source characters would be copied
      // along with the decoded one.
      run_start = pos_;
    }
  }

  // Entered just after the backslash. The selecting character is consumed before it is judged, so
  // an invalid one is included in the reported column.
  bool parse_escape(std::string& out) {
    if (pos_ == text_.size()) return fail(Code::kEofWhileParsingString);
    switch (text_[pos_++]) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        return parse_unicode_escape(out);
      default:
        return fail(Code::kInvalidEscape);
    }
  }

  bool decode_hex(std::uint32_t& out) {
    if (text_.size() - pos_ < 4) {
      // With fewer than four bytes left, the cursor jumps to the end so that the error is reported
      // there. No attempt is made to judge the digits that are present.
      pos_ = text_.size();
      return fail(Code::kEofWhileParsingString);
    }
    std::uint32_t value = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_digit(text_[pos_ + i]);
      if (digit < 0) ok = false;
      value = value * 16 + static_cast<std::uint32_t>(std::max(digit, 0));
    }
    // All four characters are consumed before a bad digit is reported, so the column is the same
    // whichever of them was wrong.
    pos_ += 4;
    if (!ok) return fail(Code::kInvalidEscape);
    out = value;
    return true;
  }

  // Entered just after "\u".
  bool parse_unicode_escape(std::string& out) {
    std::uint32_t first = 0;
    if (!decode_hex(first)) return false;
    // serde names a lone trailing surrogate this way too.
    if (first >= 0xDC00 && first <= 0xDFFF) return fail(Code::kLoneLeadingSurrogateInHexEscape);
    // Outside the surrogate range one escape is a complete code point. A leading surrogate goes on
    // to require a second escape directly after it.
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(first, out);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (pos_ == text_.size()) return fail(Code::kEofWhileParsingString);
      if (text_[pos_++] != expected) return fail(Code::kUnexpectedEndOfHexEscape);
    }
    std::uint32_t second = 0;
    if (!decode_hex(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail(Code::kLoneLeadingSurrogateInHexEscape);
    // Each half supplies ten bits. For D83D and DE00, 0x3D << 10 is 0xF400, OR 0x200 gives 0xF600,
    // and adding 0x10000 gives U+1F600.
    append_utf8((((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000, out);
    return true;
  }

  // Entered on the first digit (after any '-'). Integers stay exact while they
  // fit 64 bits; the float value comes from from_chars for correct rounding.
  bool parse_number(bool positive, Value& out) {
    // Steps back over the minus sign, so that from_chars later sees the complete literal.
    std::size_t start = positive ? pos_ : pos_ - 1;
    if (pos_ == text_.size()) return fail(Code::kEofWhileParsingValue);
    char lead = text_[pos_++];
    std::uint64_t significand = 0;
    bool is_float = false;
    bool nonzero = lead != '0';
    // Decimal exponent of the first significant digit, before the explicit
    // exponent; decides overflow versus underflow when from_chars gives up.
    std::int64_t magnitude = 0;
    bool magnitude_known = nonzero;
    if (lead == '0') {
      // A leading zero must stand alone in the integer part, so "01" is rejected at its second
      // digit.
      if (is_digit(peek())) return fail_peek(Code::kInvalidNumber);
    } else if (is_digit(lead)) {
      significand = static_cast<std::uint64_t>(lead - '0');
      while (is_digit(peek())) {
        auto digit = static_cast<std::uint64_t>(peek() - '0');
        ++magnitude;
        ++pos_;
        // Tests for overflow before multiplying. 18446744073709551615 still passes, while the same
        // number ending in 6 switches to float. From then on digits are still consumed and counted
        // in magnitude, but significand is stale and must not be used.
        if (!is_float && significand <= (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          significand = significand * 10 + digit;
        } else {
          is_float = true;
        }
      }
    } else {
      return fail(Code::kInvalidNumber);
    }

    if (peek() == '.') {
      ++pos_;
      std::size_t digits = 0;
      while (is_digit(peek())) {
        if (!magnitude_known && peek() != '0') {
          // In 0.005 two zeros precede the 5, so digits is 2 and magnitude becomes -3, matching
          // 5e-3.
          magnitude = -static_cast<std::int64_t>(digits) - 1;
          magnitude_known = true;
          nonzero = true;
        }
        ++pos_;
        ++digits;
      }
      if (digits == 0) {
        // "1." at the end of the text is reported as EOF, while "1.x" is an invalid number.
        return fail_peek(peek() < 0 ? Code::kEofWhileParsingValue : Code::kInvalidNumber);
      }
      is_float = true;
    }

    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      bool positive_exp = true;
      if (peek() == '+') {
        ++pos_;
      } else if (peek() == '-') {
        positive_exp = false;
        ++pos_;
      }
      if (pos_ == text_.size()) return fail(Code::kEofWhileParsingValue);
      if (!is_digit(text_[pos_++])) return fail(Code::kInvalidNumber);
      std::int64_t exponent = text_[pos_ - 1] - '0';
      bool exponent_overflow = false;
      while (is_digit(peek())) {
        ++pos_;
        // Accumulation stops once the exponent passes the int32 maximum, so the int64 cannot
        // overflow however many digits follow. The remaining digits are still consumed.
        if (exponent_overflow) continue;
        exponent = exponent * 10 + (text_[pos_ - 1] - '0');
        if (exponent > std::numeric_limits<std::int32_t>::max()) {
          // Refuse to turn a huge exponent into infinity.
          if (nonzero && positive_exp) return fail(Code::kNumberOutOfRange);
          exponent_overflow = true;
        }
      }
      if (exponent_overflow) {
        // Only a zero significand or a hugely negative exponent gets here, so the result is zero
        // with the literal's sign.
        out = Value(positive ? 0.0 : -0.0);
        return true;
      }
      magnitude += positive_exp ? exponent : -exponent;
      is_float = true;
    }

    if (!is_float) {
      if (positive) {
        out = Value(significand);
      } else if (significand == 0 ||
                 significand >
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out = Value(-static_cast<double>(significand));
      } else {
        // Negating in unsigned arithmetic is well defined even for 2^63, which becomes the int64
        // minimum. Negating after a cast to int64 would overflow there.
        out = Value(static_cast<std::int64_t>(0 - significand));
      }
      return true;
    }

    double value = 0;
    auto [ptr, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports overflow and underflow with the same code, and the sign of magnitude
      // separates them: 1e400 has 400 and fails, 1e-400 has -400 and becomes zero.
      if (magnitude > 0) return fail(Code::kNumberOutOfRange);
      value = positive ? 0.0 : -0.0;
    } else if (ec != std::errc() || ptr != text_.data() + pos_) {
      return fail(Code::kInvalidNumber);
    }
    out = Value(value);
    return true;
  }

  // A view of the caller's text, which must stay alive until run() returns.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  // Index of the first byte of the current line. It must change together with line_, since here()
  // subtracts it from pos_.
  std::size_t line_start_ = 0;
  int depth_left_ = kMaxDepth;
  // Meaningful only after a parse method has returned false.
  ParseError error_;
};

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text) { return Parser(text).run(); }

// Copies the tree recursively, leaving source positions behind. The unchecked dereferences rely on
// kind() matching the stored alternative.
OJson to_ordered(const Value& value) {
  switch (value.kind()) {
    case Kind::kNull:
      return OJson(nullptr);
    case Kind::kBool:
      return OJson(*value.if_bool());
    case Kind::kInt64:
      return OJson(*value.as_i64());
    case Kind::kUint64:
      return OJson(*value.as_u64());
    case Kind::kDouble:
      return OJson(*value.as_f64());
    case Kind::kString:
      return OJson(*value.if_string());
    case Kind::kArray: {
      OJson out = OJson::array();
      for (const Value& item : *value.if_array()) out.push_back(to_ordered(item));
      return out;
    }
    case Kind::kObject: {
      OJson out = OJson::object();
      // Assignment through operator[] overwrites an earlier equal key, so repeated members
      // collapse to the last value.
      for (const Member& member : *value.if_object()) out[member.key] = to_ordered(member.value);
      return out;
    }
  }
  return OJson(nullptr);
}

// Searches depth first and returns the second occurrence of a key within one object, or null if
// there is none. Equal keys in different objects do not clash. The result points into value, and
// its key_end can locate the repeat in the source.
const Member* find_repeated_key(const Value& value) {
  if (const Value::Array* items = value.if_array()) {
    for (const Value& item : *items) {
      if (const Member* repeated = find_repeated_key(item)) return repeated;
    }
    return nullptr;
  }
  const Value::Object* members = value.if_object();
  if (members == nullptr) return nullptr;
  // The views borrow the members' own key strings, which outlive this set.
  std::unordered_set<std::string_view> keys;
  keys.reserve(members->size());
  for (const Member& member : *members) {
    if (!keys.insert(member.key).second) return &member;
    // Descending before the next sibling is checked means a repeat inside an earlier member is
    // found before a later repeat at this level.
    if (const Member* repeated = find_repeated_key(member.value)) return repeated;
  }
  return nullptr;
}

Value from_ordered(const OJson& value) {
  using VT = OJson::value_t;
  switch (value.type()) {
    case VT::null:
    case VT::discarded:
      return Value();
    case VT::boolean:
      return Value(value.get<bool>());
    case VT::number_integer:
      return Value(value.get<std::int64_t>());
    case VT::number_unsigned:
      return Value(value.get<std::uint64_t>());
    case VT::number_float:
      return Value(value.get<double>());
    case VT::string:
      return Value(value.get_ref<const std::string&>());
    // Binary data becomes an array with one element per byte, so converting back with to_ordered
    // yields an array, not binary.
    case VT::binary: {
      Value::Array bytes;
      for (std::uint8_t byte : value.get_binary()) bytes.emplace_back(byte);
      return Value(std::move(bytes));
    }
    case VT::array: {
      Value::Array items;
      items.reserve(value.size());
      for (const OJson& item : value) items.push_back(from_ordered(item));
      return Value(std::move(items));
    }
    case VT::object: {
      Value::Object members;
      members.reserve(value.size());
      for (const auto& [key, item] : value.items()) {
        // There is no source text to point to, so key_end is left as a default Position.
        members.push_back(Member{key, from_ordered(item), Position{}});
      }
      return Value(std::move(members));
    }
  }
  return Value();
}

// Ryu's layout, which serde_json uses for floats in messages: plain digits
// with ".0" while the exponent is small, else d.ddde±x without a '+' sign.
std::string format_float(double value) {
  if (value != value) return "NaN";
  if (value == std::numeric_limits<double>::infinity()) return "inf";
  if (value == -std::numeric_limits<double>::infinity()) return "-inf";
  std::string out;
  // signbit also catches -0.0, which a comparison with zero would miss, so that value prints as
  // "-0.0".
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) return out + "0.0";

  char buffer[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double.
  // Scientific form puts one digit before the point, which makes the exponent easy to split off.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int sci_exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign, and to_chars writes one for non-negative
  // exponents.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), sci_exponent);

  const int length = static_cast<int>(digits.size());
  const int kk = sci_exponent + 1;  // 10^(kk-1) <= value < 10^kk
  const int k = kk - length;
  // Whole numbers: 1500 has digits "15", kk 4 and k 2, so two zeros and ".0" are added. The limit
  // of 16 sends 1e16, where kk is 17, to exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

namespace detail {

// Wraps the text in double quotes and escapes quotes, backslashes and control characters. Each
// continue in the switch resumes the outer loop, so only bytes without a short escape reach the
// checks below it.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    switch (c) {
      case '"':
        out += "\\\"";
        ++p;
        continue;
      case '\\':
        out += "\\\\";
        ++p;
        continue;
      case '\n':
        out += "\\n";
        ++p;
        continue;
      case '\r':
        out += "\\r";
        ++p;
        continue;
      case '\t':
        out += "\\t";
        ++p;
        continue;
      case '\0':
        out += "\\0";
        ++p;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++p;
      continue;
    }
    // C1 controls arrive as C2 80..C2 9F.
    if (c == 0xC2 && p + 1 < end && p[1] >= 0x80 && p[1] <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", p[1]);
      p += 2;
      continue;
    }
    // Other bytes are copied unchanged, so the remaining multi-byte sequences pass through intact
    // and are not validated.
    out.push_back(static_cast<char>(c));
    ++p;
  }
  out.push_back('"');
  return out;
}

}  // namespace detail

}  // namespace velmora::json
