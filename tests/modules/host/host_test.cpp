/*
 * Exercises browsing and creating host folders, from the path helpers up to the commands as a
 * controller sends them. A request's path text is checked first, then resolved through existing
 * links, then judged by the fixed policy, and only then listed or created; the tests follow that
 * order and check that refusals leave the disk as it was. Problems with a browsed path come back
 * as data in a successful reply, whereas a refused mkdir is a failed command. Expected paths are
 * built from canonical temporary folders, since the answers name resolved places.
 */
#include "modules/host/host.hpp"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/host/policy.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;
using json::OJson;

constexpr std::string_view kHostAllowed = "Allowed by the fixed node policy.";
constexpr std::string_view kHostDeeper =
    "Browse to a specific subdirectory before selecting a cache folder.";
// Closes the scope object but not the one around it, so that more fields or the final brace can
// follow.
constexpr std::string_view kHostScope =
    R"("scope":{"root":"/","reason":"Sensitive system trees are excluded by the fixed node policy."})";

// Built by the JSON writer, so a NUL or a quote in the path is escaped and reaches the command
// intact.
std::string host_payload(const fs::path& path) { return OJson{{"path", path.native()}}.dump(); }

// A module kit and a folder of the test's own; paths are canonical so answers compare whole.
struct HostFixture {
  testing::ModuleKit kit;
  testing::TempDir temp;
  // Reads temp, so it must stay declared after it.
  fs::path dir = fs::canonical(temp.path());

  // Expects success even where the path is refused: such answers carry their error inside data.
  OJson browse(std::string_view payload) {
    OJson reply = kit.command_text(std::string(kHostBrowseCommand), payload);
    EXPECT_EQ(reply["success"], true) << reply.dump();
    return reply["data"];
  }
  OJson mkdir(std::string_view payload) {
    return kit.command_text(std::string(kHostMkdirCommand), payload);
  }
};

