// logind's record of seat0, as sd-login reads it under /run/systemd, replaced
// for the test's private mount namespace (tests/support/private_tmp.hpp):
// nobody at seat0 (a machine without a graphical login), or one user's
// graphical session "c1" there. Every process started afterwards sees it.
// The destructor unmounts it.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace marivolte::testing {

class FakeSeat {
 public:
  explicit FakeSeat(std::optional<uint32_t> uid) {
    const bool booted = std::filesystem::is_directory(kRun + "/system");
    if (::mount("tmpfs", kRun.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      why_ = std::string("cannot mount over ") + kRun + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
    for (const char* d : {"/seats", "/sessions", "/users"}) ::mkdir((kRun + d).c_str(), 0755);
    if (booted) ::mkdir((kRun + "/system").c_str(), 0755);  // as systemd-booted as before
    set(uid);
  }
  ~FakeSeat() {
    if (mounted_) ::umount2(kRun.c_str(), MNT_DETACH);
  }
  FakeSeat(const FakeSeat&) = delete;
  FakeSeat& operator=(const FakeSeat&) = delete;

  // The empty text when the record is in place, else why not.
  const std::string& why_not() const { return why_; }

  // `uid` at seat0 in a graphical session; nothing: nobody.
  void set(std::optional<uint32_t> uid) {
    std::error_code ec;
    std::filesystem::remove(kRun + "/seats/seat0", ec);
    std::filesystem::remove(kRun + "/sessions/c1", ec);
    if (!uid) return;
    const std::string u = std::to_string(*uid);
    std::ofstream(kRun + "/sessions/c1") << "UID=" << u
                                         << "\nACTIVE=1\nSTATE=active\nTYPE=x11\nCLASS=user\nSEAT=seat0\n";
    std::ofstream(kRun + "/seats/seat0") << "ACTIVE=c1\nACTIVE_UID=" << u << "\nSESSIONS=c1\nUIDS=" << u << "\n";
  }

 private:
  inline static const std::string kRun = "/run/systemd";
  bool mounted_ = false;
  std::string why_;
};

}  // namespace marivolte::testing
