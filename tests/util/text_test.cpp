/*
 * Checks text helpers against exact expected results: UTF-8 and UTF-16 handling, white space,
 * Base64, hex, UUIDs, FNV-1a and RFC 3339 times. Most tests loop over a local table and attach the
 * failing input to the message, so a new case is usually one new row. Where a table would cover
 * too little, a property is checked instead, by sweeping each budget or by round trips over random
 * data from fixed seeds. The strict decoders share one table runner, which compares the full error
 * text, so rewording an error breaks these tests.
 */
#include "util/text.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::util {
namespace {

using namespace std::string_view_literals;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// UTF-8 form of U+FFFD, the character that utf8_lossy is expected to put in place of each
// ill-formed part.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";
constexpr std::string_view kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16

// Takes the low eight bits of one draw per byte, so NUL and ill-formed UTF-8 can turn up. The
// generator is passed by reference and moves on with each call, so successive strings differ while
// the whole sequence still follows from the seed.
std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// The length is in UTF-16 code units, not bytes or characters: "a", the emoji and "z" take six
// bytes but count 1 + 2 + 1 = 4. Ill-formed input is charged as the U+FFFD it would turn into, so
// a three-byte truncated emoji is one unit, not three.
TEST(Utf16Test, LengthCountsSurrogatePairsAsTwo) {
  struct Case {
    std::string_view in;
    std::size_t units;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},      // é
      {"\xE2\x82\xAC", 1},  // €
      {kEmoji, 2},
      {"a\xF0\x9F\x98\x80z", 4},
      {"\xF4\x8F\xBF\xBF", 2},  // U+10FFFF
      {"\xFF", 1},              // ill-formed: one U+FFFD
      {"\xF0\x9F\x98", 1},      // truncated: one U+FFFD
  };
  // PrintToString escapes the bytes, which keeps a failing ill-formed input readable in the log.
  for (const auto& c : cases) EXPECT_EQ(utf16_len(c.in), c.units) << ::testing::PrintToString(c.in);
}

// The budget is in UTF-16 units and the result is a prefix of the original bytes. Ill-formed bytes
// are charged one unit but copied unchanged, not replaced: a truncated emoji after "a" survives
// whole with budget 2 and is dropped whole with budget 1.
TEST(Utf16Test, TruncateNeverSplitsACharacter) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const std::string e = std::string(kEmoji);
  // The literal ending in "b" is written in two pieces because a hex escape swallows each hex
  // digit after it; joined up, \xFFb would be read as a single escape.
  const Case cases[] = {
      {"", 5, ""},
      {"abc", 0, ""},
      {"hello", 3, "hel"},
      {"hello", 5, "hello"},
      {"hello", 50, "hello"},
      {"a\xC3\xA9z", 2, "a\xC3\xA9"},
      {"a\xC3\xA9z", 1, "a"},
      {"a\xE2\x82\xACz", 2, "a\xE2\x82\xAC"},
      {"a" + e, 2, "a"},  // one unit left, the emoji needs two
      {"a" + e, 3, "a" + e},
      {e + e, 3, e},
      {e, 1, ""},
      {"a\xFF"
       "b",
       2, "a\xFF"},
      {"a\xF0\x9F\x98", 1, "a"},
      {"a\xF0\x9F\x98", 2, "a\xF0\x9F\x98"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_utf16(c.in, c.max), c.want)
        << ::testing::PrintToString(c.in) << " max " << c.max;
  }
}

