/*
 * Copies single files from an NFS origin into a local part file and checks the path taken, the
 * bytes reported and the error texts. The fixture writes a hub layout into the export, and copy()
 * fills a request, runs it to its end on the fixture's runtime and adds up the received bytes. The
 * part path, the cancel flag and the byte counter outlive a single case, so a loop resets the ones
 * it changes.
 */
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "modules/weights/weights.hpp"
#include "nfs/origin_fixture.hpp"
#include "support/test_support.hpp"

namespace velmora::cache::nfs_test {
namespace {

constexpr std::uint64_t kMiB = 1048576;
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
const std::string kRepoDir = "hub/models--org--name";

using Copied = std::expected<OriginCopyStats, OriginCopyError>;

class NfsFileCopy : public OriginTest {
 public:
  fs::path part() const { return local_.path() / "model.bin"; }

  // The snapshot entry `name` as a hub leaves it: a link to the blob of the same name.
  void origin_blob(const std::string& name, const std::string& bytes) const {
    file(fs::path(kRepoDir) / "blobs" / name, bytes);
    link(fs::path(kRepoDir) / "snapshots" / kRevision / name, "../../blobs/" + name);
  }

  // `size` is that of the whole file, also when resuming, and `below` moves the origin root to a
  // subfolder of the test's folder, so that folder must bring its own hub/.
  Copied copy(const std::string& rel_path, std::uint64_t size, std::uint64_t resume_from = 0,
              const std::string& below = {}) {
    OriginFileCopy request;
    request.repo_id = "org/name";
    request.revision = kRevision;
    request.rel_path = rel_path;
    request.size = size;
    request.part_path = part();
    request.resume_from = resume_from;
    request.cancelled = cancelled_;
    // Only kReceived adds to the total, so progress of another kind cannot inflate it.
    request.progress = [this](CopyProgress kind, std::uint64_t bytes) {
      if (kind == CopyProgress::kReceived) received_ += bytes;
    };
    return runtime_.block_on(copy_nfs_origin_file(
        peer().settings(below.empty() ? name_ : name_ + "/" + below), std::move(request)));
  }

  testing::TempDir local_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t received_ = 0;
};

// Below 8 MiB left the copy is one READ stream; from 8 MiB the striped reader takes it. Either
// way a resumed part keeps its prefix and gets exactly the rest.
TEST_F(NfsFileCopy, CopiesTheRestInOneStreamOrStriped) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint64_t resume_from;
    bool striped;
  };
  // The choice goes by what is left, not by the file size: the third file has 8388610 bytes, more
  // than 8 MiB, but with 3 already present 8388607 remain and one stream is expected.
  const Case cases[] = {
      {"8 MiB - 1", 8 * kMiB - 1, 0, false},
      {"8 MiB", 8 * kMiB, 0, true},
      {"resumed, 8 MiB - 1 left", 8 * kMiB + 2, 3, false},
      {"resumed, 8 MiB left", 8 * kMiB + 3, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("f{}-{}.bin", c.size, c.resume_from);
    const std::string bytes = pattern(c.size);
    origin_blob(name, bytes);
    // The cases share one part path, so the previous case's file has to go before this one's
    // prefix is written.
    fs::remove(part());
    if (c.resume_from > 0) testing::write_text(part(), bytes.substr(0, c.resume_from));
    received_ = 0;

    const Copied copied = copy(name, c.size, c.resume_from);

    ASSERT_TRUE(copied) << copied.error().text;
    EXPECT_EQ(copied->striped, c.striped);
    EXPECT_EQ(copied->bytes, c.size - c.resume_from);
    EXPECT_EQ(received_, c.size - c.resume_from);
    // Compared as a bool, since a mismatch under EXPECT_EQ would print strings of 8 MiB.
    EXPECT_TRUE(testing::read_text(part()) == bytes);
  }
}

TEST_F(NfsFileCopy, FailuresNameWhatIsMissing) {
  file(fs::path(kRepoDir) / "snapshots" / kRevision / "sub" / "small.bin", "12345");
  // "elsewhere" has no hub/ and "other" has an empty one, so the first two cases stop at different
  // steps of the path.
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "other" / "hub");
  struct Case {
    const char* name;
    std::string rel_path;
    std::uint64_t size;
    std::string below;
    bool cancelled;
    std::string text;
  };
  const Case cases[] = {
      {"no hub", "sub/small.bin", 5, "elsewhere", false, "nfs origin: hub dir vanished"},
      {"no repository", "sub/small.bin", 5, "other", false,
       "nfs origin: repo models--org--name vanished"},
      {"no file", "sub/absent.bin", 5, "", false, "nfs origin: file sub/absent.bin not found"},
      {"a directory", "sub", 0, "", false, "nfs origin: file sub not found"},
      {"size differs", "sub/small.bin", 6, "", false, "origin file size differs from the plan"},
      {"cancelled", "sub/small.bin", 5, "", true, std::string(kTransferCancelled)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cancelled_->store(c.cancelled);
    const Copied copied = copy(c.rel_path, c.size, 0, c.below);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text, c.text);
    // Cancelling is reported with the same kind as the other failures and differs by its text
    // alone.
    EXPECT_EQ(copied.error().kind, kOriginFailureCall);
    EXPECT_FALSE(fs::exists(part()));
  }
}

}  // namespace
}  // namespace velmora::cache::nfs_test
