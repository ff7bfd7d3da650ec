// Gives the calling thread, and every process it starts from then on, a
// network of its own with only a loopback that is up. The ports a test picks
// are then its own: another test may pick the same free port at the same
// moment, and two servers of one user that listen with port reuse would
// share it, each taking the other's logins. Once per process.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace marivolte::testing {

// The network the process started in, held open (-1: never left). A claim
// that must hold across every test on the machine is made there: an X
// display number, which X servers also use outside any namespace (the name
// of the keymap file they compile).
inline int& original_network() {
  static int fd = -1;
  return fd;
}

// The empty text when the private network is in place, else why not.
inline const std::string& private_network() {
  static const std::string why = []() -> std::string {
    original_network() = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_network() < 0) return std::string("the network namespace cannot be held: ") + std::strerror(errno);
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
