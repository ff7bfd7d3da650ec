#include "platform/restore_keeper.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "kmr_common/log/log.hpp"

extern char** environ;

namespace platform {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::platform::keeper"};
constexpr std::chrono::milliseconds kReadyWait{30000};

// One line from the owner, at most 4 KiB: none when the stream ended first.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 4096) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

}  // namespace

kmr_common::Result<std::unique_ptr<RestoreKeeper>> RestoreKeeper::start(const std::vector<std::string>& argv,
                                                                         const std::string& hello,
                                                                         const std::string& what) {
  if (argv.empty()) return kmr_common::make_error(what + ": no keeper to start");
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return kmr_common::make_error(what + ": no socket for its keeper: " + std::strerror(errno));
  }
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  (void)posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return kmr_common::make_error(what + ": its keeper did not start: " + std::strerror(rc));
  }
  auto k = std::unique_ptr<RestoreKeeper>(new RestoreKeeper(sv[0], pid, what));
  k->release();  // until it is up, there is nothing for it to restore
  const std::string line = hello + "\n";
  // A keeper that ends at once may be gone before the display reaches it; what
  // it said before it went is read below either way, so the error is the same
  // however fast it ended.
  (void)::send(sv[0], line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer;
  while (answer.size() < 256 && answer.find('\n') == std::string::npos) {
    pollfd p{sv[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kReadyWait.count())) <= 0) break;
    char buf[64];
    const ssize_t n = ::recv(sv[0], buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  if (answer != "ready\n") {
    const std::string why = answer.substr(0, answer.find('\n'));
    return kmr_common::make_error(what + ": its keeper did not come up" + (why.empty() ? std::string() : ": " + why));
  }
  k->released_ = false;
  return k;
}

RestoreKeeper::~RestoreKeeper() {
  if (released_) (void)::send(fd_, "off\n", 4, MSG_NOSIGNAL);
  ::close(fd_);
  // It ends at once after "off", and after its restore otherwise.
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  KMR_LOG_WARN(logger, "{}: its keeper {} did not end; stopped", what_, pid_);
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::optional<std::string> keeper_hello() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_IGN);
  return read_line(0);
}

void keeper_answer(const std::string& text) {
  const std::string line = text + "\n";
  (void)::send(1, line.data(), line.size(), MSG_NOSIGNAL);
}

bool keeper_owner_died() {
  for (;;) {
    auto line = read_line(0);
    if (!line) return true;
    if (*line == "off") return false;
  }
}

}  // namespace platform
