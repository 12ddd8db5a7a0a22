/*
 * Tests the record that describes a privately imported model, in three layers.
 * read_private_metadata takes the record from a repository on disk and gives nothing unless
 * record, snapshot and requested identity agree; validate_private_metadata judges values in
 * memory; parse_private_metadata and private_metadata_value convert from and to JSON. The disk
 * tests start from PrivateRepo, which builds an acceptable repository, and then spoil one aspect
 * of it. Since the snapshot folder is named by the manifest's root hash, a change to the file list
 * means recomputing the hash and moving the folder.
 */
#include "modules/cache/private_metadata.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/sha256.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;
using velmora::testing::write_text;

// These texts are the file contents, and their hashes and lengths go into the manifest: 13 bytes
// here and 17 for kConfig, 30 in total.
constexpr const char* kWeights = "weights-bytes";
constexpr const char* kConfig = "{\"hidden_size\":8}";

// A private repository as an import leaves it: a linked weights file in blobs/, a plain config
// file, the record naming both, refs/main naming the root hash.
struct PrivateRepo {
  // The order counts: finish_manifest() must run before the first use of snapshot(), because the
  // folder takes its name from root_sha256.
  PrivateRepo() {
    metadata.version = 1;
    metadata.handle = "vlmr/tiny-model_1.0";
    metadata.manifest.version = 1;
    // Tests address these by index: files[0] is the linked weights file, files[1] the plain config
    // file.
    metadata.manifest.files = {
        {"model.safetensors", util::sha256_hex(kWeights), std::string(kWeights).size()},
        {"cfg/config.json", util::sha256_hex(kConfig), std::string(kConfig).size()}};
    // Differs from the 8 in kConfig on purpose: a read has to return the value in the record, not
    // one taken from the config file.
    metadata.architecture.hidden_size = 4096;
    finish_manifest();
    fs::create_directories(repo / "blobs");
    write_text(repo / "blobs" / metadata.manifest.files[0].sha256, kWeights);
    fs::create_directories(snapshot() / "cfg");
    fs::create_symlink("../../blobs/" + metadata.manifest.files[0].sha256,
                       snapshot() / "model.safetensors");
    write_text(snapshot() / "cfg" / "config.json", kConfig);
    write_record();
  }

  // Recomputes the two values derived from the file list. Call it after any change to
  // manifest.files, or the record contradicts itself.
  void finish_manifest() {
    metadata.manifest.total_size = 0;
    for (const auto& file : metadata.manifest.files) metadata.manifest.total_size += file.size;
    metadata.manifest.root_sha256 = compute_root_sha256(metadata.manifest.files);
  }
  // Follows the current root hash, so the same call gives another path after finish_manifest().
  fs::path snapshot() const { return repo / "snapshots" / metadata.manifest.root_sha256; }
  // Writes the metadata as it stands, without recomputing anything, which lets a test store a
  // record with a wrong value.
  void write_record() {
    write_text(repo / ".vlmr-private.json", json::dump_compact(private_metadata_value(metadata)));
  }
  std::optional<PrivateModelMetadata> read() const {
    // Asks for the handle and root hash currently in metadata. A test that changes the handle and
    // rewrites the record therefore still has both sides agreeing, and only the value can be
    // refused.
    return read_private_metadata(repo, metadata.handle, metadata.manifest.root_sha256);
  }

  TempDir dir;
  fs::path repo = dir / "hub" / "models--vlmr--tiny-model_1.0";
  PrivateModelMetadata metadata;
};

TEST(PrivateMetadataRead, AcceptsAnImportedRepositoryWithItsBlobLinks) {
  PrivateRepo repo;
  auto found = repo.read();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->manifest, repo.metadata.manifest);
  EXPECT_EQ(found->architecture.hidden_size, 4096u);

  // The array form of the same record.
  const json::OJson value = private_metadata_value(repo.metadata);
  json::OJson items = json::OJson::array();
  // Keeps the values and drops the keys, so fields are recognized by position and the order of
  // value.items() matters.
  for (const auto& [key, item] : value.items()) items.push_back(item);
  write_text(repo.repo / ".vlmr-private.json", json::dump_compact(items));
  EXPECT_TRUE(repo.read());

  // Exactly 64 MiB is still read.
  std::string padded = json::dump_compact(value);
  // Trailing spaces are legal JSON whitespace, so the padding changes the size of the file and not
  // its meaning.
  padded.resize(kMaxPrivateMetadataBytes, ' ');
  write_text(repo.repo / ".vlmr-private.json", padded);
  EXPECT_TRUE(repo.read());
}