// The text is 1 + 1 + 2 + 1 + 2 + 1 = 8 units long, so budgets 0 to 9 are tried: nothing fits,
// cuts at and inside each surrogate pair, an exact fit, and one unit to spare.
TEST(Utf16Test, TruncateAgreesWithLengthOnEveryBudget) {
  const std::string text =
      "x\xC3\xA9" + std::string(kEmoji) + "\xE2\x82\xAC" + std::string(kEmoji) + "y";
  for (std::size_t max = 0; max <= utf16_len(text) + 1; ++max) {
    const std::string cut = truncate_utf16(text, max);
    EXPECT_LE(utf16_len(cut), max);
    // The source text is well formed, so a cut in the middle of a character would show up here as
    // invalid UTF-8.
    EXPECT_TRUE(is_utf8(cut));
    EXPECT_EQ(text.compare(0, cut.size(), cut), 0);
    if (cut.size() < text.size()) {
      // Maximal: the next character would not have fitted.
      const std::string next = truncate_utf16(std::string_view(text).substr(cut.size()), 2);
      EXPECT_GT(utf16_len(cut) + utf16_len(next), max);
    }
  }
}

// Here the limit is in bytes, unlike the UTF-16 budgets above, and the end of the text is kept.
// When the limit lands inside a character, the start moves forward to the next boundary, so the
// result can be shorter than the limit but not longer.
TEST(Utf8Test, TailStartsOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "def"},
      {"a\u00e9b", 2, "b"},            // the cut would fall inside "\u00e9"
      {"a\u00e9b", 3, "\u00e9b"},      // it falls just before it
      {"\U0001F600x", 4, "x"},        // inside a four-byte character
      {"\U0001F600\U0001F600", 5, "\U0001F600"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tail_at_char_boundary(c.text, c.max), c.want) << c.text << " " << c.max;
  }
}

// A truncated sequence that began correctly is replaced as a unit, by one U+FFFD. Where the second
// byte may not follow the lead byte, as in overlong forms, surrogates and values above U+10FFFF,
// each byte gets its own.
TEST(Utf8Test, ValidationAndLossyReplacementOfMaximalSubparts) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string want;  // utf8_lossy(in)
  };
  const std::string f = std::string(kFffd);
  // E0 80 AF gives three replacements because 80 may not follow E0, while F0 9F 98 gives one. In
  // the last row F1 80 80, E1 80 and C2 each become one, followed by "b", one for the lone 80,
  // "c", two for 80 BF, then "d". The row with an embedded NUL needs the sv suffix, as a plain C
  // string would end at the NUL.
  const Case cases[] = {
      {"", true, ""},
      {"hello", true, "hello"},
      {"a\0b"sv, true, std::string("a\0b"sv)},
      {"h\xC3\xA9llo\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "h\xC3\xA9llo\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},          // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true, "\xEE\x80\x80"},          // U+E000, just above
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {kFffd, true, f},
      {"\xC0\x80", false, f + f},                  // overlong NUL
      {"\xC1\xBF", false, f + f},                  // overlong
      {"\xE0\x80\xAF", false, f + f + f},          // overlong '/'
      {"\xF0\x80\x80\xAF", false, f + f + f + f},  // overlong '/'
      {"\xED\xA0\x80", false, f + f + f},          // surrogate U+D800
      {"\xED\xBF\xBF", false, f + f + f},          // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false, f + f + f + f},  // U+110000
      {"\xF5\x80\x80\x80", false, f + f + f + f},
      {"\xF0\x9F\x98", false, f},  // truncated at the end
      {"\xF0\x9F\x98"
       "A",
       false, f + "A"},
      {"\xE2\x82"
       "\xE2\x82\xAC",
       false, f + "\xE2\x82\xAC"},
      {"\x80", false, f},  // lone continuation
      {"\xFF\xFE", false, f + f},
      {"\xC3", false, f},
      // The example from the Unicode standard's discussion of maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
       "a" + f + f + f + "b" + f + "c" + f + f + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(is_utf8(c.in), c.valid);
    const std::string lossy = utf8_lossy(c.in);
    EXPECT_EQ(lossy, c.want);
    // The repaired text has to validate whatever the input was, so callers can pass it on where
    // UTF-8 is required.
    EXPECT_TRUE(is_utf8(lossy));
  }
}

