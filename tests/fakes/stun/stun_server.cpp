#include "tests/fakes/stun/stun_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace veltrano::fakes {
namespace {

kmr_common::Result<uint16_t> free_udp_port(const std::string& ip) {
  const bool v6 = ip.find(':') != std::string::npos;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return kmr_common::make_error("not an address: " + ip);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return kmr_common::make_error("not an address: " + ip);
    len = sizeof *a;
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kmr_common::make_error(std::string("socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return kmr_common::make_error("bind " + ip + ": " + std::strerror(e));
  }
  ::close(fd);
  return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

kmr_common::Result<std::unique_ptr<StunServer>> StunServer::start(const std::string& ip, uint16_t port) {
  if (port == 0) {
    KMR_TRY_ASSIGN(port, free_udp_port(ip));
  }
  // Everything the child needs is built before fork: the test process may
  // run threads (GStreamer's among them), so the child must not allocate.
  std::vector<std::string> args{"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                                "--listening-ip=" + ip, "--listening-port=" + std::to_string(port),
                                "--log-file=stdout", "--simple-log", "--no-stdout-log"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return kmr_common::make_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a crashed test
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return std::unique_ptr<StunServer>(new StunServer(ip, port, pid));
}

StunServer::~StunServer() {
  ::kill(pid_, SIGKILL);  // a test server without state
  ::waitpid(pid_, nullptr, 0);
}

std::string StunServer::host_port() const {
  const bool v6 = ip_.find(':') != std::string::npos;
  return (v6 ? "[" + ip_ + "]" : ip_) + ":" + std::to_string(port_);
}

}  // namespace veltrano::fakes
