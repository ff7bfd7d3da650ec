// Proxy settings, the CONNECT exchange and tunnels through real and scripted proxies.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/proxy.hpp"
#include "kmr_common/transport/tls.hpp"
#include "test_io.hpp"
#include "tests/fakes/transport/scripted_proxy.hpp"
#include "tests/support/read_file.hpp"

namespace kmr_common {
namespace {

namespace asio = boost::asio;
using testing::run;

template <class T>
const ProxyError& err_of(const ProxyResult<T>& r) {
  return std::get<1>(r);
}

// ---- proxy addresses

struct ParseCase {
  std::string text;
  ProxyScheme::Kind kind;
  std::string address;  // address_text
  std::string host;     // host_text
};

TEST(ProxyAddress, SchemesHostsAndDefaultPorts) {
  const ParseCase cases[] = {
      {"socks5://192.0.2.7", ProxyScheme::Kind::Socks5, "192.0.2.7:1080", "192.0.2.7"},
      {"192.0.2.7:1081", ProxyScheme::Kind::Socks5, "192.0.2.7:1081", "192.0.2.7"},
      {"[2001:db8::1]:1082", ProxyScheme::Kind::Socks5, "[2001:db8::1]:1082", "2001:db8::1"},
      {"http://Proxy.Example.test", ProxyScheme::Kind::Http, "proxy.example.test:80", "proxy.example.test"},
      {"http://proxy.example.test:80", ProxyScheme::Kind::Http, "proxy.example.test:80", "proxy.example.test"},
      {"http://proxy.example.test:3128", ProxyScheme::Kind::Http, "proxy.example.test:3128", "proxy.example.test"},
      {"https://proxy.example.test", ProxyScheme::Kind::Https, "proxy.example.test:443", "proxy.example.test"},
      {"https://[2001:db8::2]:8443", ProxyScheme::Kind::Https, "[2001:db8::2]:8443", "2001:db8::2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Proxy::make(c.text, 1000);
    ASSERT_EQ(p.index(), 0u) << err_of(p).text();
    const Proxy& proxy = std::get<0>(p);
    EXPECT_EQ(proxy.scheme.kind, c.kind);
    EXPECT_EQ(std::get<0>(proxy.address_text()), c.address);
    EXPECT_EQ(std::get<0>(proxy.host_text()), c.host);
    EXPECT_FALSE(proxy.scheme.credentials);
  }
  // The written default port is dropped from the stored host.
  EXPECT_EQ(std::get<0>(Proxy::make("http://proxy.example.test:80", 1)).scheme.host, "proxy.example.test");
  EXPECT_EQ(std::get<0>(Proxy::make("https://[2001:db8::2]:8443", 1)).scheme.host, "[2001:db8::2]:8443");
}

TEST(ProxyAddress, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      // A host name with a port reads as a URL whose scheme is the host: not retried.
      {"proxy.example.test:1080", "The url is error: proxy.example.test:1080"},
      {"ftp://proxy.example.test", "The url is error: ftp"},
      {"socks5h://192.0.2.1:1080", "The url is error: socks5h"},
  };
  for (const auto& [text, want] : cases) {
    auto p = Proxy::make(text, 1000);
    ASSERT_EQ(p.index(), 1u) << text;
    EXPECT_EQ(err_of(p).text(), want);
  }
  EXPECT_EQ(Proxy::make("", 1000).index(), 1u);
  // An underscore cannot stand in a scheme, so this is retried behind
  // socks5://; the name is looked up only when connecting, within the time-out.
  auto u = Proxy::make("bad_host.invalid:1080", 1000);
  ASSERT_EQ(u.index(), 0u);
  EXPECT_EQ(std::get<0>(u).scheme.host, "bad_host.invalid");
  EXPECT_EQ(std::get<0>(std::get<0>(u).address_text()), "bad_host.invalid:1080");
}

// Every lookup of the proxy's own address leaves a trace line under the
// proxy's target, whichever scheme it is.
TEST(ProxyAddress, ServerAddressLookupIsTraced) {
  log::set_filter([](std::string_view target, log::Level l) {
    return target == "kmr_common::proxy" || l >= log::Level::info;
  });
  asio::io_context io;
  for (const char* text : {"socks5://192.0.2.7:1080", "http://192.0.2.8:3128"}) {
    SCOPED_TRACE(text);
    log::ScopedCapture cap;
    const Proxy proxy = std::get<0>(Proxy::make(text, 1000));
    auto addr = run(io, proxy.server_addr(steady_timers()));
    ASSERT_EQ(addr.index(), 0u);
    EXPECT_EQ(std::get<0>(addr).to_string(), std::string(text).substr(std::string(text).find("//") + 2));
    ASSERT_EQ(cap.count("Resolving socket address"), 1u);
    for (const auto& l : cap.lines())
      if (l.message == "Resolving socket address") {
        EXPECT_EQ(l.level, log::Level::trace);
        EXPECT_EQ(l.target, "kmr_common::proxy");
      }
  }
  log::set_level(log::Level::info);
}

TEST(ProxyAddress, CredentialsFromUrlAreDecodedAndSettingsWinOnlyWhenComplete) {
  auto p = Proxy::make("socks5://us%40er:p%3Ass%20w@192.0.2.7:1080", 1000);
  ASSERT_EQ(p.index(), 0u);
  ASSERT_TRUE(std::get<0>(p).scheme.credentials);
  EXPECT_EQ(std::get<0>(p).scheme.credentials->first, "us@er");
  EXPECT_EQ(std::get<0>(p).scheme.credentials->second, "p:ss w");

  EXPECT_FALSE(std::get<0>(Proxy::make("socks5://user@192.0.2.7", 1)).scheme.credentials);
  // A password alone still gives credentials, with an empty user name.
  auto only_pw = std::get<0>(Proxy::make("http://:secret@192.0.2.7:3128", 1)).scheme.credentials;
  ASSERT_TRUE(only_pw);
  EXPECT_EQ(only_pw->first, "");

  config::Socks5Server conf{"http://a:b@192.0.2.7:3128", "", ""};
  EXPECT_EQ(std::get<0>(Proxy::from_conf(conf)).scheme.credentials->first, "a");
  EXPECT_EQ(std::get<0>(Proxy::from_conf(conf)).timeout_ms, 600u);
  conf.username = "u";
  EXPECT_EQ(std::get<0>(Proxy::from_conf(conf, 5)).scheme.credentials->first, "a");
  conf.password = "p";
  auto both = std::get<0>(Proxy::from_conf(conf, 5));
  EXPECT_EQ(both.scheme.credentials, (Credentials{{"u", "p"}}));
  EXPECT_EQ(both.timeout_ms, 5u);
}

TEST(ProxyTarget, Forms) {
  auto ip = to_proxy_target("192.0.2.10:21117");
  ASSERT_EQ(ip.index(), 0u);
  EXPECT_TRUE(std::holds_alternative<SocketAddr>(std::get<0>(ip).addr));
  auto v6 = std::get<0>(to_proxy_target("[2001:db8::1]:443"));
  EXPECT_EQ(target_host_port(v6), (std::pair<std::string, uint16_t>{"[2001:db8::1]", 443}));
  auto name = std::get<0>(to_proxy_target("Peer.Example.test:21116"));
  EXPECT_EQ(target_host_port(name), (std::pair<std::string, uint16_t>{"Peer.Example.test", 21116}));

  EXPECT_EQ(err_of(to_proxy_target("no-port")).text(),
            "Target parse error: Target address is invalid: invalid address format");
  EXPECT_EQ(err_of(to_proxy_target("h:port")).kind, ProxyError::Kind::TargetParseError);
  EXPECT_EQ(to_proxy_target(std::string(255, 'a') + ":1").index(), 0u);
  EXPECT_EQ(err_of(to_proxy_target(std::string(256, 'a') + ":1")).text(),
            "Target parse error: Target address is invalid: overlong domain");
}

TEST(ConnectRequest, ExactBytes) {
  Proxy p = std::get<0>(Proxy::make("http://192.0.2.1:3128", 1000));
  auto [h, port] = target_host_port(std::get<0>(to_proxy_target("192.0.2.10:21117")));
  EXPECT_EQ(p.connect_request(h, port), "CONNECT 192.0.2.10:21117 HTTP/1.1\r\nHost: 192.0.2.10:21117\r\n\r\n");
  EXPECT_EQ(p.connect_request("[2001:db8::1]", 443),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n");
  p.scheme.set_credentials("us\xc3\xa9r", "pw");
  // base64("us\xc3\xa9r:pw")
  EXPECT_EQ(p.connect_request("Host.Example", 80),
            "CONNECT Host.Example:80 HTTP/1.1\r\nHost: Host.Example:80\r\n"
            "Proxy-Authorization: Basic dXPDqXI6cHc=\r\n\r\n");
}

// ---- the response head

// Serves fixed chunks, then the end of the stream.
class ScriptStream final : public ByteStream {
 public:
  explicit ScriptStream(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> read_some(std::span<uint8_t> into) override {
    if (chunks_.empty()) co_return std::tuple{boost::system::error_code(asio::error::eof), size_t{0}};
    auto& c = chunks_.front();
    size_t n = std::min(c.size(), into.size());
    std::copy_n(c.begin(), n, into.begin());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    co_return std::tuple{boost::system::error_code{}, n};
  }
  asio::awaitable<boost::system::error_code> write_all(std::span<const uint8_t> a, std::span<const uint8_t> b) override {
    written.append(a.begin(), a.end());
    written.append(b.begin(), b.end());
    co_return boost::system::error_code{};
  }
  std::string written;

 private:
  std::deque<std::string> chunks_;
};

std::string headers(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
  return s;
}

// "HTTP/1.1 200 OK\r\n" + padding header + "\r\n", exactly `total` bytes.
std::string head_of_length(size_t total) {
  std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  return start + std::string(total - start.size() - end.size(), 'p') + end;
}

TEST(ConnectResponse, Outcomes) {
  struct Case {
    std::deque<std::string> chunks;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {{"HTTP/1.1 200 Connection established\r\n\r\n"}, ""},
      {{"HTTP/1.0 200 OK\r\nVia: x\r\n\r\n"}, ""},
      {{"\r\nHTTP/1.1 200 OK\r\n\r\n"}, ""},
      {{"HTTP/1.1 2", "00 OK\r", "\n\r\n"}, ""},
      {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, "The HTTP code is not equal 200: 407"},
      {{"HTTP/1.1 204 No Content\r\n\r\n"}, "The HTTP code is not equal 200: 204"},
      {{"HTTP/2.0 200 OK\r\n\r\n"}, "HTTP parse error: invalid HTTP version"},
      {{"\r\n\r\n"}, "No HTTP code was found in the response"},
      {{"HTTP/1.1 200 OK\r\n"}, "The end of file is reached"},
      {{"HTTP/1.1 200 OK\n\n"}, "The end of file is reached"},
      {{head_of_length(4096)}, ""},
      {{head_of_length(4097)}, "The maximum response header length is exceeded: 4097"},
      {{"HTTP/1.1 200 OK\r\n" + headers(16) + "\r\n"}, ""},
      {{"HTTP/1.1 200 OK\r\n" + headers(17) + "\r\n"}, "HTTP parse error: too many headers"},
      // A line that never ends is refused at the cap, not read without bound.
      {{"HTTP/1.1 200 OK\r\nX: " + std::string(100000, 'x')}, "The maximum response header length is exceeded: 4097"},
      {{"HTTP/1.1 200 \xff\xfe\r\n\r\n"}, "IO Error: stream did not contain valid UTF-8"},
      // What lenient proxies send still passes; a broken head is refused by name.
      {{"HTTP/1.1 200\r\n\r\n"}, ""},
      {{"HTTP/1.1 200 OK\nVia: x\r\n\r\n"}, ""},
      {{"HTTP/1.1 2x0 OK\r\n\r\n"}, "HTTP parse error: invalid response status"},
      {{"HTTP/1.1 200OK\r\n\r\n"}, "HTTP parse error: invalid response status"},
      {{"HTTP/1.1 200 OK\r\n: v\r\n\r\n"}, "HTTP parse error: invalid header name"},
      {{"HTTP/1.1 200 OK\r\nNo colon\r\n\r\n"}, "HTTP parse error: invalid header name"},
      {{"HTTP/1.1 200 OK\r\nX(y): v\r\n\r\n"}, "HTTP parse error: invalid header name"},
  };
  Proxy p = std::get<0>(Proxy::make("http://192.0.2.1:3128", 1000));
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks.front().substr(0, 40));
    auto r = run(io, http_connect(p, std::make_unique<ScriptStream>(c.chunks),
                                  std::get<0>(to_proxy_target("192.0.2.10:1"))));
    if (c.want_error.empty()) {
      EXPECT_EQ(r.index(), 0u) << err_of(r).text();
    } else {
      ASSERT_EQ(r.index(), 1u);
      EXPECT_EQ(err_of(r).text(), c.want_error);
    }
  }
}

TEST(ConnectResponse, BytesAfterTheHeadAreTheTunnelsFirstBytes) {
  Proxy p = std::get<0>(Proxy::make("http://192.0.2.1:3128", 1000));
  asio::io_context io;
  auto raw = std::make_unique<ScriptStream>(std::deque<std::string>{"HTTP/1.1 200 OK\r\n\r\nhel", "lo"});
  auto* script = raw.get();
  auto r = run(io, http_connect(p, std::move(raw), std::get<0>(to_proxy_target("h.example:9"))));
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(script->written, "CONNECT h.example:9 HTTP/1.1\r\nHost: h.example:9\r\n\r\n");
  auto& tunnel = std::get<0>(r);
  std::string got;
  while (got.size() < 5) {
    uint8_t buf[16];
    auto [ec, n] = run(io, tunnel->read_some(buf));
    ASSERT_FALSE(ec);
    got.append(buf, buf + n);
  }
  EXPECT_EQ(got, "hello");
}

// ---- tunnels through real and scripted proxies

// Echoes frames back, sealed with the same key the client uses.
class EchoServer {
 public:
  explicit EchoServer(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port()); }
  int accepted = 0;

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted;
      auto fs = FramedStream::from_socket(std::move(s));
      if (!fs.ok()) continue;
      asio::co_spawn(acceptor_.get_executor(), echo(std::move(fs).value()), asio::detached);
    }
  }
  static asio::awaitable<void> echo(FramedStream fs) {
    fs.cipher().set_key(test_key());
    for (;;) {
      auto f = co_await fs.next();
      if (!f.ok() || !f->has_value()) co_return;
      if (!(co_await fs.send_raw(std::move(**f))).ok()) co_return;
    }
  }

 public:
  static SecretKey32 test_key() {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
    return SecretKey32(std::span<const uint8_t, 32>(k));
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
};

