// A root daemon for tests: the real "_service" listener (its folder, socket
// mode, peer admission and the check that a user's client is that user's
// main IPC server) in front of an in-memory settings pair. A pull gets the
// pair (or a refusal the test sets); a push is recorded and confirmed, refused with a reason, or left
// unanswered, as the test sets it. Only SyncConfig reaches the handler, as
// with the real daemon.
//
// One owned thread runs the listener; the destructor stops and joins it and
// removes the socket. Must run as root.
#pragma once

#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kmr_common/config/sync_json.hpp"

namespace marivolte::testing {

class FakeRootDaemon {
 public:
  enum class Answer { kConfirm, kRefuse, kSilent };

  explicit FakeRootDaemon(kmr_common::config::SyncPair pair);
  ~FakeRootDaemon();
  FakeRootDaemon(const FakeRootDaemon&) = delete;
  FakeRootDaemon& operator=(const FakeRootDaemon&) = delete;

  bool listening() const { return listening_; }
  void answer_pushes(Answer a, std::string reason = {});
  // Pulls get this refusal instead of the pair.
  void refuse_pulls(std::string reason);
  size_t pulls() const;
  std::vector<kmr_common::config::SyncPair> pushes() const;
  // Waits (at most `limit`) until n pushes arrived.
  bool wait_pushes(size_t n, std::chrono::milliseconds limit) const;

 private:
  boost::asio::io_context io_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  kmr_common::config::SyncPair pair_;
  Answer answer_ = Answer::kConfirm;
  std::string reason_;
  std::optional<std::string> pull_refusal_;
  size_t pulls_ = 0;
  std::vector<kmr_common::config::SyncPair> pushes_;
  bool listening_ = false;
  std::string socket_;
  std::thread thread_;
};

}  // namespace marivolte::testing
