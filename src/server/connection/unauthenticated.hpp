// Admission of connections that have not logged in yet.
//
// The accept path asks admit() before the key exchange, marks the entry keyed
// once the exchange sealed the stream, and hands the guard to the connection;
// the login removes the entry (the guard becomes empty); the connection loop
// waits on wait_evicted() and closes with "Timeout" when a newcomer pushed it
// out. Limits: 16 per source (an IPv4 address, an IPv6 /64, since one host
// holds a whole /64; an IPv4-mapped address counts as its IPv4 address), 64
// in all, so the memory held for strangers stays bounded.
//
// A full list makes room for the newcomer by evicting an entry of the source
// holding the most entries (the newcomer's source counted with it): its
// oldest waiting entry, else its oldest keyed one. A waiting entry gives
// way only to a source holding no more than its own, a keyed entry only to
// one holding fewer, so a source with one keyed login (the owner's) is
// never pushed out, and a stranger whose keyed streams from a few addresses
// fill the list gives up its own places to the owner's next login. With no
// such entry the newcomer is refused. Evictions and refusals are logged once
// per interval, with their counts.
//
// Threading: any thread; the list's mutex is held only for one list operation.
// wait_evicted() runs on the awaiting coroutine's executor; the eviction wakes
// it from whichever thread admits the newcomer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/config/clock.hpp"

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
  // The key exchange sealed the stream: newcomers no longer evict it.
  void mark_keyed();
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
  // A flood goes on for minutes: one line per minute says how big it is.
  static constexpr std::chrono::seconds kReportInterval{60};

  explicit UnauthenticatedConnections(
      const kmr_common::config::Clock& clock = kmr_common::config::process_clock())
      : clock_(&clock) {}

  // The process-wide list.
  static UnauthenticatedConnections& global();

  // Nothing: refused. On a full list the newcomer takes the place of the
  // entry it evicts (see above), or is refused.
  std::optional<UnauthenticatedGuard> admit(int32_t id, const boost::asio::ip::address& ip);
  void remove(int32_t id);
  void mark_keyed(int32_t id);
  size_t size() const;

  // What admission counts as one source.
  static boost::asio::ip::address source_of(const boost::asio::ip::address& ip);

 private:
  struct Entry {
    int32_t id;
    boost::asio::ip::address source;
    bool keyed = false;
    std::shared_ptr<EvictionSignal> signal;
  };
  // Under mu_: the entry to evict for a newcomer from `source`, or end().
  std::deque<Entry>::iterator victim_for(const boost::asio::ip::address& source, size_t newcomer_count);
  // Under mu_: counts the event; the report line when one is due.
  std::optional<std::string> note(bool evicted);

  const kmr_common::config::Clock* clock_;
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
  size_t evicted_ = 0, refused_ = 0;
  std::optional<std::chrono::steady_clock::time_point> reported_;
};

}  // namespace marivolte::server::connection