TEST(PrivateMetadataRead, AnythingAmissGivesNone) {
  struct Case {
    std::string name;
    std::function<void(PrivateRepo&)> change;
  };
  // Each change spoils one thing and keeps the rest consistent, so that a refusal can be put down
  // to that one thing.
  const std::vector<Case> cases = {
      {"64 MiB and one byte",
       [](PrivateRepo& r) {
         std::string padded = json::dump_compact(private_metadata_value(r.metadata));
         // One byte past the largest size that AcceptsAnImportedRepositoryWithItsBlobLinks still
         // reads.
         padded.resize(kMaxPrivateMetadataBytes + 1, ' ');
         write_text(r.repo / ".vlmr-private.json", padded);
       }},
      {"a linked record",
       [](PrivateRepo& r) {
         // The link leads to the same valid record, so being a link is the only thing wrong with
         // it.
         fs::rename(r.repo / ".vlmr-private.json", r.dir / "record.json");
         fs::create_symlink(r.dir / "record.json", r.repo / ".vlmr-private.json");
       }},
      {"no record", [](PrivateRepo& r) { fs::remove(r.repo / ".vlmr-private.json"); }},
      {"an upper-case slug",
       [](PrivateRepo& r) {
         r.metadata.handle = "vlmr/Tiny";
         r.write_record();
       }},
      {"a .vlmr. component",
       [](PrivateRepo& r) {
         // The file on disk, the root hash and the snapshot folder are all changed to match, which
         // leaves the reserved name as the only reason to refuse.
         r.metadata.manifest.files[1].path = "cfg/.vlmr.lock";
         fs::rename(r.snapshot() / "cfg" / "config.json", r.snapshot() / "cfg" / ".vlmr.lock");
         // Taken before finish_manifest(), after which snapshot() already names the new folder and
         // the old one could not be found.
         const fs::path old_snapshot = r.snapshot();
         r.finish_manifest();
         fs::rename(old_snapshot, r.snapshot());
         r.write_record();
       }},
      {"a snapshot link out of the repository",
       [](PrivateRepo& r) {
         // Same content as the listed file, so size and hash fit. What differs from the accepted
         // weights link is that the target lies outside the repository.
         write_text(r.dir / "outside", kConfig);
         fs::remove(r.snapshot() / "cfg" / "config.json");
         fs::create_symlink(r.dir / "outside", r.snapshot() / "cfg" / "config.json");
       }},
      {"a file of another size",
       [](PrivateRepo& r) { write_text(r.snapshot() / "cfg" / "config.json", "{}"); }},
      {"a missing file", [](PrivateRepo& r) { fs::remove(r.snapshot() / "cfg" / "config.json"); }},
      {"no snapshot of the root hash",
       [](PrivateRepo& r) { fs::rename(r.snapshot(), r.repo / "snapshots" / "other"); }},
      {"an unlisted key",
       [](PrivateRepo& r) {
         json::OJson value = private_metadata_value(r.metadata);
         value["note"] = "x";
         write_text(r.repo / ".vlmr-private.json", json::dump_compact(value));
       }},
      {"a duplicate key",
       [](PrivateRepo& r) {
         std::string text = json::dump_compact(private_metadata_value(r.metadata));
         // Inserted into the text right after the opening brace, because a JSON object in memory
         // cannot hold a key twice. Both values are 1, so the repetition alone must be refused.
         text.insert(1, R"("version":1,)");
         write_text(r.repo / ".vlmr-private.json", text);
       }},
      {"version 2",
       [](PrivateRepo& r) {
         r.metadata.version = 2;
         r.write_record();
       }},
  };
  for (const Case& c : cases) {
    PrivateRepo repo;
    // Proves that the untouched repository is readable, so the refusal after the change comes from
    // the change.
    ASSERT_TRUE(repo.read()) << c.name;
    c.change(repo);
    EXPECT_FALSE(repo.read()) << c.name;
  }

  PrivateRepo repo;
  // Here the repository is intact and the request is wrong: first another handle, then another
  // root hash.
  EXPECT_FALSE(read_private_metadata(repo.repo, "vlmr/other", repo.metadata.manifest.root_sha256));
  EXPECT_FALSE(read_private_metadata(repo.repo, repo.metadata.handle, std::string(64, 'a')));
}

