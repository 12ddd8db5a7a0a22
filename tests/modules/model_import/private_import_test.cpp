/*
 * Checks hashing a raw model folder and importing it into a hub as a repository, by running both
 * on real files in a temporary folder. The fixture lays out a source folder and a hub side by
 * side. A typical test writes files there, calls hash() for the content root and metadata, and
 * hands that result to import() with a mode. The import stages the repository under a path derived
 * from the destination and the root, then publishes it at the destination. Error texts are
 * compared in full, so rewording a message in the code under test breaks these tests.
 */
#include "modules/model_import/private_import.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "module/outbound.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "support/test_support.hpp"
#include "util/sha256.hpp"

namespace velmora::model_import {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Also the step in which hashing reports progress: the hook tests expect the first call for a file
// at exactly this many bytes.
constexpr std::uint64_t kPrvMiB = 1024 * 1024;

// Looks at the entry itself, so a link is not mistaken for its target. A failed call is recorded
// as a test failure and yields a zeroed struct.
struct stat prv_lstat(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Back-dates the file's modification time, so that a rewrite within the same clock tick still
// shows in it.
void prv_age(const fs::path& path) {
  // Sets both access and modification time to 1000 seconds after the epoch, far from the time a
  // later write would give.
  const struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Folds the three outcomes into one string, so a single comparison covers them and a mismatch
// prints the actual error.
std::string prv_text(const StepResult& result) {
  if (!result) return result.error();
  return *result == StepEnd::kDone ? "done" : "cancelled";
}

std::string prv_opt(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : "null";
}

// The order of the five values is the one the expected strings in the tests rely on: heads,
// key-value heads, positions, hidden size, layers.
std::string prv_facts(const cache::PrivateModelArchitecture& a) {
  return fmt::format("{} {} {} {} {}", prv_opt(a.num_attention_heads),
                     prv_opt(a.num_key_value_heads), prv_opt(a.max_position_embeddings),
                     prv_opt(a.hidden_size), prv_opt(a.num_hidden_layers));
}

// A raw folder beside a hub, and what hashing and importing it need.
class PrivateImport : public ::testing::Test {
 protected:
  // The destination repository is deliberately not created here; several tests check that a
  // refused import leaves it absent.
  PrivateImport() {
    fs::create_directories(source_);
    fs::create_directories(hub_);
  }

  void file(const std::string& relative, const std::string& bytes) {
    fs::create_directories((source_ / relative).parent_path());
    write_text(source_ / relative, bytes);
  }

  std::expected<PrivateModelHash, std::string> hash(const PrivateHashHooks& hooks = {}) {
    return hash_private_model(source_, "demo", cancelled_, tracker_, hooks);
  }

  // An unexpected success comes back as text too, so it cannot equal an expected error and the
  // failure output shows the root that was produced.
  std::string hash_error() {
    auto hashed = hash();
    return hashed ? "(hashed " + hashed->root_sha256 + ")" : hashed.error();
  }

  std::shared_ptr<ImportOperation> operation(ImportMode mode) {
    ImportModelFolderPayload payload;
    payload.operation_id = "op-1";
    payload.path = source_.native();
    payload.mode = mode;
    payload.slug = "demo";
    return std::make_shared<ImportOperation>(payload);
  }

  // The staging path follows from the destination and the content root alone, so tests can
  // recompute it with staging_folder_for to look for leftovers.
  PrivateImportJob job(ImportMode mode, const PrivateModelHash& hashed) const {
    return PrivateImportJob{.mode = mode,
                            .source = source_,
                            .staging = staging_folder_for(destination_, hashed.root_sha256),
                            .destination = destination_,
                            .marker = ImportMarkerFacts{"vlmr/demo", "n1"}};
  }

  // Builds a new operation for each call, so repeated imports in one test do not share one. A test
  // passes its own rename to make the publication step fail.
  StepResult import(ImportMode mode, const PrivateModelHash& hashed,
                    const PublicationRename& rename = {}) {
    auto op = operation(mode);
    return import_private_model(job(mode, hashed), hashed, *op, tracker_, reservations_, rename);
  }

  // Members are initialised in the order declared: the paths below build on this folder, and
  // tracker_ takes the sender out of channel_. Moving one above what it uses would read an
  // unconstructed member.
  testing::TempDir dir_;
  // Canonical, because the hash reports resolved source paths. If the temporary folder were
  // reached through a link, comparing them with paths built from source_ would fail.
  const fs::path root_ = fs::canonical(dir_.path());
  // The space in the name makes the tests cover paths that need quoting, such as the one given to
  // the shell. The slug is passed separately and does not come from this name.
  const fs::path source_ = root_ / "My Model";
  const fs::path hub_ = root_ / "hub";
  const fs::path destination_ = hub_ / cache::hub_repo_dir_name("vlmr/demo");
  std::atomic<bool> cancelled_{false};
  std::pair<core::OutboundSender, core::OutboundReceiver> channel_ = core::make_outbound_channel();
  staging::ProgressTracker tracker_{"n1", "op-1", "model", "vlmr/demo", channel_.first};
  // Answers 2^40 bytes for whatever path it is asked about, so the outcome does not hang on the
  // real disk.
  DiskReservationRegistry reservations_{
      [](const fs::path&) -> std::optional<std::uint64_t> { return 1ull << 40; }};
};

// The root is the one a shell builds from sha256sum and stat per file in byte order of path,
// links counted as the files they lead to.
TEST_F(PrivateImport, TheContentRootIsTheShellsAndRepeats) {
  file("config.json", R"({"num_attention_heads": 8})");
  file("B.bin", "upper case sorts first");
  // Five bytes more than a MiB, so hashing needs a second, short chunk.
  file("a/b/weights.safetensors", testing::random_bytes(kPrvMiB + 5, 3));
  file("empty", "");
  fs::create_symlink("a/b/weights.safetensors", source_ / "alias.safetensors");

  auto first = hash();
  ASSERT_TRUE(first) << first.error();
  // Each path contributes three lines: the path, the digest and the size, and the digest of that
  // whole stream is the root. The redirection and stat -L follow links, so the alias counts with
  // its target's content. LC_ALL=C makes sort compare bytes. The argument "sh" fills $0, which
  // leaves the folder as $1.
  const testing::ProcessResult shell = testing::run_process(
      {"/bin/sh", "-c",
       "cd \"$1\" && LC_ALL=C find . \\( -type f -o -type l \\) -printf '%P\\n' | LC_ALL=C sort |"
       " while IFS= read -r f; do printf '%s\\n%s\\n%s\\n' \"$f\""
       " \"$(sha256sum < \"$f\" | cut -d' ' -f1)\" \"$(stat -L -c %s \"$f\")\"; done |"
       " sha256sum | cut -d' ' -f1",
       "sh", source_.native()});
  ASSERT_EQ(shell.status, 0) << shell.err;
  EXPECT_EQ(first->root_sha256 + "\n", shell.out);

  std::vector<std::string> paths;
  for (const cache::ManifestFile& entry : first->metadata.manifest.files)
    paths.push_back(entry.path);
  // Byte order puts B (0x42) before the lower-case letters, and a/b before alias because '/'
  // (0x2F) is below 'l'.
  EXPECT_EQ(paths, (std::vector<std::string>{"B.bin", "a/b/weights.safetensors",
                                             "alias.safetensors", "config.json", "empty"}));
  // The weights count twice, once under their own path and once through the link; 22 and 26 are
  // the lengths of B.bin and config.json, and the empty file adds nothing.
  EXPECT_EQ(first->total_size, 2 * (kPrvMiB + 5) + 22 + 26);
  EXPECT_EQ(first->metadata.manifest.total_size, first->total_size);
  EXPECT_EQ(first->metadata.handle, "vlmr/demo");
  EXPECT_EQ(first->metadata.manifest.root_sha256, first->root_sha256);
  EXPECT_TRUE(cache::validate_private_metadata(first->metadata, "vlmr/demo", first->root_sha256));
  // Index 2 is the alias: its manifest path stays the link's name, while the source path is the
  // file it leads to.
  EXPECT_EQ(first->files[2].source_path, source_ / "a/b/weights.safetensors");

  // The same files elsewhere under the same slug: the same proof and the same record.
  fs::rename(source_, root_ / "moved");
  fs::create_directories(source_);
  // The copies have new inodes while the originals still exist under the other name, so equal
  // metadata shows that file identity is not part of the record. Copying links as links keeps the
  // alias relative.
  fs::copy(root_ / "moved", source_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  auto second = hash();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->root_sha256, first->root_sha256);
  EXPECT_EQ(second->metadata, first->metadata);
}

// Each case adds one offending entry to a fresh source folder and compares the whole error,
// including the relative path it names.
TEST_F(PrivateImport, RefusesWhatCannotBeImportedSafelyAndSaysWhich) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;
    // A valid file normally lies beside the bad entry, so the refusal cannot come from the folder
    // being empty. The last case turns this off to get exactly that error.
    bool with_model = true;
  };
  // Seventeen components: the first "d" plus one for each level from 2 to 17.
  const std::string deep = [] {
    std::string path = "d";
    for (int level = 2; level <= 17; ++level) path += "/d";
    return path;
  }();
  const Case cases[] = {
      {"reserved name", [](const fs::path& s) { write_text(s / ".vlmr.x", "x"); },
       "private model source contains reserved GPU Velmora entry .vlmr.x"},
      {"reserved folder deeper",
       [](const fs::path& s) {
         // One level down, to show that the check applies below the top as well. The error names
         // the reserved folder, not the file inside it.
         fs::create_directories(s / "sub" / ".vlmr.lock");
         write_text(s / "sub" / ".vlmr.lock" / "f", "x");
       },
       "private model source contains reserved GPU Velmora entry sub/.vlmr.lock"},
      {"name not UTF-8", [](const fs::path& s) { write_text(s / "bad\xff.bin", "x"); },
       "private model path is not valid UTF-8: bad\xEF\xBF\xBD.bin"},
      {"name not canonical", [](const fs::path& s) { write_text(s / "a\\b", "x"); },
       "invalid private model file path: expected a canonical relative path: a\\b"},
      {"link out of the folder",
       [](const fs::path& s) {
         // The target exists beside the source folder, so the link resolves and is refused for
         // where it leads, not for being broken.
         write_text(s.parent_path() / "outside.bin", "x");
         fs::create_symlink("../outside.bin", s / "escape.bin");
       },
       "private model symlink escape.bin escapes its source"},
      {"absolute link out of the folder",
       [](const fs::path& s) {
         write_text(s.parent_path() / "outside.bin", "x");
         fs::create_symlink(s.parent_path() / "outside.bin", s / "host");
       },
       "private model symlink host escapes its source"},
      {"link to a folder",
       [](const fs::path& s) {
         // The target lies inside the source, which leaves its type as the one reason to refuse
         // the link.
         fs::create_directories(s / "dir");
         write_text(s / "dir" / "f", "x");
         fs::create_symlink("dir", s / "to-dir");
       },
       "private model symlink to-dir does not target a regular file"},
      {"link loop",
       [](const fs::path& s) {
         // The links point at each other, so resolving either ends in ELOOP (40). The expected
         // text names a, so which of the two is reported has to be fixed.
         fs::create_symlink("b", s / "a");
         fs::create_symlink("a", s / "b");
       },
       "resolve private model symlink a: Too many levels of symbolic links (os error 40)"},
      {"dangling link", [](const fs::path& s) { fs::create_symlink("gone", s / "dangling"); },
       "resolve private model symlink dangling: No such file or directory (os error 2)"},
      {"socket",
       [](const fs::path& s) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = (s / "engine.sock").native();
         // sun_path is a short fixed array. The strict comparison keeps the copy within it and
         // leaves a zero terminator from the zeroed address, so a long temporary path fails the
         // test here.
         ASSERT_LT(path.size(), sizeof(address.sun_path)) << path;
         std::copy(path.begin(), path.end(), address.sun_path);
         // Binding is what creates the socket entry in the folder; it stays there after the
         // descriptor is closed.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
         ::close(fd);
       },
       "unsupported private model entry engine.sock (a socket)"},
      {"FIFO", [](const fs::path& s) { ASSERT_EQ(::mkfifo((s / "pipe").c_str(), 0600), 0); },
       "unsupported private model entry pipe (a FIFO)"},
      {"seventeen levels",
       [&](const fs::path& s) {
         // The seventeenth folder is one past the limit, and the error names that folder and not
         // the file in it.
         fs::create_directories(s / deep);
         write_text(s / deep / "f", "x");
       },
       "source tree exceeds the maximum depth of 16: " + deep},
      {"folders without files", [](const fs::path& s) { fs::create_directories(s / "a" / "b"); },
       "raw model folder contains no files to import", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(source_);
    // Two link cases write this file beside the source folder, so clearing the source does not
    // remove it.
    fs::remove_all(root_ / "outside.bin");
    fs::create_directories(source_);
    if (c.with_model) write_text(source_ / "model.bin", "weights");
    c.make(source_);
    EXPECT_EQ(hash_error(), c.error);
  }

  // The handle must be one the cache's readers accept.
  fs::remove_all(source_);
  fs::create_directories(source_);
  write_text(source_ / "model.bin", "weights");
  // Calls the function directly because the helper fixes the slug to "demo". The folder is valid
  // again by now, so the slug alone causes the refusal.
  auto bad_slug = hash_private_model(source_, "Bad--Slug", cancelled_, tracker_);
  ASSERT_FALSE(bad_slug);
  EXPECT_EQ(bad_slug.error(),
            "private model handle vlmr/Bad--Slug cannot be recorded: not a valid slug");

  // Sixteen levels are still fine.
  fs::remove_all(source_);
  // Dropping the leading "d/" from the seventeen-level path leaves exactly sixteen folders.
  fs::create_directories(source_ / deep.substr(2));
  write_text(source_ / deep.substr(2) / "f", "x");
  EXPECT_TRUE(hash()) << hash_error();
}

// Files beside it are hashed at the same time; the rewritten one is named.
TEST_F(PrivateImport, AFileRewrittenWhileHashedIsRefused) {
  file("a.bin", testing::random_bytes(2 * kPrvMiB, 5));
  // Two MiB and one byte make three chunks, so the rewrite after the first one falls while most of
  // the file is still unread.
  file("model.bin", testing::random_bytes(2 * kPrvMiB + 1, 7));
  file("z.bin", testing::random_bytes(2 * kPrvMiB, 6));
  prv_age(source_ / "model.bin");
  // Atomic because the hook can be called from several hashing threads at once.
  std::atomic<int> rewrites = 0;
  PrivateHashHooks hooks;
  hooks.after_chunk = [&](const PrivateFileEntry& entry, std::uint64_t hashed) {
    if (entry.relative_path != "model.bin" || hashed != kPrvMiB) return;
    ++rewrites;
    // The new bytes have the same length, so size cannot give the change away; the modification
    // time can, having been set back above.
    write_text(entry.source_path, testing::random_bytes(2 * kPrvMiB + 1, 8));
  };
  auto hashed = hash(hooks);
  // Exactly one rewrite also shows that the file was not quietly hashed again from the start after
  // the change.
  EXPECT_EQ(rewrites, 1);
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error(), (source_ / "model.bin").native() +
                                ": changed while it was being hashed; probe the folder again");
}

