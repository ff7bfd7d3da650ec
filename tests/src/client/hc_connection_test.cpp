// The HC connection against the fake rendezvous server and, where the test
// must choose each frame, against a keyed server of its own on the test's
// runtime; time moves by hand.
#include "client/hc_connection.hpp"
#include "client/program_env.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/rendezvous.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kmr_common::Bytes;
using kmr_common::Stream;
using kmr_common::testing::Pending;
using kmr_common::testing::run_until;
using kmr_common::testing::start;
using veltrano::fakes::FakeRendezvousServer;

kmr::RendezvousMessage keep_alive(int32_t seconds) {
  kmr::RendezvousMessage m;
  m.mut_register_pk_response().keep_alive = seconds;
  return m;
}

class HcConnectionTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    kmr_common::log::set_level(kmr_common::log::Level::debug);
    env_.timers = &time_.timers;
    env_.clock = &time_.clock;
  }
  void TearDown() override {
    kmr_common::log::set_level(kmr_common::log::Level::info);
    LinkFixture::TearDown();
  }
  void poll() {
    io_.restart();
    for (int i = 0; i < 20; ++i) io_.poll();
  }
  // Moves time on by whole seconds, one tick at a time.
  void advance_s(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      time_.advance(std::chrono::seconds(1));
      poll();
    }
  }

  // A keyed rendezvous link of the test's own: the HC connection's peer.
  std::string listen() {
    acceptor_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    env_.server_key = [this] { return keys_.public_key_base64(); };
    accepted_ = start(io_, [](tcp::acceptor& acc, const veltrano::fakes::ServerKeys& keys,
                              std::optional<Stream>& out) -> asio::awaitable<bool> {
      auto s = co_await acc.async_accept(asio::use_awaitable);
      auto fs = kmr_common::FramedStream::from_socket(std::move(s));
      if (!fs.ok()) co_return false;
      out.emplace(std::move(fs).value());
      const veltrano::fakes::KxScript script;
      auto kx = co_await veltrano::fakes::server_key_exchange(*out, keys, script);
      co_return kx.ok() && kx->keyed;
    }(*acceptor_, keys_, link_));
    return "127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port());
  }
  std::optional<Bytes> server_read() {
    auto f = start(io_, link_->next());
    EXPECT_TRUE(run_until(io_, [&] { return f.done(); }));
    if (!f.value().ok() || !f.value()->has_value()) return std::nullopt;
    return **f.value();
  }
  void server_send_raw(Bytes b) {
    auto s = start(io_, link_->send_raw(std::move(b)));
    ASSERT_TRUE(run_until(io_, [&] { return s.done(); }));
    ASSERT_TRUE(s.value().ok());
    poll();  // the HC side reads it
  }
  // Starts the task on the own server and reads its HealthCheck.
  Pending<kmr_common::Status> start_on_own_server() {
    const std::string addr = listen();
    auto hc = start(io_, run_hc_connection(addr, "tok", stop_, env_));
    EXPECT_TRUE(run_until(io_, [&] { return accepted_.done(); }));
    EXPECT_TRUE(accepted_.value());
    auto first = server_read();
    EXPECT_TRUE(first);
    if (first) {
      auto m = kmr::RendezvousMessage::parse_from_bytes(*first);
      EXPECT_TRUE(m.ok() && m->has_hc() && m->hc().token == "tok");
    }
    return hc;
  }
  // Not over at `limit_s` seconds of silence, over one tick later.
  void expect_timeout_after(Pending<kmr_common::Status>& hc, int limit_s) {
    advance_s(limit_s);
    EXPECT_FALSE(hc.done()) << "at " << limit_s << " s";
    advance_s(1);
    ASSERT_TRUE(hc.done());
    ASSERT_FALSE(hc.value().ok());
    EXPECT_EQ(hc.value().error(), kHcTimeout);
  }

  kmr_common::log::ScopedCapture logs_;
  testing::ManualTime time_;
  HcEnv env_;
  std::shared_ptr<StopSignal> stop_ = StopSignal::make(io_.get_executor());
  veltrano::fakes::ServerKeys keys_ = veltrano::fakes::ServerKeys::generate();
  std::optional<tcp::acceptor> acceptor_;
  std::optional<Stream> link_;
  Pending<bool> accepted_;
};

// The session's path: the configured server key, the fake's default answer,
// and the end of the task when the session drops its handle.
TEST_F(HcConnectionTest, HealthCheckCarriesTheTokenOnTheKeyedLinkUntilTheSessionEnds) {
  auto fake = FakeRendezvousServer::start();
  ASSERT_TRUE(fake.ok()) << fake.error();
  kmr_common::config::Config::set_option("key", (*fake)->key_base64());
  env_.server_key = nullptr;
  auto handle = start_hc_connection(io_.get_executor(), (*fake)->address(), "token-7", true, env_);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(run_until(io_, [&] { return logs_.contains("keep_alive: 30000ms"); }));
  const auto got = (*fake)->received();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].message && got[0].message->has_hc());
  EXPECT_EQ(got[0].message->hc().token, "token-7");
  EXPECT_TRUE(got[0].secured);
  handle.reset();
  ASSERT_TRUE(run_until(io_, [&] { return logs_.contains("HC connection is closed as controlling connection exits"); }));
}