// The calling thread without the capabilities that let root read any folder, so that a folder
// of mode 000 is as closed to it as to any other user; restored on destruction.
class HostWithoutDacOverride {
 public:
  HostWithoutDacOverride() {
    // Version 3 spreads the capability bits over two 32-bit words, hence the arrays of two; pid 0
    // means the calling thread.
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    // If the current sets cannot be read, active_ stays false and the destructor changes nothing.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Both bits are below 32, so the first word holds them. The permitted set is left alone, which
    // is what allows the destructor to raise the effective bits again.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~HostWithoutDacOverride() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  HostWithoutDacOverride(const HostWithoutDacOverride&) = delete;
  HostWithoutDacOverride& operator=(const HostWithoutDacOverride&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// ---- path texts -------------------------------------------------------------------------------

TEST(HostPathText, AcceptsAbsolutePathsThatNeverGoUp) {
  struct HostTextCase {
    std::string text;
    const char* error;  // null: accepted unchanged
  };
  // The order of the checks shows in the rows: the relative "rel\0/x" is refused for its NUL, and
  // " /data" is not trimmed but counts as relative. A component goes up only if it is exactly
  // "..", so "..." and "..x" are plain names.
  const HostTextCase cases[] = {
      {"", "bad payload: path is required"},
      {std::string("/tmp/\0x", 7), "bad payload: path must not contain a NUL byte"},
      {std::string("/tmp\0", 5), "bad payload: path must not contain a NUL byte"},
      {std::string("rel\0/x", 6), "bad payload: path must not contain a NUL byte"},
      {" \t\n", "bad payload: path is required"},
      {"rel/x", "bad payload: path must be absolute"},
      {" /data", "bad payload: path must be absolute"},
      {"/a/../b", "bad payload: path traversal ('..') is not allowed"},
      {"/..", "bad payload: path traversal ('..') is not allowed"},
      {"/a/b/..", "bad payload: path traversal ('..') is not allowed"},
      {"/a/...", nullptr},
      {"/a/..x/b", nullptr},
      {"//a//./b/", nullptr},
      {"/", nullptr},
  };
  for (const HostTextCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto checked = model_import::check_host_path_text(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(checked) << checked.error().to_string();
      EXPECT_EQ(*checked, c.text);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().to_string(), c.error);
    }
  }
}

TEST(HostPathResolve, AppendsTheMissingRestToTheCanonicalAncestor) {
  testing::TempDir temp;
  const fs::path dir = fs::canonical(temp.path());
  fs::create_directories(dir / "real/inner");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // A link to itself and a link to nothing: both exist as entries but have no canonical place.
  fs::create_symlink(dir / "loop", dir / "loop");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct HostResolveCase {
    std::string text;
    fs::path resolved;
  };
  // The part that exists is made canonical and the rest is appended without its dots and doubled
  // slashes: link/new becomes real/new. Links that lead nowhere stay in the result by their own
  // name, which leaves it to the creating step to refuse them.
  const std::vector<HostResolveCase> cases = {
      {"/", "/"},
      {dir.native() + "/real/inner", dir / "real/inner"},
      {dir.native() + "//real/./new/deeper/", dir / "real/new/deeper"},
      {dir.native() + "/link/new", dir / "real/new"},
      {dir.native() + "/link/inner", dir / "real/inner"},
      {dir.native() + "/loop/x", dir / "loop/x"},
      {dir.native() + "/dangling/x", dir / "dangling/x"},
  };
  for (const HostResolveCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto resolved = model_import::resolve_host_path(c.text);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(*resolved, c.resolved);
  }
}

TEST(HostPathWithin, ComparesTheCanonicalCandidateByComponents) {
  testing::TempDir temp;
  const fs::path dir = fs::canonical(temp.path());
  fs::create_directories(dir / "root/sub");
  fs::create_directories(dir / "rootless");
  // By its text root/escape lies in the root and inward does not; followed to their targets it is
  // the other way round.
  fs::create_directory_symlink(dir / "rootless", dir / "root/escape");
  fs::create_directory_symlink(dir / "root/sub", dir / "inward");
  EXPECT_TRUE(model_import::path_is_within(dir / "root", dir / "root"));
  EXPECT_TRUE(model_import::path_is_within(dir / "root", dir / "root/sub/"));
  EXPECT_TRUE(model_import::path_is_within(dir / "root", dir / "inward"));
  EXPECT_FALSE(model_import::path_is_within(dir / "root", dir / "rootless"));
  EXPECT_FALSE(model_import::path_is_within(dir / "root", dir / "root/escape"));
  // A candidate that does not exist counts as outside, even directly below the root.
  EXPECT_FALSE(model_import::path_is_within(dir / "root", dir / "root/missing"));
}

// ---- status and ownership ---------------------------------------------------------------------

TEST(HostModule, OwnsItsTwoCommandsAndIsAvailableOutsideTheProcessRuntime) {
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  testing::ModuleKit kit;
  const HostModule module;
  EXPECT_EQ(std::vector<std::string_view>(module.commands().begin(), module.commands().end()),
            (std::vector<std::string_view>{"cmd:host_mkdir", "cmd:host_browse"}));
  const core::ModuleStatus status = module.status(*kit.context());
  EXPECT_EQ(status.name, "host");
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "fixed browse scope /; system paths excluded");
  // Ownership goes by the exact command, not by the shared "host_" beginning. The module is called
  // directly here, without the kit's dispatch.
  auto foreign = kit.rt().block_on(module.handle("cmd:host_led", json::Value(), kit.context()));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(),
            "capability unavailable: host owns no command cmd:host_led");
}

TEST(HostModule, TheProcessRuntimeRefusesBothCommands) {
  // Set before the kit and the module are built, so it holds whether they read it then or on a
  // later call.
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", "Process");
  HostFixture f;
  const HostModule module;
  const core::ModuleStatus status = module.status(*f.kit.context());
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.detail, "host filesystem controls unavailable in process runtime");
  // Both ways in are tried: the module's own handle, and the dispatch, whose refusal puts the
  // module's name before the same detail.
  for (std::string_view type : module.commands()) {
    SCOPED_TRACE(type);
    auto refused = f.kit.rt().block_on(module.handle(
        std::string(type), json::parse(host_payload(f.dir / "x")).value(), f.kit.context()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "capability unavailable: host filesystem controls unavailable in process runtime");
    OJson reply = f.kit.command_text(std::string(type), host_payload(f.dir / "x"));
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"],
              "capability unavailable: host — host filesystem controls unavailable in process "
              "runtime");
  }
  EXPECT_FALSE(fs::exists(f.dir / "x"));
}

// ---- browsing ---------------------------------------------------------------------------------

