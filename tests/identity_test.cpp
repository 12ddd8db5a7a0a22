/*
 * Checks how a worker's identity, its secret files, its installation id and its registry
 * certificates are stored on disk. Most tests write into a temporary directory and then look at
 * three things: the contents, the permission bits and the exact set of names left in the
 * directory, which exposes forgotten temporary files. Failures are provoked with a file size limit
 * or with a directory standing where a file should go, and the earlier files must survive them.
 * The remaining tests cover the environment variables that choose paths or describe a handover.
 * The umask and the environment belong to the whole process, so changes to them are tied to a
 * scope.
 */
#include "identity.hpp"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "config.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

namespace velmora::link {
namespace {

namespace fs = std::filesystem;
using core::WorkerError;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Sets the process umask for one scope. The destructor puts the old one back even when a failed
// ASSERT returns from the test early, so later tests are not affected.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Returns 0 when stat fails, so a missing file shows up as a mode mismatch. The mask drops the
// file type and keeps the permission, set-id and sticky bits.
mode_t identity_mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Gives bare names, without the directory. The iterator throws if dir does not exist, so a
// comparison with an empty set also proves that the directory is there.
std::set<std::string> identity_names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// The text must begin with its opening brace: one test cuts off the first character to splice an
// extra field in front.
constexpr std::string_view kMetaJson = R"({
  "worker_id": "w-1",
  "org_id": "o-1",
  "role": "worker",
  "not_after": "2030-01-01T00:00:00Z",
  "spki_pin": "pin",
  "controller_url": "wss://ctl:9443/ws/worker"
})";

// Writes the four files directly and not through persist_identity, so the loading tests do not
// depend on the code that stores an identity.
void write_identity(const fs::path& dir, std::string_view meta) {
  fs::create_directories(dir);
  write_text(dir / "identity.json", std::string(meta));
  write_text(dir / "key.pem", "KEY");
  write_text(dir / "cert.pem", "CERT");
  write_text(dir / "ca.pem", "CA");
}

TEST(LoadIdentity, ReadsRecordAndPemTextsVerbatim) {
  TempDir tmp;
  // The spliced field shows that an unknown key is ignored even when its value is not a string.
  // The PEM texts are plain words, so loading does not parse them.
  write_identity(tmp.path(), R"({"extra": [1, 2], )" + std::string(kMetaJson.substr(1)));
  auto identity = load_identity(tmp.path());
  ASSERT_TRUE(identity.has_value()) << identity.error().to_string();
  EXPECT_EQ(identity->meta.worker_id, "w-1");
  EXPECT_EQ(identity->meta.controller_url, "wss://ctl:9443/ws/worker");
  EXPECT_EQ(identity->key_pem, "KEY");
  EXPECT_EQ(identity->cert_pem, "CERT");
  EXPECT_EQ(identity->ca_pem, "CA");
}

