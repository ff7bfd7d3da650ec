// The server's child list and its reaper: children started on behalf of
// connections (the connection manager, helpers) are pushed here, and a thread
// collects those that have exited every 100 ms, so none is left a zombie.
//
// A child is reaped once, by its pid, without blocking; once collected it is
// dropped from the list at once, so its pid (which the system may hand to
// another process) is never waited on or signalled again. A child whose state
// cannot be read stays listed.
//
// Lifecycle: ChildReaper starts its thread on construction and stops and
// joins it on destruction. Threading: push() from any thread; the list's
// mutex is held for one pass only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace marivolte::server {

class ChildList {
 public:
  static ChildList& global();
  void push(pid_t pid);
  // One pass: removes every child that has exited; the number removed.
  size_t reap();
  size_t size() const;
  // Whether the child is still listed: false once it exited and was reaped.
  bool contains(pid_t pid) const;

 private:
  mutable std::mutex mu_;
  std::vector<pid_t> children_;
};

class ChildReaper {
 public:
  static constexpr std::chrono::milliseconds kPeriod{100};
  explicit ChildReaper(ChildList& list = ChildList::global(), std::chrono::milliseconds period = kPeriod);
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

 private:
  ChildList& list_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace marivolte::server
