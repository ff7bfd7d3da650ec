// One channel of a multiplexed tunnel: its task sends the open, runs the two
// pumps until one ends, stops the other, sends the close when due, logs how
// both ended and takes the channel out of the multiplexer's table.
//
// local-to-tunnel: reads the local connection under the channel's send
// credit (one 64 KiB buffer; each record costs max(n, 64)); bytes read during
// the login go first. tunnel-to-local: writes the peer's bytes and gives
// the credit back in steps of at least 0x20000 through the control queue,
// so window updates overtake queued data.
//
// Threading: three tasks per channel on the executor of the local
// connection; the pumps share only the stop signal, the MuxChannel and the
// RecvWindow (with the message handler).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

#include "client/stop_signal.hpp"
#include "port_forward_mux/mux.hpp"

namespace marivolte::port_forward_mux {

inline constexpr size_t kReadBufferBytes = 65536;

using LocalSocket = std::shared_ptr<boost::asio::ip::tcp::socket>;
using StopPtr = std::shared_ptr<client::StopSignal>;

boost::asio::awaitable<ChannelEnd> pump_local_to_tunnel(LocalSocket local, kmr_common::Bytes initial,
                                                        std::shared_ptr<MuxChannel> credit, TunnelSender sender,
                                                        int32_t id, StopPtr stop);
boost::asio::awaitable<ChannelEnd> pump_tunnel_to_local(LocalSocket local, QueueReceiver<ChannelEvent> events,
                                                        std::shared_ptr<RecvWindow> window, TunnelSender sender,
                                                        int32_t id, StopPtr stop);

// Whether the end of a channel is told to the peer.
bool close_due(ChannelEnd first, ChannelEnd second);

struct ChannelTaskArgs {
  kmr::Message open;
  int32_t id = 0;
  LocalSocket local;
  kmr_common::Bytes initial;
  QueueReceiver<ChannelEvent> events;
  std::shared_ptr<MuxChannel> credit;
  std::shared_ptr<RecvWindow> recv_window;
  WatchReceiver<bool> shutdown;
  TunnelSender sender;
  std::shared_ptr<PortForwardMux> mux;
};
boost::asio::awaitable<void> channel_task(ChannelTaskArgs a);

}  // namespace marivolte::port_forward_mux