TEST(LoadIdentity, Failures) {
  struct Case {
    const char* name;
    std::optional<std::string> meta;  // none: no identity.json
    const char* remove;               // a PEM file to delete, or null
    WorkerError::Kind kind;
    std::string text_prefix;
  };
  const std::string no_url = R"({"worker_id":"w","org_id":"o","role":"r","not_after":"n",)"
                             R"("spki_pin":"p"})";
  const std::string dup = R"({"worker_id":"w","worker_id":"x","org_id":"o","role":"r",)"
                          R"("not_after":"n","spki_pin":"p","controller_url":"u"})";
  const std::string number = R"({"worker_id":1,"org_id":"o","role":"r","not_after":"n",)"
                             R"("spki_pin":"p","controller_url":"u"})";
  // Only a missing identity.json means NotEnrolled. Once that file exists, a malformed record or a
  // missing PEM file is an IdentityStore error whose text starts with the file at fault. The empty
  // prefix in the first row matches any text.
  const std::vector<Case> cases = {
      {"PEM files without identity.json", std::nullopt, nullptr, WorkerError::Kind::NotEnrolled,
       ""},
      {"missing controller_url", no_url, nullptr, WorkerError::Kind::IdentityStore,
       "identity.json: missing field `controller_url` at line 1"},
      {"duplicate key", dup, nullptr, WorkerError::Kind::IdentityStore,
       "identity.json: duplicate field `worker_id`"},
      {"non-text value", number, nullptr, WorkerError::Kind::IdentityStore,
       "identity.json: invalid type: integer `1`, expected a string"},
      {"not JSON", std::string("{"), nullptr, WorkerError::Kind::IdentityStore, "identity.json: "},
      {"cert.pem missing", std::string(kMetaJson), "cert.pem", WorkerError::Kind::IdentityStore,
       "cert.pem: No such file or directory"},
      {"key.pem missing", std::string(kMetaJson), "key.pem", WorkerError::Kind::IdentityStore,
       "key.pem: No such file or directory"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    write_identity(tmp.path(), c.meta.value_or(""));
    // The helper has just written an empty identity.json for this case. Removing it leaves the
    // three PEM files alone in the directory.
    if (!c.meta) fs::remove(tmp / "identity.json");
    if (c.remove != nullptr) fs::remove(tmp / c.remove);
    auto identity = load_identity(tmp.path());
    ASSERT_FALSE(identity.has_value()) << c.name;
    EXPECT_EQ(identity.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(identity.error().text().starts_with(c.text_prefix))
        << c.name << ": " << identity.error().text();
  }
}

// The fields are filled by position and are all strings, so a swapped pair would still compile.
// The tag marks which enrollment a stored value came from: "a" gives "worker-a", "CERT a" and
// "pin-a".
EnrollResponse sample_response(std::string tag) {
  return EnrollResponse{"worker-" + tag,       "org-" + tag, "worker",
                        "CERT " + tag,         "CA " + tag,  "pin-" + tag,
                        "2031-02-03T04:05:06Z"};
}

TEST(PersistIdentity, WritesTheWholeIdentityWithPrivateModes) {
  TempDir tmp;
  // A umask of 022 alone would leave group and others able to read new files, so the 0700 and 0600
  // below must be asked for by the code under test.
  ScopedUmask umask(022);
  const fs::path dir = tmp / "nested" / "identity";
  // Neither "nested" nor "identity" exists yet, so the call has to create both levels.
  ASSERT_TRUE(persist_identity(dir, "10.1.2.3", 9443, sample_response("a"), "KEY a").has_value());

  EXPECT_EQ(identity_mode_of(dir), 0700u);
  EXPECT_EQ(identity_mode_of(dir / "key.pem"), 0600u);
  EXPECT_EQ(identity_mode_of(dir / "cert.pem"), 0600u);
  EXPECT_EQ(identity_mode_of(dir / "identity.json"), 0600u);
  EXPECT_EQ(identity_mode_of(dir / "ca.pem"), 0644u);
  EXPECT_EQ(identity_names_in(dir),
            (std::set<std::string>{"ca.pem", "cert.pem", "identity.json", "key.pem"}));
  // Compares the exact text: field order, two-space indent and no newline at the end. The URL is
  // not part of the response but is built from the host and port arguments.
  EXPECT_EQ(read_text(dir / "identity.json"),
            "{\n"
            "  \"worker_id\": \"worker-a\",\n"
            "  \"org_id\": \"org-a\",\n"
            "  \"role\": \"worker\",\n"
            "  \"not_after\": \"2031-02-03T04:05:06Z\",\n"
            "  \"spki_pin\": \"pin-a\",\n"
            "  \"controller_url\": \"wss://10.1.2.3:9443/ws/worker\"\n"
            "}");

  auto loaded = load_identity(dir);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->key_pem, "KEY a");
  EXPECT_EQ(loaded->cert_pem, "CERT a");
  EXPECT_EQ(loaded->ca_pem, "CA a");
  EXPECT_EQ(loaded->meta.spki_pin, "pin-a");

  // A re-enrollment replaces every file.
  ASSERT_TRUE(persist_identity(dir, "ctl", 1, sample_response("b"), "KEY b").has_value());
  loaded = load_identity(dir);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->key_pem, "KEY b");
  EXPECT_EQ(loaded->cert_pem, "CERT b");
  EXPECT_EQ(loaded->ca_pem, "CA b");
  EXPECT_EQ(loaded->meta.controller_url, "wss://ctl:1/ws/worker");
}