// White space means the Unicode White_Space property, not just ASCII. Bytes that are not valid
// UTF-8 are kept as ordinary content, so they also stop trimming: the space after \xff stays
// because it is no longer at an end.
TEST(TrimUnicode, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode("\u2003 a b \u3000\n"), "a b");
  EXPECT_EQ(trim_unicode("\xff a"), "\xff a");
  EXPECT_EQ(trim_unicode(" \u200b "), "\u200b");  // zero width space is not White_Space
  EXPECT_EQ(trim_unicode("  "), "");
  // Unlike trimming, this removes white space from the middle as well: a no-break space, a plain
  // space and a tab all go.
  EXPECT_EQ(remove_unicode_whitespace("a\u00a0b c\td"), "abcd");
  // Overlong encodings of U+0020 and U+00A0 are not characters, so not white space either.
  EXPECT_EQ(trim_unicode("\xC0\xA0x\xE0\x82\xA0"), "\xC0\xA0x\xE0\x82\xA0");
  // The overlong pair survives while the real space between it and "x" is removed.
  EXPECT_EQ(remove_unicode_whitespace("\xC0\xA0 x"), "\xC0\xA0x");
  using Words = std::vector<std::string>;
  // A run of white space acts as one separator and yields no empty words at either end. Quotes
  // have no meaning here, so 'echo hi' comes apart into two words; this is not a shell parser.
  EXPECT_EQ(split_unicode_whitespace("  sh  -c\t'echo hi'\u3000x "),
            (Words{"sh", "-c", "'echo", "hi'", "x"}));
  EXPECT_EQ(split_unicode_whitespace(" \n\u2003"), Words{});
  EXPECT_EQ(split_unicode_whitespace("\xff a"), (Words{"\xff", "a"}));
}

// One leftover byte gives two characters and "==", two give three and "="; the URL form drops the
// padding.
TEST(Base64Test, KnownVectorsForBothAlphabets) {
  struct Case {
    std::string_view raw;
    std::string_view std_form;
    std::string_view url_form;
  };
  // FB FF BF splits into the six-bit values 62, 63, 62, 63, the only two on which the alphabets
  // differ. It therefore gives "+/+/" in one and "-_-_" in the other.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.std_form));
    EXPECT_EQ(base64_encode(c.raw), c.std_form);
    EXPECT_EQ(base64url_encode(c.raw), c.url_form);
    EXPECT_EQ(base64_decode(c.std_form), std::string(c.raw));
    EXPECT_EQ(base64url_decode(c.url_form), std::string(c.raw));
  }
}

// One row for a strict decoder. The error is the complete expected message, and since the output
// has a default, rejected rows can leave it out.
struct DecodeCase {
  std::string_view in;
  std::string_view error;  // empty: must decode to `out`
  std::string_view out = "";
};

