// Reaper: the shells that were killed or have exited, and the reader and
// writer threads of closed terminals, until they are collected.
//
// A closed terminal never waits for its shell or its threads (it is closed
// under the service's and the terminal's locks). It hands them here instead;
// the cleanup thread calls reap() every 100 ms, which waits for ended shells
// without blocking and joins the threads that have finished. The destructor
// joins every thread that is left (they end within one poll once their
// terminal is closed) and takes a last look at the shells.
//
// Threading: any thread; one mutex for the shells, one for the threads,
// never held together and never while a thread is joined.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/terminal_service/pty.hpp"

namespace marivolte::server::terminal_service {

// A thread and the flag it sets as its last step.
struct OwnedThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper();

  void add_to_reaper(std::unique_ptr<ChildProcess> child);
  void adopt(OwnedThread t);
  // One pass over the shells and the threads.
  void reap();
  size_t children() const;

 private:
  mutable std::mutex children_mu_;
  std::vector<std::unique_ptr<ChildProcess>> children_to_reap_;
  mutable std::mutex threads_mu_;
  std::vector<OwnedThread> threads_;
};

}  // namespace marivolte::server::terminal_service
