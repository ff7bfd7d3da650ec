// A keeper: a child process that puts back what its owner changed on the X
// server (switched-off input devices, zeroed gamma ramps), should the owner
// die before it could: X keeps both after their client is gone, and a
// SIGKILL, a crash or an _Exit runs none of the owner's own undo.
//
// Owner and keeper share a stream socket, the keeper's descriptors 0 and 1
// (nothing else reaches it). The owner sends one line (what to watch, say
// the display's name); the keeper notes the state it would restore and
// answers "ready". "off" from the owner ends the keeper without touching
// anything; the owner's end of the stream without "off" (its death, however
// it came) makes the keeper restore what it noted. Keepers ignore the
// termination signals: a server stopped with its whole group keeps its
// keeper for the restore after it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace platform {

class RestoreKeeper {
 public:
  // Starts `argv` (a program and its arguments that run a keeper's body)
  // and waits for its "ready" after `hello`. `what` starts each error text
  // ("privacy mode").
  static kmr_common::Result<std::unique_ptr<RestoreKeeper>> start(const std::vector<std::string>& argv,
                                                                   const std::string& hello, const std::string& what);
  // After release(): "off", the keeper leaves everything alone. Without: the
  // keeper restores. Waits for its end either way.
  ~RestoreKeeper();
  RestoreKeeper(const RestoreKeeper&) = delete;
  RestoreKeeper& operator=(const RestoreKeeper&) = delete;

  void release() { released_ = true; }

 private:
  RestoreKeeper(int fd, pid_t pid, std::string what) : fd_(fd), pid_(pid), what_(std::move(what)) {}
  int fd_;
  pid_t pid_;
  std::string what_;
  bool released_ = false;
};

// The keeper's side, on descriptors 0 and 1. Ignores the termination
// signals, then reads the owner's first line; none when the stream ended first.
std::optional<std::string> keeper_hello();
// One line to the owner ("ready", or why the keeper cannot keep).
void keeper_answer(const std::string& text);
// Waits for the owner: true when it ended without "off" (restore now).
bool keeper_owner_died();

}  // namespace platform
