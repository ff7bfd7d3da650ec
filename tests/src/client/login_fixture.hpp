// A temporary home, a recording session and a recording peer for the tests
// of a session's login state and exchange.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/session_interface.hpp"
#include "kmr_common/config/peer_config.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/client/session_double.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::client::testing {

// Records what the login code sends; a send fails when `fail` is set.
class RecordingPeer final : public PeerSender {
 public:
  boost::asio::awaitable<kmr_common::Status> send(const kmr::Message& m) override {
    if (fail) co_return kmr_common::make_error("broken pipe");
    // As the stream does: the frame is encoded before send returns, so the
    // sender may wipe its secrets right after.
    auto bytes = m.write_to_bytes();
    if (!bytes.ok()) co_return kmr_common::make_error(bytes.error());
    auto copy = kmr::Message::parse_from_bytes(bytes->to_vector());
    if (!copy.ok()) co_return kmr_common::make_error(copy.error());
    sent.push_back(std::move(copy).value());
    co_return kmr_common::ok_status();
  }
  bool keyed() const override { return is_keyed; }

  std::vector<kmr::Message> sent;
  bool is_keyed = true;
  bool fail = false;
};

inline constexpr const char* kPeer = "123456789";

class LoginFixture : public marivolte::testing::LinkFixture {
 public:
  void SetUp() override {
    LinkFixture::SetUp();
    session_ = std::make_shared<RecordingSession>(kPeer);
    peer_.sent.clear();
    peer_.is_keyed = true;
    peer_.fail = false;
    init(kPeer);
  }
  LoginConfigHandler& lc() { return session_->lc(); }
  // A fresh session for the id, with a fixed decoding announcement.
  void init(std::string id, kmr::ConnType type = kmr::ConnType::DEFAULT_CONN,
            std::optional<std::string> token = std::nullopt, std::optional<std::string> shared = std::nullopt) {
    lc().initialize(id, type, std::nullopt, false, std::nullopt, std::move(shared), std::move(token), "");
    lc().hooks.supported_decodings = [](auto, bool, auto, const auto&) {
      kmr::SupportedDecoding d;
      d.ability_vp9 = 1;
      return d;
    };
  }
  // Changes the stored settings of the peer and reloads them.
  template <class F>
  void store_peer(F&& change) {
    auto c = kmr_common::config::PeerConfig::load(lc().peer_id);
    change(c);
    ASSERT_TRUE(kmr_common::config::PeerConfig::store(c, lc().peer_id).ok());
    lc().peer_config = kmr_common::config::PeerConfig::load(lc().peer_id);
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return kmr_common::testing::run(io_, std::move(aw));
  }

  void run(boost::asio::awaitable<void> aw) {
    auto done = [](boost::asio::awaitable<void> a) -> boost::asio::awaitable<bool> {
      co_await std::move(a);
      co_return true;
    };
    EXPECT_TRUE(run(done(std::move(aw))));
  }

  std::shared_ptr<RecordingSession> session_;
  RecordingPeer peer_;
};

}  // namespace marivolte::client::testing
