// The pseudo-terminal layer of the terminal service: a shell started on a
// new pseudo-terminal (forkpty), its master end, and its child process.
//
// spawn_on_pty() opens the pair at a size, starts the program on the slave
// as a session leader with the given environment, and hands back the master
// (non-blocking, close-on-exec) with a writer and a reader descriptor of its
// own. The child's side closes every inherited descriptor above stderr and
// restores default signal handling before it runs the program, so a shell
// never holds the server's sockets or other terminals' masters.
//
// ChildProcess is the handle of a started shell: kill, a non-blocking wait
// and the process id. Once a wait has seen the exit, the status is kept and
// the pid is never signalled or waited on again (the system may reuse it).
//
// shell_command() decides program, arguments and environment from the
// server's own environment and the files present.
//
// Threading: a ChildProcess is used under its terminal's lock or by the
// reaper alone; PtyMaster::resize under the terminal's lock. The reader and
// writer descriptors belong to one thread each.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::server::terminal_service {

// One file descriptor, closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release();
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What a non-blocking wait saw.
struct WaitStatus {
  enum class State { kRunning, kExited, kFailed };
  State state = State::kRunning;
  uint32_t code = 0;  // exit status, or 128 + signal for a killed child
  std::string error;  // kFailed
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual kmr_common::Status kill() = 0;
  virtual WaitStatus try_wait() = 0;
  virtual std::optional<uint32_t> process_id() const = 0;
};

class PtyMaster {
 public:
  virtual ~PtyMaster() = default;
  virtual kmr_common::Status resize(uint16_t rows, uint16_t cols) = 0;
};

struct ShellCommand {
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::vector<std::pair<std::string, std::string>> env;
};

// What the process environment and the file system say, for shell_command().
struct ShellHost {
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::function<std::vector<std::pair<std::string, std::string>>()> environ;
  std::function<bool(const std::string&)> exists;
  // Whether a locale of that name is installed (LC_CTYPE falls back to C.UTF-8).
  std::function<bool(const std::string&)> has_locale;
};
ShellHost process_shell_host();

// "UTF-8" or "UTF8" in any letter case.
bool is_utf8_locale(std::string_view value);
ShellCommand shell_command(const ShellHost& host);

struct SpawnedShell {
  std::unique_ptr<PtyMaster> master;
  std::unique_ptr<ChildProcess> child;
  UniqueFd writer;
  UniqueFd reader;
};

// The seam the terminals start shells through; tests put fakes behind it.
class PtySystem {
 public:
  virtual ~PtySystem() = default;
  // Errors: "Failed to open PTY", "Failed to spawn command", "Failed to get
  // writer", "Failed to get reader".
  virtual kmr_common::Result<SpawnedShell> spawn(uint16_t rows, uint16_t cols, const ShellCommand& cmd) = 0;
};

// forkpty() on this machine.
std::shared_ptr<PtySystem> native_pty_system();

// A ChildProcess over a pid this process started.
std::unique_ptr<ChildProcess> child_from_pid(pid_t pid);

}  // namespace marivolte::server::terminal_service