// As the session loop and the port forward start it: only when the server's
// feedback asks for it and there is a token.
TEST_F(HcConnectionTest, TheProgramsLoopStartsItWhenTheServerAsksForIt) {
  auto fake = FakeRendezvousServer::start();
  ASSERT_TRUE(fake.ok()) << fake.error();
  kmr_common::config::Config::set_option("key", (*fake)->key_base64());
  const HealthCheckFn hc = program_loop_env().health_check;
  ASSERT_TRUE(hc);
  const auto ex = io_.get_executor();
  EXPECT_EQ(hc(ex, (*fake)->address(), 0, "token-8"), nullptr);
  EXPECT_EQ(hc(ex, (*fake)->address(), 1, ""), nullptr);
  EXPECT_EQ(hc(ex, "", 1, "token-8"), nullptr);
  auto handle = hc(ex, (*fake)->address(), 1, "token-8");
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(run_until(io_, [&] { return logs_.contains("keep_alive: 30000ms"); }));
  const auto got = (*fake)->received();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].message && got[0].message->has_hc());
  EXPECT_EQ(got[0].message->hc().token, "token-8");
  handle.reset();
  ASSERT_TRUE(run_until(io_, [&] { return logs_.contains("HC connection is closed as controlling connection exits"); }));
}

TEST_F(HcConnectionTest, SilenceEndsItAfterOneAndAHalfKeepAlivePeriods) {
  struct Case {
    std::optional<int32_t> keep_alive_s;  // nothing: no answer at all
    int limit_s;
  };
  for (const Case c : {Case{std::nullopt, 90}, Case{10, 15}, Case{0, 90}, Case{-3, 90}}) {
    SCOPED_TRACE(c.keep_alive_s.value_or(-100));
    stop_ = StopSignal::make(io_.get_executor());
    auto hc = start_on_own_server();
    if (c.keep_alive_s) server_send_raw(keep_alive(*c.keep_alive_s).write_to_bytes().value());
    expect_timeout_after(hc, c.limit_s);
  }
}

TEST_F(HcConnectionTest, EmptyFrameIsEchoedAndCountsAsActivity) {
  auto hc = start_on_own_server();
  advance_s(80);
  server_send_raw(Bytes());
  auto echo = server_read();
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->empty());
  expect_timeout_after(hc, 90);
}

TEST_F(HcConnectionTest, ServerFaultsEndIt) {
  {
    auto hc = start_on_own_server();
    server_send_raw(Bytes(std::vector<uint8_t>{0xff, 0xff, 0xff}));
    ASSERT_TRUE(run_until(io_, [&] { return hc.done(); }));
    ASSERT_FALSE(hc.value().ok());
    EXPECT_NE(hc.value().error(), kHcTimeout);
  }
  {
    auto hc = start_on_own_server();
    link_.reset();
    ASSERT_TRUE(run_until(io_, [&] { return hc.done(); }));
    ASSERT_FALSE(hc.value().ok());
    EXPECT_EQ(hc.value().error(), kHcResetByPeer);
  }
}

// A server that does not key the link (or keys it with another key) never
// sees the token.
TEST_F(HcConnectionTest, TokenNeverLeavesOnALinkThatIsNotKeyed) {
  using veltrano::fakes::KxFault;
  for (const KxFault fault : {KxFault::kSilent, KxFault::kBadSignature, KxFault::kOtherMessageFirst}) {
    SCOPED_TRACE(static_cast<int>(fault));
    auto fake = FakeRendezvousServer::start();
    ASSERT_TRUE(fake.ok()) << fake.error();
    (*fake)->set_kx_script({fault});
    env_.server_key = [&] { return (*fake)->key_base64(); };
    auto hc = start(io_, run_hc_connection((*fake)->address(), "secret-token", stop_, env_));
    // The fake answers from its own thread: wait a little for it between steps.
    for (int step = 0; step < 60 && !hc.done(); ++step) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
      time_.advance(std::chrono::milliseconds(1000));
      poll();
    }
    ASSERT_TRUE(hc.done());
    EXPECT_FALSE(hc.value().ok());
    (*fake)->stop();
    for (const auto& r : (*fake)->received()) {
      EXPECT_FALSE(r.message && r.message->has_hc());
    }
    for (const auto& k : (*fake)->handshakes()) {
      if (k.plain_first) {
        const std::string first(k.plain_first->begin(), k.plain_first->end());
        EXPECT_EQ(first.find("secret-token"), std::string::npos);
      }
    }
  }
}

TEST_F(HcConnectionTest, NotStartedWithoutFlagAddressOrToken) {
  struct Case {
    bool enabled;
    std::string server, token;
  };
  for (const Case& c : {Case{false, "127.0.0.1:1", "t"}, Case{true, "", "t"}, Case{true, "127.0.0.1:1", ""}}) {
    EXPECT_FALSE(start_hc_connection(io_.get_executor(), c.server, c.token, c.enabled, env_));
  }
}

}  // namespace
}  // namespace marivolte::client
