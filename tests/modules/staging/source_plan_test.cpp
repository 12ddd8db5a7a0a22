/*
 * Pins down how JSON text becomes a ModelSourcePlan with its files, integrity values and source
 * variants, and what error text comes back when it cannot. The tests need no fixture: they pass a
 * literal to json::from_text for the type under test, either the whole plan or one nested part of
 * it. Accepted input is compared as whole values, while most refused input goes through
 * source_plan_error_of, which boils a read down to one string. The messages are compared letter by
 * letter, so a change of wording in the reader shows up here.
 */
#include "modules/staging/source_plan.hpp"

#include <string>

#include <gtest/gtest.h>

#include "util/binder.hpp"

namespace velmora::staging {
namespace {

using model_source::Origin;
using model_source::Peer;
using model_source::Upstream;

// The keys are shuffled on purpose: `grant` stands before `kind`, and `sizeBytes` before
// `relPath`, so the reader may not rely on key order. The origin entry carries `"baseUrl": 7` and
// `"url": null`, which would be wrong types for the other variants but are ignored here, as is the
// key `unknown`.
TEST(SourcePlan, ReadsEveryKindOfSourceAndDigestInTheGivenOrder) {
  auto plan = json::from_text<ModelSourcePlan>(R"({"files": [
    {"relPath": "config.json", "sizeBytes": 512,
     "integrity": {"digest": "aa", "algorithm": "git-blob-sha1"},
     "sources": [
       {"grant": "g1", "kind": "peer", "baseUrl": "http://10.0.0.2:9000"},
       {"kind": "upstream", "url": "https://example.test/config.json"},
       {"kind": "origin", "baseUrl": 7, "url": null, "extra": {"a": [1]}},
       {"kind": "peer", "baseUrl": "http://10.0.0.3:9000", "grant": "g2", "source": "node-3",
        "unknown": true}]},
    {"sizeBytes": 0, "relPath": "sub/model.safetensors", "sources": [],
     "integrity": {"algorithm": "sha256", "digest": "not even hex"}}]})");
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  ASSERT_EQ(plan->files.size(), 2u);

  const ModelSourcePlanFile& config = plan->files[0];
  EXPECT_EQ(config.rel_path, "config.json");
  EXPECT_EQ(config.size_bytes, 512u);
  // Both sides are the variant type, so the same digest under the wrong algorithm would fail too.
  // A two-character digest passes: reading does not check the length.
  EXPECT_EQ(config.integrity, ModelFileIntegrity(file_integrity::GitBlobSha1{"aa"}));
  const std::vector<ModelSourceRef> expected = {
      Peer{"http://10.0.0.2:9000", "g1", std::nullopt},
      Upstream{"https://example.test/config.json"},
      Origin{},
      Peer{"http://10.0.0.3:9000", "g2", "node-3"},
  };
  EXPECT_EQ(config.sources, expected);

  const ModelSourcePlanFile& weights = plan->files[1];
  EXPECT_EQ(weights.rel_path, "sub/model.safetensors");
  EXPECT_TRUE(weights.sources.empty());
  // The digest is kept as plain text even when it is not hex, so code that uses a plan cannot take
  // its form for granted.
  EXPECT_EQ(weights.integrity, ModelFileIntegrity(file_integrity::Sha256{"not even hex"}));
}

