// WebSocket addresses, the TLS choice cache, and WebSocket streams against a
// Beast server, directly and through proxies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/connect.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/tls.hpp"
#include "kmr_common/transport/ws_addr.hpp"
#include "kmr_common/transport/ws_stream.hpp"
#include "test_io.hpp"
#include "tests/fakes/transport/scripted_proxy.hpp"
#include "tests/fakes/transport/ws_server.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/scoped_env.hpp"

namespace kmr_common {
namespace {

namespace asio = boost::asio;
using testing::run;

class Options : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    config::settings_override_map().clear();
    reset_tls_cache();
  }
  static void set(std::string k, std::string v) { config::settings_override_map().set(std::move(k), std::move(v)); }
};

// ---- addresses

using WsUrl = Options;

TEST_F(WsUrl, Table) {
  struct Case {
    std::string target, want;
  };
  set("allow-websocket", "Y");
  set("custom-rendezvous-server", "rs.example.test");
  const Case ip_cases[] = {
      {"192.0.2.7:21116", "ws://192.0.2.7:21118"},
      {"192.0.2.7:21115", "ws://192.0.2.7:21118"},
      {"192.0.2.7:21117", "ws://192.0.2.7:21119"},
      {"[2001:db8::1]:21116", "ws://[2001:db8::1]:21118"},
      {"2001:db8::1", "2001:db8::1"},
      {"relay.example.test:21116", "ws://relay.example.test/ws/id"},
      {"relay.example.test:21117", "ws://relay.example.test/ws/relay"},
      {"bare-host", "bare-host"},
      {"a:b:c", "a:b:c"},
      {"h.example.test:0", "h.example.test:0"},
      {"h.example.test:x", "h.example.test:x"},
      {"wss://already.example.test/ws/id", "wss://already.example.test/ws/id"},
      {"", ""},
  };
  for (const auto& c : ip_cases) EXPECT_EQ(get_ws_url(c.target), c.want) << c.target;

  // wss only for host names, and only with an https api-server.
  set("api-server", "https://api.example.test");
  EXPECT_EQ(get_ws_url("relay.example.test:21116"), "wss://relay.example.test/ws/id");
  EXPECT_EQ(get_ws_url("192.0.2.7:21116"), "ws://192.0.2.7:21118");

  // websocket-port for the configured servers' hosts only, compared without ASCII case.
  set("websocket-port", "8443");
  EXPECT_EQ(get_ws_url("RS.example.test:21116"), "wss://RS.example.test:8443/ws/id");
  EXPECT_EQ(get_ws_url("other.example.test:21116"), "wss://other.example.test/ws/id");
  set("relay-server", "relay.example.test:21117");
  EXPECT_EQ(get_ws_url("relay.example.test:21117"), "wss://relay.example.test:8443/ws/relay");
  for (std::string bad : {"0", "70000", "x"}) {
    set("websocket-port", bad);
    EXPECT_EQ(get_ws_url("rs.example.test:21116"), "wss://rs.example.test/ws/id") << bad;
  }
}

TEST_F(WsUrl, RendezvousPortDecidesTheKindAndOffOptionsChangeNothing) {
  for (std::string v : {"", "y", "Y "}) {
    set("allow-websocket", v);
    EXPECT_EQ(get_ws_url("192.0.2.7:21116"), "192.0.2.7:21116");
  }
  set("allow-websocket", "Y");
  set("custom-rendezvous-server", "rs.example.test:30000");
  EXPECT_EQ(get_ws_url("192.0.2.7:30000"), "ws://192.0.2.7:30002");
  EXPECT_EQ(get_ws_url("192.0.2.7:29999"), "ws://192.0.2.7:30002");
  EXPECT_EQ(get_ws_url("h.example.test:29999"), "ws://h.example.test/ws/id");
  EXPECT_EQ(get_ws_url("h.example.test:21116"), "ws://h.example.test/ws/relay");
  EXPECT_TRUE(is_ws_endpoint("ws://x"));
  EXPECT_TRUE(is_ws_endpoint("wss://x"));
  EXPECT_FALSE(is_ws_endpoint("WS://x"));
  EXPECT_FALSE(is_ws_endpoint("ws:/"));
}

// ---- the TLS choice cache

using TlsCache = Options;

