#include "port_forward_mux/tunnel_sender.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marivolte::port_forward_mux {

namespace asio = boost::asio;

asio::awaitable<kmr_common::Status> TunnelSender::send(kmr::Message m) const {
  if (!data_->is_open()) co_return kmr_common::make_error(std::string(kTunnelWriterGone));
  const boost::system::error_code none;
  auto [ec] = co_await data_->async_send(none, std::move(m), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return kmr_common::make_error(std::string(kTunnelWriterGone));
  co_return kmr_common::ok_status();
}

kmr_common::Status TunnelSender::send_now(kmr::Message m) const {
  if (!data_->is_open() || !control_->push(std::move(m))) return kmr_common::make_error(std::string(kTunnelWriterGone));
  return kmr_common::ok_status();
}

bool TunnelSender::closed() const { return !data_->is_open(); }

std::pair<TunnelSender, TunnelReceivers> make_tunnel_queues(const asio::any_io_executor& ex) {
  auto data = std::make_shared<DataChannel>(ex, kDataQueueMessages);
  auto [ctl_tx, ctl_rx] = make_queue<kmr::Message>(ex);
  TunnelSender s(data, std::make_shared<QueueSender<kmr::Message>>(std::move(ctl_tx)));
  return {std::move(s), TunnelReceivers(std::move(data), std::move(ctl_rx))};
}

}  // namespace marivolte::port_forward_mux
