#include "tests/fakes/stun/stun_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace veltrano::fakes {
namespace {

kmr_common::Result<uint16_t> free_udp_port(const std::string& ip) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(ip, ec);
  if (ec) return kmr_common::make_error("not an address: " + ip);
  asio::io_context io;
  asio::ip::udp::socket s(io);
  s.open(addr.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (!ec) s.bind(asio::ip::udp::endpoint(addr, 0), ec);
  if (ec) return kmr_common::make_error("bind " + ip + ": " + ec.message());
  return s.local_endpoint().port();
}

// coturn binds its port some time after it starts, and a STUN client that
// hears "port unreachable" meanwhile may give up at once: libnice drops a TURN
// socket on the first ECONNREFUSED. So a server is handed out once it has
// answered a Binding request.
kmr_common::Status wait_answering(const std::string& ip, uint16_t port) {
  namespace asio = boost::asio;
  using udp = asio::ip::udp;
  boost::system::error_code ec;
  const udp::endpoint server(asio::ip::make_address(ip, ec), port);
  asio::io_context io;
  udp::socket s(io);
  s.open(server.protocol(), ec);
  if (ec) return kmr_common::make_error("STUN probe socket: " + ec.message());
  // Binding request: type 1, no attributes, magic cookie, transaction id.
  std::array<uint8_t, 20> req{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 'v', 'e', 'l', 't', 'r', 'a', 'n', 'o',
                              'p', 'r', 'o', 'b'};
  // Only a server that never comes up reaches this.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    s.send_to(asio::buffer(req), server, 0, ec);
    pollfd pfd{s.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    std::array<uint8_t, 1500> buf{};
    udp::endpoint from;
    const size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec || from != server || n < 20) continue;
    if (buf[0] == 0x01 && buf[1] == 0x01 && std::equal(req.begin() + 4, req.end(), buf.begin() + 4)) {
      return kmr_common::ok_status();
    }
  }
  return kmr_common::make_error("turnserver on " + ip + ":" + std::to_string(port) + " never answered");
}

}  // namespace

kmr_common::Result<std::unique_ptr<StunServer>> StunServer::start(const std::string& ip, uint16_t port) {
  if (port == 0) {
    KMR_TRY_ASSIGN(port, free_udp_port(ip));
  }
  auto child = kmr_fakes::ChildProcess::start({"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                                               "--listening-ip=" + ip, "--listening-port=" + std::to_string(port),
                                               "--log-file=stdout", "--simple-log", "--no-stdout-log"});
  if (!child) return kmr_common::make_error("turnserver could not be started");
  auto server = std::unique_ptr<StunServer>(new StunServer(ip, port, std::move(*child)));
  KMR_TRY(wait_answering(ip, port));
  return server;
}

kmr_common::Result<std::unique_ptr<StunServer>> StunServer::start_turn(const std::string& ip, const std::string& user,
                                                                       const std::string& password) {
  KMR_TRY_ASSIGN(uint16_t port, free_udp_port(ip));
  auto child = kmr_fakes::ChildProcess::start(
      {"turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls", "--lt-cred-mech", "--realm=veltrano.test",
       "--user=" + user + ":" + password, "--listening-ip=" + ip, "--relay-ip=" + ip,
       "--listening-port=" + std::to_string(port), "--allow-loopback-peers", "--log-file=stdout", "--simple-log",
       "--no-stdout-log"});
  if (!child) return kmr_common::make_error("turnserver could not be started");
  auto server = std::unique_ptr<StunServer>(new StunServer(ip, port, std::move(*child)));
  KMR_TRY(wait_answering(ip, port));
  return server;
}

std::string StunServer::host_port() const {
  const bool v6 = ip_.find(':') != std::string::npos;
  return (v6 ? "[" + ip_ + "]" : ip_) + ":" + std::to_string(port_);
}

}  // namespace veltrano::fakes
