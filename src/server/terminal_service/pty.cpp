#include "server/terminal_service/pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "kmr_common/log/log.hpp"

extern char** environ;

namespace marivolte::server::terminal_service {

namespace {

const kmr_common::log::Logger logger{"vuzadozedid::server::terminal_service"};

std::string errno_text(int e) { return std::strerror(e); }

class NativeChild final : public ChildProcess {
 public:
  explicit NativeChild(pid_t pid) : pid_(pid) {}

  kmr_common::Status kill() override {
    if (done_) return kmr_common::ok_status();
    if (::kill(pid_, SIGKILL) != 0) {
      return kmr_common::make_error("Failed to kill process " + std::to_string(pid_) + ": " + errno_text(errno));
    }
    return kmr_common::ok_status();
  }

  WaitStatus try_wait() override {
    if (done_) return *done_;
    int st = 0;
    pid_t r = -1;
    do {
      r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return {};
    if (r < 0) return WaitStatus{WaitStatus::State::kFailed, 0, errno_text(errno)};
    WaitStatus s{WaitStatus::State::kExited, 0, {}};
    if (WIFEXITED(st)) {
      s.code = static_cast<uint32_t>(WEXITSTATUS(st));
    } else if (WIFSIGNALED(st)) {
      s.code = 128u + static_cast<uint32_t>(WTERMSIG(st));
    }
    done_ = s;
    return s;
  }

  std::optional<uint32_t> process_id() const override { return static_cast<uint32_t>(pid_); }

 private:
  pid_t pid_;
  std::optional<WaitStatus> done_;
};

class NativeMaster final : public PtyMaster {
 public:
  explicit NativeMaster(UniqueFd fd) : fd_(std::move(fd)) {}
  kmr_common::Status resize(uint16_t rows, uint16_t cols) override {
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return kmr_common::make_error("Failed to resize PTY: " + errno_text(errno));
    return kmr_common::ok_status();
  }