TEST(PersistIdentity, AFailedReEnrollmentLeavesTheOldIdentityWhole) {
  TempDir tmp;
  const fs::path dir = tmp / "identity";
  ASSERT_TRUE(persist_identity(dir, "ctl", 9443, sample_response("old"), "KEY old").has_value());

  // The new key fits, the new certificate does not: the write fails after the
  // key is complete, which used to leave a new key beside the old certificate.
  EnrollResponse fresh = sample_response("new");
  // 64 KiB of certificate against a limit of 16 KiB, while the key and the other texts stay far
  // below it.
  fresh.certificate = std::string(64 * 1024, 'C');
  {
    testing::ScopedFileSizeLimit limit(16 * 1024);
    auto result = persist_identity(dir, "ctl2", 9443, fresh, "KEY new");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), WorkerError::Kind::Io);
  }
  // Read back after the limit's scope has ended. Every field must still carry the "old" tag, since
  // a key from one enrollment does not match a certificate from another.
  auto loaded = load_identity(dir);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->key_pem, "KEY old");
  EXPECT_EQ(loaded->cert_pem, "CERT old");
  EXPECT_EQ(loaded->ca_pem, "CA old");
  EXPECT_EQ(loaded->meta.worker_id, "worker-old");
  EXPECT_EQ(identity_names_in(dir),
            (std::set<std::string>{"ca.pem", "cert.pem", "identity.json", "key.pem"}));
}

TEST(PersistIdentity, FailureWithoutPreviousIdentityLeavesNodeUnenrolled) {
  TempDir tmp;
  const fs::path dir = tmp / "identity";
  EnrollResponse fresh = sample_response("new");
  // This time the CA text is the one that does not fit.
  fresh.ca = std::string(64 * 1024, 'A');
  {
    testing::ScopedFileSizeLimit limit(16 * 1024);
    ASSERT_FALSE(persist_identity(dir, "ctl", 9443, fresh, "KEY").has_value());
  }
  // NotEnrolled, and not IdentityStore, shows that no identity.json was left behind to make the
  // node look enrolled but damaged. The directory itself remains, empty.
  EXPECT_EQ(load_identity(dir).error().kind(), WorkerError::Kind::NotEnrolled);
  EXPECT_TRUE(identity_names_in(dir).empty());
}

// Names of files created in `dir` while `fn` runs.
template <class Fn>
std::vector<std::string> created_names(const fs::path& dir, Fn&& fn) {
  // The descriptor is non-blocking so that the read loop below ends with an error once the queue
  // is empty, where a blocking read would hang. IN_CREATE does not report a file renamed into
  // place, so a temporary file shows up but its final name does not.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ::inotify_add_watch(fd, dir.c_str(), IN_CREATE);
  // The watch has to exist before this call. The kernel queues the events, so they can be read
  // afterwards without a second thread.
  fn();
  std::vector<std::string> names;
  // The buffer is read through inotify_event pointers, so it needs that type's alignment.
  alignas(inotify_event) char buf[8192];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    // One read may return several records of different sizes. The name is padded with null bytes
    // that len includes, so the step is the fixed part plus len, and the name itself ends at its
    // first null.
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len > 0) names.emplace_back(ev->name);
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(fd);
  return names;
}

