// Timers for accept-loop tests: pauses return at once and are recorded;
// after `limit` of them the runtime stops, so a back-off loop ends by itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kmr_common/transport/timers.hpp"

namespace marivolte::testing {

class StoppingTimers final : public kmr_common::Timers {
 public:
  StoppingTimers(boost::asio::io_context& ctx, size_t limit) : ctx_(ctx), limit_(limit) {}
  boost::asio::awaitable<void> wait(uint64_t ms) override {
    waits.push_back(ms);
    if (waits.size() >= limit_) ctx_.stop();
    co_return;
  }
  std::vector<uint64_t> waits;

 private:
  boost::asio::io_context& ctx_;
  size_t limit_;
};

}  // namespace marivolte::testing
