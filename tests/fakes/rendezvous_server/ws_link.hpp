// The server side of one WebSocket connection, for the WebSocket fakes of
// the rendezvous and relay servers: one binary message per frame and no
// key exchange (WebSocket mode has none). Writes go through a queue served
// by a writer task of their own, so a reader and pushes can run at once
// (Beast allows one read and one write in flight).
//
// Lifecycle: accept() upgrades an accepted socket; the link lives while a
// task holds it; close() ends both directions. The fake's io thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "tests/fakes/rendezvous_server/fake_io.hpp"

namespace veltrano::fakes {

class WsLink : public std::enable_shared_from_this<WsLink> {
 public:
  explicit WsLink(boost::asio::ip::tcp::socket s);
  // Nothing when the upgrade fails.
  static boost::asio::awaitable<std::shared_ptr<WsLink>> accept(boost::asio::ip::tcp::socket s);
  // The next message; nothing once the connection has ended.
  boost::asio::awaitable<std::optional<kmr_common::Bytes>> read();
  void write(kmr_common::Bytes frame);
  void close();

 private:
  boost::asio::awaitable<void> writer();
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::asio::steady_timer wake_;
  std::deque<kmr_common::Bytes> out_;
  bool closed_ = false;
};

// The listener and io thread of a WebSocket fake. start() listens on
// loopback on a port of at least 3, so that the TCP target address() maps
// onto it in WebSocket mode, and serves each connection on the io thread;
// stop() joins that thread, then closes the listener. The fake's owner
// thread calls both.
class WsListener {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
  kmr_common::Status start(Serve serve);
  void stop();
  boost::asio::io_context& io() { return loop_.io; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_ - 2); }

 private:
  FakeIoThread loop_;
  boost::asio::ip::tcp::acceptor acc_{loop_.io};
  uint16_t port_ = 0;
};

}  // namespace veltrano::fakes
