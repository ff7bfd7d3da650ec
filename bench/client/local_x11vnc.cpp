#include "bench/client/local_x11vnc.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/support/loopback_port.hpp"

namespace bench_client {
namespace {

using kmr_common::make_error;
using namespace std::chrono_literals;

constexpr const char* kX11vnc = "/usr/bin/x11vnc";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The port from x11vnc's "PORT=N" line, once the whole line is there.
uint16_t reported_port(const std::string& log) {
  auto at = log.rfind("PORT=", 0) == 0 ? 0 : log.find("\nPORT=");
  if (at == std::string::npos) return 0;
  if (log[at] == '\n') ++at;
  if (log.find('\n', at) == std::string::npos) return 0;
  const long p = std::strtol(log.c_str() + at + 5, nullptr, 10);
  return p > 0 && p < 65536 ? uint16_t(p) : 0;
}

std::string tail(const std::string& log) { return log.size() > 2000 ? log.substr(log.size() - 2000) : log; }

}  // namespace

kmr_common::Result<std::unique_ptr<LocalX11vnc>> LocalX11vnc::start(const std::string& display,
                                                                     std::chrono::milliseconds timeout,
                                                                     const std::vector<std::string>& extra) {
  if (::access(kX11vnc, X_OK) != 0) return make_error("x11vnc is not installed (scripts/install-deps)");
  const uint16_t port = bench_support::free_loopback_port();
  if (port == 0) return make_error("no free loopback port");
  char path[] = "/tmp/kmr-x11vnc-XXXXXX";
  const int log = ::mkstemp(path);
  if (log < 0) return make_error("no temporary log file");
  // -norc: no rc file of the machine's user changes the stock settings.
  std::vector<std::string> argv = {kX11vnc, "-norc",          "-display", display, "-localhost", "-rfbport",
                                   std::to_string(port), "-nopw", "-shared", "-forever"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log);
    ::unlink(path);
    return make_error("fork failed");
  }
  if (pid == 0) {
    // Only async-signal-safe calls here: the bench process has threads.
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(log);
  std::unique_ptr<LocalX11vnc> vnc(new LocalX11vnc(pid, path));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string text = read_file(vnc->log_);
    vnc->port_ = reported_port(text);
    if (vnc->port_ != 0) return vnc;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      vnc->pid_ = -1;
      return make_error("x11vnc ended before it listened: " + tail(read_file(vnc->log_)));
    }
    if (std::chrono::steady_clock::now() >= deadline) return make_error("x11vnc did not listen in time: " + tail(text));
    std::this_thread::sleep_for(20ms);  // a log file has no readiness to wait on
  }
}

LocalX11vnc::~LocalX11vnc() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // It writes its statistics on the way out; a hung one is killed.
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
      gone = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (!log_.empty()) ::unlink(log_.c_str());
}

}  // namespace bench_client
