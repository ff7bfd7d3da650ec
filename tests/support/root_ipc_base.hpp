// Root's IPC folders in a test process. Every test program starts with them
// moved from /run/<app> to a folder of its own under /tmp (sticky and open to
// all, for the tests that plant in it as another user; root_ipc_base.cpp, in
// every test program), so a test that listens as root never makes a name in
// the machine's /run; the program removes it at exit. A test that gets a
// private /run (private_tmp.hpp) goes back to the real rule there.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kmr_common/config/paths.hpp"

namespace marivolte::testing {

class TestRootIpcBase {
 public:
  TestRootIpcBase() {
    std::string t = "/tmp/veltrano-root-ipc-XXXXXX";
    if (::mkdtemp(t.data()) == nullptr || ::chmod(t.c_str(), 01777) != 0) return;
    dir_ = t;
    kmr_common::config::testing::set_root_ipc_base(dir_);
  }
  ~TestRootIpcBase() { drop(); }
  TestRootIpcBase(const TestRootIpcBase&) = delete;
  TestRootIpcBase& operator=(const TestRootIpcBase&) = delete;

  // Removes the folder and puts root's IPC folders back under /run. Forked
  // children leave the folder to the test program that made it.
  void drop() {
    kmr_common::config::testing::set_root_ipc_base(std::nullopt);
    if (dir_.empty() || ::getpid() != maker_) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

 private:
  std::string dir_;
  pid_t maker_ = ::getpid();
};

inline TestRootIpcBase& test_root_ipc_base() {
  static TestRootIpcBase b;
  return b;
}

// Removes this process's folder and puts root's IPC folders back under /run.
inline void drop_test_root_ipc_base() { test_root_ipc_base().drop(); }

}  // namespace marivolte::testing