TEST_F(TlsCache, KeysPlainUrlsAndTheOption) {
  EXPECT_EQ(tls_cache_key("wss://u:p@Host.example:443/ws/id?x=1"), "Host.example:443");
  EXPECT_EQ(tls_cache_key("host.example/path"), "host.example");
  EXPECT_EQ(get_cached_tls_type("ws://h.example/ws/id"), TlsType::Plain);
  EXPECT_EQ(get_cached_tls_accept_invalid("http://h.example"), AcceptInvalid::No);
  upsert_tls_cache("ws://h.example", TlsType::Corels, true);
  EXPECT_EQ(get_cached_tls_type("wss://h.example"), std::nullopt);

  upsert_tls_cache("wss://h.example:443/ws/id", TlsType::NativeTls, true);
  EXPECT_EQ(get_cached_tls_type("wss://h.example:443/ws/relay"), TlsType::NativeTls);
  EXPECT_EQ(get_cached_tls_type("wss://H.example:443/ws/relay"), std::nullopt);
  EXPECT_EQ(get_cached_tls_type("wss://h.example/ws/relay"), std::nullopt);
  // Checks-off is honoured only while the option allows it.
  EXPECT_EQ(get_cached_tls_accept_invalid("wss://h.example:443/"), AcceptInvalid::No);
  set("allow-insecure-tls-fallback", "Y");
  EXPECT_EQ(get_cached_tls_accept_invalid("wss://h.example:443/"), AcceptInvalid::Yes);
  EXPECT_EQ(get_cached_tls_accept_invalid("wss://other.example/"), AcceptInvalid::Undecided);
  reset_tls_cache();
  EXPECT_EQ(get_cached_tls_type("wss://h.example:443/"), std::nullopt);
  EXPECT_EQ(get_cached_tls_accept_invalid("wss://h.example:443/"), AcceptInvalid::Undecided);
}

// ---- WebSocket streams

class WsStreamTest : public Options {
 protected:
  void SetUp() override {
    Options::SetUp();
    // The proxies listen on ports picked free beforehand: in the machine's
    // network another test may take one in between.
    ASSERT_EQ(marivolte::testing::private_network(), "");
    dir_ = ::testing::TempDir() + "/ws-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    Options::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::pair<std::string, std::string> cert() {
    auto ck = kmr_fakes::make_self_signed_cert(dir_);
    EXPECT_TRUE(ck);
    return ck.value_or(std::pair<std::string, std::string>{});
  }
  Result<WsStream> open(std::string url) { return run(io_, WsStream::connect(std::move(url), std::nullopt, 5000)); }

  static SecretKey32 key() {
    std::array<uint8_t, 32> k{};
    k.fill(0x5a);
    return SecretKey32(std::span<const uint8_t, 32>(k));
  }
  // A sealed round trip (the server echoes the sealed message as it came).
  Status sealed_echo(WsStream& ws) {
    ws.cipher().set_key(key());
    KMR_TRY(run(io_, ws.send_raw(Bytes::from_string("frame"))));
    auto back = run(io_, ws.next());
    if (!back.ok()) return Error{back.error_value()};
    if (!back->has_value() || (*back)->to_string() != "frame") return make_error("echo differs");
    return ok_status();
  }

  asio::io_context io_;
  std::string dir_;
};

TEST_F(WsStreamTest, TextFramesBeforeKeyingAreFramesAfterwardsErrors) {
  kmr_fakes::WsServer server({.tls_cert_key = {}, .greet_text = true, .http_status = 0});
  auto ws = open("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/id");
  ASSERT_TRUE(ws.ok()) << ws.error();
  auto hello = run(io_, ws->next());
  ASSERT_TRUE(hello.ok() && hello->has_value());
  EXPECT_EQ((*hello)->to_string(), "hello");
  ASSERT_TRUE(run(io_, ws->send_raw(Bytes::from_string("plain"))).ok());
  auto echo = run(io_, ws->next());
  ASSERT_TRUE(echo.ok() && echo->has_value());
  EXPECT_EQ((*echo)->to_string(), "plain");
  // The greeting after the echo arrives once the stream is keyed.
  ws->cipher().set_key(key());
  auto text = run(io_, ws->next());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), kWsTextAfterKeying);
  // Binary messages are still read normally.
  ASSERT_TRUE(run(io_, ws->send_raw(Bytes::from_string("sealed"))).ok());
  auto sealed = run(io_, ws->next());
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_EQ((*sealed)->to_string(), "sealed");
  // A plain ws:// URL is never cached and makes one attempt.
  EXPECT_EQ(server.connections(), 1);
  server.stop();
  // The server may have greeted once more before it closed.
  auto end = run(io_, ws->next());
  if (!end.ok() && end.error() == kWsTextAfterKeying) end = run(io_, ws->next());
  EXPECT_TRUE(end.ok() && !end->has_value());
}