class ProxyConnect : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    config::settings_override_map().clear();
    reset_tls_cache();
  }
  static void set_proxy(std::string url, std::string user = "", std::string pass = "") {
    config::settings_override_map().set("proxy-url", std::move(url));
    if (!user.empty()) config::settings_override_map().set("proxy-username", std::move(user));
    if (!pass.empty()) config::settings_override_map().set("proxy-password", std::move(pass));
  }

  // A sealed exchange over connect_tcp_with_local to the echo server.
  Status exchange(std::optional<std::string> target = std::nullopt) {
    auto fs = run(io_, connect_tcp_with_local(target.value_or(echo_.target()), std::nullopt, 5000));
    if (!fs.ok()) return Error{fs.error_value()};
    fs->cipher().set_key(EchoServer::test_key());
    Bytes payload = Bytes::from_string("sealed \x01\xfa payload");
    KMR_TRY(run(io_, fs->send_raw(payload)));
    auto back = run(io_, fs->next());
    if (!back.ok()) return Error{back.error_value()};
    if (!back->has_value() || **back != payload) return make_error("echo differs");
    return ok_status();
  }

  asio::io_context io_;
  EchoServer echo_{io_};
};

TEST_F(ProxyConnect, SealedExchangeThroughMicrosocks) {
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "user and password" : "no authentication");
    uint16_t port = kmr_fakes::free_port();
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (auth) argv.insert(argv.end(), {"-u", "alice", "-P", "s3cret"});
    auto proc = kmr_fakes::ChildProcess::start(argv);
    ASSERT_TRUE(proc && kmr_fakes::wait_for_port(port));
    const std::string url = "socks5://127.0.0.1:" + std::to_string(port);
    if (auth) {
      set_proxy(url, "alice", "wrong");
      EXPECT_FALSE(exchange().ok());
      set_proxy(url, "alice", "s3cret");
    } else {
      set_proxy(url);
    }
    auto st = exchange();
    EXPECT_TRUE(st.ok()) << st.error();
    clear();
  }
}