// The decoder is a deduced parameter, so the Base64, Base64url and hex decoders all fit as long as
// their result offers has_value(), error() and dereferencing.
void check_decode_table(auto decode, const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    const auto got = decode(c.in);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. A failure
      // returns from this helper only, skipping the remaining rows.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(*got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Only the canonical encoding is accepted, so two different strings cannot decode to the same
// bytes. In "Zg==" the "g" is 32, binary 100000, whose low four bits are unused and zero; "h" is
// 33 and sets one of them. A byte outside the alphabet is reported ahead of a bad length: "Zm9v"
// plus a newline has five characters but expects the offset message.
TEST(Base64Test, StrictDecodeRejectsEverythingTheEncoderWouldNotProduce) {
  check_decode_table(base64_decode,
                     {
                         {"Zm9vYg==", "", "foob"},
                         {"Zg", "invalid base64: invalid length"},
                         {"Zg=", "invalid base64: invalid length"},
                         {"Zm9vY", "invalid base64: invalid length"},
                         {"Zm9v\n", "invalid base64: invalid byte at offset 4"},
                         {"Zm 9v", "invalid base64: invalid byte at offset 2"},
                         {"Zm9-", "invalid base64: invalid byte at offset 3"},
                         {"Zm9_", "invalid base64: invalid byte at offset 3"},
                         {"Zm9v\xC3\xA9", "invalid base64: invalid byte at offset 4"},
                         {"====", "invalid base64: invalid padding"},
                         {"Z===", "invalid base64: invalid padding"},
                         {"Zg=A", "invalid base64: invalid padding"},
                         {"Z=g=", "invalid base64: invalid padding"},
                         {"Zg==Zg==", "invalid base64: invalid padding"},
                         {"QR==", "invalid base64: non-canonical trailing bits"},
                         {"Zh==", "invalid base64: non-canonical trailing bits"},
                         {"Zm9=", "invalid base64: non-canonical trailing bits"},
                     });
}

// With no padding the length alone shows how many bytes the last group holds. A single leftover
// character carries six bits, less than a byte, hence the length error for "Z" and "Zm9vY".
TEST(Base64Test, StrictUrlDecodeRejectsPaddingAndForeignAlphabet) {
  check_decode_table(base64url_decode,
                     {
                         {"Zm9vYg", "", "foob"},
                         {"Zg==", "invalid base64url: padding is not allowed"},
                         {"Zm8=", "invalid base64url: padding is not allowed"},
                         {"Z", "invalid base64url: invalid length"},
                         {"Zm9vY", "invalid base64url: invalid length"},
                         {"+/", "invalid base64url: invalid byte at offset 0"},
                         {"Zm 9", "invalid base64url: invalid byte at offset 2"},
                         {"Zh", "invalid base64url: non-canonical trailing bits"},
                         {"Zm9", "invalid base64url: non-canonical trailing bits"},
                     });
}

// Lengths 0 to 199 go through each remainder modulo 3, and so each padding form, many times over.
TEST(Base64Test, RandomBytesRoundTripInBothAlphabets) {
  std::mt19937 rng(20240229);
  for (std::size_t n = 0; n < 200; ++n) {
    const std::string raw = random_bytes(rng, n);
    const std::string std_form = base64_encode(raw);
    const std::string url_form = base64url_encode(raw);
    // Integer division rounds up to whole groups of three: for 4 bytes, (4 + 2) / 3 * 4 = 8
    // characters.
    EXPECT_EQ(std_form.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(url_form.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(base64_decode(std_form), raw);
    EXPECT_EQ(base64url_decode(url_form), raw);
  }
}

// The sv suffix keeps the leading zero byte, at which a plain C string would already end. The
// input " 00" has an odd length yet expects the invalid-byte message, so a bad character takes
// precedence over the length.
TEST(HexTest, EncodesLowerAndDecodesEitherCase) {
  EXPECT_EQ(hex_lower("\x00\xFF\x10\xAB"sv), "00ff10ab");
  EXPECT_EQ(hex_lower(""), "");
  check_decode_table(hex_decode, {
                                     {"", "", ""},
                                     {"00ff10ab", "", "\x00\xFF\x10\xAB"sv},
                                     {"00FF10AB", "", "\x00\xFF\x10\xAB"sv},
                                     {"abc", "invalid hex: odd length"},
                                     {"0g", "invalid hex: invalid byte at offset 1"},
                                     {" 00", "invalid hex: invalid byte at offset 0"},
                                 });
}

TEST(UuidTest, V4HasVersionVariantAndLowercaseForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(is_uuid(id)) << id;
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version. Index 19 opens the
    // fourth and holds the variant, whose top two bits are 10, leaving only 8, 9, a or b. The
    // ASSERT on the form comes first so that these indexes exist.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    EXPECT_EQ(to_lower_ascii(id), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// With all input bits set, the result shows exactly which bits are overwritten: ff becomes 4f for
// the version and bf for the variant, and the rest passes through.
TEST(UuidTest, FormatSetsVersionAndVariantBits) {
  std::array<unsigned char, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

// Only the layout is checked, not the version or variant, so version 1 and the all-zero UUID pass.
// One row keeps the right length of 36 but has its first hyphen one place late.
TEST(UuidTest, RecognisesOnlyTheHyphenatedForm) {
  struct Case {
    std::string_view in;
    bool ok;
  };
  const Case cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},  // version 1
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"6ba7b8109dad11d180b400c04fd430c8", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c80", false},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c}", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid(c.in), c.ok) << c.in;
}

// The argument counts random bytes, not digits, so 16 gives 32 characters.
TEST(RandomHexTest, HasRequestedLengthAndVaries) {
  EXPECT_EQ(random_hex(0), "");
  const std::string a = random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(hex_decode(a).has_value());
  EXPECT_NE(a, random_hex(16));
}

// Empty input returns the 64-bit offset basis unchanged, since there is no byte to mix in.
TEST(Fnv1aTest, KnownVectors) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("foobar"), "85944171f73967e8");
  // Bytes above 0x7F must hash as unsigned values.
  EXPECT_NE(fnv1a64("\xFF"), fnv1a64("\x7F"));
  // Were the byte widened as a signed char, 0xFF would become all ones and the xor would flip the
  // upper 56 bits as well, giving another hash.
  EXPECT_EQ(fnv1a64_hex("\xFF"), "af64724c8602eb6e");
}

// Builds a time point from seconds and nanoseconds since the epoch. The nanoseconds may be
// negative, so at(0, -1) is the last nanosecond of 1969. The explicit cast is needed because a
// clock coarser than nanoseconds offers no implicit conversion.
system_clock::time_point at(std::int64_t secs, std::int64_t nanos = 0) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(Rfc3339Test, FormatsKnownInstants) {
  struct Case {
    system_clock::time_point t;
    int digits;
    std::string_view want;
  };
  // The fraction is cut, not rounded: .123456789 at six digits ends in 456, not 457. Digit counts
  // outside 0 to 9 are clamped, 12 to 9 and -3 to 0. Time before the epoch is split at the second
  // below, so -1 ns is second -1 plus 999999999 ns.
  const Case cases[] = {
      {at(0), 0, "1970-01-01T00:00:00Z"},
      {at(1790685608), 0, "2026-09-29T12:40:08Z"},
      {at(1709208000), 0, "2024-02-29T12:00:00Z"},
      {at(951868799), 0, "2000-02-29T23:59:59Z"},
      {at(4107542400), 0, "2100-03-01T00:00:00Z"},
      {at(-1), 0, "1969-12-31T23:59:59Z"},
      {at(-14182940), 0, "1969-07-20T20:17:40Z"},
      {at(-2208988800), 0, "1900-01-01T00:00:00Z"},
      {at(1790685608, 123456789), 3, "2026-09-29T12:40:08.123Z"},
      {at(1790685608, 123456789), 6, "2026-09-29T12:40:08.123456Z"},
      {at(1790685608, 123456789), 9, "2026-09-29T12:40:08.123456789Z"},
      {at(1790685608, 123456789), 0, "2026-09-29T12:40:08Z"},
      {at(0, 1'000'000), 6, "1970-01-01T00:00:00.001000Z"},
      {at(0, 5), 3, "1970-01-01T00:00:00.000Z"},
      // Before the epoch the fraction still counts forward from the whole second below.
      {at(0, -1), 9, "1969-12-31T23:59:59.999999999Z"},
      {at(0, -1), 3, "1969-12-31T23:59:59.999Z"},
      {at(0, -1), 0, "1969-12-31T23:59:59Z"},
      {at(1, 500'000'000), 12, "1970-01-01T00:00:01.500000000Z"},
      {at(1, 500'000'000), -3, "1970-01-01T00:00:01Z"},
      // The clock's extremes, where chrono's own day arithmetic would overflow.
      {system_clock::time_point::max(), 9, "2262-04-11T23:47:16.854775807Z"},
      {system_clock::time_point::min(), 9, "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(c.t, c.digits), c.want)
        << c.t.time_since_epoch().count() << " digits " << c.digits;
  }
}

TEST(Rfc3339Test, ParsesOffsetsAndFractions) {
  struct Case {
    std::string_view in;
    std::optional<system_clock::time_point> want;
  };
  // An offset is subtracted to reach UTC: 14:40:08+02:00 is 12:40:08Z. Digits after the ninth are
  // dropped, second 60 becomes the first second of the next minute, and years beyond the clock's
  // range saturate at its limits instead of failing. Days are checked against the month and leap
  // year, and nothing may precede or follow the timestamp.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", at(0)},
      {"2026-09-29T12:40:08Z", at(1790685608)},
      {"2026-09-29t12:40:08z", at(1790685608)},
      {"2026-09-29T14:40:08+02:00", at(1790685608)},
      {"2026-09-29T07:10:08-05:30", at(1790685608)},
      {"2026-09-29T12:40:08-00:00", at(1790685608)},
      {"2024-03-01T00:59:59+02:00", at(1709247599)},  // lands on the leap day
      {"2026-09-29T12:40:08.5Z", at(1790685608, 500'000'000)},
      {"2026-09-29T12:40:08.123456789Z", at(1790685608, 123456789)},
      {"2026-09-29T12:40:08.1234567899Z", at(1790685608, 123456789)},
      {"1969-12-31T23:59:59.999999999Z", at(0, -1)},
      {"1969-07-20T20:17:40Z", at(-14182940)},
      {"2016-12-31T23:59:60Z", at(1483228800)},  // leap second
      {"9999-12-31T23:59:59Z", system_clock::time_point::max()},
      {"0001-01-01T00:00:00Z", system_clock::time_point::min()},
      {"", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-10T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:61Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"2024-1-01T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+0100", std::nullopt},
      {"2024-01-01T00:00:00+01", std::nullopt},
      {"2024-01-01T00:00:00+24:00", std::nullopt},
      {"2024-01-01T00:00:00+01:60", std::nullopt},
      {"2024-01-01T00:00:00Zjunk", std::nullopt},
      {" 2024-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_rfc3339(c.in);
    // Stops at the first disagreement, so below this line a parsed value implies an expected one
    // and both can be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.in << " parsed as " << rfc3339_utc(*got, 9);
    }
  }
}

TEST(Rfc3339Test, FormatThenParseIsIdentityAtNanosecondPrecision) {
  std::mt19937_64 rng(7);
  // Roughly 1700..2200, both sides of the epoch.
  std::uniform_int_distribution<std::int64_t> secs(-8'500'000'000, 7'200'000'000);
  std::uniform_int_distribution<std::int64_t> nanos(0, 999'999'999);
  for (int i = 0; i < 1000; ++i) {
    // The two draws share one generator and C++ leaves the order of arguments open, so the sampled
    // instants may differ between compilers; the property holds either way.
    const auto t = at(secs(rng), nanos(rng));
    const std::string s = rfc3339_utc(t, 9);
    EXPECT_EQ(parse_rfc3339(s), t) << s;
  }
}

TEST(AsciiTest, TrimCaseFoldAndCompare) {
  EXPECT_EQ(trim(" \t\n\r\f\vabc d\v\f\r\n\t "), "abc d");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(trim("x"), "x");
  EXPECT_EQ(trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // NBSP is not ASCII space
  // NUL is content, not white space, so it is kept at the end.
  EXPECT_EQ(trim("a\0"sv), "a\0"sv);

  EXPECT_TRUE(iequals_ascii("Content-Type", "content-TYPE"));
  EXPECT_TRUE(iequals_ascii("", ""));
  EXPECT_FALSE(iequals_ascii("abc", "abcd"));
  EXPECT_FALSE(iequals_ascii("[", "{"));  // differ by the 0x20 bit but are not letters
  // The second bytes, A9 and 89, differ only in the 0x20 bit, yet folding stops at ASCII letters,
  // so the two accented letters stay different.
  EXPECT_FALSE(iequals_ascii("\xC3\xA9", "\xC3\x89"));

  EXPECT_EQ(to_lower_ascii("HeLLo-World_09"), "hello-world_09");
  // "@" and "[" sit directly before "A" and after "Z", which exposes a range check that is off by
  // one.
  EXPECT_EQ(to_lower_ascii("\xC3\x89@[Z"), "\xC3\x89@[z");
}

}  // namespace
}  // namespace velmora::util