// Before login a peer can make us hold at most kPreLoginPacketLimit per
// message, as on TCP; the owner raises the cap after login.
TEST_F(WsStreamTest, MessagesAreCappedBeforeLoginUntilTheLimitIsRaised) {
  kmr_fakes::WsServer server({.tls_cert_key = {}, .greet_text = false, .http_status = 0});
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/id";
  const Bytes big(std::vector<uint8_t>(kPreLoginPacketLimit + 1, 0x61));
  for (bool raised : {false, true}) {
    SCOPED_TRACE(raised ? "raised" : "pre-login");
    auto ws = open(url);
    ASSERT_TRUE(ws.ok()) << ws.error();
    Stream s(std::move(ws).value());
    if (raised) s.set_packet_limit(kMaxFrameLength);
    ASSERT_TRUE(run(io_, s.send_raw(big)).ok());
    auto back = run(io_, s.next());
    if (raised) {
      ASSERT_TRUE(back.ok() && back->has_value()) << (back.ok() ? "ended" : back.error());
      EXPECT_EQ(**back, big);
    } else {
      ASSERT_FALSE(back.ok());
      EXPECT_EQ(back.error(), "The WebSocket message exceeded the locally configured limit");
    }
  }
}

TEST_F(WsStreamTest, RedirectAndNotFoundTexts) {
  kmr_fakes::WsServer moved({.tls_cert_key = {}, .greet_text = false, .http_status = 301});
  auto r = open("ws://127.0.0.1:" + std::to_string(moved.port()) + "/ws/id");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("WebSocket connection failed (")) << r.error();
  EXPECT_TRUE(r.error().ends_with("). The server may not support WebSocket.")) << r.error();
  kmr_fakes::WsServer missing({.tls_cert_key = {}, .greet_text = false, .http_status = 404});
  r = open("ws://127.0.0.1:" + std::to_string(missing.port()) + "/ws/id");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("WebSocket error: ")) << r.error();
}

TEST_F(WsStreamTest, SelfSignedWssFallsBackOnlyWhenAllowedAndRemembersIt) {
  auto ck = cert();
  kmr_fakes::WsServer server({.tls_cert_key = ck, .greet_text = false, .http_status = 0});
  const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws/id";
  auto r = open(url);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("WebSocket error: ")) << r.error();
  EXPECT_EQ(server.connections(), 2);  // in-core stack, then the system stack, both verified

  set("allow-insecure-tls-fallback", "Y");
  r = open(url);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(server.connections(), 4);
  EXPECT_EQ(get_cached_tls_type(url), TlsType::Corels);
  EXPECT_EQ(get_cached_tls_accept_invalid(url), AcceptInvalid::Yes);
  EXPECT_TRUE(sealed_echo(*r).ok());
  ASSERT_TRUE(open(url).ok());
  EXPECT_EQ(server.connections(), 5);
}