// The proxy named by its host name (looked up when connecting) and a
// target named by its host name (passed to the proxy as a name).
TEST_F(ProxyConnect, HostNamesThroughMicrosocks) {
  uint16_t port = kmr_fakes::free_port();
  auto proc = kmr_fakes::ChildProcess::start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  ASSERT_TRUE(proc && kmr_fakes::wait_for_port(port));
  set_proxy("socks5://localhost:" + std::to_string(port));
  auto p = Proxy::from_conf(*config::Config::get_socks());
  ASSERT_EQ(p.index(), 0u);
  EXPECT_EQ(std::get<0>(p).scheme.host, "localhost");
  auto st = exchange("localhost:" + std::to_string(echo_.port()));
  EXPECT_TRUE(st.ok()) << st.error();
  st = exchange();
  EXPECT_TRUE(st.ok()) << st.error();
}

TEST_F(ProxyConnect, SealedExchangeThroughTinyproxy) {
  std::string dir = ::testing::TempDir() + "/tinyproxy-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  uint16_t port = kmr_fakes::free_port();
  auto proc = kmr_fakes::start_real_proxy("http", port, dir, echo_.port());
  ASSERT_TRUE(proc);
  set_proxy("http://127.0.0.1:" + std::to_string(port));
  auto st = exchange();
  EXPECT_TRUE(st.ok()) << st.error();
  proc->stop();
  std::filesystem::remove_all(dir);
}

