/*
 * Text and byte helpers: UTF-8 decoding and repair, base64 and hex codecs, random identifiers, RFC
 * 3339 timestamps and small ASCII string operations. The Unicode-aware scanners walk their input
 * with decode_one and advance by the length it returns, so they agree on where an ill-formed
 * sequence ends. The decoders check the alphabet and length first and only then convert, reporting
 * bad input as an error string or an empty optional instead of throwing. The functions keep no
 * mutable shared state; the only shared data are constant tables.
 */
#include "util/text.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <ratio>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace velmora::util {
namespace {

unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// One step of UTF-8 decoding at `pos`. For a well-formed sequence `len` is its length; for an
// ill-formed one it is the length of the maximal subpart (the longest prefix of some well-formed
// sequence, at least one byte), which is exactly what one U+FFFD replaces.
struct Decoded {
  // Zero whenever ok is false, but zero is also the valid U+0000, so ok has to be tested first.
  char32_t code_point;
  std::size_t len;
  bool ok;
};

// Requires pos < s.size(). Because len is at least 1 in each result, callers can loop with pos +=
// len and be sure to finish. Example: E2 82 AC starts with cp = 2, becomes 2 * 64 + 2 = 130, then
// 130 * 64 + 44 = 8364, which is U+20AC with len 3.
Decoded decode_one(std::string_view s, std::size_t pos) {
  const unsigned char lead = byte_at(s, pos);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t trailing = 0;
  char32_t cp = 0;
  // The second byte's range is narrower for some leads: that is what rules out overlongs
  // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes and the leads C0, C1 and F5 to FF land here, since no well-formed
    // sequence starts with them.
    return {0, 1, false};
  }

  std::size_t len = 1;
  for (std::size_t k = 0; k < trailing; ++k) {
    if (pos + len >= s.size()) return {0, len, false};
    const unsigned char b = byte_at(s, pos + len);
    // The offending byte is not counted in len, so it is decoded afresh as the next lead. E2 82 41
    // gives an ill-formed step of length 2, and then a plain 'A'.
    if (b < lo || b > hi) return {0, len, false};
    cp = (cp << 6) | (b & 0x3F);
    // The narrowed range applies to the second byte only; later continuation bytes accept the full
    // 80 to BF.
    lo = 0x80;
    hi = 0xBF;
    ++len;
  }
  return {cp, len, true};
}

// Code points above U+FFFF need a surrogate pair. An ill-formed step counts as one unit, the same
// as the U+FFFD that would replace it.
std::size_t utf16_units(const Decoded& d) { return d.ok && d.code_point > 0xFFFF ? 2 : 1; }

