#include "port_forward_mux/tunnel_sender.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marivolte::port_forward_mux {

namespace asio = boost::asio;

asio::awaitable<kmr_common::Status> TunnelSender::send(kmr::Message m) const {
  if (std::holds_alternative<Connection>(v_)) co_return send_now(std::move(m));
  const auto& mux = std::get<Multiplexed>(v_);
  if (!mux.data->is_open()) co_return kmr_common::make_error(std::string(kTunnelWriterGone));
  const boost::system::error_code none;
  auto [ec] = co_await mux.data->async_send(none, std::move(m), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return kmr_common::make_error(std::string(kTunnelWriterGone));
  co_return kmr_common::ok_status();
}

kmr_common::Status TunnelSender::send_now(kmr::Message m) const {
  if (const auto* c = std::get_if<Connection>(&v_)) {
    if (!c->queue->push({c->clock->steady_now(), std::make_shared<const kmr::Message>(std::move(m))})) {
      return kmr_common::make_error(std::string(kConnectionWriterGone));
    }
    return kmr_common::ok_status();
  }
  const auto& mux = std::get<Multiplexed>(v_);
  if (!mux.data->is_open() || !mux.control->push(std::move(m))) {
    return kmr_common::make_error(std::string(kTunnelWriterGone));
  }
  return kmr_common::ok_status();
}

bool TunnelSender::closed() const {
  if (const auto* c = std::get_if<Connection>(&v_)) return c->queue->reader_gone();
  return !std::get<Multiplexed>(v_).data->is_open();
}

std::pair<TunnelSender, TunnelReceivers> make_tunnel_queues(const asio::any_io_executor& ex) {
  auto data = std::make_shared<DataChannel>(ex, kDataQueueMessages);
  auto [ctl_tx, ctl_rx] = make_queue<kmr::Message>(ex);
  TunnelSender s(TunnelSender::Multiplexed{data, std::make_shared<QueueSender<kmr::Message>>(std::move(ctl_tx))});
  return {std::move(s), TunnelReceivers(std::move(data), std::move(ctl_rx))};
}

TunnelSender connection_sender(QueueSender<TimedMessage> queue, const kmr_common::config::Clock& clock) {
  return TunnelSender(
      TunnelSender::Connection{std::make_shared<QueueSender<TimedMessage>>(std::move(queue)), &clock});
}

}  // namespace marivolte::port_forward_mux
