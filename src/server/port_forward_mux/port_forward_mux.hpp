// The multiplexed tunnel of a port-forward connection: many TCP channels over
// one peer connection, each opened, fed, throttled and closed by
// PortForwardChannel messages.
//
// The protocol rules (permission, target and channel-count checks, windows,
// early data, window updates) are protocol::PortForwardEngine's; this module
// gives the engine its sockets: it connects a channel's target within 3 s,
// runs the two pumps of an opened channel (run_channel) and hands every frame
// for the peer to the connection's queue.
//
// Lifecycle: the logon of a multiplexed port forward creates one mux; the
// connection hands it each port_forward_channel frame
// (handle_channel_message) and calls shutdown() when it closes, which ends
// every channel without a close toward the peer.
//
// Threading: the engine and every socket live on the mux's strand. The
// public calls may come from any thread; they post to the strand and never
// block. Frames for the peer leave through the PeerSink, called on the
// strand. Queues: the peer's data toward a target is bounded by the receive
// window (262144 bytes per channel); data toward the peer by the peer's
// credit, so at most 256 x 262144 bytes wait in the connection's queue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/timers.hpp"
#include "protocol/port_forward.hpp"

namespace marivolte::server::port_forward_mux {

// Receives each frame for the peer, in order.
using PeerSink = std::function<void(kmr::Message)>;
// Opens the TCP connection to a target; the mux bounds it with its time-out.
using Connector = std::function<boost::asio::awaitable<kmr_common::Result<boost::asio::ip::tcp::socket>>(
    boost::asio::any_io_executor ex, std::string host, uint16_t port)>;

// Resolves the host and connects to the first address that answers.
boost::asio::awaitable<kmr_common::Result<boost::asio::ip::tcp::socket>> connect_target(
    boost::asio::any_io_executor ex, std::string host, uint16_t port);

// The message that carries one channel frame.
kmr::Message channel_message(kmr::PortForwardChannel frame);

class PortForwardMux : public std::enable_shared_from_this<PortForwardMux> {
 public:
  struct Options {
    protocol::PortForwardTarget target;  // the login's, in normal form
    // "enable-tunnel" for this connection, read at each open; empty: allowed.
    std::function<bool()> tunnel_allowed;
    PeerSink sink;
    Connector connector;                 // empty: connect_target
    kmr_common::Timers* timers = nullptr;  // nullptr: the real clock
  };
  static std::shared_ptr<PortForwardMux> create(boost::asio::any_io_executor ex, Options o);
  ~PortForwardMux();

  const protocol::PortForwardTarget& target() const { return target_; }
  // Called from the connection task, which also reads the permission.
  void handle_channel_message(kmr::PortForwardChannel frame);
  void shutdown();

  // The pumps of a channel whose socket is open: target bytes go to the
  // peer under the send credit, the peer's bytes to the target with window
  // updates as they are written. Ends when either side ends the channel.
  // Runs on the strand.
  boost::asio::awaitable<void> run_channel(int32_t id, std::shared_ptr<boost::asio::ip::tcp::socket> socket);

  // Live channels; posts to the strand and calls back there (tests).
  void live_channels(std::function<void(size_t)> done);

 private:
  struct Local;
  class Io;
  PortForwardMux(boost::asio::any_io_executor ex, Options o);

  void connect(int32_t id, const protocol::PortForwardTarget& target);
  boost::asio::awaitable<void> connect_and_run(int32_t id, protocol::PortForwardTarget target,
                                               std::shared_ptr<Local> local);
  boost::asio::awaitable<void> pump_to_peer(int32_t id, std::shared_ptr<Local> local);
  boost::asio::awaitable<void> pump_to_target(int32_t id, std::shared_ptr<Local> local);
  void close_local(int32_t id);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  protocol::PortForwardTarget target_;
  PeerSink sink_;
  Connector connector_;
  std::function<bool()> tunnel_allowed_;
  kmr_common::Timers* timers_;
  std::unique_ptr<Io> io_;
  std::unique_ptr<protocol::PortForwardEngine> engine_;
  std::map<int32_t, std::shared_ptr<Local>> locals_;
  bool shut_ = false;
};

}  // namespace marivolte::server::port_forward_mux
