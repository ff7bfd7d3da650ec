#include "tests/support/root_ipc_base.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kmr_common/config/paths.hpp"

namespace marivolte::testing {
namespace {

struct TestRootIpcBase {
  std::string dir;
  pid_t maker = ::getpid();
  TestRootIpcBase() {
    std::string t = "/tmp/veltrano-root-ipc-XXXXXX";
    if (::mkdtemp(t.data()) == nullptr || ::chmod(t.c_str(), 01777) != 0) return;
    dir = t;
    kmr_common::config::testing::set_root_ipc_base(dir);
  }
  ~TestRootIpcBase() { drop(); }
  void drop() {
    // Forked children leave it to the test program that made it.
    if (dir.empty() || ::getpid() != maker) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    dir.clear();
  }
};

TestRootIpcBase& base() {
  static TestRootIpcBase b;
  return b;
}

// Made before main, so no test sees the machine's /run.
const bool made = (base(), true);

}  // namespace

void drop_test_root_ipc_base() {
  base().drop();
  kmr_common::config::testing::set_root_ipc_base(std::nullopt);
}

}  // namespace marivolte::testing
