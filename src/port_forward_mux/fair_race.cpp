#include "port_forward_mux/fair_race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <numeric>

namespace marivolte::port_forward_mux {

namespace asio = boost::asio;

FairOrder::FairOrder() : rng_(std::random_device{}()) {}

std::vector<size_t> FairOrder::shuffled(size_t n) {
  std::vector<size_t> v(n);
  std::iota(v.begin(), v.end(), size_t{0});
  std::shuffle(v.begin(), v.end(), rng_);
  return v;
}

asio::awaitable<size_t> fair_race(const std::vector<Branch>& branches, FairOrder& order) {
  auto ex = co_await asio::this_coro::executor;
  const std::vector<size_t> start = order.shuffled(branches.size());
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(start.size());
  for (size_t i : start) ops.push_back(asio::co_spawn(ex, branches[i](), asio::deferred));
  auto [completed, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)errors;  // branches report through their own slots; none throws by design
  co_return start[completed.front()];
}

std::vector<size_t> examine_order(size_t winner, size_t n, FairOrder& order) {
  std::vector<size_t> out{winner};
  for (size_t i : order.shuffled(n)) {
    if (i != winner) out.push_back(i);
  }
  return out;
}

}  // namespace marivolte::port_forward_mux