TEST(WriteSecretFile, ReplacesAtomicallyWithMode0600WhateverTheUmask) {
  TempDir tmp;
  // With a umask of 0 nothing is masked away, so the 0600 seen later is the mode the write itself
  // sets. The old file's 0644 must not carry over either.
  ScopedUmask umask(0);
  const fs::path target = tmp / "data_token";
  write_text(target, "old");
  ::chmod(target.c_str(), 0644);
  // The ASSERT inside the lambda returns from the lambda only, so the checks after it run even
  // when the write fails.
  auto created = created_names(
      tmp.path(), [&] { ASSERT_TRUE(write_secret_file(target, "new secret").has_value()); });
  EXPECT_EQ(read_text(target), "new secret");
  EXPECT_EQ(identity_mode_of(target), 0600u);
  EXPECT_EQ(identity_names_in(tmp.path()), std::set<std::string>{"data_token"});
  // A single creation means the target was not made afresh under its own name: the text went to a
  // temporary file that was then renamed over it.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].starts_with(".data_token.")) << created[0];
  EXPECT_TRUE(created[0].ends_with(".tmp")) << created[0];
  // 12 characters of prefix, 36 in the middle, the length of a UUID's text, and 4 for ".tmp" make
  // 52.
  EXPECT_EQ(created[0].size(), std::string(".data_token.").size() + 36 + 4);
}

TEST(WriteSecretFile, NonUtf8NameUsesTheWordSecret) {
  TempDir tmp;
  // The bytes ff and fe cannot occur in UTF-8. Only the temporary name changes to "secret"; the
  // target keeps its own bytes.
  const fs::path target = tmp / std::string("tok\xff\xfe");
  auto created =
      created_names(tmp.path(), [&] { ASSERT_TRUE(write_secret_file(target, "x").has_value()); });
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].starts_with(".secret.")) << created[0];
  EXPECT_EQ(read_text(target), "x");
}

TEST(WriteSecretFile, FailureLeavesTargetAndNoTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp / "cert.pem";
  fs::create_directories(target / "inside");  // a rename over a non-empty directory fails
  auto result = write_secret_file(target, "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), WorkerError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(identity_names_in(tmp.path()), std::set<std::string>{"cert.pem"});

  // The parent directory is not created here, unlike in persist_identity and write_certs_file, so
  // callers must make it first.
  auto missing_dir = write_secret_file(tmp / "absent" / "file", "x");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().kind(), WorkerError::Kind::Io);
}

TEST(InstallationId, NewUuidsAreVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = new_installation_uuid();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 36u);
    // Index 14 is the version digit, the first of the third group (8 + 1 + 4 + 1), and index 19
    // opens the fourth. The variant bits there must be binary 10, which leaves 8, 9, a or b.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    EXPECT_EQ(*id, util::to_lower_ascii(*id));
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(InstallationId, ReadTable) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> want;  // none: "does not contain a valid UUIDv4"
  };
  // Whitespace around the id is trimmed, but the id is returned as found, without a change of
  // case. In the variant row, c is binary 1100, so its top two bits are 11 and it is refused.
  const std::vector<Case> cases = {
      {"trailing spaces and newline", "  0f8e9a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b   \n",
       "0f8e9a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b"},
      {"upper case kept", "0F8E9A4C-1B2D-4E3F-BA9B-0C1D2E3F4A5B",
       "0F8E9A4C-1B2D-4E3F-BA9B-0C1D2E3F4A5B"},
      {"version 1", "0f8e9a4c-1b2d-1e3f-8a9b-0c1d2e3f4a5b", std::nullopt},
      {"variant c", "0f8e9a4c-1b2d-4e3f-ca9b-0c1d2e3f4a5b", std::nullopt},
      {"not hex", "0f8e9a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5g", std::nullopt},
      {"too short", "0f8e9a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path path = tmp / "machine-id";
    write_text(path, c.content);
    auto id = read_installation_id(path);
    if (c.want) {
      ASSERT_TRUE(id.has_value()) << c.name << ": " << id.error().to_string();
      EXPECT_EQ(*id, *c.want) << c.name;
    } else {
      ASSERT_FALSE(id.has_value()) << c.name;
      EXPECT_EQ(id.error().kind(), WorkerError::Kind::IdentityStore);
      EXPECT_EQ(id.error().text(), path.string() + " does not contain a valid UUIDv4") << c.name;
    }
  }
  TempDir tmp;
  // An unreadable file gets a different message from one with bad contents: the path, a colon and
  // then the reason.
  auto missing = read_installation_id(tmp / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with((tmp / "absent").string() + ": "));
}

