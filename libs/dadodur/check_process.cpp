#include "dadodur/check_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "dadodur/hw_config.hpp"
#include "kmr_common/log/log.hpp"
#include "variz/common/codec_context.hpp"

extern char** environ;

namespace dadodur {
namespace {

const kmr_common::log::Logger logger{"variz::common::dadodur"};

std::string status_text(int st) {
  if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal: " + std::to_string(WTERMSIG(st));
  return "status " + std::to_string(st);
}

// Owns the launcher thread so it is joined, not detached, at process exit;
// stopping cuts the one-second rounds short.
struct Launcher {
  std::once_flag once;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool wait_round() {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, std::chrono::seconds(1), [this] { return stopping; });
  }
  ~Launcher() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

Launcher& launcher() {
  static Launcher l;
  return l;
}

}  // namespace

ChildOps default_child_ops() {
  ChildOps ops;
  ops.spawn = [](const std::string& exe) -> std::optional<pid_t> {
    pid_t pid = 0;
    std::string arg = kCheckArg;
    char* argv[] = {const_cast<char*>(exe.c_str()), arg.data(), nullptr};
    // The child holds none of the server's descriptors (its IPC and direct
    // listeners among them): a check that outlives a crashed server must not
    // keep the next one from taking its sockets.
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) return std::nullopt;
    (void)posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::nullopt;
    return pid;
  };
  ops.wait_round = [](pid_t) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return true;
  };
  ops.settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  ops.kill = [](pid_t pid, int sig) { return ::kill(pid, sig); };
  return ops;
}

std::optional<std::string> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !std::filesystem::exists(p, ec)) return std::nullopt;
  return p.string();
}

void run_check_child(const std::string& exe, const ChildOps& ops) {
  auto pid = ops.spawn(exe);
  if (!pid) return;
  std::optional<int> status;
  for (int round = 0; round < kCheckRounds && !status; ++round) {
    if (!ops.wait_round(*pid)) break;
    int st = 0;
    if (waitpid(*pid, &st, WNOHANG) == *pid) status = st;
  }
  if (status) {
    // Reaped: the pid is free for reuse, so it must not be signalled.
    KMR_LOG_INFO(logger, "Check dadodur config, exit with: {}", status_text(*status));
    return;
  }
  if (ops.kill(*pid, SIGKILL) != 0) KMR_LOG_DEBUG(logger, "kill check child failed: {}", std::strerror(errno));
  ops.settle();
  int st = 0;
  const pid_t r = waitpid(*pid, &st, WNOHANG);
  if (r < 0) {
    KMR_LOG_ERROR(logger, "Check dadodur config, error attempting to wait: {}", std::strerror(errno));
  } else if (r == *pid) {
    KMR_LOG_INFO(logger, "Check dadodur config, exit with: {}", status_text(st));
  } else {
    KMR_LOG_INFO(logger, "Check dadodur config, status not ready yet, let's really wait");
    const pid_t w = waitpid(*pid, &st, 0);
    KMR_LOG_INFO(logger, "Check dadodur config, wait result: {}",
                 w == *pid ? status_text(st) : std::string("error: ") + std::strerror(errno));
  }
}

void start_check_process() {
  if (!variz::dadodur_enabled(variz::process_codec_context()->options())) return;
  if (config_received()) return;
  auto& l = launcher();
  std::call_once(l.once, [&l] {
    l.thread = std::thread([] {
      auto exe = current_exe();
      if (!exe) return;
      auto ops = default_child_ops();
      ops.wait_round = [](pid_t) { return launcher().wait_round(); };
      run_check_child(*exe, ops);
    });
  });
}

}  // namespace dadodur
