// Admission of connections that have not logged in yet.
//
// The accept path asks admit() before the key exchange and hands the guard to
// the connection; the login removes the entry (the guard becomes empty); the
// connection loop waits on wait_evicted() and closes with "Timeout" when a
// newcomer found the list full. Limits: 16 per IP address (IPv4 and its
// IPv4-mapped form count apart, as the socket reports them), 64 in all.
//
// Threading: any thread; the list's mutex is held only for one list operation.
// wait_evicted() runs on the awaiting coroutine's executor; the eviction wakes
// it from whichever thread admits the newcomer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace marivolte::server::connection {

class EvictionSignal {
 public:
  bool evicted() const { return evicted_.load(); }
  // Sets the flag; only the first call wakes the waiters.
  void evict();
  boost::asio::awaitable<void> wait();

 private:
  struct Waiter;
  std::atomic<bool> evicted_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

class UnauthenticatedConnections;

class UnauthenticatedGuard {
 public:
  UnauthenticatedGuard() = default;
  UnauthenticatedGuard(UnauthenticatedGuard&& o) noexcept;
  UnauthenticatedGuard& operator=(UnauthenticatedGuard&& o) noexcept;
  UnauthenticatedGuard(const UnauthenticatedGuard&) = delete;
  UnauthenticatedGuard& operator=(const UnauthenticatedGuard&) = delete;
  // A non-empty guard removes its entry.
  ~UnauthenticatedGuard();

  bool empty() const { return signal_ == nullptr; }
  bool evicted() const { return signal_ != nullptr && signal_->evicted(); }
  int32_t id() const { return id_; }
  // Removes the entry now (login); the guard is empty afterwards.
  void release();
  // Completes when the entry was evicted; never for an empty guard.
  boost::asio::awaitable<void> wait_evicted() const;

 private:
  friend class UnauthenticatedConnections;
  UnauthenticatedGuard(UnauthenticatedConnections* list, std::shared_ptr<EvictionSignal> s, int32_t id)
      : list_(list), signal_(std::move(s)), id_(id) {}
  UnauthenticatedConnections* list_ = nullptr;
  std::shared_ptr<EvictionSignal> signal_;
  int32_t id_ = 0;
};

class UnauthenticatedConnections {
 public:
  static constexpr size_t kPerAddress = 16;
  static constexpr size_t kTotal = 64;

  // The process-wide list.
  static UnauthenticatedConnections& global();

  // Nothing: refused. A full list evicts its oldest entry and still refuses.
  std::optional<UnauthenticatedGuard> admit(int32_t id, const boost::asio::ip::address& ip);
  void remove(int32_t id);
  size_t size() const;

 private:
  struct Entry {
    int32_t id;
    boost::asio::ip::address ip;
    std::shared_ptr<EvictionSignal> signal;
  };
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
};

}  // namespace marivolte::server::connection
