// Gives the calling thread, and every process it starts from then on, a
// network of its own with only a loopback that is up. The ports a test picks
// are then its own: another test may pick the same free port at the same
// moment, and two servers of one user that listen with port reuse would
// share it, each taking the other's logins. Once per process.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace marivolte::testing {

// The empty text when the private network is in place, else why not.
inline const std::string& private_network() {
  static const std::string why = []() -> std::string {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("no network namespace: ") + std::strerror(errno);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("no socket for the loopback: ") + std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    const std::string e = up ? std::string() : std::string("the loopback does not come up: ") + std::strerror(errno);
    ::close(s);
    return e;
  }();
  return why;
}

}  // namespace marivolte::testing
