// How the messages of a tunnel's channels reach its peer stream: a bounded
// data queue (opens, data, closes; a full queue makes send() wait, which is
// the backpressure from a slow peer stream onto the local readers) and an
// unbounded control queue (window updates, which must never wait behind
// data). run_tunnel holds the TunnelReceivers and drains both; once it drops
// them every send fails.
//
// Threading: TunnelSender copies may send from any task of the runtime;
// the receivers belong to the one task that writes the stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <utility>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "port_forward_mux/watched.hpp"

namespace marivolte::port_forward_mux {

// Room for this many opens, data and closes ahead of the stream: with 64 KiB
// records it bounds the queued bytes to 8 MiB whatever the channel count.
inline constexpr size_t kDataQueueMessages = 128;
inline constexpr std::string_view kTunnelWriterGone = "tunnel writer gone";

using DataChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, kmr::Message)>;

// The reading ends of a tunnel; dropping them closes both queues.
struct TunnelReceivers {
  std::shared_ptr<DataChannel> data;
  QueueReceiver<kmr::Message> control;
  TunnelReceivers(std::shared_ptr<DataChannel> d, QueueReceiver<kmr::Message> c)
      : data(std::move(d)), control(std::move(c)) {}
  TunnelReceivers(TunnelReceivers&&) noexcept = default;
  TunnelReceivers& operator=(TunnelReceivers&&) noexcept = default;
  ~TunnelReceivers() { close(); }
  // A channel's close() leaves its blocked senders waiting: they are
  // cancelled first, while the channel is still open, so every waiting send
  // fails. No sender may start between the two (call it on the senders' thread).
  void close() {
    if (data) {
      if (data->is_open()) data->cancel();
      data->close();
    }
    control.close();
  }
};

class TunnelSender {
 public:
  // Waits for room in the data queue.
  boost::asio::awaitable<kmr_common::Status> send(kmr::Message m) const;
  // Never waits: the control queue.
  kmr_common::Status send_now(kmr::Message m) const;
  // The data queue's reader is gone.
  bool closed() const;

 private:
  TunnelSender(std::shared_ptr<DataChannel> data, std::shared_ptr<QueueSender<kmr::Message>> control)
      : data_(std::move(data)), control_(std::move(control)) {}
  friend std::pair<TunnelSender, TunnelReceivers> make_tunnel_queues(const boost::asio::any_io_executor& ex);
  std::shared_ptr<DataChannel> data_;
  std::shared_ptr<QueueSender<kmr::Message>> control_;
};

// The two queues of a tunnel; the receivers' waits run on `ex`.
std::pair<TunnelSender, TunnelReceivers> make_tunnel_queues(const boost::asio::any_io_executor& ex);

}  // namespace marivolte::port_forward_mux
