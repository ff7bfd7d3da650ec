// The controlling side's key exchange against the server's own half
// (controlled_handshake) over loopback TCP, with the key the rendezvous
// server vouched for.
#include "client/secure_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "server/accept.hpp"
#include "tests/fakes/rendezvous_server/server_kx.hpp"

namespace marivolte::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr const char* kPeer = "123456789";

class SecureConnectionTest : public ::testing::Test {
 protected:
  SecureConnectionTest() {
    device_ = kmr_common::config::KeyPair::generate();
    rendezvous_ = veltrano::fakes::ServerKeys::generate();
  }
  // Runs both halves to their end; `device` plays the controlled side.
  // `drop_on_end`: the controlling side's stream goes when its half ends, as
  // the connect chain drops it.
  template <class Device>
  kmr_common::Result<SecureOutcome> run(kmr_common::Bytes signed_pk, Device device,
                                        std::string key = std::string(), bool drop_on_end = false) {
    if (key.empty()) key = rendezvous_.public_key_base64();
    return run_with([&, key]() { return Client::secure_connection(*client_, kPeer, std::move(signed_pk), key); },
                    std::move(device), drop_on_end);
  }
  // The controlling side dialling an address: no key was vouched for. A
  // marker follows its half, so the device sees whether an answer came first.
  template <class Device>
  kmr_common::Result<SecureOutcome> run_by_address(Device device) {
    return run_with([this]() -> asio::awaitable<kmr_common::Result<SecureOutcome>> {
      auto r = co_await Client::secure_address_connection(*client_, "127.0.0.1:21118");
      kmr::Message marker;
      marker.mut_test_delay().last_delay = 42;
      if (r.ok()) (void)co_await client_->send(marker);
      co_return r;
    }, std::move(device), false);
  }
  template <class Half, class Device>
  kmr_common::Result<SecureOutcome> run_with(Half half, Device device, bool drop_on_end) {
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket a(io_);
    a.connect(acc.local_endpoint());
    tcp::socket b = acc.accept();
    client_.emplace(kmr_common::FramedStream::from_socket(std::move(a)).value());
    device_stream_.emplace(kmr_common::FramedStream::from_socket(std::move(b)).value());
    std::optional<kmr_common::Result<SecureOutcome>> out;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      out.emplace(co_await half());
      if (drop_on_end) client_.reset();
    }, [](std::exception_ptr e) { EXPECT_FALSE(e); });
    asio::co_spawn(io_, device(*device_stream_), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io_.run();
    io_.restart();
    return out ? std::move(*out) : kmr_common::make_error("did not finish");
  }
  // The server's own half, as the accept path runs it.
  auto server_half(kmr_common::config::KeyPair pair) {
    return [this, pair](kmr_common::Stream& s) -> asio::awaitable<void> {
      server::HandshakeEnv env;
      env.key_pair = [pair] { return pair; };
      env.my_id = [] { return std::string(kPeer); };
      env.force_update_pk = [this] { ++force_update_pk_; };
      device_result_ = co_await server::controlled_handshake(s, true, true, "127.0.0.1:40000", env);
    };
  }
  kmr_common::Bytes vouched() const { return rendezvous_.vouch(kPeer, device_.public_key); }

  asio::io_context io_;
  kmr_common::config::KeyPair device_;
  veltrano::fakes::ServerKeys rendezvous_;
  std::optional<kmr_common::Stream> client_, device_stream_;
  std::optional<kmr_common::Status> device_result_;
  int force_update_pk_ = 0;
};

TEST_F(SecureConnectionTest, VouchedKeyKeysTheStreamBothWays) {
  auto r = run(vouched(), server_half(device_));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->secured);
  ASSERT_TRUE(r->peer_key.has_value());
  EXPECT_TRUE(std::equal(r->peer_key->begin(), r->peer_key->end(), device_.public_key.begin()));
  ASSERT_TRUE(device_result_ && device_result_->ok());
  EXPECT_TRUE(client_->is_keyed());
  EXPECT_TRUE(device_stream_->is_keyed());
  // A frame sealed by one side opens on the other.
  kmr::Message m;
  m.mut_hash().challenge = "abcdef";
  bool got = false;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await device_stream_->send(m)).ok());
    auto f = co_await client_->next();
    auto back = kmr::Message::parse_from_bytes(**f);
    got = back.ok() && back->hash().challenge == "abcdef";
  }, asio::detached);
  io_.run();
  EXPECT_TRUE(got);
}

TEST_F(SecureConnectionTest, UnverifiedPeerKeyIsAnsweredInClearWithoutReadingAFrame) {
  auto other = veltrano::fakes::ServerKeys::generate();
  struct Case {
    const char* what;
    kmr_common::Bytes signed_pk;
    std::string key;
    bool logged;
  };
  const std::vector<Case> cases{
      {"empty", kmr_common::Bytes(), "", false},
      {"signed by another server", other.vouch(kPeer, device_.public_key), "", true},
      {"another device's id", rendezvous_.vouch("999999999", device_.public_key), "", true},
      {"unusable server key", vouched(), "AAAA", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kmr_common::log::ScopedCapture logs;
    std::optional<kmr::Message> seen;
    auto r = run(c.signed_pk, [&](kmr_common::Stream& s) -> asio::awaitable<void> {
      // The device has not sent its signed id: the answer comes anyway.
      auto f = co_await s.next();
      if (f.ok() && *f) seen = kmr::Message::parse_from_bytes(**f).value();
    }, c.key);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->secured);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->union_case(), kmr::Message::UnionCase::kNone);
    EXPECT_EQ(logs.contains(kInvalidRendezvousKey), c.logged);
  }
}

