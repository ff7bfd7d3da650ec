// Peer records exchanged framed and sealed through real proxies (microsocks,
// tinyproxy) to a loopback server.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>

#include "base/message.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/transport/proxy.hpp"
#include "kmr_common/transport/stream.hpp"
#include "test_io.hpp"
#include "tests/fakes/transport/scripted_proxy.hpp"

namespace kmr_common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::run;
using testing::run_until;

class ProxyMessageTest : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override { config::settings_override_map().clear(); }
};

TEST_P(ProxyMessageTest, SealedMessagesBothWays) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t server_port = acc.local_endpoint().port();
  const uint16_t proxy_port = kmr_fakes::free_port();
  const std::string kind = GetParam();
  const std::string dir = ::testing::TempDir() + "/proxy-msg-" + std::to_string(::getpid()) + "-" + kind;
  std::filesystem::create_directories(dir);
  auto proc = kmr_fakes::start_real_proxy(kind, proxy_port, dir, server_port);
  ASSERT_TRUE(proc);
  config::settings_override_map().set("proxy-url", kind + "://127.0.0.1:" + std::to_string(proxy_port));

  tcp::socket accepted(io);
  bool got = false;
  acc.async_accept(accepted, [&](boost::system::error_code ec) { got = !ec; });
  auto c = run(io, connect_tcp_with_local("127.0.0.1:" + std::to_string(server_port), std::nullopt, 5000));
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(run_until(io, [&] { return got; }));
  Stream controlling(std::move(c).value());
  Stream controlled(*FramedStream::from_socket(std::move(accepted)));

  KeyExchangeTranscript t;
  t.first_public_key.assign(32, 5);
  t.second_public_key.assign(32, 6);
  t.offered_version = 1;
  t.version = 1;
  std::array<uint8_t, 32> k{};
  k.fill(7);
  ASSERT_TRUE(controlling.set_key_for_version(SecretKey32(k), true, t).ok());
  ASSERT_TRUE(controlled.set_key_for_version(SecretKey32(k), false, t).ok());

  kmr::Message m;
  m.mut_clipboard().width = 33;
  ASSERT_TRUE(run(io, controlling.send(m)).ok());
  auto frame = run(io, controlled.next());
  ASSERT_TRUE(frame.ok() && frame->has_value()) << (frame.ok() ? "" : frame.error());
  auto parsed = kmr::Message::parse_from_bytes(**frame);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(*parsed, m);

  m.mut_clipboard().width = 44;
  ASSERT_TRUE(run(io, controlled.send(m)).ok());
  auto back = run(io, controlling.next());
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(*kmr::Message::parse_from_bytes(**back), m);
  proc->stop();
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyMessageTest, ::testing::Values("socks5", "http"));

}  // namespace
}  // namespace kmr_common
