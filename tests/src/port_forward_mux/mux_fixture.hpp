// A runtime, loopback socket pairs and a tunnel's queues for the
// multiplexer's tests; the test plays the controlled side by reading the
// queues and feeding records to the multiplexer.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "kmr_common/config/clock.hpp"
#include "port_forward_mux/mux.hpp"
#include "port_forward_mux/tunnel_sender.hpp"

namespace marivolte::port_forward_mux::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

inline kmr::PortForwardChannel opened(int32_t id, bool ok, uint32_t window, std::string message = "") {
  kmr::PortForwardOpened o;
  o.channel_id = id;
  o.success = ok;
  o.window = window;
  o.message = std::move(message);
  kmr::PortForwardChannel r;
  r.set_opened(std::move(o));
  return r;
}
inline kmr::PortForwardChannel data(int32_t id, size_t n, uint8_t fill = 'x') {
  kmr::PortForwardData d;
  d.channel_id = id;
  d.data = kmr_common::Bytes(std::vector<uint8_t>(n, fill));
  kmr::PortForwardChannel r;
  r.set_data(std::move(d));
  return r;
}
inline kmr::PortForwardChannel close_of(int32_t id) {
  kmr::PortForwardClose c;
  c.channel_id = id;
  kmr::PortForwardChannel r;
  r.set_close(std::move(c));
  return r;
}

class MuxFixture : public ::testing::Test {
 protected:
  MuxFixture()
      : queues_(make_tunnel_queues(io_.get_executor())),
        mux_(PortForwardMux::create(queues_.first, clock_)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // Every task ends before the runtime goes: their frames hold the queues.
  void TearDown() override {
    before_teardown();
    mux_->shutdown();
    queues_.second.close();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    io_.restart();
    while (std::chrono::steady_clock::now() < end) {
      io_.run_for(std::chrono::milliseconds(2));
      if (io_.stopped()) break;
    }
  }
  virtual void before_teardown() {}

  // (the side handed to the multiplexer, the local client's side)
  std::pair<tcp::socket, tcp::socket> socket_pair() {
    tcp::socket client(io_);
    client.connect(acceptor_.local_endpoint());
    tcp::socket accepted = acceptor_.accept();
    return {std::move(accepted), std::move(client)};
  }
  // Runs the runtime until `done` holds or 5 s of real time passed.
  bool run_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Runs every handler that is ready, and every one they make ready, until
  // none is: what this runtime can do now, without waiting for time to pass.
  void drain() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }
  // Takes what waits in the data queue (letting blocked senders in).
  std::vector<kmr::PortForwardChannel> take_data() {
    std::vector<kmr::PortForwardChannel> out;
    for (;;) {
      bool got = false;
      queues_.second.data->try_receive([&](boost::system::error_code, kmr::Message m) {
        got = true;
        out.push_back(m.port_forward_channel());
      });
      if (!got) break;
    }
    return out;
  }
  std::vector<kmr::PortForwardChannel> take_control() {
    std::vector<kmr::PortForwardChannel> out;
    while (auto m = queues_.second.control.try_next()) out.push_back(m->port_forward_channel());
    return out;
  }
  size_t read_available(tcp::socket& s) {
    size_t total = 0;
    std::vector<uint8_t> buf(1 << 16);
    boost::system::error_code ec;
    while (s.available(ec) > 0 && !ec) total += s.read_some(asio::buffer(buf), ec);
    return total;
  }

  asio::io_context io_;
  kmr_common::config::ManualClock clock_;
  std::pair<TunnelSender, TunnelReceivers> queues_;
  std::shared_ptr<PortForwardMux> mux_;
  tcp::acceptor acceptor_;
};

}  // namespace marivolte::port_forward_mux::testing