TEST_F(SecureConnectionTest, AFirstFrameOtherThanTheSignedIdOfAVouchedDeviceFailsWithoutAnAnswer) {
  // A relay or man in the middle speaks before the device: no downgrade to clear.
  std::optional<std::string> after;
  auto r = run(vouched(), [&](kmr_common::Stream& s) -> asio::awaitable<void> {
    kmr::Message login;
    login.mut_login_request().my_id = "1";
    (void)co_await s.send(login);
    auto f = co_await s.next();
    after = !f.ok() ? "error" : *f ? "a frame" : "closed";
  }, "", /*drop_on_end=*/true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), protocol::kKeyExchangeNotStarted);
  EXPECT_FALSE(client_);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, "a frame");
}

TEST_F(SecureConnectionTest, DeviceSigningWithAnotherKeyIsToldToRegisterAgainAndRefused) {
  // The rendezvous server vouches for a key the device no longer signs with.
  auto r = run(vouched(), server_half(kmr_common::config::KeyPair::generate()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), protocol::kSignatureMismatch);
  EXPECT_FALSE(client_->is_keyed());
  // The device took the empty key as "register again" and stayed in clear.
  ASSERT_TRUE(device_result_ && device_result_->ok());
  EXPECT_EQ(force_update_pk_, 1);
  EXPECT_FALSE(device_stream_->is_keyed());
}

TEST_F(SecureConnectionTest, ByAddressTheSignedEphemeralKeySealsTheStreamWithTheIdentityUnverified) {
  kmr_common::log::ScopedCapture logs;
  auto r = run_by_address(server_half(device_));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->secured);
  EXPECT_FALSE(r->peer_key.has_value());
  ASSERT_TRUE(device_result_ && device_result_->ok());
  EXPECT_TRUE(client_->is_keyed());
  EXPECT_TRUE(device_stream_->is_keyed());
  EXPECT_TRUE(logs.contains(kPeerIdentityUnverified));
  EXPECT_FALSE(logs.contains(server::kPeerLeftUnencrypted));
  std::optional<std::string> got;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    kmr::Message m;
    m.mut_hash().challenge = "sealed";
    EXPECT_TRUE((co_await device_stream_->send(m)).ok());
    auto f = co_await client_->next();
    if (f.ok() && *f) got = kmr::Message::parse_from_bytes(**f).value().hash().challenge;
  }, asio::detached);
  io_.run();
  EXPECT_EQ(got, "sealed");
}

// What a hostile or foreign device may send first when dialled by address:
// the stream stays in clear, nothing is keyed on a guess, and a session's
// own first message is handed on, not lost.
TEST_F(SecureConnectionTest, ByAddressAPeerThatCannotBeKeyedLeavesTheStreamInClear) {
  auto signed_id_of = [](kmr_common::Bytes bytes) {
    kmr::Message m;
    m.mut_signed_id().id = std::move(bytes);
    return m;
  };
  kmr::IdPk short_key;
  short_key.id = kPeer;
  short_key.pk = kmr_common::Bytes(std::vector<uint8_t>(16, 7));
  kmr_common::Bytes short_body = short_key.write_to_bytes().value();
  // An unchecked signature of zeros, then the body.
  const std::string signed_short =
      std::string(64, '\0') + std::string(reinterpret_cast<const char*>(short_body.data()), short_body.size());
  // A whole ephemeral key, offered for one key both ways (kx_version 0).
  kmr::IdPk one_key;
  one_key.id = kPeer;
  one_key.pk = kmr_common::Bytes(std::vector<uint8_t>(32, 7));
  kmr_common::Bytes one_key_body = one_key.write_to_bytes().value();
  const std::string signed_one_key =
      std::string(64, '\0') + std::string(reinterpret_cast<const char*>(one_key_body.data()), one_key_body.size());
  kmr::Message greeting;
  greeting.mut_hash().challenge = "in clear";
  struct Case {
    const char* what;
    kmr::Message first;
    bool answered;  // an empty Message goes back
  };
  const std::vector<Case> cases{
      {"the greeting first (no key exchange)", greeting, false},
      {"a signed id shorter than a signature", signed_id_of(kmr_common::Bytes(std::vector<uint8_t>(40, 1))), true},
      {"a signed id that is no IdPk", signed_id_of(kmr_common::Bytes(std::vector<uint8_t>(80, 0xff))), true},
      {"a 16-byte ephemeral key", signed_id_of(kmr_common::Bytes::from_string(signed_short)), true},
      {"an offer of one key for both directions", signed_id_of(kmr_common::Bytes::from_string(signed_one_key)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<kmr::Message> seen;
    auto r = run_by_address([&](kmr_common::Stream& s) -> asio::awaitable<void> {
      (void)co_await s.send(c.first);
      auto f = co_await s.next();
      if (f.ok() && *f) seen = kmr::Message::parse_from_bytes(**f).value();
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->secured);
    EXPECT_FALSE(client_->is_keyed());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->union_case(),
              c.answered ? kmr::Message::UnionCase::kNone : kmr::Message::UnionCase::kTestDelay);
    if (!c.answered) {
      // The session reads the greeting next.
      std::optional<std::string> next;
      asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
        auto f = co_await client_->next();
        if (f.ok() && *f) next = kmr::Message::parse_from_bytes(**f).value().hash().challenge;
      }, asio::detached);
      io_.run();
      io_.restart();
      EXPECT_EQ(next, "in clear");
    }
  }
}

TEST_F(SecureConnectionTest, ByAddressAPeerThatHangsUpFirstEndsTheConnect) {
  auto r = run_by_address([this](kmr_common::Stream&) -> asio::awaitable<void> {
    device_stream_.reset();
    co_return;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kResetByPeer);
}

}  // namespace
}  // namespace marivolte::client
