// A fair wait for the first of several operations.
//
// asio's `||` starts its operands left to right, so when several are ready
// at once the leftmost always wins and a busy source can starve the others.
// fair_race() starts the branches in an order drawn afresh each call and
// returns the one that finished first; the others are cancelled and awaited
// before it returns. A branch that completes while being cancelled still
// stores its result, so callers keep each result in a slot of their own and
// look at every filled slot, the winner first (see examine_order()).
//
// Runs on the awaiting coroutine's executor; the branches must react to
// asio's per-operation cancellation (sockets, timers, channels do).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <random>
#include <vector>

namespace marivolte::port_forward_mux {

using Branch = std::function<boost::asio::awaitable<void>()>;

// The random source of the start order; one per waiting task.
class FairOrder {
 public:
  FairOrder();
  explicit FairOrder(uint32_t seed) : rng_(seed) {}
  std::vector<size_t> shuffled(size_t n);

 private:
  std::minstd_rand rng_;
};

// The index (into `branches`) of the branch that finished first.
boost::asio::awaitable<size_t> fair_race(const std::vector<Branch>& branches, FairOrder& order);

// The winner first, then the others in a fresh random order: the order in
// which a caller looks at the filled result slots.
std::vector<size_t> examine_order(size_t winner, size_t n, FairOrder& order);

}  // namespace marivolte::port_forward_mux