TEST(HostBrowse, BlankOrNonTextPathListsTheRootWithoutSystemTrees) {
  HostFixture f;
  // Anything without usable text under "path" falls back to the root, including an array payload
  // and a path of blanks; mkdir, by contrast, refuses a missing path.
  for (std::string_view payload : {R"({})", R"({"path":""})", R"({"path":"   "})", R"({"path":5})",
                                   R"({"path":null})", R"({"other":"/etc"})", R"([])"}) {
    SCOPED_TRACE(payload);
    const OJson data = f.browse(payload);
    EXPECT_EQ(data["path"], "/");
    EXPECT_EQ(data["exists"], true);
    EXPECT_TRUE(data["parent"].is_null());
    EXPECT_EQ(data["verdict"], "traversable");
    EXPECT_EQ(data["reason"], std::string(kHostDeeper));
    ASSERT_TRUE(data["dirs"].is_array());
    std::vector<std::string> names;
    for (const OJson& entry : data["dirs"]) {
      names.push_back(entry["name"].get<std::string>());
      EXPECT_NE(entry["verdict"], "denied") << entry.dump();
    }
    for (const char* denied : {"etc", "proc", "usr", "sys", "dev", "bin"}) {
      EXPECT_EQ(std::ranges::find(names, denied), names.end()) << denied;
    }
    EXPECT_TRUE(std::ranges::is_sorted(names));
  }
}

TEST(HostBrowse, PathProblemsAnswerAsDataWithTheScope) {
  HostFixture f;
  fs::create_directory_symlink("/etc/ssl", f.dir / "certs");
  testing::write_text(f.dir / "file", "x");
  struct HostBrowseErrorCase {
    std::string payload;
    std::string error;
  };
  // The error quotes the resolved path, so "/usr/" appears as "/usr". A missing folder below a
  // system directory gets the policy's refusal and not an answer that it does not exist.
  const std::vector<HostBrowseErrorCase> cases = {
      {R"({"path":"/etc"})", R"("/etc" is at or under the system directory /etc)"},
      {R"({"path":"/usr/"})", R"("/usr" is at or under the system directory /usr)"},
      {R"({"path":"/var/lib/docker/volumes/missing"})",
       R"("/var/lib/docker/volumes/missing" is at or under the system directory /var/lib/docker)"},
      // The place is judged, not the name it is reached by.
      {host_payload(f.dir / "certs"), R"("/etc/ssl" is at or under the system directory /etc)"},
      {R"({"path":"rel/x"})", "bad payload: path must be absolute"},
      // Cut at the NUL, the path would list the folder before it.
      {host_payload(f.dir.native() + std::string("/\0x", 3)),
       "bad payload: path must not contain a NUL byte"},
      {host_payload(f.dir / "../x"), "bad payload: path traversal ('..') is not allowed"},
      {host_payload(f.dir / "file"), "cannot read directory: Not a directory (os error 20)"},
  };
  for (const HostBrowseErrorCase& c : cases) {
    SCOPED_TRACE(c.payload);
    // Comparing the whole text proves that error and scope are the only fields: no path, dirs or
    // verdict accompanies a refusal.
    EXPECT_EQ(json::dump_compact(f.browse(c.payload)),
              R"({"error":)" + OJson(c.error).dump() + "," + std::string(kHostScope) + "}");
  }
}

TEST(HostBrowse, ListsAllowedFoldersByNameWithTheirCanonicalPlaces) {
  HostFixture f;
  const fs::path listed = f.dir / "listed";
  // Of these names .git is the one that must not be listed; .cache shows that a leading dot alone
  // does not hide a folder.
  for (const char* name : {".cache", ".git", "b", "a", "\xff\xfe"}) {
    fs::create_directories(listed / name);
  }
  fs::create_directories(f.dir / "elsewhere/real");
  // The link to /etc must vanish because its target is denied, the next one must be listed by its
  // own name with the target's path, and the two that lead nowhere are no folders at all.
  fs::create_directory_symlink("/etc", listed / "system");
  fs::create_directory_symlink(f.dir / "elsewhere/real", listed / "shortcut");
  fs::create_symlink(f.dir / "nowhere", listed / "dangling");
  fs::create_symlink(listed / "loop", listed / "loop");
  testing::write_text(listed / "notes.txt", "x");

  const OJson data = f.browse(host_payload(listed));
  auto entry = [&](const std::string& name, const fs::path& path) {
    return R"({"name":)" + OJson(name).dump() + R"(,"path":)" + OJson(path.native()).dump() +
           R"(,"verdict":"selectable","reason":")" + std::string(kHostAllowed) + R"("})";
  };
  // Compared as one string, which also fixes the order of the keys and of the entries: they come
  // in name order, with the undecodable name last.
  EXPECT_EQ(json::dump_compact(data),
            R"({"path":)" + OJson(listed.native()).dump() + R"(,"exists":true,"parent":)" +
                OJson(f.dir.native()).dump() + R"(,"dirs":[)" + entry(".cache", listed / ".cache") +
                "," + entry("a", listed / "a") + "," + entry("b", listed / "b") + "," +
                entry("shortcut", f.dir / "elsewhere/real") + "," +
                // A name that is not UTF-8 reaches the controller with replacement characters.
                entry("\ufffd\ufffd", listed / "\ufffd\ufffd") + "]," + std::string(kHostScope) +
                R"(,"verdict":"selectable","reason":")" + std::string(kHostAllowed) + R"("})");
}

