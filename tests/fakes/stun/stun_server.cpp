#include "tests/fakes/stun/stun_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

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

}  // namespace

kmr_common::Result<std::unique_ptr<StunServer>> StunServer::start(const std::string& ip, uint16_t port) {
  if (port == 0) {
    KMR_TRY_ASSIGN(port, free_udp_port(ip));
  }
  auto child = kmr_fakes::ChildProcess::start({"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                                               "--listening-ip=" + ip, "--listening-port=" + std::to_string(port),
                                               "--log-file=stdout", "--simple-log", "--no-stdout-log"});
  if (!child) return kmr_common::make_error("turnserver could not be started");
  return std::unique_ptr<StunServer>(new StunServer(ip, port, std::move(*child)));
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
  return std::unique_ptr<StunServer>(new StunServer(ip, port, std::move(*child)));
}

std::string StunServer::host_port() const {
  const bool v6 = ip_.find(':') != std::string::npos;
  return (v6 ? "[" + ip_ + "]" : ip_) + ":" + std::to_string(port_);
}

}  // namespace veltrano::fakes
