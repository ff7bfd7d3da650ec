#include "server/terminal_service/reaper.hpp"

#include "kmr_common/log/log.hpp"

namespace marivolte::server::terminal_service {

namespace {

const kmr_common::log::Logger logger{"vuzadozedid::server::terminal_service"};

std::string pid_text(const ChildProcess& c) {
  const auto pid = c.process_id();
  return pid ? std::to_string(*pid) : std::string("unknown");
}

}  // namespace

Reaper::~Reaper() {
  std::vector<OwnedThread> left;
  {
    std::lock_guard lk(threads_mu_);
    left.swap(threads_);
  }
  for (auto& t : left) {
    if (t.thread.joinable()) t.thread.join();
  }
  reap();
}

void Reaper::add_to_reaper(std::unique_ptr<ChildProcess> child) {
  if (!child) return;
  std::lock_guard lk(children_mu_);
  children_to_reap_.push_back(std::move(child));
}

void Reaper::adopt(OwnedThread t) {
  if (!t.thread.joinable()) return;
  std::lock_guard lk(threads_mu_);
  threads_.push_back(std::move(t));
}

void Reaper::reap() {
  {
    std::lock_guard lk(children_mu_);
    std::erase_if(children_to_reap_, [](const std::unique_ptr<ChildProcess>& c) {
      const WaitStatus s = c->try_wait();
      switch (s.state) {
        case WaitStatus::State::kRunning:
          return false;
        case WaitStatus::State::kFailed:
          KMR_LOG_INFO(logger, "Process exited with error: {}, err: {}", pid_text(*c), s.error);
          return true;
        case WaitStatus::State::kExited:
          KMR_LOG_INFO(logger, "Process exited: {}", pid_text(*c));
          return true;
      }
      return true;
    });
  }
  std::vector<OwnedThread> finished;
  {
    std::lock_guard lk(threads_mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (!it->done || it->done->load(std::memory_order_acquire)) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.thread.join();
}

size_t Reaper::children() const {
  std::lock_guard lk(children_mu_);
  return children_to_reap_.size();
}

}  // namespace marivolte::server::terminal_service
