// The device side of the server key exchange against the fake rendezvous
// server, with every way the server can get it wrong.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>

#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/session_cipher.hpp"
#include "server_fixture.hpp"
#include "protocol/rendezvous_key_exchange.hpp"
#include "rendezvous_link/secure_link.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "tests/kmr_common/transport/test_io.hpp"

namespace marivolte::rendezvous_link {
namespace {

using kmr_common::testing::run;
using veltrano::fakes::FakeRendezvousServer;
using veltrano::fakes::KxFault;
using veltrano::fakes::KxScript;

class SecureLinkTest : public testing::RendezvousServerFixture {
 protected:
  kmr_common::Stream connect() {
    auto c = run(io_, kmr_common::FramedStream::connect(server_->address(), std::nullopt, 5000));
    EXPECT_TRUE(c.ok()) << c.error();
    return kmr_common::Stream(std::move(c).value());
  }
  kmr_common::Result<LinkSecurity> secure(kmr_common::Stream& s, std::optional<std::string> key = std::nullopt) {
    return run(io_, secure_connection(s, key.value_or(server_->key_base64()), true));
  }
};

TEST_F(SecureLinkTest, RepliesWithBothKeysAndTheChosenVersionThenSealsFrames) {
  struct Case {
    uint32_t offered;
    uint32_t chosen;
  };
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{2, 1}}) {
    SCOPED_TRACE(c.offered);
    server_->set_kx_script(KxScript{KxFault::kNone, c.offered});
    const size_t before = server_->handshakes().size();
    auto s = connect();
    auto r = secure(s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, LinkSecurity::kSecured);
    ASSERT_TRUE(server_->wait_until([&] { return server_->handshakes().size() > before; }));
    const auto kx = server_->handshakes().back();
    EXPECT_TRUE(kx.keyed);
    EXPECT_EQ(kx.own_key_size, 32u);
    EXPECT_EQ(kx.sealed_key_size, 48u);
    EXPECT_EQ(kx.chosen_version, c.chosen);

    // Encrypted both ways: the server opens the request and seals the answer.
    kmr::RendezvousMessage req;
    req.mut_test_nat_request().serial = 3;
    ASSERT_TRUE(run(io_, s.send(req)).ok());
    auto answer = run(io_, recv_rendezvous_message_timeout(s, 5000));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->has_test_nat_response());
    const auto got = server_->received();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.back().secured);
  }
}

TEST_F(SecureLinkTest, EveryServerFaultIsAnError) {
  struct Case {
    KxFault fault;
    std::string_view error;
  };
  const Case cases[] = {
      {KxFault::kOtherMessageFirst, protocol::kNoKeyExchangeMessage},
      {KxFault::kCloseAtOnce, protocol::kNoKeyExchangeMessage},
      {KxFault::kTwoKeys, protocol::kInvalidKeyExchangeMessage},
      {KxFault::kBadSignature, protocol::kKxSignatureMismatch},
      {KxFault::kShortKey, kmr_common::kWrongTheirPublicLengthInKeyExchange},
      {KxFault::kHighBitNoParams, protocol::kKxMissingSignedParams},
      {KxFault::kBadParamsSignature, protocol::kKxMissingSignedParams},
      {KxFault::kBadLabel, protocol::kKxMissingSignedParams},
      {KxFault::kParamsVersionMismatch, protocol::kKxParamsMismatch},
      {KxFault::kParamsKeyMismatch, protocol::kKxParamsMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    server_->set_kx_script(KxScript{c.fault, 1});
    auto s = connect();
    auto r = secure(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(SecureLinkTest, ClearTopBitWithoutSignedParamsIsAccepted) {
  server_->set_kx_script(KxScript{KxFault::kLowBitNoParams, 1});
  auto s = connect();
  auto r = secure(s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, LinkSecurity::kSecured);
}

TEST_F(SecureLinkTest, BadServerKeyFailsBeforeAnswering) {
  for (std::string key : {std::string(), std::string("AAAA"), server_->key_base64() + "A",
                          server_->key_base64().substr(0, 43)}) {
    SCOPED_TRACE(key);
    auto s = connect();
    auto r = secure(s, key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), protocol::kInvalidServerKey);
  }
  ASSERT_TRUE(server_->wait_until([&] { return server_->handshakes().size() == 4; }));
  for (const auto& kx : server_->handshakes()) {
    EXPECT_FALSE(kx.keyed);
    EXPECT_FALSE(kx.plain_first.has_value()) << "the device sent something";
  }
}

TEST_F(SecureLinkTest, AnotherServersKeyIsASignatureMismatch) {
  auto other = FakeRendezvousServer::start();
  ASSERT_TRUE(other.ok());
  auto s = connect();
  auto r = secure(s, (*other)->key_base64());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), protocol::kKxSignatureMismatch);
}

TEST_F(SecureLinkTest, WebSocketModeIsReportedAsNotSecured) {
  kmr_common::config::Config::set_option("allow-websocket", "Y");
  auto s = connect();
  auto r = secure(s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, LinkSecurity::kNotSecured);
}

TEST_F(SecureLinkTest, NoFrameWithinTheWaitIsTheDeadlineError) {
  server_->set_kx_script(KxScript{KxFault::kSilent, 1});
  kmr_common::ManualTimers timers;
  auto c = run(io_, kmr_common::FramedStream::connect(server_->address(), std::nullopt, 5000, timers));
  ASSERT_TRUE(c.ok());
  kmr_common::Stream s(std::move(c).value());
  auto p = kmr_common::testing::start(io_, secure_connection(s, server_->key_base64(), false));
  ASSERT_TRUE(kmr_common::testing::run_until(io_, [&] { return timers.pending() > 0; }));
  timers.advance(std::chrono::milliseconds(17999));
  io_.poll();
  EXPECT_FALSE(p.done());
  timers.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(kmr_common::testing::run_until(io_, [&] { return p.done(); }));
  ASSERT_FALSE(p.value().ok());
  EXPECT_EQ(p.value().error(), kmr_common::kDeadlineElapsed);
}

}  // namespace
}  // namespace marivolte::rendezvous_link
