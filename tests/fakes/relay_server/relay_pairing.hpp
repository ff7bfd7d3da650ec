// The pairing both relay fakes share: every RequestRelay is recorded; one
// whose licence_key is not the relay's key (when it has one) is refused, and
// the second connection with a uuid takes the first one out of the waiting
// list, to be spliced with it.
//
// offer() runs on the fake's io thread only; the readers on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kmr_common/rendezvous.hpp"

namespace veltrano::fakes {

template <class Link>
class RelayPairing {
 public:
  RelayPairing() = default;
  explicit RelayPairing(std::string key) : key_(std::move(key)) {}

  // Records the request; false when the relay refuses it.
  bool admits(const kmr::RequestRelay& r) {
    std::lock_guard g(mu_);
    requests_.push_back(r);
    cv_.notify_all();
    return key_.empty() || r.licence_key == key_;
  }

  // For an admitted request: the waiting connection link pairs with;
  // nothing when link waits for its partner itself.
  std::shared_ptr<Link> offer(const kmr::RequestRelay& r, std::shared_ptr<Link> link) {
    auto it = waiting_.find(r.uuid);
    if (it == waiting_.end()) {
      waiting_.emplace(r.uuid, std::move(link));
      return nullptr;
    }
    auto other = std::move(it->second);
    waiting_.erase(it);
    std::lock_guard g(mu_);
    ++paired_;
    cv_.notify_all();
    return other;
  }

  std::vector<kmr::RequestRelay> requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }
  size_t paired() const {
    std::lock_guard g(mu_);
    return paired_;
  }
  bool wait_until_paired(size_t n, std::chrono::milliseconds max) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, max, [&] { return paired_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<kmr::RequestRelay> requests_;
  size_t paired_ = 0;
  const std::string key_;
  std::map<std::string, std::shared_ptr<Link>> waiting_;  // io thread only
};

}  // namespace veltrano::fakes