// Matches the Unicode White_Space set, so U+200B and U+FEFF do not count. Ill-formed input is
// treated as content, which keeps the trimming and splitting functions from dropping it.
bool is_white_space(const Decoded& d) {
  if (!d.ok) return false;
  const char32_t c = d.code_point;
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

constexpr std::string_view kBase64Std =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Built at compile time. The -1 entries mark bytes outside the alphabet, and '=' is among them, so
// padding needs handling apart from the lookup.
constexpr std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kBase64StdReverse = reverse_table(kBase64Std);
constexpr auto kBase64UrlReverse = reverse_table(kBase64Url);

std::string base64_encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters. Unpadded
  // output may use slightly less.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (byte_at(bytes, i) << 16) | (byte_at(bytes, i + 1) << 8) | byte_at(bytes, i + 2);
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += alphabet[(v >> 6) & 0x3F];
    out += alphabet[v & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  // A lone byte gives two characters, the second carrying its low two bits followed by four zero
  // bits. 'A' (0x41) becomes the indexes 16 and 16, so "QQ" plus the optional padding.
  if (rest == 1) {
    const std::uint32_t v = byte_at(bytes, i) << 16;
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (byte_at(bytes, i) << 16) | (byte_at(bytes, i + 1) << 8);
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += alphabet[(v >> 6) & 0x3F];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded base64 whose characters are already known to be in `table` and whose length
// is not 1 modulo 4.
std::expected<std::string, std::string> base64_decode_body(
    std::string_view data, const std::array<std::int8_t, 256>& table, std::string_view prefix) {
  // A -1 entry would turn into a value with all 32 bits set and spill over the neighbouring
  // characters, which is why callers must check the alphabet beforehand.
  auto value = [&](std::size_t i) { return static_cast<std::uint32_t>(table[byte_at(data, i)]); };
  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    const std::uint32_t v =
        (value(i) << 18) | (value(i + 1) << 12) | (value(i + 2) << 6) | value(i + 3);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 2) {
    // Two characters hold 12 bits for an 8-bit byte, and the four spare bits must be zero so that
    // each byte string has a single accepted encoding. "QQ" decodes to 'A', while "QR" has index
    // 17 at the end, leaves a spare bit set and is refused.
    if ((value(i + 1) & 0x0F) != 0) {
      return std::unexpected(fmt::format("{}non-canonical trailing bits", prefix));
    }
    out += static_cast<char>((value(i) << 2) | (value(i + 1) >> 4));
  } else if (rest == 3) {
    // Three characters hold 18 bits for two bytes, which leaves two spare bits. "QUI" has the
    // indexes 16, 20 and 8, and combines to 0x4142, or "AB".
    if ((value(i + 2) & 0x03) != 0) {
      return std::unexpected(fmt::format("{}non-canonical trailing bits", prefix));
    }
    const std::uint32_t v = (value(i) << 10) | (value(i + 1) << 4) | (value(i + 2) >> 2);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// Returns -1 for a non-digit, so callers must test the sign before shifting the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills the whole buffer or ends the process; callers never see a partly random result. The kernel
// source is tried first, and whatever it leaves unfilled is taken from OpenSSL.
void fill_random(unsigned char* out, std::size_t n) {
  while (n > 0) {
    // May deliver fewer bytes than asked, so out and n advance by the amount received. An
    // interrupted call is retried; any other failure moves on to the second loop with the
    // remaining count.
    const ssize_t got = ::getrandom(out, n, 0);
    if (got > 0) {
      out += got;
      n -= static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  while (n > 0) {
    // RAND_bytes takes an int length, so large requests are cut into chunks of at most 1 MiB.
    const int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
    if (RAND_bytes(out, chunk) != 1) std::abort();
    out += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Spelled out instead of using isspace, so the result depends neither on the locale nor on the
// sign of char.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Bytes outside A to Z pass through unchanged, which leaves multi-byte UTF-8 sequences intact.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads exactly `n` decimal digits at `pos`.
bool parse_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Writes out only on success, so a failed parse leaves the caller's value as it was. Signs and
  // spaces are refused because only the characters 0 to 9 pass.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::size_t utf16_len(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Decoded d = decode_one(utf8, pos);
    units += utf16_units(d);
    pos += d.len;
  }
  return units;
}

// Keeps the longest prefix that fits and never splits a code point. With a limit of 2, an 'a'
// followed by a four-byte character yields just "a", because the pair would need three units.
// Ill-formed bytes within the prefix are copied as they are.
std::string truncate_utf16(std::string_view utf8, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const Decoded d = decode_one(utf8, pos);
    const std::size_t u = utf16_units(d);
    // units never exceeds max_units, so the subtraction cannot wrap; adding u to units first could
    // overflow for a huge limit.
    if (u > max_units - units) break;
    units += u;
    pos += d.len;
  }
  return std::string(utf8.substr(0, pos));
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (byte_at(bytes, pos) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded d = decode_one(bytes, pos);
    if (!d.ok) return false;
    pos += d.len;
  }
  return true;
}

// Gives the offset where the first ill-formed sequence starts, or nullopt for valid or empty
// input. At each position it tries prefixes of one to four bytes; the first valid one is exactly
// one code point. For "a" followed by FF, the scan passes offset 0 and reports byte 1.
std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t length = 1;
    while (length <= 4 && !is_utf8(bytes.substr(at, length))) ++length;
    if (length > 4 || at + length > bytes.size()) {
      return fmt::format("invalid utf-8 sequence at byte {}", at);
    }
    at += length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  // Valid runs are copied whole: logs and forwarded bodies are megabytes of mostly ASCII.
  std::size_t run = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (byte_at(bytes, pos) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded d = decode_one(bytes, pos);
    if (!d.ok) {
      out.append(bytes.substr(run, pos - run));
      out.append(kReplacement);
      run = pos + d.len;
    }
    pos += d.len;
  }
  out.append(bytes.substr(run));
  return out;
}

// Valid input is handed back by moving its buffer, which spares the copy; only input that needs
// repair is rebuilt.
std::string utf8_lossy(std::string&& bytes) {
  if (is_utf8(bytes)) return std::move(bytes);
  return utf8_lossy(std::string_view(bytes));
}

// Scans forward from the start because decode_one cannot work backwards, noting the first
// non-space position and the end of the last non-space one. The result is a view into text and
// must not outlive it.
std::string_view trim_unicode(std::string_view text) {
  std::size_t first = text.size();
  std::size_t last_end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_one(text, pos);
    if (!is_white_space(d)) {
      if (first == text.size()) first = pos;
      last_end = pos + d.len;
    }
    pos += d.len;
  }
  // first still holds its starting value, so the text is empty or entirely white space; last_end
  // is 0 here and must not be used in the subtraction below.
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, last_end - first);
}

std::string remove_unicode_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_one(text, pos);
    if (!is_white_space(d)) out.append(text.substr(pos, d.len));
    pos += d.len;
  }
  return out;
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> words;
  // npos means the scan is between words. Runs of white space therefore produce no empty entries,
  // and neither do leading or trailing ones.
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_one(text, pos);
    if (is_white_space(d)) {
      if (start != std::string_view::npos) words.emplace_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += d.len;
  }
  if (start != std::string_view::npos) words.emplace_back(text.substr(start));
  return words;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode_with(bytes, kBase64Std, true);
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  constexpr std::string_view kPrefix = "invalid base64: ";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=' && kBase64StdReverse[byte_at(text, i)] < 0) {
      return std::unexpected(fmt::format("{}invalid byte at offset {}", kPrefix, i));
    }
  }
  // Runs after the alphabet check, so a text with both faults reports the bad byte. A multiple of
  // four with at most two '=' leaves a remainder of 0, 3 or 2 data characters, never the 1 that
  // base64_decode_body cannot handle.
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("{}invalid length", kPrefix));
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view data = text.substr(0, text.size() - pad);
  // A '=' still present in data sits ahead of a real character, as in "Q=Q=", and is refused along
  // with three or more at the end.
  if (pad > 2 || data.find('=') != std::string_view::npos) {
    return std::unexpected(fmt::format("{}invalid padding", kPrefix));
  }
  return base64_decode_body(data, kBase64StdReverse, kPrefix);
}

