// The root daemon admits a user's server only when both run from one folder,
// as an installation has them: a folder of hard links to the test's builds.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace marivolte::e2e {

namespace fs = std::filesystem;

class SiblingInstall {
 public:
  explicit SiblingInstall(const char* daemon_exe) {
    dir_ = fs::path(VELTRANO_EXE).parent_path() / ("sibling-install-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directory(dir_, ec);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, ec);
    fs::create_hard_link(VELTRANO_EXE, veltrano(), ec);
    if (!ec) fs::create_hard_link(daemon_exe, daemon(), ec);
    ok_ = !ec;
  }
  ~SiblingInstall() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::string veltrano() const { return (dir_ / "veltrano").string(); }
  std::string daemon() const { return (dir_ / "service").string(); }

 private:
  fs::path dir_;
  bool ok_ = false;
};

}  // namespace marivolte::e2e