TEST(InstallationId, CreatedOnceAndKept) {
  TempDir tmp;
  const fs::path path = tmp / "etc" / "machine-id";
  auto first = load_installation_id(path);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // The newline exists only in the file; the returned id does not include it. The missing "etc"
  // directory was created on the way.
  EXPECT_EQ(read_text(path), *first + "\n");
  EXPECT_EQ(identity_mode_of(path), 0600u);
  EXPECT_EQ(identity_names_in(path.parent_path()), std::set<std::string>{"machine-id"});
  EXPECT_EQ(load_installation_id(path).value_or(""), *first);

  // A broken file is reported, never replaced.
  write_text(path, "garbage");
  // The error must come from reading the existing file, because a new id written here would
  // silently replace the one already in use.
  auto broken = load_installation_id(path);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), WorkerError::Kind::IdentityStore);
  EXPECT_EQ(read_text(path), "garbage");
}

TEST(InstallationId, ConcurrentCreatorsAgreeOnOneId) {
  TempDir tmp;
  const fs::path path = tmp / "machine-id";
  // The vector gets its full size before any thread starts and is not resized later, so the
  // references stay valid and each thread writes its own element without a lock.
  std::vector<std::expected<std::string, WorkerError>> results(8, std::string());
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&result, &path] { result = load_installation_id(path); });
  }
  // All threads must be joined before the results are read, as nothing else orders those writes
  // and reads.
  for (auto& t : threads) t.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    // Threads that lose the race must return the winner's id and not the one they generated. The
    // name check below shows that their temporary files are gone too.
    EXPECT_EQ(*result, *results.front());
  }
  EXPECT_EQ(identity_names_in(tmp.path()), std::set<std::string>{"machine-id"});
}

TEST(InstallationId, PathComesFromTheEnvironment) {
  TempDir tmp;
  {
    ScopedEnv env("VLMR_MACHINE_ID_FILE", (tmp / "mid").string());
    EXPECT_EQ(machine_id_path(), tmp / "mid");
    // Called without a path, the function uses the one from the environment, so the file must
    // appear at "mid".
    ASSERT_TRUE(load_installation_id().has_value());
    EXPECT_TRUE(fs::exists(tmp / "mid"));
  }
  // A value that is not valid UTF-8 is treated as if the variable were unset. Only the path is
  // computed here; nothing is written to the default location.
  ScopedEnv bad("VLMR_MACHINE_ID_FILE", std::string("/tmp/\xff"));
  EXPECT_EQ(machine_id_path(), "/etc/gpu-velmora/machine-id");
}

TEST(IdentityDir, EnvironmentRule) {
  {
    // The value is used as it stands: spaces are not trimmed, and the next block shows that an
    // empty string stays an empty path. Only an unset or non-UTF-8 value selects the default.
    ScopedEnv env("VLMR_IDENTITY_DIR", std::string(" /x/id "));
    EXPECT_EQ(identity_dir(), " /x/id ");
  }
  {
    ScopedEnv env("VLMR_IDENTITY_DIR", std::string());
    EXPECT_EQ(identity_dir(), "");
  }
  {
    // The byte c3 opens a two-byte UTF-8 sequence that is never completed, so the text is invalid.
    ScopedEnv env("VLMR_IDENTITY_DIR", std::string("/x/\xc3"));
    EXPECT_EQ(identity_dir(), "/etc/gpu-velmora/identity");
  }
  ScopedEnv env("VLMR_IDENTITY_DIR", std::nullopt);
  EXPECT_EQ(identity_dir(), "/etc/gpu-velmora/identity");
}