std::string base64url_encode(std::string_view bytes) {
  return base64_encode_with(bytes, kBase64Url, false);
}

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  constexpr std::string_view kPrefix = "invalid base64url: ";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      return std::unexpected(fmt::format("{}padding is not allowed", kPrefix));
    }
    if (kBase64UrlReverse[byte_at(text, i)] < 0) {
      return std::unexpected(fmt::format("{}invalid byte at offset {}", kPrefix, i));
    }
  }
  // One leftover character carries six bits, too few for a byte. Remainders of 2 and 3 are valid
  // without padding.
  if (text.size() % 4 == 1) return std::unexpected(fmt::format("{}invalid length", kPrefix));
  return base64_decode_body(text, kBase64UrlReverse, kPrefix);
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += kHexDigits[byte_at(bytes, i) >> 4];
    out += kHexDigits[byte_at(bytes, i) & 0x0F];
  }
  return out;
}

// Accepts both letter cases. The digit check covers the whole text before the length check, so the
// conversion loop can pair digits without testing them: "4a" gives 4 * 16 + 10 = 74.
std::expected<std::string, std::string> hex_decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0) {
      return std::unexpected(fmt::format("invalid hex: invalid byte at offset {}", i));
    }
  }
  if (text.size() % 2 != 0) return std::unexpected(std::string("invalid hex: odd length"));
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out += static_cast<char>((hex_value(text[i]) << 4) | hex_value(text[i + 1]));
  }
  return out;
}

std::string random_hex(std::size_t n_bytes) {
  std::string raw(n_bytes, '\0');
  fill_random(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
  return hex_lower(raw);
}

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  fill_random(b.data(), b.size());
  return format_uuid_v4(b);
}

// Works on its own copy of the bytes and overwrites six bits, leaving 122 as supplied. Identical
// input gives identical text, so uniqueness depends on the bytes passed in.
std::string format_uuid_v4(std::array<unsigned char, 16> b) {
  // Puts the version, 4, in the high nibble: FF becomes 4F. The next line sets the top two bits of
  // byte 8 to binary 10, the RFC variant, so FF becomes BF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexDigits[b[i] >> 4];
    out += kHexDigits[b[i] & 0x0F];
  }
  return out;
}

// Checks the 8-4-4-4-12 shape only. Either letter case passes, and the version and variant digits
// are not examined.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? text[i] != '-' : hex_value(text[i]) < 0) return false;
  }
  return true;
}

// The xor must come before the multiply; swapping them gives FNV-1 and different values. Unsigned
// arithmetic wraps modulo 2^64, as the algorithm expects. This is not a cryptographic hash.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    h ^= byte_at(bytes, i);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string fnv1a64_hex(std::string_view bytes) { return fmt::format("{:016x}", fnv1a64(bytes)); }

