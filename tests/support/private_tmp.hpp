// Gives the calling thread, and everything it starts from then on, a /tmp of
// its own (a private mount namespace over a fresh tmpfs), so that a test's
// servers never reach or replace the sockets of a real session or of another
// test run on this machine under the same user. Once per process.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace marivolte::testing {

// The empty text when the private /tmp is in place, else why not (tests skip).
inline const std::string& private_tmp() {
  static const std::string why = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
      return std::string("no private /tmp: ") + std::strerror(errno);
    }
    return "";
  }();
  return why;
}

}  // namespace marivolte::testing