// A certificate from a trusted CA, but for another name: both TLS stacks
// refuse it, and without the insecure fallback that is the end.
TEST_F(WsStreamTest, HostNameMismatchIsRefusedOnBothStacks) {
  auto wrong = kmr_fakes::make_ca_signed_cert(dir_, "DNS:other.example.test");
  ASSERT_TRUE(wrong);
  const std::string ca = dir_ + "/ca.pem";
  ::marivolte::testing::ScopedEnv trust({{"SSL_CERT_FILE", ca}});
  kmr_fakes::WsServer server({.tls_cert_key = *wrong, .greet_text = false, .http_status = 0});
  log::ScopedCapture logs;
  auto r = open("wss://127.0.0.1:" + std::to_string(server.port()) + "/ws/id");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("WebSocket error: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with("(IP address mismatch)")) << r.error();
  EXPECT_TRUE(logs.contains("WebSocket over the in-core TLS stack failed, trying the system TLS stack"));
  EXPECT_EQ(server.connections(), 2);

  // The same CA for the right name is trusted by both stacks.
  std::filesystem::create_directories(dir_ + "/right");
  auto right = kmr_fakes::make_ca_signed_cert(dir_ + "/right", "IP:127.0.0.1");
  ASSERT_TRUE(right);
  trust.set("SSL_CERT_FILE", dir_ + "/right/ca.pem");
  kmr_fakes::WsServer good({.tls_cert_key = *right, .greet_text = false, .http_status = 0});
  const std::string good_url = "wss://127.0.0.1:" + std::to_string(good.port()) + "/ws/id";
  for (TlsType type : {TlsType::Corels, TlsType::NativeTls}) {
    upsert_tls_cache(good_url, type, false);
    auto ok = open(good_url);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_TRUE(sealed_echo(*ok).ok());
  }
  EXPECT_EQ(good.connections(), 2);
}

TEST_F(WsStreamTest, AtMostFourAttempts) {
  set("allow-insecure-tls-fallback", "Y");
  kmr_fakes::WsServer server({.tls_cert_key = cert(), .greet_text = false, .http_status = 404});
  auto r = open("wss://127.0.0.1:" + std::to_string(server.port()) + "/ws/id");
  ASSERT_FALSE(r.ok());
  server.stop();
  EXPECT_EQ(server.connections(), 4);
}

TEST_F(WsStreamTest, ARefusedConnectionNeverSwitchesChecksOff) {
  set("allow-insecure-tls-fallback", "Y");
  uint16_t closed_port = kmr_fakes::free_port();
  const std::string url = "wss://127.0.0.1:" + std::to_string(closed_port) + "/ws/id";
  auto r = open(url);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(get_cached_tls_type(url));
  EXPECT_EQ(get_cached_tls_accept_invalid(url), AcceptInvalid::Undecided);
}

TEST_F(WsStreamTest, ThroughEveryProxyKind) {
  kmr_fakes::WsServer server({.tls_cert_key = {}, .greet_text = false, .http_status = 0});
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/relay";

  uint16_t socks_port = kmr_fakes::free_port();
  auto socks = kmr_fakes::ChildProcess::start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)});
  ASSERT_TRUE(socks && kmr_fakes::wait_for_port(socks_port));
  set("proxy-url", "socks5://127.0.0.1:" + std::to_string(socks_port));
  {
    auto r = open(url);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(sealed_echo(*r).ok());
  }
  socks->stop();

  uint16_t http_port = kmr_fakes::free_port();
  auto tiny = kmr_fakes::start_real_proxy("http", http_port, dir_, server.port());
  ASSERT_TRUE(tiny);
  set("proxy-url", "http://127.0.0.1:" + std::to_string(http_port));
  {
    auto r = open(url);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(sealed_echo(*r).ok());
  }
  tiny->stop();

  // The scripted HTTPS proxy echoes the tunnel itself, so it plays the
  // server: the upgrade cannot succeed, but the proxy must see one CONNECT.
  set("allow-insecure-tls-fallback", "Y");
  kmr_fakes::ScriptedProxy https({.response = "HTTP/1.1 200 OK\r\n\r\n", .tls_cert_key = cert(), .close_after_head = false});
  set("proxy-url", "https://127.0.0.1:" + std::to_string(https.port()));
  auto r = open(url);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("WebSocket error: ")) << r.error();
  ASSERT_GE(https.requests().size(), 1u);
  EXPECT_TRUE(https.requests()[0].starts_with("CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1\r\n"));
  EXPECT_EQ(server.connections(), 2);

  // A refused CONNECT ends the attempt at once, without TLS fallbacks.
  kmr_fakes::ScriptedProxy refusing({.response = "HTTP/1.1 407 No\r\n\r\n", .tls_cert_key = {}, .close_after_head = false});
  set("proxy-url", "http://127.0.0.1:" + std::to_string(refusing.port()));
  auto denied = open("wss://127.0.0.1:1/ws/id");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "The HTTP code is not equal 200: 407");
  refusing.stop();
  EXPECT_EQ(refusing.connections(), 1);
}

TEST_F(WsStreamTest, ASilentServerEndsTheAttemptAtTheTimeOutWithoutFallback) {
  set("allow-insecure-tls-fallback", "Y");
  kmr_fakes::ScriptedProxy silent({.response = "", .tls_cert_key = {}, .close_after_head = false});
  ManualTimers timers;
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws/id";
  auto p = testing::start(io_, WsStream::connect(url, std::nullopt, 5000, timers));
  // The upgrade request is recorded on the server's thread: poll for it, bounded.
  for (int i = 0; i < 500 && silent.requests().empty(); ++i) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(silent.requests().size(), 1u);
  timers.advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(testing::run_until(io_, [&] { return p.done(); }));
  ASSERT_FALSE(p.value().ok());
  EXPECT_EQ(p.value().error(), "deadline has elapsed");
  silent.stop();
  EXPECT_EQ(silent.connections(), 1);
}

TEST_F(WsStreamTest, ConnectTcpPicksTheTransportByTheTarget) {
  kmr_fakes::WsServer server({.tls_cert_key = {}, .greet_text = false, .http_status = 0});
  set("allow-websocket", "Y");
  // A relay target on port P reaches the WebSocket listener on P + 2.
  const std::string target = "127.0.0.1:" + std::to_string(server.port() - 2);
  auto s = run(io_, connect_tcp(target, 5000));
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(s->ws());
  ASSERT_TRUE(run(io_, s->send_raw(Bytes::from_string("x"))).ok());
  auto back = run(io_, s->next());
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((*back)->to_string(), "x");
  // set_raw keeps messages delimited and drops the encryption.
  s->ws()->cipher().set_key(key());
  s->set_raw();
  EXPECT_EQ(s->ws()->cipher().mode(), CipherMode::Off);

  auto rtc = run(io_, connect_tcp("webrtc://x", 5000));
  ASSERT_FALSE(rtc.ok());
  EXPECT_FALSE(is_webrtc_endpoint("webrtc:/"));
  EXPECT_TRUE(is_webrtc_endpoint("webrtc://"));
}

}  // namespace
}  // namespace kmr_common