TEST(HostBrowse, AMissingFolderAnswersItsResolvedPlaceAndVerdict) {
  HostFixture f;
  fs::create_directories(f.dir / "real");
  fs::create_directory_symlink(f.dir / "real", f.dir / "link");
  // The link is resolved and the two missing levels are appended, so even the parent in the answer
  // is a folder that does not exist yet.
  const OJson data = f.browse(host_payload(f.dir / "link/gone/deeper"));
  EXPECT_EQ(json::dump_compact(data),
            R"({"path":)" + OJson((f.dir / "real/gone/deeper").native()).dump() +
                R"(,"exists":false,"parent":)" + OJson((f.dir / "real/gone").native()).dump() +
                R"(,"dirs":[],)" + std::string(kHostScope) +
                R"(,"verdict":"selectable","reason":")" + std::string(kHostAllowed) + R"("})");
  EXPECT_FALSE(fs::exists(f.dir / "real/gone"));
}

std::size_t host_resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  // The first two fields of statm are total and resident size, both in pages, hence the
  // multiplication by the page size.
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Left to glibc, the heap of a 20,000-folder listing and its reply stays resident (some 25 MB)
// after the reply is gone.
TEST(HostBrowse, ALargeListingGivesItsHeapBackOnceTheReplyIsGone) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in its own quarantine";
#endif
#endif
  HostFixture f;
  const fs::path big = f.dir / "big";
  fs::create_directory(big);
  constexpr std::size_t kFolders = 20000;
  for (std::size_t i = 0; i < kFolders; ++i) {
    ASSERT_EQ(::mkdir((big / ("model-folder-" + std::to_string(i))).c_str(), 0755), 0);
  }
  // Taken after the fixture and the folders are set up, so that growth from here on belongs to the
  // browse.
  const std::size_t before = host_resident_bytes();
  // The reply is a temporary that dies with this statement, so the test itself holds none of it
  // while it waits below.
  EXPECT_EQ(f.browse(host_payload(big))["dirs"].size(), kFolders);

  // 8 MiB, or 8388608 bytes: room for ordinary noise, yet well under the growth that an unreturned
  // heap would show.
  constexpr std::size_t kSlack = std::size_t{8} << 20;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Memory may go back a moment after the answer, so the size is polled; after 30 seconds the loop
  // ends and the check below decides.
  while (host_resident_bytes() > before + kSlack && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(host_resident_bytes(), before + kSlack)
      << "resident before " << (before >> 20) << " MiB";
}

TEST(HostBrowse, AFolderThatCannotBeOpenedIsListedAsPermissionDenied) {
  testing::TempDir temp;
  const fs::path dir = fs::canonical(temp.path());
  fs::create_directories(dir / "locked");
  fs::create_directories(dir / "open");
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  // browse_host on this thread: the module's command would run it on a pool thread that keeps
  // root's override of folder permissions.
  HostWithoutDacOverride closed;
  const OJson listing = browse_host(json::parse(host_payload(dir)).value());
  ASSERT_EQ(listing["dirs"].size(), 2u) << listing.dump();
  EXPECT_EQ(listing["dirs"][0]["name"], "locked");
  EXPECT_EQ(listing["dirs"][0]["error"], "permission denied");
  // The verdict speaks for the policy alone; that the folder cannot be read is told separately in
  // error.
  EXPECT_EQ(listing["dirs"][0]["verdict"], "selectable");
  EXPECT_FALSE(listing["dirs"][1].contains("error"));
  const OJson inside = browse_host(json::parse(host_payload(dir / "locked")).value());
  EXPECT_EQ(inside["error"], "cannot read directory: Permission denied (os error 13)");
}

// ---- creating folders -------------------------------------------------------------------------

