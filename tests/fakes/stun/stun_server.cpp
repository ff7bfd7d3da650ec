#include "tests/fakes/stun/stun_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <random>

namespace veltrano::fakes {
namespace {

constexpr unsigned kLowestPicked = 20000;

// The lowest port the kernel hands out to sockets bound to port 0.
uint16_t ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (range >> low && low > kLowestPicked + 100 && low <= 65535) return static_cast<uint16_t>(low);
  return 32768;
}

// A port free for UDP and TCP below the kernel's ephemeral range: a port
// picked from that range can be handed to another process's socket before
// coturn binds it, and coturn then retries the bind for ever without answering.
kmr_common::Result<uint16_t> free_udp_port(const std::string& ip) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(ip, ec);
  if (ec) return kmr_common::make_error("not an address: " + ip);
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<unsigned> in_range(kLowestPicked, ephemeral_low() - 1u);
  asio::io_context io;
  for (int tries = 0; tries < 500; ++tries) {
    asio::ip::udp::socket s(io);
    s.open(addr.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (ec) return kmr_common::make_error("UDP socket: " + ec.message());
    const auto port = static_cast<uint16_t>(in_range(pick));
    s.bind(asio::ip::udp::endpoint(addr, port), ec);
    if (ec) continue;
    // TURN also listens on TCP at the same port.
    asio::ip::tcp::acceptor t(io);
    t.open(addr.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
    if (!ec) t.bind(asio::ip::tcp::endpoint(addr, port), ec);
    if (!ec) return port;
  }
  return kmr_common::make_error("no free UDP port on " + ip);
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
  // STUN needs no TCP listener, and then no TCP port can hold coturn up.
  auto child = kmr_fakes::ChildProcess::start({"turnserver", "-n", "--stun-only", "--no-cli", "--no-tcp", "--no-tls",
                                               "--no-dtls", "--listening-ip=" + ip,
                                               "--listening-port=" + std::to_string(port), "--log-file=stdout",
                                               "--simple-log", "--no-stdout-log"});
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
