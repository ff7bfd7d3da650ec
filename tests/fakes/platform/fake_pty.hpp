// A pseudo-terminal system for tests of the terminal service: each spawn
// hands the service one end of a socket pair as its master and keeps the
// other end, and a scripted child whose kill and wait results the test sets.
//
// The test plays the shell: it writes "output" into its end (or closes it for
// end of file) and reads what the service wrote as input. Resizes are
// recorded.
//
// Threading: the script and the records are behind one mutex; the service
// calls from its threads, the test from its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/terminal_service/pty.hpp"

namespace marivolte::fakes {

namespace ts = server::terminal_service;

class FakePty final : public ts::PtySystem {
 public:
  // What the children and masters answer; shared with the children, which
  // may outlive this object in the service's reaper.
  struct Script {
    void set_kill_error(std::optional<std::string> e) { std::lock_guard lk(mu); kill_error = std::move(e); }
    void set_wait(ts::WaitStatus w) { std::lock_guard lk(mu); wait = std::move(w); }
    void set_resize_error(std::optional<std::string> e) { std::lock_guard lk(mu); resize_error = std::move(e); }
    int kills() const { std::lock_guard lk(mu); return kill_calls; }
    int waits() const { std::lock_guard lk(mu); return wait_calls; }

    mutable std::mutex mu;
    std::optional<std::string> kill_error;
    ts::WaitStatus wait;  // running by default
    std::optional<std::string> resize_error;
    int kill_calls = 0;
    int wait_calls = 0;
  };
  struct Shell {
    int32_t index = 0;
    ts::UniqueFd end;  // the test's side
    uint16_t rows = 0, cols = 0;
  };

  // A write to a socket whose peer is gone raises SIGPIPE where a master
  // reports EIO; the server ignores SIGPIPE, and so does a test with this fake.
  FakePty() { ::signal(SIGPIPE, SIG_IGN); }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::optional<std::string> spawn_error;

  kmr_common::Result<ts::SpawnedShell> spawn(uint16_t rows, uint16_t cols, const ts::ShellCommand&) override {
    if (spawn_error) return kmr_common::make_error(*spawn_error);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return kmr_common::make_error("socketpair");
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    ts::SpawnedShell s;
    std::lock_guard lk(mu_);
    const int32_t index = static_cast<int32_t>(shells_.size());
    s.master = std::make_unique<Master>(this);
    s.child = std::make_unique<Child>(script, 4000 + static_cast<uint32_t>(index));
    s.writer = ts::UniqueFd(::fcntl(sv[0], F_DUPFD_CLOEXEC, 0));
    s.reader = ts::UniqueFd(sv[0]);
    shells_.push_back(Shell{index, ts::UniqueFd(sv[1]), rows, cols});
    return s;
  }

  // The test's end of shell `i`.
  int end(size_t i) {
    std::lock_guard lk(mu_);
    return shells_.at(i).end.get();
  }
  void close_end(size_t i) {
    std::lock_guard lk(mu_);
    shells_.at(i).end.reset();
  }
  size_t spawned() {
    std::lock_guard lk(mu_);
    return shells_.size();
  }
  std::vector<std::pair<uint16_t, uint16_t>> resizes() {
    std::lock_guard lk(mu_);
    return resizes_;
  }

 private:
  class Master final : public ts::PtyMaster {
   public:
    explicit Master(FakePty* pty) : pty_(pty) {}
    kmr_common::Status resize(uint16_t rows, uint16_t cols) override {
      {
        std::lock_guard lk(pty_->script->mu);
        if (pty_->script->resize_error) return kmr_common::make_error(*pty_->script->resize_error);
      }
      std::lock_guard lk(pty_->mu_);
      pty_->resizes_.emplace_back(rows, cols);
      return kmr_common::ok_status();
    }

   private:
    FakePty* pty_;
  };
  class Child final : public ts::ChildProcess {
   public:
    Child(std::shared_ptr<Script> s, uint32_t pid) : script_(std::move(s)), pid_(pid) {}
    kmr_common::Status kill() override {
      std::lock_guard lk(script_->mu);
      ++script_->kill_calls;
      if (script_->kill_error) return kmr_common::make_error(*script_->kill_error);
      return kmr_common::ok_status();
    }
    ts::WaitStatus try_wait() override {
      std::lock_guard lk(script_->mu);
      ++script_->wait_calls;
      return script_->wait;
    }
    std::optional<uint32_t> process_id() const override { return pid_; }

   private:
    std::shared_ptr<Script> script_;
    uint32_t pid_;
  };

  std::mutex mu_;
  std::vector<Shell> shells_;
  std::vector<std::pair<uint16_t, uint16_t>> resizes_;
};

}  // namespace marivolte::fakes
