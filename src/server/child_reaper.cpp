#include "server/child_reaper.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

namespace marivolte::server {

ChildList& ChildList::global() {
  static ChildList list;
  return list;
}

void ChildList::push(pid_t pid) {
  if (pid <= 0) return;
  std::lock_guard lock(mu_);
  children_.push_back(pid);
}

size_t ChildList::reap() {
  std::lock_guard lock(mu_);
  const size_t before = children_.size();
  std::erase_if(children_, [](pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD: collected elsewhere already; the pid is no longer ours either way.
    return r == pid || (r < 0 && errno == ECHILD);
  });
  return before - children_.size();
}

size_t ChildList::size() const {
  std::lock_guard lock(mu_);
  return children_.size();
}

bool ChildList::contains(pid_t pid) const {
  std::lock_guard lock(mu_);
  return std::find(children_.begin(), children_.end(), pid) != children_.end();
}

ChildReaper::ChildReaper(ChildList& list, std::chrono::milliseconds period)
    : list_(list), thread_([this, period] {
        std::unique_lock lock(mu_);
        while (!stop_) {
          lock.unlock();
          list_.reap();
          lock.lock();
          cv_.wait_for(lock, period, [this] { return stop_; });
        }
      }) {}

ChildReaper::~ChildReaper() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace marivolte::server