TEST(PrivateMetadataValidation, RepositoryIdsAndNumbers) {
  PrivateRepo repo;
  // Puts the id into both the record and the request, so that a refusal concerns its form and not
  // a mismatch.
  auto valid_for = [&](const std::string& id) {
    PrivateModelMetadata metadata = repo.metadata;
    metadata.handle = id;
    return validate_private_metadata(metadata, id, metadata.manifest.root_sha256);
  };
  // The part after the slash may have up to 64 characters; the list below has the same name with
  // 65.
  for (const std::string& id : std::vector<std::string>{"vlmr/a", "vlmr/9", "vlmr/a-b.c_d",
                                                        "vlmr/" + std::string(64, 'x')}) {
    EXPECT_TRUE(valid_for(id)) << id;
  }
  // Separators are refused at the start or end and when doubled, although "a-b.c_d" above shows
  // that single ones inside a name are fine.
  for (const std::string& id : std::vector<std::string>{
           "vlmr/", "vlmr/A", "vlmr/-a", "vlmr/a-", "vlmr/a.", "vlmr/a--b", "vlmr/a..b", "vlmr/a b",
           "vlmr/a/b", "org/a", "vlmr/" + std::string(65, 'x')}) {
    EXPECT_FALSE(valid_for(id)) << id;
  }

  struct NumberCase {
    std::uint64_t value;
    bool valid;
  };
  // The accepted range is 1 to 2147483647, the largest signed 32-bit number. Zero is refused,
  // while an unset number is fine: the fixture sets just hidden_size and validates.
  for (const NumberCase c : {NumberCase{1, true}, NumberCase{2147483647, true},
                             NumberCase{0, false}, NumberCase{2147483648, false}}) {
    PrivateModelMetadata metadata = repo.metadata;
    metadata.architecture.num_key_value_heads = c.value;
    EXPECT_EQ(validate_private_metadata(metadata, metadata.handle, metadata.manifest.root_sha256),
              c.valid)
        << c.value;
  }

  // The revision must be the root hash in lower case.
  PrivateModelMetadata metadata = repo.metadata;
  std::string upper = metadata.manifest.root_sha256;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // Record and request both get the upper-case form, so they still agree with each other and only
  // the letter case is wrong.
  metadata.manifest.root_sha256 = upper;
  EXPECT_FALSE(validate_private_metadata(metadata, metadata.handle, upper));
}

TEST(PrivateMetadataJson, ReadsStrictlyAndWritesEveryArchitectureKey) {
  // "d" and "r" are no real hashes. Parsing accepts them because it checks fields and types and
  // leaves the values to validate_private_metadata.
  const std::string manifest =
      R"({"version":1,"files":[{"path":"a","sha256":"d","size":1}],"total_size":1,"root_sha256":"r"})";
  auto parsed = parse_private_metadata(
      R"({"version":1,"handle":"vlmr/m","manifest":)" + manifest +
      R"(,"architecture":{"numAttentionHeads":32,"numKeyValueHeads":null,"numHiddenLayers":4}})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->architecture.num_attention_heads, 32u);
  // An explicit null and an absent key, as for hidden_size next, are both read as unset.
  EXPECT_FALSE(parsed->architecture.num_key_value_heads);
  EXPECT_FALSE(parsed->architecture.hidden_size);
  // On writing, unset numbers come out as null, so the output has all five architecture keys in a
  // fixed order even though the input had three.
  EXPECT_EQ(json::dump_compact(private_metadata_value(*parsed)),
            R"({"version":1,"handle":"vlmr/m","manifest":)" + manifest +
                R"(,"architecture":{"numAttentionHeads":32,"numKeyValueHeads":null,)"
                R"("maxPositionEmbeddings":null,"hiddenSize":null,"numHiddenLayers":4}})");

  // The positional form again, with an empty architecture object: its fields may be absent,
  // whereas leaving out the architecture itself is an error below.
  auto array = parse_private_metadata(R"([1,"vlmr/m",)" + manifest + R"(,{}])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->handle, "vlmr/m");

  struct Refused {
    std::string text;
    std::string error;
  };
  // Columns count characters from 1. In the first case 42 characters precede the manifest and the
  // manifest has 91, so the closing brace, where the missing field is noticed, is column 134. Key
  // errors point at the closing quote of the key: `x` ends at column 155.
  const std::vector<Refused> refused = {
      {R"({"version":1,"handle":"vlmr/m","manifest":)" + manifest + "}",
       "missing field `architecture` at line 1 column 134"},
      {R"({"version":1,"handle":"vlmr/m","manifest":)" + manifest + R"(,"architecture":{},"x":0})",
       "unknown field `x`, expected one of `version`, `handle`, `manifest`, `architecture` at line "
       "1 column 155"},
      {R"({"version":1,"handle":"vlmr/m","manifest":)" + manifest +
           R"(,"architecture":{"hiddenSize":1,"hiddenSize":2}})",
       "duplicate field `hiddenSize` at line 1 column 177"},
      {R"({"version":1,"handle":"vlmr/m","manifest":)" + manifest +
           R"(,"architecture":{"hidden_size":1}})",
       "unknown field `hidden_size`, expected one of `numAttentionHeads`, `numKeyValueHeads`, "
       "`maxPositionEmbeddings`, `hiddenSize`, `numHiddenLayers` at line 1 column 163"},
      {R"({"version":1,"handle":7,"manifest":)" + manifest + R"(,"architecture":{}})",
       "invalid type: integer `7`, expected a string at line 1 column 23"},
  };
  for (const Refused& c : refused) {
    auto outcome = parse_private_metadata(c.text);
    ASSERT_FALSE(outcome) << c.text;
    // The whole message is compared, including position and the order of the expected names, so
    // changing the field order in the parser changes these texts.
    EXPECT_EQ(outcome.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace velmora::cache