TEST(WriteCertsFile, PublishesWithFinalModes) {
  TempDir tmp;
  ScopedUmask umask(022);
  const fs::path dir = tmp / "certs.d" / "registry:5000";
  // The last argument selects the mode: true gives 0600 for the key, false gives 0644 for the CA.
  // The directories above the file are created as needed.
  ASSERT_TRUE(write_certs_file(dir / "client.key", "KEY", true).has_value());
  ASSERT_TRUE(write_certs_file(dir / "ca.crt", "CA", false).has_value());
  EXPECT_EQ(read_text(dir / "client.key"), "KEY");
  EXPECT_EQ(identity_mode_of(dir / "client.key"), 0600u);
  EXPECT_EQ(identity_mode_of(dir / "ca.crt"), 0644u);
  ASSERT_TRUE(write_certs_file(dir / "client.key", "KEY2", true).has_value());
  EXPECT_EQ(read_text(dir / "client.key"), "KEY2");
  EXPECT_EQ(identity_names_in(dir), (std::set<std::string>{"ca.crt", "client.key"}));
}

TEST(WriteCertsFile, FailuresLeaveNothingBehind) {
  TempDir tmp;
  EXPECT_EQ(write_certs_file("/", "x", false).error(), "certificate path has no parent");
  // A regular file where a directory is needed makes the first step fail. The prefixes "create",
  // "write" and "publish" tell which step went wrong.
  write_text(tmp / "file", "");
  auto parent_is_file = write_certs_file(tmp / "file" / "ca.crt", "x", false);
  ASSERT_FALSE(parent_is_file.has_value());
  EXPECT_TRUE(parent_is_file.error().starts_with("create certs.d: ")) << parent_is_file.error();

  // A non-empty directory at the target lets the temporary file be written in full and makes only
  // the final rename fail.
  fs::create_directories(tmp / "d" / "client.key" / "inside");
  auto over_dir = write_certs_file(tmp / "d" / "client.key", "KEY", true);
  ASSERT_FALSE(over_dir.has_value());
  EXPECT_TRUE(over_dir.error().starts_with("publish certs.d: ")) << over_dir.error();
  EXPECT_EQ(identity_names_in(tmp / "d"), std::set<std::string>{"client.key"});

  // A key that cannot be written in full leaves neither a partial key nor its temporary file.
  fs::create_directories(tmp / "e");
  write_text(tmp / "e" / "client.key", "OLD");
  {
    // The new key has 12 bytes, so it runs into the 4-byte limit partway. The 3-byte "OLD" has to
    // stay in place.
    testing::ScopedFileSizeLimit limit(4);
    auto short_write = write_certs_file(tmp / "e" / "client.key", "A LONGER KEY", true);
    ASSERT_FALSE(short_write.has_value());
    EXPECT_TRUE(short_write.error().starts_with("write certs.d: ")) << short_write.error();
  }
  EXPECT_EQ(identity_names_in(tmp / "e"), std::set<std::string>{"client.key"});
  EXPECT_EQ(read_text(tmp / "e" / "client.key"), "OLD");
}

TEST(HandoverEnv, ReportedUntilTheTakeoverCompletes) {
  ScopedEnv g("VLMR_HANDOVER_GENERATION", std::string("gen-3"));
  ScopedEnv t("VLMR_HANDOVER_TOKEN", std::string("tok"));
  ScopedEnv p("VLMR_HANDOVER_GATEWAY_PORT", std::string("8300"));
  ScopedEnv o("VLMR_HANDOVER_OLD_PID", std::string("4242"));
  // The four variables are read together, and the port arrives as a number.
  auto env = current_handover_env();
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->generation, "gen-3");
  EXPECT_EQ(env->gateway_port, 8300);
  core::handover_env_consumed().store(true);
  EXPECT_EQ(current_handover_env(), std::nullopt);
  // The flag is shared by the whole process. Without this reset the last check would pass because
  // of the flag and not because of the pid, and later tests would see the handover as finished.
  core::handover_env_consumed().store(false);
  // A pid of 0 names no single process, so it discards the whole handover record although the
  // other three values are still valid.
  ScopedEnv bad("VLMR_HANDOVER_OLD_PID", std::string("0"));
  EXPECT_EQ(current_handover_env(), std::nullopt);
}

}  // namespace
}  // namespace velmora::link
