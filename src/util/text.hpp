// Text, encoding and time-format helpers shared by the whole agent.
//
// Every function here is pure (apart from the random ones) and safe to call from any thread
// concurrently. None of them throws except on allocation failure.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::util {

// --- UTF-8 -------------------------------------------------------------------------------------
//
// Ill-formed input is never rejected by the length and truncation helpers: each maximal ill-formed
// subpart counts as one UTF-16 unit (what it becomes once replaced by U+FFFD) and is kept or
// dropped whole, so the results stay byte prefixes of the input.

// UTF-16 code units needed for `utf8`; characters above U+FFFF count 2.
std::size_t utf16_len(std::string_view utf8);

// The longest prefix of `utf8` that ends on a character boundary and needs at most `max_units`
// UTF-16 code units. Never splits a character, so a character that needs a surrogate pair is
// dropped whole when only one unit is left.
std::string truncate_utf16(std::string_view utf8, std::size_t max_units);

// The last `max_bytes` bytes of `text` at most, starting on a character boundary: a cut that
// falls inside a character moves forward past its continuation bytes. A view into `text`.
std::string_view tail_at_char_boundary(std::string_view text, std::size_t max_bytes);

// True for strict UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF, no truncated sequences.
bool is_utf8(std::string_view bytes);

// Where the first bytes that are not UTF-8 start, as the error of a text that must be ("invalid
// utf-8 sequence at byte N"); none for valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);

// `bytes` with every maximal ill-formed subpart replaced by one U+FFFD (the Unicode "substitution
// of maximal subparts" practice). Well-formed input comes back unchanged; the result is always
// valid UTF-8.
std::string utf8_lossy(std::string_view bytes);
// The same, taking `bytes` over: well-formed input is returned without a copy.
std::string utf8_lossy(std::string&& bytes);

// `text` without leading and trailing Unicode White_Space characters; a view into `text`. Bytes
// that are not well-formed UTF-8 are never white space and stay.
std::string_view trim_unicode(std::string_view text);

// `text` without any Unicode White_Space character, wherever it stands; ill-formed bytes stay.
std::string remove_unicode_whitespace(std::string_view text);

// The words of `text` separated by runs of Unicode White_Space; none for a blank text.
std::vector<std::string> split_unicode_whitespace(std::string_view text);

// The pieces between the '/' characters, empty ones kept: "a//b/" gives "a", "", "b", "".
std::vector<std::string> split_slashes(std::string_view path);

// --- Binary-to-text encodings ------------------------------------------------------------------
//
// The decoders are strict: they accept exactly what the matching encoder produces, so
// decode(x) succeeding implies encode(decode(x)) == x. The error text starts with
// "invalid base64: " / "invalid base64url: " / "invalid hex: " and names the fault
// ("invalid byte at offset 3", "invalid length", "invalid padding",
// "non-canonical trailing bits", ...).

// Standard alphabet (RFC 4648 section 4), padded with '='.
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

// URL-safe alphabet (RFC 4648 section 5) without padding; the decoder rejects '='.
std::string base64url_encode(std::string_view bytes);
std::expected<std::string, std::string> base64url_decode(std::string_view text);

// Lowercase hex, two digits per byte. The decoder accepts either case.
std::string hex_lower(std::string_view bytes);
std::expected<std::string, std::string> hex_decode(std::string_view text);

// --- Identifiers and hashes --------------------------------------------------------------------

// `n_bytes` bytes from the kernel's CSPRNG (OpenSSL's as fallback), as lowercase hex.
// Aborts the process if neither source yields bytes: there is no safe weaker substitute.
std::string random_hex(std::size_t n_bytes);

// A random (version 4, variant 10xx) UUID in lowercase "8-4-4-4-12" form. Same randomness
// source and abort condition as random_hex.
std::string uuid_v4();

// `bytes` with the version (4) and variant (10xx) bits set, in uuid_v4's form.
std::string format_uuid_v4(std::array<unsigned char, 16> bytes);

// True for the hyphenated 36-character form of any UUID version, hex digits in either case.
bool is_uuid(std::string_view text);

// 64-bit FNV-1a. Not collision resistant: use it for sharding and change detection only.
std::uint64_t fnv1a64(std::string_view bytes);
// fnv1a64 as 16 lowercase hex digits, zero-padded.
std::string fnv1a64_hex(std::string_view bytes);

// --- Time --------------------------------------------------------------------------------------

// `t` in UTC as "2026-09-29T12:40:08Z", or with `fraction_digits` (clamped to 0..9) digits of
// the second, truncated towards the past: "2026-09-29T12:40:08.123Z". Works before 1970.
std::string rfc3339_utc(std::chrono::system_clock::time_point t, int fraction_digits = 0);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" ('t' and 'z' may be lowercase).
// Fraction digits past nanoseconds are ignored; a leap second (:60) counts as the next minute's
// first second. Instants beyond what system_clock can hold (about 1677..2262) clamp to
// time_point::min()/max(), so far-future expiry dates such as 9999-12-31 read as "never".
// Returns nullopt for anything malformed or any out-of-range field.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// --- ASCII -------------------------------------------------------------------------------------

// `text` without leading and trailing space, \t, \n, \r, \f and \v; a view into `text`.
std::string_view trim(std::string_view text);

// Case-insensitive equality for ASCII letters; other bytes must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b);

// The lines of `text`, split at "\n" (which they do not keep); a final "\n" ends the last line
// rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text);

// `text` with ASCII uppercase letters lowered; other bytes unchanged.
std::string to_lower_ascii(std::string_view text);

}  // namespace velmora::util