TEST(SourcePlan, PeerSourceGivenAsNullIsNoSource) {
  auto absent =
      json::from_text<ModelSourceRef>(R"({"kind":"peer","baseUrl":"http://a","grant":"g"})");
  auto null = json::from_text<ModelSourceRef>(
      R"({"kind":"peer","baseUrl":"http://a","grant":"g","source":null})");
  ASSERT_TRUE(absent.has_value());
  ASSERT_TRUE(null.has_value());
  // Equality alone would also hold if both reads invented the same value, hence the separate look
  // at `source` below.
  EXPECT_EQ(*absent, *null);
  EXPECT_FALSE(std::get<Peer>(*null).source.has_value());
}

// An empty list is no read error, so whoever takes a plan must cope with zero files.
TEST(SourcePlan, EmptyFileListIsReadAndLeftToTheStageOperation) {
  auto plan = json::from_text<ModelSourcePlan>(R"({"files": []})");
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->files.empty());
}

// Success becomes "<read>" instead of touching error(), so input that is wrongly accepted shows up
// as a readable mismatch.
template <class T>
std::string source_plan_error_of(const std::string& text) {
  auto read = json::from_text<T>(text);
  if (read) return "<read>";
  return read.error().message;
}

TEST(SourcePlan, SourceErrorTexts) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Tags are case-sensitive, so `Peer` is unknown. A repeated key is refused even when both values
  // agree, as with `kind` given twice as "peer".
  const Case cases[] = {
      {R"({"kind":"Peer","baseUrl":"http://a","grant":"g"})",
       "unknown variant `Peer`, expected one of `origin`, `peer`, `upstream`"},
      {R"({"baseUrl":"http://a","grant":"g"})", "missing field `kind`"},
      {R"({"kind":"peer","grant":"g"})", "missing field `baseUrl`"},
      {R"({"kind":"peer","baseUrl":"http://a"})", "missing field `grant`"},
      {R"({"kind":"upstream"})", "missing field `url`"},
      {R"({"kind":"peer","kind":"peer","baseUrl":"http://a","grant":"g"})",
       "duplicate field `kind`"},
      {R"({"kind":"peer","baseUrl":"http://a","baseUrl":"http://b","grant":"g"})",
       "duplicate field `baseUrl`"},
      // The tag decides before any key of the variant is looked at.
      {R"({"grant":7,"kind":"nope"})",
       "unknown variant `nope`, expected one of `origin`, `peer`, `upstream`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"peer","baseUrl":1,"grant":"g"})",
       "invalid type: integer `1`, expected a string"},
      {R"("origin")",
       "invalid type: string \"origin\", expected internally tagged enum ModelSourceRef"},
      {R"(null)", "invalid type: null, expected internally tagged enum ModelSourceRef"},
      {R"(["peer","http://a","g"])",
       "invalid type: sequence, expected internally tagged enum ModelSourceRef"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source_plan_error_of<ModelSourceRef>(c.json), c.message) << c.json;
  }
}

TEST(SourcePlan, IntegrityAndFileErrorTexts) {
  EXPECT_EQ(source_plan_error_of<ModelFileIntegrity>(R"({"algorithm":"sha1","digest":"aa"})"),
            "unknown variant `sha1`, expected `sha256` or `git-blob-sha1`");
  EXPECT_EQ(source_plan_error_of<ModelFileIntegrity>(R"({"algorithm":"sha256"})"),
            "missing field `digest`");
  EXPECT_EQ(source_plan_error_of<ModelFileIntegrity>(R"({"digest":"aa"})"),
            "missing field `algorithm`");

  // A valid member without outer braces, spliced in as the last key so that the fault under test
  // is the only one in the object.
  const std::string integrity = R"("integrity":{"algorithm":"sha256","digest":"aa"})";
  struct Case {
    // Owns its text because the cases are concatenated at run time; a const char* would point into
    // a destroyed temporary.
    std::string json;
    const char* message;
  };
  // A negative number is an invalid value but 1.0 is an invalid type, although it is a whole
  // number. The last case shows an error from a nested source coming out with its text unchanged.
  const Case cases[] = {
      {R"({"relPath":"a","sizeBytes":1,"sources":[]})", "missing field `integrity`"},
      {R"({"relPath":"a","sizeBytes":-1,"sources":[],)" + integrity + "}",
       "invalid value: integer `-1`, expected u64"},
      {R"({"relPath":"a","sizeBytes":1.0,"sources":[],)" + integrity + "}",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"relPath":"a","sizeBytes":1,"sources":{},)" + integrity + "}",
       "invalid type: map, expected a sequence"},
      {R"({"relPath":"a","sizeBytes":1,"sources":[{"kind":"upstream"}],)" + integrity + "}",
       "missing field `url`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source_plan_error_of<ModelSourcePlanFile>(c.json), c.message) << c.json;
  }
}

// The first file and the first source of the second file are fine, yet no partial plan comes back.
// The text equals that of reading the bad source alone, so it does not tell which file was at
// fault.
TEST(SourcePlan, AFaultDeepInsideFailsTheWholePlan) {
  EXPECT_EQ(source_plan_error_of<ModelSourcePlan>(R"({"files":[
      {"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"sha256","digest":"aa"},"sources":[]},
      {"relPath":"b","sizeBytes":1,"integrity":{"algorithm":"sha256","digest":"aa"},
       "sources":[{"kind":"origin"},{"kind":"Peer"}]}]})"),
            "unknown variant `Peer`, expected one of `origin`, `peer`, `upstream`");
}

}  // namespace
}  // namespace velmora::staging
