// The channel through which the web console's close requests reach the
// controlled-side connections: a broadcast of connection-id lists.
//
// Each subscriber gets every list sent after it subscribed. A subscriber that
// falls more than 16 lists behind loses the oldest; the sender never waits.
// Lifecycle: subscribe() → next() until close() (the subscriber's owner) or the
// end of the broadcast. Threading: send() and close() from any thread; one
// coroutine at a time awaits next(), and it must not be cancelled (a
// connection's loop reaches it through a pump, see server/connection/hand_off.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace marivolte::kmrs_http {

using DisconnectList = std::vector<int32_t>;

// Lists a subscriber may hold unread before the oldest goes.
inline constexpr size_t kDisconnectBacklog = 16;

class DisconnectReceiver {
 public:
  // The next list; none once closed.
  boost::asio::awaitable<std::optional<DisconnectList>> next();
  void close();

 private:
  friend class DisconnectBroadcast;
  using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void push(const DisconnectList& ids);

  std::mutex mu_;
  std::deque<DisconnectList> pending_;
  bool closed_ = false;
  // Made on the first next(), on the awaiting coroutine's executor.
  std::shared_ptr<Doorbell> doorbell_;
};

class DisconnectBroadcast {
 public:
  std::shared_ptr<DisconnectReceiver> subscribe();
  // Copies the list to every live subscriber; no subscriber is no error.
  void send(const DisconnectList& ids);

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<DisconnectReceiver>> receivers_;
};

}  // namespace marivolte::kmrs_http