TEST_F(ProxyConnect, ScriptedProxySeesTheRequestAndCarriesTheTunnel) {
  kmr_fakes::ScriptedProxy proxy({});
  set_proxy("http://127.0.0.1:" + std::to_string(proxy.port()), "user", "pass");
  // The scripted proxy echoes the tunnel itself, so the frames come back sealed as sent.
  auto fs = run(io_, connect_tcp_with_local("Target.Example.test:21116", std::nullopt, 5000));
  ASSERT_TRUE(fs.ok()) << fs.error();
  ASSERT_TRUE(run(io_, fs->send_raw(Bytes::from_string("abc"))).ok());
  auto back = run(io_, fs->next());
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(**back, Bytes::from_string("abc"));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0],
            "CONNECT Target.Example.test:21116 HTTP/1.1\r\nHost: Target.Example.test:21116\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  EXPECT_EQ(echo_.accepted, 0);
}

TEST_F(ProxyConnect, FailuresNeverFallBackToADirectConnection) {
  kmr_fakes::ScriptedProxy refusing({.response = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", .tls_cert_key = {}});
  set_proxy("http://127.0.0.1:" + std::to_string(refusing.port()));
  auto r = run(io_, connect_tcp_with_local(echo_.target(), std::nullopt, 5000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The HTTP code is not equal 200: 407");

  kmr_fakes::ScriptedProxy closing({.response = "", .tls_cert_key = {}, .close_after_head = true});
  set_proxy("http://127.0.0.1:" + std::to_string(closing.port()));
  r = run(io_, connect_tcp_with_local(echo_.target(), std::nullopt, 5000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The end of file is reached");

  set_proxy("ftp://127.0.0.1:21");
  r = run(io_, connect_tcp_with_local(echo_.target(), std::nullopt, 5000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The url is error: ftp");

  // The overlong host fails before the proxy sees a connection.
  kmr_fakes::ScriptedProxy idle({});
  set_proxy("http://127.0.0.1:" + std::to_string(idle.port()));
  r = run(io_, connect_tcp_with_local(std::string(256, 'h') + ":80", std::nullopt, 5000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Target parse error: Target address is invalid: overlong domain");
  idle.stop();
  EXPECT_EQ(idle.connections(), 0);
  EXPECT_EQ(echo_.accepted, 0);
}

TEST_F(ProxyConnect, EmptyProxyAddressMeansNoProxy) {
  set_proxy("");
  auto st = exchange();
  EXPECT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(echo_.accepted, 1);
}

TEST_F(ProxyConnect, StalledProxyHandshakeEndsAtTheTimeOut) {
  kmr_fakes::ScriptedProxy stalled({.response = "", .tls_cert_key = {}});  // answers nothing, keeps the connection
  set_proxy("http://127.0.0.1:" + std::to_string(stalled.port()));
  ManualTimers timers;
  auto p = testing::start(io_, connect_tcp_with_local(echo_.target(), std::nullopt, 3000, timers));
  // Connect and handshake each wait on their own timer; let the handshake's start.
  // The request is recorded on the proxy's thread: poll for it, bounded.
  for (int i = 0; i < 500 && !(stalled.requests().size() == 1 && timers.pending() > 0); ++i) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(stalled.requests().size(), 1u);
  timers.advance(std::chrono::milliseconds(3000));
  ASSERT_TRUE(testing::run_until(io_, [&] { return p.done(); }));
  ASSERT_FALSE(p.value().ok());
  EXPECT_EQ(p.value().error(), "deadline has elapsed");
}

// ---- HTTPS proxies: attempt sequences, counted as TCP connections at the proxy

using marivolte::testing::read_file;

constexpr std::string_view kOk = "HTTP/1.1 200 Connection established\r\n\r\n";

class HttpsProxy : public ProxyConnect {
 protected:
  void SetUp() override {
    ProxyConnect::SetUp();
    dir_ = ::testing::TempDir() + "/https-proxy-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    auto ck = kmr_fakes::make_self_signed_cert(dir_);
    ASSERT_TRUE(ck) << "openssl could not make a certificate";
    cert_key_ = *ck;
  }
  void TearDown() override {
    ProxyConnect::TearDown();
    std::filesystem::remove_all(dir_);
  }
  Result<FramedStream> connect_via(const kmr_fakes::ScriptedProxy& p) {
    set_proxy("https://127.0.0.1:" + std::to_string(p.port()));
    return run(io_, connect_tcp_with_local("peer.example.test:21116", std::nullopt, 5000));
  }
  std::string key(const kmr_fakes::ScriptedProxy& p) const { return "https://127.0.0.1:" + std::to_string(p.port()); }
  std::string dir_;
  std::pair<std::string, std::string> cert_key_;
};

TEST_F(HttpsProxy, SelfSignedWithoutInsecureFallbackTriesBothStacksVerified) {
  kmr_fakes::ScriptedProxy p({.response = std::string(kOk), .tls_cert_key = cert_key_, .close_after_head = false});
  auto r = connect_via(p);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("The native tls error: ")) << r.error();
  p.stop();
  EXPECT_EQ(p.connections(), 2);
  EXPECT_EQ(p.requests().size(), 0u);
  EXPECT_FALSE(get_cached_tls_type(key(p)));
}

TEST_F(HttpsProxy, InsecureFallbackAfterACertificateFailureIsRemembered) {
  config::settings_override_map().set("allow-insecure-tls-fallback", "Y");
  kmr_fakes::ScriptedProxy p({.response = std::string(kOk), .tls_cert_key = cert_key_, .close_after_head = false});
  auto r = connect_via(p);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(p.connections(), 2);  // verified, then unverified on a new connection
  EXPECT_EQ(get_cached_tls_type(key(p)), TlsType::Corels);
  EXPECT_EQ(get_cached_tls_accept_invalid(key(p)), AcceptInvalid::Yes);
  // The next connection goes straight to what worked.
  auto again = connect_via(p);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(p.connections(), 3);
  // Without the option the remembered choice no longer switches checks off.
  config::settings_override_map().set("allow-insecure-tls-fallback", "N");
  EXPECT_FALSE(connect_via(p).ok());
  EXPECT_EQ(p.connections(), 4);
}

TEST_F(HttpsProxy, RefusedConnectRunsTheWholeUndecidedSequence) {
  config::settings_override_map().set("allow-insecure-tls-fallback", "Y");
  kmr_fakes::ScriptedProxy p({.response = "HTTP/1.1 407 No\r\n\r\n", .tls_cert_key = cert_key_, .close_after_head = false});
  auto r = connect_via(p);
  ASSERT_FALSE(r.ok());
  p.stop();
  // Corels verified, Corels unverified (gets the 407), system stack verified.
  EXPECT_EQ(p.connections(), 3);
  EXPECT_EQ(p.requests().size(), 1u);
  EXPECT_FALSE(get_cached_tls_type(key(p)));
}

TEST_F(HttpsProxy, TrustedCertificateSucceedsFirstAndCachedCorelsMakesOneAttempt) {
  ASSERT_TRUE(add_corels_root(read_file(cert_key_.first)).ok());
  kmr_fakes::ScriptedProxy p({.response = std::string(kOk), .tls_cert_key = cert_key_, .close_after_head = false});
  auto r = connect_via(p);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(p.connections(), 1);
  EXPECT_EQ(get_cached_tls_type(key(p)), TlsType::Corels);
  EXPECT_EQ(get_cached_tls_accept_invalid(key(p)), AcceptInvalid::No);

  kmr_fakes::ScriptedProxy refusing({.response = "HTTP/1.1 407 No\r\n\r\n", .tls_cert_key = cert_key_, .close_after_head = false});
  upsert_tls_cache(key(refusing), TlsType::Corels, false);
  auto bad = connect_via(refusing);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "The HTTP code is not equal 200: 407");
  EXPECT_EQ(refusing.connections(), 1);

  upsert_tls_cache(key(refusing), TlsType::Plain, false);
  auto plain = connect_via(refusing);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "Unreachable, TlsType::Plain in HTTPS proxy");
}

TEST_F(HttpsProxy, AFailureOtherThanTheCertificateNeverSwitchesChecksOff) {
  config::settings_override_map().set("allow-insecure-tls-fallback", "Y");
  ASSERT_TRUE(add_corels_root(read_file(cert_key_.first)).ok());
  kmr_fakes::ScriptedProxy p({.response = "HTTP/1.1 407 No\r\n\r\n", .tls_cert_key = cert_key_, .close_after_head = false});
  auto r = connect_via(p);
  ASSERT_FALSE(r.ok());
  p.stop();
  // Corels verified gets the 407; the system stack (which does not trust the test root) comes next.
  EXPECT_EQ(p.connections(), 2);
  EXPECT_EQ(p.requests().size(), 1u);
}

}  // namespace
}  // namespace kmr_common