std::string rfc3339_utc(std::chrono::system_clock::time_point t, int fraction_digits) {
  using namespace std::chrono;
  // Plain integer arithmetic: chrono's floor<days> overflows near time_point::min().
  const std::int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t subsecond_ns = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder that has to
  // borrow from the larger unit. One nanosecond before the epoch becomes second -1 with 999999999
  // ns, and the same step for days yields 1969-12-31T23:59:59.
  if (subsecond_ns < 0) {
    subsecond_ns += 1'000'000'000;
    --secs;
  }
  std::int64_t day = secs / 86400;
  std::int64_t second_of_day = secs % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --day;
  }
  const year_month_day ymd{sys_days{days{day}}};

  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  const int digits = std::clamp(fraction_digits, 0, 9);
  if (digits > 0) {
    std::int64_t fraction = subsecond_ns;
    // Drops the extra digits without rounding, so the printed time is never later than t. With 3
    // digits, 5000000 ns is divided down to 5 and then zero-padded to ".005".
    for (int i = digits; i < 9; ++i) fraction /= 10;
    out += fmt::format(".{:0{}}", fraction, digits);
  }
  out += 'Z';
  return out;
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The size test must come before the first direct index, since parse_digits checks only its own
  // range. From there on, positions up to 18 are known to exist.
  if (!parse_digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' ||
      !parse_digits(text, 5, 2, mo) || text[7] != '-' || !parse_digits(text, 8, 2, d) ||
      (text[10] != 'T' && text[10] != 't') || !parse_digits(text, 11, 2, h) || text[13] != ':' ||
      !parse_digits(text, 14, 2, mi) || text[16] != ':' || !parse_digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Rejects impossible dates such as February 30. A seconds value of 60 is let through for leap
  // seconds and rolls into the next minute in the sum below.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t fraction_ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    int scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Each digit is worth a tenth of the one before: ".25" adds 200000000 and 50000000. After
      // nine digits scale reaches 0, so further digits are consumed but add nothing.
      fraction_ns += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == first) return std::nullopt;
  }

  std::int64_t offset_s = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    int oh = 0, om = 0;
    if (!parse_digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !parse_digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is local time minus UTC, so it is subtracted later: 12:00:00+02:00 gives 7200 and
    // ends up as 10:00:00 UTC.
    offset_s = (oh * 3600 + om * 60) * (negative ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // Years 0000..9999 stay far inside int64 seconds; only the nanosecond clock can overflow.
  const std::int64_t seconds_since_epoch =
      sys_days{ymd}.time_since_epoch().count() * std::int64_t{86400} + h * 3600 + mi * 60 + s -
      offset_s;
  using Duration = system_clock::duration;
  // With a tick longer than a second, the integer division below would give 0 ticks per second,
  // and the range checks would then divide by zero.
  static_assert(std::ratio_less_equal_v<Duration::period, std::ratio<1>>);
  constexpr std::int64_t kTicksPerSecond = Duration::period::den / Duration::period::num;
  constexpr std::int64_t kMaxRep = std::numeric_limits<Duration::rep>::max();
  constexpr std::int64_t kMinRep = std::numeric_limits<Duration::rep>::min();
  // Out-of-range times clamp to the clock's limits. The one-second margin leaves room for the
  // fraction added after the multiplication.
  if (seconds_since_epoch > kMaxRep / kTicksPerSecond - 1) return system_clock::time_point::max();
  if (seconds_since_epoch < kMinRep / kTicksPerSecond + 1) return system_clock::time_point::min();
  return system_clock::time_point{Duration{seconds_since_epoch * kTicksPerSecond} +
                                  duration_cast<Duration>(nanoseconds{fraction_ns})};
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_ascii_space(text[begin])) ++begin;
  while (end > begin && is_ascii_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A final newline does not produce an extra empty line, but blank lines inside are kept:
// "a\n\nb\n" gives "a", "" and "b". A '\r' before the newline stays in the line. The views point
// into text, so its storage must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

// Keeps empty segments: "/a/" gives "", "a" and "", and an empty path gives one empty string, so
// the result is never empty.
std::vector<std::string> split_slashes(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Returns at most max_bytes from the end. The cut moves forward past continuation bytes, so a
// character that would be split is dropped whole: for 'a' followed by a two-byte character, a
// limit of 1 gives an empty view.
std::string_view tail_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = text.size() - max_bytes;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  return text.substr(cut);
}

}  // namespace velmora::util
