/*
 * Runs literal image lists through image_inventory_from_engine and compares the entries it makes,
 * one for each usable tag. The result then goes with a node id to images_event_payload, where a
 * cut list shows as "truncated". A document that is not a list of objects gives no value at all,
 * while a bad member inside an object costs just that member.
 */
#include "modules/registry/images.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::docker {
namespace {

TEST(ImagesEvent, TagsBecomeEntriesUpToTheLimit) {
  // A comma goes before each tag but the first; the doubled braces are fmt's escapes for single
  // ones.
  auto list_with_tags = [](int count) {
    std::string tags;
    for (int i = 0; i < count; ++i) tags += fmt::format("{}\"t:{}\"", i ? "," : "", i);
    return fmt::format(R"([{{"Id":"x","RepoTags":[{}],"Size":1}}])", tags);
  };
  // 256 tags just fit, so the payload has no "truncated" key at all; of 300 tags the last 44 are
  // lost and the key is true.
  auto full = image_inventory_from_engine(list_with_tags(256));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->entries.size(), 256u);
  EXPECT_FALSE(images_event_payload("n", *full).contains("truncated"));
  auto over = image_inventory_from_engine(list_with_tags(300));
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->entries.size(), 256u);
  EXPECT_EQ(images_event_payload("n", *over)["truncated"], true);

  auto registry = image_inventory_from_engine(
      R"([{"Id":"i","RepoTags":["10.1.2.3:5000/app:v1"],
           "RepoDigests":["other@sha256:1","10.1.2.3:5000/app@sha256:2"],"Size":-3}])");
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ(registry->entries,
            (std::vector<ImageInventoryEntry>{{"10.1.2.3:5000/app:v1", "i", 0, "sha256:2"}}));
  EXPECT_FALSE(image_inventory_from_engine(R"({"message":"no"})").has_value());
}

TEST(ImagesEvent, UntaggedImagesGiveNothingAndOddMembersNoFault) {
  auto inventory = image_inventory_from_engine(R"([
      {"Id":"none","RepoTags":["<none>:<none>"],"Size":1},
      {"Id":"null","RepoTags":null,"Size":1},
      {"Id":"empty","RepoTags":[],"Size":1},
      {"Id":"absent","Size":1},
      {"Id":"sha256:a","RepoTags":["<none>:<none>","app:1","app:2"],"Size":7,
       "RepoDigests":["app@sha256:d"]},
      {"Id":5,"RepoTags":["odd:1",7],"Size":"big","RepoDigests":{"x":1}},
      {"RepoTags":"notalist"}])");
  ASSERT_TRUE(inventory.has_value());
  // An Id or Size of the wrong type falls back to "" or 0, and the number among the tags is
  // skipped.
  EXPECT_EQ(inventory->entries, (std::vector<ImageInventoryEntry>{
                                    {"app:1", "sha256:a", 7, "sha256:d"},
                                    {"app:2", "sha256:a", 7, "sha256:d"},
                                    {"odd:1", "", 0, std::nullopt},
                                }));
  EXPECT_FALSE(inventory->truncated);
  EXPECT_FALSE(image_inventory_from_engine("[1]").has_value());
  EXPECT_FALSE(image_inventory_from_engine("not json").has_value());
}

}  // namespace
}  // namespace velmora::docker