// Five files of three chunks each. A file's own hook sets the flag before that file can start its
// second chunk, so the result does not depend on how the threads are scheduled.
TEST_F(PrivateImport, ACancelledHashEndsBetweenChunks) {
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}) {
    file(name, testing::random_bytes(3 * kPrvMiB, 1));
  }
  PrivateHashHooks hooks;
  std::atomic<std::uint64_t> furthest = 0;
  hooks.after_chunk = [&](const PrivateFileEntry&, std::uint64_t hashed) {
    if (hashed > furthest) furthest = hashed;
    // hash() hands this same flag to the hashing code, so setting it here cancels the run in
    // progress.
    cancelled_ = true;
  };
  auto hashed = hash(hooks);
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error(), "Model folder import cancelled by the operator");
  EXPECT_EQ(furthest, kPrvMiB) << "no file goes on past the chunk it was reading";
}

// The choice is made per fact, not per configuration: with a nested hidden_size of 64 and a top
// level of hidden_size 32 and num_hidden_layers 2, the result is 64 and 2.
TEST(PrivateModelConfig, FactsComeFromTheFirstUsableAlias) {
  struct Case {
    const char* config;
    const char* facts;  // heads, kv heads, positions, hidden, layers
  };
  // Usable values run from 1 to 2147483647, as integers or as plain digits with an optional plus
  // sign. Leading spaces, exponents, hex, booleans and 32.0 are passed over, so " 8" for
  // max_position_embeddings gives way to n_positions "+7". Missing or null key-value heads take
  // the number of heads, which is why 32 heads read "32 32". Broken JSON, a top-level array and
  // empty text give nulls and no error.
  const Case cases[] = {
      {R"({"text_config": {"num_attention_heads": 32}})", "32 32 null null null"},
      {R"({"n_head": 8, "n_head_kv": 2, "n_ctx": 2048, "n_embd": 512, "n_layer": 4})",
       "8 2 2048 512 4"},
      {R"({"num_heads": 4, "num_kv_heads": 1, "seq_length": 9, "d_model": 7, "num_layers": 3})",
       "4 1 9 7 3"},
      // The nested configuration first, the top level where it gives nothing usable.
      {R"({"llm_config": {"hidden_size": 64}, "hidden_size": 32, "num_hidden_layers": 2})",
       "null null null 64 2"},
      {R"({"text_config": {"num_attention_heads": 0}, "num_attention_heads": 16})",
       "16 16 null null null"},
      {R"({"text_config": 5, "llm_config": [1], "language_config": {"n_head": 6}})",
       "6 6 null null null"},
      // Numbers as text count; anything else passes on to the next alias.
      {R"({"num_attention_heads": "32", "n_positions": "+7", "max_position_embeddings": " 8"})",
       "32 32 7 null null"},
      {R"({"num_attention_heads": -1, "n_head": 0, "num_heads": 2147483648})",
       "null null null null null"},
      {R"({"num_attention_heads": 2147483647, "hidden_size": "2147483648", "n_embd": 32.0})",
       "2147483647 2147483647 null null null"},
      {R"({"num_attention_heads": "1e3", "n_head": true, "num_heads": "-4", "n_layer": "0x10"})",
       "null null null null null"},
      {R"({"num_attention_heads": 8, "num_key_value_heads": null})", "8 8 null null null"},
      {R"({"num_attention_heads": 8)", "null null null null null"},
      {R"([{"num_attention_heads": 8}])", "null null null null null"},
      {"", "null null null null null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prv_facts(parse_private_architecture(c.config)), c.facts) << c.config;
  }
}

TEST_F(PrivateImport, AConfigLargerThanFourMebibytesIsNotRead) {
  const std::string facts = R"({"num_attention_heads": 8})";
  for (const std::uint64_t size : {4 * kPrvMiB, 4 * kPrvMiB + 1}) {
    SCOPED_TRACE(size);
    // Trailing spaces keep the JSON valid at both sizes, so size alone decides. At 4194304 bytes
    // the facts are read; one byte more and they are all null, yet the hash still succeeds.
    file("config.json", facts + std::string(size - facts.size(), ' '));
    auto hashed = hash();
    ASSERT_TRUE(hashed) << hashed.error();
    EXPECT_EQ(prv_facts(hashed->metadata.architecture),
              size == 4 * kPrvMiB ? "8 8 null null null" : "null null null null null");
  }
}

// Each mode builds the same repository; the markers lie beside it, and the record it carries is
// the one its own readers accept.
TEST_F(PrivateImport, EveryModePublishesTheSameRepository) {
  for (const ImportMode mode : {ImportMode::kCopy, ImportMode::kLink, ImportMode::kMove}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fs::remove_all(source_);
    // Clears the whole hub because the markers and the lock file lie beside the repository and
    // would survive removing the repository alone.
    fs::remove_all(hub_);
    fs::create_directories(hub_);
    file("config.json", R"({"hidden_size": 16})");
    file("shards/model-1.safetensors", testing::random_bytes(kPrvMiB + 3, 1));
    // A relative link inside the folder still resolves after the folder is moved, which the move
    // mode needs.
    fs::create_symlink("shards/model-1.safetensors", source_ / "model.safetensors");
    auto hashed = hash();
    ASSERT_TRUE(hashed) << hashed.error();
    // Taken before the import, since a move takes the source away and leaves nothing to compare
    // with.
    const struct stat source_file = prv_lstat(source_ / "shards/model-1.safetensors");

    ASSERT_EQ(prv_text(import(mode, *hashed)), "done");
    const fs::path snapshot = snapshot_dir(destination_, hashed->root_sha256);
    EXPECT_EQ(read_text(destination_ / "refs" / "main"), hashed->root_sha256);
    // Compares with the generator's bytes for the same seed and not with the source file, which no
    // longer exists after a move.
    EXPECT_EQ(read_text(snapshot / "model.safetensors"), testing::random_bytes(kPrvMiB + 3, 1));
    // Reads the record back through the cache's own reader, so both the written format and its
    // values have to agree with the hash result.
    EXPECT_EQ(cache::read_private_metadata(destination_, "vlmr/demo", hashed->root_sha256),
              hashed->metadata);
    EXPECT_TRUE(cache::has_ownership_marker(destination_));
    EXPECT_TRUE(fs::is_regular_file(hub_ / (destination_.filename().native() + ".vlmr.lock")));
    EXPECT_TRUE(
        cache::check_verification_marker(destination_, snapshot, hashed->metadata.manifest));
    const auto present = inspect_import_destination(destination_, "vlmr/demo", hashed->root_sha256,
                                                    hashed->total_size, true);
    ASSERT_TRUE(present) << present.error();
    EXPECT_EQ(*present, std::optional<std::uint64_t>(hashed->total_size));
    const struct stat published = prv_lstat(snapshot / "shards/model-1.safetensors");
    // Link makes a hard link and move renames, so both keep the inode; a copy is a new file while
    // the source still exists, so its inode differs.
    EXPECT_EQ(published.st_ino == source_file.st_ino, mode != ImportMode::kCopy);
    EXPECT_EQ(fs::exists(source_), mode != ImportMode::kMove);
    EXPECT_FALSE(fs::exists(staging_folder_for(destination_, hashed->root_sha256)));
    EXPECT_FALSE(
        fs::exists(staging_identity_path(staging_folder_for(destination_, hashed->root_sha256))));
    // A move takes the folder as it is, links included, while copy and link publish a regular file
    // in place of the link.
    EXPECT_TRUE(fs::is_symlink(snapshot / "model.safetensors") == (mode == ImportMode::kMove));
  }
}

// The link resolves inside the source, so hashing accepts it and merely flags it. After a move it
// would still name the old location, so that mode refuses while the other two go through.
TEST_F(PrivateImport, AnAbsoluteLinkKeepsTheFolderFromBeingMoved) {
  file("model.bin", "weights");
  fs::create_symlink(source_ / "model.bin", source_ / "alias.bin");
  auto hashed = hash();
  ASSERT_TRUE(hashed) << hashed.error();
  EXPECT_TRUE(hashed->absolute_symlink);
  EXPECT_EQ(prv_text(import(ImportMode::kMove, *hashed)),
            "raw model contains an absolute symlink and cannot be moved safely; choose Link or "
            "Copy");
  // The refusal comes with the source still in place and nothing published, so the same hash
  // result can be used for the modes below.
  EXPECT_TRUE(fs::exists(source_ / "model.bin"));
  EXPECT_FALSE(fs::exists(destination_));
  for (const ImportMode mode : {ImportMode::kLink, ImportMode::kCopy}) {
    fs::remove_all(destination_);
    // The marker lies beside the repository, so it has to go separately before the second mode can
    // import to the same destination.
    cache::remove_ownership_marker(destination_);
    EXPECT_EQ(prv_text(import(mode, *hashed)), "done") << static_cast<int>(mode);
    EXPECT_FALSE(fs::is_symlink(snapshot_dir(destination_, hashed->root_sha256) / "alias.bin"));
  }
}

// A failed publication leaves neither marker; a moved folder goes back where it was, while a copy
// keeps its staging folder for the next attempt.
TEST_F(PrivateImport, AFailedPublicationIsUndone) {
  file("model.bin", "weights");
  auto hashed = hash();
  ASSERT_TRUE(hashed) << hashed.error();
  const fs::path staging = staging_folder_for(destination_, hashed->root_sha256);
  // Stands in for the final rename and returns an errno value; EIO is 5, the number in the
  // expected text.
  const PublicationRename failing{[](const fs::path&, const fs::path&) { return EIO; }};
  // The move goes first: the copy then depends on the source having been put back, and the staging
  // folder it leaves behind cannot disturb the move.
  for (const ImportMode mode : {ImportMode::kMove, ImportMode::kCopy}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EXPECT_EQ(prv_text(import(mode, *hashed, failing)),
              "publish imported repository: Input/output error (os error 5)");
    EXPECT_EQ(read_text(source_ / "model.bin"), "weights");
    EXPECT_FALSE(fs::exists(destination_));
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(destination_)));
    EXPECT_FALSE(fs::exists(cache::verification_marker_path(destination_)));
    EXPECT_EQ(fs::exists(snapshot_dir(staging, hashed->root_sha256) / "model.bin"),
              mode == ImportMode::kCopy);
  }
}

