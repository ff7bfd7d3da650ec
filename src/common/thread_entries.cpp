#include "common/thread_entries.hpp"

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "kmr_common/log/log.hpp"

namespace marivolte::common {

static const kmr_common::log::Logger logger{"vuzadozedid::common"};

namespace {

// An owned thread's own generation: the signal it was started under, so that
// a join that lowers the signal right after the spawn still stops it.
thread_local std::optional<std::stop_token> t_job_stop;

struct Job {
  std::thread thread;
  std::atomic<bool> finished{false};
};

class ThreadOwner {
 public:
  ~ThreadOwner() { join_all(); }
  bool spawn(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    reap_locked();
    auto job = std::make_unique<Job>();
    Job* j = job.get();
    try {
      j->thread = std::thread([j, f = std::move(fn), stop = stop_.get_token()] {
        t_job_stop = stop;
        f();
        j->finished = true;
      });
    } catch (const std::system_error&) {
      return false;
    }
    jobs_.push_back(std::move(job));
    return true;
  }
  void join_all() {
    std::list<std::unique_ptr<Job>> jobs;
    std::stop_source stopping;
    {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
      stopping = stop_;
      stop_ = std::stop_source();
    }
    stopping.request_stop();
    for (auto& j : jobs) {
      if (j->thread.joinable()) j->thread.join();
    }
  }
  std::stop_token token() {
    std::lock_guard lock(mu_);
    return stop_.get_token();
  }

 private:
  void reap_locked() {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<std::unique_ptr<Job>> jobs_;
  std::stop_source stop_;
};

ThreadOwner& owner() {
  static ThreadOwner o;
  return o;
}

}  // namespace

bool spawn_owned_thread(std::function<void()> fn) { return owner().spawn(std::move(fn)); }
void join_owned_threads() { owner().join_all(); }
std::stop_token owned_threads_stop_token() { return t_job_stop ? *t_job_stop : owner().token(); }

bool wait_unless_stopped(std::chrono::milliseconds d, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return stop.stop_requested();
}

bool run_url_link_thread(std::string link, UrlLinkHandoff handoff) {
  return spawn_owned_thread([l = std::move(link), h = std::move(handoff)]() mutable { handle_url_link(std::move(l), h); });
}

bool run_empty_link_thread(UrlLinkHandoff handoff) { return run_url_link_thread(std::string(), std::move(handoff)); }

bool run_update_check_thread(std::function<kmr_common::Status()> check) {
  return spawn_owned_thread([c = std::move(check)] {
    if (!c) return;
    if (auto r = c(); !r.ok()) {
      KMR_LOG_DEBUG(logger, "{}, vuzadozedid::common:{}:{}:{}", r.error(), __FILE__, __LINE__, 0);
    }
  });
}

}  // namespace marivolte::common
