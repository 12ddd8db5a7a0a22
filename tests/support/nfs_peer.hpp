// nfs-ganesha (FSAL VFS) on 127.0.0.1 as a real NFS origin, started by scripts/nfs-peer.sh with
// its configuration, logs, state and exported folders in a temporary directory, on ports that
// were free. Clients must be told both ports: no portmapper answers on the host.
//
// The main server speaks NFSv3 and MOUNT3 over TCP with AUTH_UNIX and exports
//   "/export"    export_dir(): read-write, root not squashed, READ and WRITE of up to 1 MiB
//                (FSINFO says 1 MiB for both maxima and preferences);
//   "/reserved"  reserved_dir(): the same, but its NFS calls from a port at or above 1024 are
//                refused (MSG_DENIED, AUTH_TOOWEAK; its MNT still succeeds).
// It sees changes made to its folders directly at once (no attribute caching), so a test writes
// its fixture files with std::filesystem, in a subfolder of its own, and reads them over NFS.
// A second server speaks NFSv4 only on v4_only_port(): a MNT call there is answered with
// PROG_UNAVAIL, an NFSv3 call with PROG_MISMATCH.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "modules/manifest.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {

class NfsPeer {
 public:
  // The peer of this test process, started on the first call and stopped when the process exits
  // (or dies: it is bound to the calling thread's life, so call it first from the main thread).
  static NfsPeer& instance();

  NfsPeer();
  ~NfsPeer();
  NfsPeer(const NfsPeer&) = delete;
  NfsPeer& operator=(const NfsPeer&) = delete;

  std::uint16_t nfs_port() const { return nfs_port_; }
  std::uint16_t mount_port() const { return mount_port_; }
  // The NFSv4-only server: give it as both the NFS and the MOUNT port.
  std::uint16_t v4_only_port() const { return v4_port_; }

  const std::filesystem::path& dir() const { return dir_.path(); }
  // The folders served as "/export" and "/reserved".
  std::filesystem::path export_dir() const { return dir() / "export"; }
  std::filesystem::path reserved_dir() const { return dir() / "reserved"; }

  // Host "127.0.0.1", export "/export", the given subpath and both ports.
  core::NfsOrigin settings(std::optional<std::string> subpath = {}) const;
  // The same for the export "/reserved".
  core::NfsOrigin reserved_settings() const;

  // Stops (SIGSTOP) and continues (SIGCONT) the main server: while stopped it accepts
  // connections but answers nothing. A test that pauses resumes in a scope guard, or every later
  // test of the process sees a silent server.
  void pause();
  void resume();

  // What the script said (on a failure, the end of the servers' logs too).
  std::string log() const;

  // Why nfs-ganesha cannot run here (tests skip) or failed to start although it should have.
  const std::optional<std::string>& skip_reason() const { return skip_reason_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  pid_t server_pid_ = -1;
  std::uint16_t nfs_port_ = 0;
  std::uint16_t mount_port_ = 0;
  std::uint16_t v4_port_ = 0;
  std::optional<std::string> skip_reason_;
  std::optional<std::string> error_;
};

#define VLMR_REQUIRE_NFS(peer)                                       \
  do {                                                               \
    if ((peer).skip_reason()) GTEST_SKIP() << *(peer).skip_reason(); \
    if ((peer).error()) GTEST_FAIL() << *(peer).error();             \
  } while (0)

}  // namespace velmora::testing