// Between the hash and the copy or link, the source is opened without following links and must
// be the very file that was hashed; a copy must also match its digest.
TEST_F(PrivateImport, ASourceChangedAfterHashingIsNotImported) {
  const std::string bytes = testing::random_bytes(kPrvMiB + 9, 4);
  struct Case {
    const char* name;
    ImportMode mode;
    std::function<void(const fs::path&)> change;
    // Holds placeholders because the staging path contains the content root, which is not known
    // until the folder has been hashed.
    std::string error;
  };
  const fs::path model = source_ / "model.bin";
  const Case cases[] = {
      {"rewritten in place, copied", ImportMode::kCopy,
       [&](const fs::path& p) {
         // Same inode and same length, written without truncating. The expected error is the
         // digest one, so the copy has to get past opening the file and be caught by its content.
         const std::string changed = testing::random_bytes(bytes.size(), 5);
         util::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_TRUE(fd);
         ASSERT_EQ(::pwrite(fd.get(), changed.data(), changed.size(), 0),
                   static_cast<ssize_t>(changed.size()));
       },
       "copied file {snapshot}/model.bin does not match its planned sha256"},
      {"replaced, linked", ImportMode::kLink,
       [&](const fs::path& p) {
         // The bytes are identical, so a digest would match; the new file's inode is what differs.
         // Both files exist before the rename, so the inode cannot be reused.
         write_text(source_ / "other", bytes);
         fs::rename(source_ / "other", p);
       },
       "copy source {source}/model.bin changed since the probe; probe the folder again"},
      {"swapped for a link, copied", ImportMode::kCopy,
       [&](const fs::path& p) {
         // Following the link would reach the very inode and bytes that were hashed, so this is
         // noticed only because the source is opened without following links.
         fs::rename(p, source_ / "kept");
         fs::create_symlink(source_ / "kept", p);
       },
       "copy source {source}/model.bin changed since the probe; probe the folder again"},
      {"rewritten in place, moved", ImportMode::kMove,
       [&](const fs::path& p) {
         util::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_TRUE(fd);
         // Inode and size stay as they were and a move makes no copy to check against the digest,
         // so the modification time is what shows this one-byte write.
         ASSERT_EQ(::pwrite(fd.get(), "x", 1, 0), 1);
       },
       "{source}/model.bin changed after it was hashed; probe the folder again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(source_);
    fs::remove_all(hub_);
    fs::create_directories(hub_);
    file("model.bin", bytes);
    // A rewrite in the same clock tick as the write must still show in the modification time.
    prv_age(model);
    auto hashed = hash();
    ASSERT_TRUE(hashed) << hashed.error();
    c.change(model);
    // The staging copy and not the final one: the digest is checked before publication, so the
    // error names a file under the staging folder.
    const std::string snapshot =
        snapshot_dir(staging_folder_for(destination_, hashed->root_sha256), hashed->root_sha256)
            .native();
    std::string expected = c.error;
    if (auto at = expected.find("{snapshot}"); at != std::string::npos) {
      // 10 is the length of "{snapshot}", as 8 below is that of "{source}"; renaming a placeholder
      // means changing its number.
      expected.replace(at, 10, snapshot);
    }
    if (auto at = expected.find("{source}"); at != std::string::npos) {
      expected.replace(at, 8, source_.native());
    }
    EXPECT_EQ(prv_text(import(c.mode, *hashed)), expected);
    EXPECT_FALSE(fs::exists(destination_));
    // Follows links, so the case that swapped the file for a link passes as well. For the move it
    // shows that the folder is back under its own name.
    EXPECT_TRUE(fs::exists(model));
  }
}

// Inside the folder when hashed, but only through the folder's own name: moved into the hub, the
// link would lead nowhere.
TEST_F(PrivateImport, AMoveKeepsAFolderWhoseLinkNamesTheFolderItself) {
  file("model.bin", "weights");
  // Goes up and back in through the name "My Model", so it resolves inside the source as long as
  // the folder keeps that name and place.
  fs::create_symlink("../" + source_.filename().native() + "/model.bin", source_ / "alias.bin");
  auto hashed = hash();
  ASSERT_TRUE(hashed) << hashed.error();
  EXPECT_EQ(
      prv_text(import(ImportMode::kMove, *hashed)),
      (source_ / "alias.bin").native() + " changed after it was hashed; probe the folder again");
  // Reading through the link works only with the folder back at its original path, so this checks
  // the undo as well as the content.
  EXPECT_EQ(read_text(source_ / "alias.bin"), "weights");
  EXPECT_FALSE(fs::exists(destination_));
  EXPECT_FALSE(fs::exists(staging_folder_for(destination_, hashed->root_sha256)));
}

TEST_F(PrivateImport, TheMetadataFileIsIndentedAndOrdered) {
  const std::string config = R"({"num_attention_heads": 4, "n_layer": 2})";
  file("config.json", config);
  auto hashed = hash();
  ASSERT_TRUE(hashed) << hashed.error();
  // The repository folder does not exist yet; the call has to create it along with refs/main and
  // snapshots.
  ASSERT_TRUE(write_private_metadata(root_ / "repo", hashed->metadata));
  // In the format string doubled braces stand for single ones. The size, 40 bytes here, appears
  // twice because the one file is also the total. The key-value heads repeat the 4 heads, facts
  // that were not found are written as null instead of being left out, and the text ends without a
  // newline.
  EXPECT_EQ(read_text(root_ / "repo" / ".vlmr-private.json"),
            fmt::format(R"({{
  "version": 1,
  "handle": "vlmr/demo",
  "manifest": {{
    "version": 1,
    "files": [
      {{
        "path": "config.json",
        "sha256": "{0}",
        "size": {1}
      }}
    ],
    "total_size": {1},
    "root_sha256": "{2}"
  }},
  "architecture": {{
    "numAttentionHeads": 4,
    "numKeyValueHeads": 4,
    "maxPositionEmbeddings": null,
    "hiddenSize": null,
    "numHiddenLayers": 2
  }}
}})",
                        util::sha256_hex(config), config.size(), hashed->root_sha256));
  EXPECT_EQ(read_text(root_ / "repo" / "refs" / "main"), hashed->root_sha256);
  EXPECT_TRUE(fs::is_directory(root_ / "repo" / "snapshots"));
}

}  // namespace
}  // namespace velmora::model_import