TEST(HostMkdir, RefusalsAreCommandErrors) {
  HostFixture f;
  testing::write_text(f.dir / "file", "x");
  struct HostMkdirErrorCase {
    std::string payload;
    std::string error;
  };
  // /var and / may be browsed but not chosen, so naming them as the folder to create is refused
  // with the advice to go deeper. The path below a regular file passes the policy and fails at the
  // creation itself, with the system's error.
  const std::vector<HostMkdirErrorCase> cases = {
      {R"({})", "bad payload: path is required"},
      {R"({"path":7})", "bad payload: path is required"},
      {R"({"path":"var"})", "bad payload: path must be absolute"},
      {R"({"path":"/tmp/../etc/x"})", "bad payload: path traversal ('..') is not allowed"},
      {host_payload(f.dir.native() + std::string("/made\0x", 7)),
       "bad payload: path must not contain a NUL byte"},
      {R"({"path":"/var"})", std::string(kHostDeeper)},
      {R"({"path":"/"})", std::string(kHostDeeper)},
      {R"({"path":"/etc/vlmr-never"})",
       R"("/etc/vlmr-never" is at or under the system directory /etc)"},
      {host_payload(f.dir / "file/sub"),
       "cannot create " + (f.dir / "file/sub").native() + ": Not a directory (os error 20)"},
  };
  for (const HostMkdirErrorCase& c : cases) {
    SCOPED_TRACE(c.payload);
    const OJson reply = f.mkdir(c.payload);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"], c.error);
  }
  EXPECT_FALSE(fs::exists("/etc/vlmr-never"));
  EXPECT_FALSE(fs::exists(f.dir / "made"));
}

TEST(HostMkdir, CreatesMissingLevelsAndAgainAnswersTheSame) {
  HostFixture f;
  const fs::path target = f.dir / "one/two";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const OJson reply = f.mkdir(host_payload(target));
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(json::dump_compact(reply["data"]),
              R"({"ok":true,"path":)" + OJson(target.native()).dump() + R"(,"exists":true})");
    EXPECT_TRUE(fs::is_directory(target));
  }
}

TEST(HostMkdir, AnExistingLinkToAnAllowedFolderIsFollowedAtResolution) {
  HostFixture f;
  fs::create_directories(f.dir / "real");
  fs::create_directory_symlink(f.dir / "real", f.dir / "link");
  const OJson reply = f.mkdir(host_payload(f.dir / "link/new"));
  EXPECT_EQ(reply["data"]["path"], (f.dir / "real/new").native()) << reply.dump();
  EXPECT_TRUE(fs::is_directory(f.dir / "real/new"));
}

TEST(HostMkdir, ADanglingLinkOnTheWayIsNeverFollowed) {
  HostFixture f;
  fs::create_directories(f.dir / "protected");
  // The target does not exist, so resolution leaves the link in the path. A creation that followed
  // it would make protected/made.
  fs::create_symlink(f.dir / "protected/made", f.dir / "trap");
  const OJson reply = f.mkdir(host_payload(f.dir / "trap/x"));
  EXPECT_EQ(reply["error"], "cannot create " + (f.dir / "trap/x").native() +
                                ": Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_empty(f.dir / "protected"));
}

// The link appears between resolution and creation, where the command cannot be paused: the
// creation step is given the resolved path with the link already planted.
TEST(HostMkdir, ALinkPlantedAfterResolutionCreatesNothingAtItsTarget) {
  struct HostRaceCase {
    const char* what;
    const char* request;   // below the folder
    const char* replaced;  // the component swapped for a link after resolution
  };
  // In the first row the swapped component was missing when the path was resolved, in the second
  // it was a real folder; a link in either position must stop the creation.
  const HostRaceCase cases[] = {
      {"at a missing component", "base/planted/x", "base/planted"},
      {"for an existing component", "base/existing/x/y", "base/existing"},
  };
  for (const HostRaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir temp;
    const fs::path dir = fs::canonical(temp.path());
    fs::create_directories(dir / "base/existing");
    fs::create_directories(dir / "denied");
    auto resolved = model_import::resolve_host_path((dir / c.request).native());
    ASSERT_TRUE(resolved) << resolved.error();
    // Does nothing in the first row, where there is no such entry; in the second it removes the
    // empty folder to make room for the link.
    fs::remove(dir / c.replaced);
    fs::create_directory_symlink(dir / "denied", dir / c.replaced);

    // The resolved path had no link at these places, so one met now is an error and not something
    // to follow.
    auto created = create_host_directories(*resolved);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code, std::errc::too_many_symbolic_link_levels);
    EXPECT_TRUE(fs::is_empty(dir / "denied"));
  }
}

}  // namespace
}  // namespace velmora::host
