// The process's keep-awake thread behind the shared state's wake-lock check:
// the thread and its lock are made with the first pair; the destructor
// unhooks the check and joins the thread, which releases a held lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "server/connection/shared_state.hpp"
#include "server/connection/workers.hpp"

namespace marivolte::server::connection {

class KeepAwakeFeed {
 public:
  KeepAwakeFeed(SharedState& shared, std::function<std::unique_ptr<WakeLock>()> make_lock);
  ~KeepAwakeFeed();
  KeepAwakeFeed(const KeepAwakeFeed&) = delete;
  KeepAwakeFeed& operator=(const KeepAwakeFeed&) = delete;

  // Waits until the thread handled every pair so far (tests).
  void flush();

 private:
  SharedState& shared_;
  std::function<std::unique_ptr<WakeLock>()> make_lock_;
  std::mutex mu_;
  std::unique_ptr<KeepAwakeThread> thread_;
};

}  // namespace marivolte::server::connection