 private:
  UniqueFd fd_;
};

bool set_cloexec(int fd) {
  const int f = ::fcntl(fd, F_GETFD);
  return f >= 0 && ::fcntl(fd, F_SETFD, f | FD_CLOEXEC) == 0;
}

// Closes [from, to]; close_range when the kernel has it, else one by one.
void close_fds(int from, int to, int max_fd) {
  if (from > to) return;
  if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) return;
  for (int fd = from; fd <= std::min(to, max_fd); ++fd) ::close(fd);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(int slave, int report, int max_fd, const char* program, char* const* argv,
                             char* const* envp) {
  if (::login_tty(slave) != 0) {
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  close_fds(3, report - 1, max_fd);
  close_fds(report + 1, INT32_MAX, max_fd);
  // The server ignores SIGPIPE; an ignored signal would survive exec.
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  const int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

void reap_now(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

class NativePtySystem final : public PtySystem {
 public:
  kmr_common::Result<SpawnedShell> spawn(uint16_t rows, uint16_t cols, const ShellCommand& cmd) override {
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, &ws) != 0) {
      KMR_LOG_WARN(logger, "openpty failed: {}", errno_text(errno));
      return kmr_common::make_error("Failed to open PTY");
    }
    UniqueFd master(m), slave(s);
    if (!set_cloexec(m) || !set_cloexec(s)) return kmr_common::make_error("Failed to open PTY");

    // Everything the child needs is built before the fork.
    std::vector<std::string> env_text;
    env_text.reserve(cmd.env.size());
    for (const auto& [k, v] : cmd.env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = cmd.program;
    std::vector<std::string> args_text = cmd.args;
    std::vector<char*> argv{program.data()};
    for (auto& a : args_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int max_fd = static_cast<int>(std::clamp<long>(open_max, 256, 65536));

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return kmr_common::make_error("Failed to spawn command");
    UniqueFd report_r(pipe_fds[0]), report_w(pipe_fds[1]);
    // Above stderr, so that the child's login_tty cannot replace it.
    if (report_w.get() <= STDERR_FILENO) {
      report_w = UniqueFd(::fcntl(report_w.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (!report_w) return kmr_common::make_error("Failed to spawn command");
    }

    const pid_t pid = ::fork();
    if (pid < 0) return kmr_common::make_error("Failed to spawn command");
    if (pid == 0) exec_child(slave.get(), report_w.get(), max_fd, program.c_str(), argv.data(), envp.data());

    slave.reset();
    report_w.reset();
    int child_errno = 0;
    ssize_t n = 0;
    do {
      n = ::read(report_r.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      KMR_LOG_WARN(logger, "Starting {} failed: {}", cmd.program, errno_text(child_errno));
      reap_now(pid);
      return kmr_common::make_error("Failed to spawn command");
    }
    auto child = child_from_pid(pid);
    auto give_up = [&](std::string text) -> kmr_common::Result<SpawnedShell> {
      (void)child->kill();
      reap_now(pid);
      return kmr_common::make_error(std::move(text));
    };
    const int fl = ::fcntl(master.get(), F_GETFL);
    if (fl < 0 || ::fcntl(master.get(), F_SETFL, fl | O_NONBLOCK) != 0) return give_up("Failed to get writer");
    UniqueFd writer(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
    if (!writer) return give_up("Failed to get writer");
    UniqueFd reader(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
    if (!reader) return give_up("Failed to get reader");
    SpawnedShell out;
    out.master = std::make_unique<NativeMaster>(std::move(master));
    out.child = std::move(child);
    out.writer = std::move(writer);
    out.reader = std::move(reader);
    return out;
  }
};

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool locale_installed(const std::string& name) {
  locale_t l = ::newlocale(LC_CTYPE_MASK, name.c_str(), locale_t(nullptr));
  if (l == locale_t(nullptr)) return false;
  ::freelocale(l);
  return true;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ShellHost process_shell_host() {
  ShellHost h;
  h.getenv = [](std::string_view k) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(k).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  h.environ = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      const size_t eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return out;
  };
  h.exists = file_exists;
  h.has_locale = locale_installed;
  return h;
}

bool is_utf8_locale(std::string_view value) {
  std::string up(value);
  std::transform(up.begin(), up.end(), up.begin(), [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; });
  return up.find("UTF-8") != std::string::npos || up.find("UTF8") != std::string::npos;
}

ShellCommand shell_command(const ShellHost& host) {
  ShellCommand cmd;
  if (auto sh = host.getenv("SHELL"); sh && !sh->empty()) {
    cmd.program = *sh;
  } else {
    cmd.program = "/bin/sh";
    for (const char* c : {"/bin/bash", "/bin/zsh", "/bin/sh"}) {
      if (host.exists(c)) {
        cmd.program = c;
        break;
      }
    }
  }
  KMR_LOG_DEBUG(logger, "Using shell: {}", cmd.program);
  cmd.args = {"-l"};
  KMR_LOG_DEBUG(logger, "Added -l flag for macOS login shell");
  cmd.env = host.environ();
  auto set = [&](const std::string& k, std::string v) {
    for (auto& [key, val] : cmd.env) {
      if (key == k) {
        val = std::move(v);
        return;
      }
    }
    cmd.env.emplace_back(k, std::move(v));
  };
  const bool full_terminfo =
      host.exists("/usr/share/terminfo/x/xterm-256color") || host.exists("/lib/terminfo/x/xterm-256color");
  const std::string term = full_terminfo ? "xterm-256color" : "xterm";
  set("TERM", term);
  KMR_LOG_DEBUG(logger, "Set TERM={} for macOS PTY", term);

  std::optional<std::string> locale;
  for (const char* k : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    if (auto v = host.getenv(k)) {
      locale = std::move(v);
      break;
    }
  }
  if (!locale || !is_utf8_locale(*locale)) {
    std::erase_if(cmd.env, [](const auto& kv) { return kv.first == "LC_ALL"; });
    const std::string ctype = host.has_locale("en_US.UTF-8") ? "en_US.UTF-8" : "C.UTF-8";
    set("LC_CTYPE", ctype);
    KMR_LOG_DEBUG(logger, "Set LC_CTYPE={} for macOS PTY", ctype);
  }
  return cmd;
}

std::shared_ptr<PtySystem> native_pty_system() { return std::make_shared<NativePtySystem>(); }

std::unique_ptr<ChildProcess> child_from_pid(pid_t pid) { return std::make_unique<NativeChild>(pid); }

}  // namespace marivolte::server::terminal_service
