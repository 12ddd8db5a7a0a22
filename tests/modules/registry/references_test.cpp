/*
 * Tables of texts drive the reference functions and the decoder of hex repository names. One input
 * is split into its parts, turned into the two arguments of a pull and written back as one text,
 * so the three results can be compared for the same case. The decoder is tried at its length
 * limits and on bytes that are not valid UTF-8.
 */
#include "modules/registry/references.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::docker {
namespace {

const std::string kDigest = "sha256:" + std::string(64, 'c');
const std::string kHub = std::string(kDefaultRegistryHost);

TEST(ImageReferences, SplitQualifyAndGivePullArguments) {
  struct Case {
    std::string text;
    ImageReference parts;
    // For a digest the name carries "@sha256:..." and the tag is empty; otherwise name and tag
    // stay apart.
    PullArguments pull;
    std::string one_text;
  };
  // A first part with a port, as in localhost:5000, is a registry host; "team" is not, so the
  // default host goes before it. A single name also gets "library/". A missing tag becomes
  // "latest", but the empty tag of "app:" stays empty.
  const Case cases[] = {
      {"nginx",
       {kHub + "/library/nginx", "latest", false},
       {kHub + "/library/nginx", "latest"},
       kHub + "/library/nginx:latest"},
      {"team/app:1.2",
       {kHub + "/team/app", "1.2", false},
       {kHub + "/team/app", "1.2"},
       kHub + "/team/app:1.2"},
      {"localhost:5000/app",
       {"localhost:5000/app", "latest", false},
       {"localhost:5000/app", "latest"},
       "localhost:5000/app:latest"},
      {"10.1.2.3:5000/team/app:v2",
       {"10.1.2.3:5000/team/app", "v2", false},
       {"10.1.2.3:5000/team/app", "v2"},
       "10.1.2.3:5000/team/app:v2"},
      {"10.1.2.3:5000/app",
       {"10.1.2.3:5000/app", "latest", false},
       {"10.1.2.3:5000/app", "latest"},
       "10.1.2.3:5000/app:latest"},
      // A tag given with a digest is dropped; so is one before a host's port.
      {"app:v1@" + kDigest,
       {kHub + "/library/app", kDigest, true},
       {kHub + "/library/app@" + kDigest, ""},
       kHub + "/library/app@" + kDigest},
      {"10.1.2.3:5000/app@" + kDigest,
       {"10.1.2.3:5000/app", kDigest, true},
       {"10.1.2.3:5000/app@" + kDigest, ""},
       "10.1.2.3:5000/app@" + kDigest},
      {"app:",
       {kHub + "/library/app", "", false},
       {kHub + "/library/app", ""},
       kHub + "/library/app:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_image_reference(c.text), c.parts);
    EXPECT_EQ(canonical_image_reference(c.text), c.pull);
    EXPECT_EQ(canonical_image_reference_text(c.text), c.one_text);
  }
  // Blank text has no canonical form, so the result is empty instead of a bare host.
  EXPECT_FALSE(canonical_image_reference_text(" \t").has_value());
}

TEST(LanRepositoryNames, DecodeOnlyEvenHexOfValidUtf8) {
  // The longest name that decodes: 255 bytes give 510 hex digits after the prefix. One more pair
  // makes 256 bytes and is refused below.
  const std::string max_text(255, 'a');
  std::string max_name = "vlmr/";
  for (std::size_t i = 0; i < max_text.size(); ++i) max_name += "61";
  const struct {
    std::string name;
    std::optional<std::string> decoded;
  } cases[] = {
      {"vlmr/617070", "app"},
      {"vlmr/3130"
       "2E312E322E333A353030302F617070",
       "10.1.2.3:5000/app"},
      {"vlmr/c3a9", "\xc3\xa9"},
      {max_name, max_text},
      {"vlmr/61707", std::nullopt},     // odd count
      {"vlmr/6g", std::nullopt},        // a letter beyond f
      {"vlmr/", std::nullopt},          // no byte
      {max_name + "61", std::nullopt},  // 512 digits: 256 bytes
      {"vlmr/c3", std::nullopt},        // a cut UTF-8 sequence
      {"vlmr/eda080", std::nullopt},    // a surrogate
      {"team/617070", std::nullopt},
      {"VLMR/617070", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_lan_repository_name(c.name), c.decoded);
  }
}

}  // namespace
}  // namespace velmora::docker
