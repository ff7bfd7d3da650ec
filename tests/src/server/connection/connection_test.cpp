#include "connection_fixture.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "kmr_common/log/log.hpp"
#include "server/child_reaper.hpp"
#include "server/connection/cm_link.hpp"
#include "server/passive_service.hpp"
#include "server/registry_services.hpp"
#include "server/server.hpp"

namespace marivolte::server::connection {
namespace {

TEST_F(ConnectionTest, GreetingIsHashThenNoticesOfPermissionsOffInOrder) {
  using P = kmr::PermissionInfo::Permission;
  struct Case {
    std::map<std::string, std::string> options;
    std::vector<P> notices;
  };
  const std::vector<Case> cases{
      {{}, {}},
      {{{"enable-privacy-mode", "N"}, {"enable-audio", "N"}, {"enable-keyboard", "N"}},
       {P::Keyboard, P::Audio, P::PrivacyMode}},
      {{{"access-mode", "view"}},
       {P::Keyboard, P::Clipboard, P::Audio, P::File, P::Restart, P::Recording, P::BlockInput, P::PrivacyMode}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notices.size());
    options_ = c.options;
        run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      EXPECT_EQ(h.salt, "s4ltsalt");
      EXPECT_EQ(h.challenge, "chal23");
      for (P p : c.notices) {
        auto m = co_await read();
        EXPECT_TRUE(m && m->has_misc() && m->misc().has_permission_info());
        if (m && m->has_misc() && m->misc().has_permission_info()) {
          EXPECT_EQ(m->misc().permission_info().permission, p);
          EXPECT_FALSE(m->misc().permission_info().enabled);
        }
      }
      // Nothing else before the answer to a login.
      co_await send(login(h, kTemporary));
      EXPECT_TRUE(co_await read_peer_info());
      peer_.reset();
    });
    io_.restart();
  }
}

TEST_F(ConnectionTest, IpAllowListRefusesThenClosesAfterOneSecond) {
  options_["whitelist"] = "10.0.0.0/8";
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await read_login_error(), "Your ip is blocked by the peer");
    co_await ends_in(1s);
  });
}

TEST_F(ConnectionTest, IpAllowListWithWildcardEntryAdmits) {
  options_["whitelist"] = "10.0.0.0/8, 0.0.0.0";
  run([&]() -> asio::awaitable<void> {
    co_await read_hash();
    peer_.reset();
  });
}

TEST_F(ConnectionTest, MainWindowRuleRefusesOnlyABackgroundServerWithoutAMainWindow) {
  struct Case {
    const char* option;
    bool background_server, main_window, refused;
  };
  for (const Case c : {Case{"Y", true, false, true}, Case{"Y", true, true, false}, Case{"Y", false, false, false},
                       Case{"y", true, false, false}, Case{"", true, false, false}}) {
    SCOPED_TRACE(std::string(c.option) + (c.background_server ? " server" : "") + (c.main_window ? " window" : ""));
    options_["allow-only-conn-window-open"] = c.option;
    background_server_ = c.background_server;
    main_window_ = c.main_window;
    run([&]() -> asio::awaitable<void> {
      if (!c.refused) {
        co_await read_hash();
        peer_.reset();
        co_return;
      }
      EXPECT_EQ(co_await read_login_error(), "The main window is not open");
      co_await ends_in(1s);
    });
    io_.restart();
  }
}

TEST_F(ConnectionTest, NoLoginWithin180SecondsTimesOutEvenWhileFramesArrive) {
  run([&]() -> asio::awaitable<void> {
    co_await read_hash();
    kmr::Message probe;
    probe.set_test_delay(kmr::TestDelay());
    for (int s = 0; s < 179; ++s) {
      if (s % 10 == 0) co_await send(probe);
      co_await advance(1s);
    }
    co_await ends_in(1s);
  });
}

TEST_F(ConnectionTest, AfterLoginThirtySecondsOfSilenceTimeOut) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    for (int s = 0; s < 29; ++s) co_await advance(1s);
    co_await ends_in(1s);
  });
}

TEST_F(ConnectionTest, RightTemporaryPasswordLogsInWithPeerInfo) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    auto m = co_await read();
    EXPECT_TRUE(m && m->has_login_response() && m->login_response().has_peer_info());
    if (m && m->has_login_response() && m->login_response().has_peer_info()) {
      const auto& info = m->login_response().peer_info();
      EXPECT_EQ(info.platform, "Mac OS");
      EXPECT_EQ(info.version, "1.5.5");
    }
    peer_.reset();
  });
}

// Each row: the refusal text and whether the connection stays for another try.
TEST_F(ConnectionTest, LoginAnswers) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> options;
    std::function<kmr::Message(const kmr::Hash&)> request;
    std::string text;
    bool stays;
  };
  const std::vector<Case> cases{
      {"wrong password", {}, [](const kmr::Hash& h) { return login(h, "wrong"); }, "Wrong Password", true},
      {"other id", {}, [](const kmr::Hash& h) { return login(h, kTemporary, "111111111"); }, "Offline", false},
      {"click only", {{"approve-mode", "click"}}, [](const kmr::Hash& h) { return login(h, kTemporary); },
       "No Password Access", true},
      {"tunnel off",
       {{"enable-tunnel", "N"}},
       [](const kmr::Hash& h) {
         auto m = login(h, kTemporary);
         m.mut_login_request().set_port_forward(kmr::PortForward());
         return m;
       },
       "No permission of IP tunneling", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options_ = c.options;
        run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      co_await send(c.request(h));
      EXPECT_EQ(co_await read_login_error(), c.text);
      if (c.stays) {
        co_await send(c.request(h));
        EXPECT_EQ(co_await read_login_error(), c.text);
        EXPECT_FALSE(done());
        peer_.reset();
      } else {
        co_await advance(1s);
        EXPECT_TRUE(co_await peer_sees_end());
      }
    });
    io_.restart();
  }
}

TEST_F(ConnectionTest, ScopeChangeIsRefused) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, "wrong"));
    EXPECT_EQ(co_await read_login_error(), "Wrong Password");
    auto m = login(h, kTemporary);
    m.mut_login_request().set_file_transfer(kmr::FileTransfer());
    co_await send(m);
    EXPECT_EQ(co_await read_login_error(), "Connection not allowed");
    EXPECT_TRUE(co_await peer_sees_end());
  });
}

TEST_F(ConnectionTest, TenthWrongPasswordInARowRotatesTheTemporaryPassword) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    for (int i = 1; i <= 10; ++i) {
      if (i == 8) {
        // Past the per-minute throttle, with frames so that silence does not end it.
        kmr::Message probe;
        probe.set_test_delay(kmr::TestDelay());
        for (int k = 0; k < 7; ++k) {
          co_await send(probe);
          co_await advance(9s);
        }
      }
      co_await send(login(h, "wrong"));
      EXPECT_EQ(co_await read_login_error(), "Wrong Password");
      if (i == 9) {
        EXPECT_EQ(temporary_, kTemporary);
      }
    }
    EXPECT_EQ(temporary_, "rotated");
    peer_.reset();
  });
}


// A TestDelay echo padded with an unknown field of `pad` bytes, which the
// connection keeps and sends back whole.
kmr_common::Bytes padded_test_delay(size_t pad) {
  auto varint = [](std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
  };
  std::vector<uint8_t> inner{0x10, 0x01};  // from_client = true
  inner.push_back(0x7a);                   // field 15, length-delimited
  varint(inner, pad);
  inner.insert(inner.end(), pad, 0x55);
  std::vector<uint8_t> msg{0x2a};  // Message.test_delay
  varint(msg, inner.size());
  msg.insert(msg.end(), inner.begin(), inner.end());
  return kmr_common::Bytes(std::move(msg));
}

TEST_F(ConnectionTest, StalledPeerEndsAtTheSendTimeOutOfItsSessionKind) {
  struct Case {
    const char* name;
    bool file_transfer;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {{"remote desktop", false, 12000ms}, {"file transfer", true, 120000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(
        [&]() -> asio::awaitable<void> {
          auto h = co_await read_hash();
          auto m = login(h, kTemporary);
          if (c.file_transfer) m.mut_login_request().set_file_transfer(kmr::FileTransfer());
          co_await send(m);
          EXPECT_TRUE(co_await read_peer_info());
          // The echo is far more than the socket buffers hold; the peer reads nothing more.
          EXPECT_TRUE((co_await peer_->send_raw(padded_test_delay(4 << 20))).ok());
          co_await advance(c.limit - 1ms);
          EXPECT_FALSE(done());
          co_await advance(1ms);
          EXPECT_TRUE(done());
          peer_.reset();
        },
        asio::ip::make_address("127.0.0.1"), true);
    io_.restart();
  }
}

TEST_F(ConnectionTest, ParallelWrongPasswordsFromOneAddressAreCheckedAtMostSevenTimesAMinute) {
  std::vector<Side> sides(8);
  for (auto& s : sides) open(s, args());
  int wrong = 0, later = 0;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        std::vector<kmr::Hash> hashes;
        for (auto& s : sides) hashes.push_back(co_await read_hash(*s.peer));
        // All eight requests are on their way before any answer is read.
        for (size_t i = 0; i < sides.size(); ++i) co_await send(*sides[i].peer, login(hashes[i], "wrong"));
        for (auto& s : sides) {
          const auto text = co_await read_login_error(*s.peer);
          wrong += text == "Wrong Password";
          later += text == "Please try 1 minute later";
        }
        for (auto& s : sides) s.peer.reset();
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  io_.run();
  EXPECT_EQ(wrong, 7);
  EXPECT_EQ(later, 1);
}

TEST_F(ConnectionTest, PermanentPasswordLogsInOnlyWhileEnabled) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    permanent_enabled_ = enabled;
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      co_await send(login(h, kPermanent));
      if (enabled) {
        EXPECT_TRUE(co_await read_peer_info());
        // A permanent password leaves the one-time password alone.
        EXPECT_EQ(temporary_, kTemporary);
      } else {
        EXPECT_EQ(co_await read_login_error(), "Wrong Password");
      }
      peer_.reset();
    });
    io_.restart();
  }
}

TEST_F(ConnectionTest, TemporaryPasswordServesOneLoginAndTheSessionReturnsAsRecent) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    EXPECT_EQ(temporary_, "rotated");
    peer_.reset();
  });
  io_.restart();
  // Same session, the old password: a recent session within 30 s.
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    peer_.reset();
  });
  io_.restart();
  clock_.advance(30s);
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_EQ(co_await read_login_error(), "Wrong Password");
    peer_.reset();
  });
}

TEST_F(ConnectionTest, TwoFactorCodeIsAskedAfterThePassword) {
  totp_code_ = "123456";
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_EQ(co_await read_login_error(), "2FA Required");
    kmr::Message code;
    code.mut_auth_2fa().code = "000000";
    co_await send(code);
    EXPECT_EQ(co_await read_login_error(), "Wrong 2FA Code");
    code.mut_auth_2fa().code = "123456";
    co_await send(code);
    EXPECT_TRUE(co_await read_peer_info());
    peer_.reset();
  });
}

TEST_F(ConnectionTest, RecordedSwitchSidesUuidLogsInOnceAndNotAfterElevenSeconds) {
  protocol::SwitchUuid uuid{};
  uuid[0] = 0x5a;
  const kmr_common::Bytes uuid_bytes(uuid.data(), uuid.size());
  auto answer = [&](const kmr::Hash& h) {
    kmr::SwitchSidesResponse r;
    r.uuid = uuid_bytes;
    r.lr.set(login(h, "").login_request());
    kmr::Message m;
    m.set_switch_sides_response(std::move(r));
    return m;
  };
  shared_.insert_switch_sides_uuid("987654321", uuid);
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(answer(h));
    EXPECT_TRUE(co_await read_peer_info());
    peer_.reset();
  });
  io_.restart();
  // Used up by the first answer.
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(answer(h));
    co_await send(login(h, "wrong"));
    EXPECT_EQ(co_await read_login_error(), "Wrong Password");
    peer_.reset();
  });
  io_.restart();
  shared_.insert_switch_sides_uuid("987654321", uuid);
  clock_.advance(11s);
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(answer(h));
    co_await send(login(h, "wrong"));
    EXPECT_EQ(co_await read_login_error(), "Wrong Password");
    peer_.reset();
  });
}

TEST_F(ConnectionTest, IdWhitelistRefusesAnUnlistedPeerAndAdmitsAListedOne) {
  struct Case {
    const char* list;
    std::string answer;
  };
  const Case cases[] = {{"111*, 222222222", "Your ID is blocked by the peer"}, {" 98765* ", "<peer info>"}, {" , ", "<peer info>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    options_["id-whitelist"] = c.list;
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      co_await send(login(h, kTemporary));
      auto m = co_await read();
      std::string got = "<none>";
      if (m && m->has_login_response()) {
        got = m->login_response().has_error() ? m->login_response().error() : "<peer info>";
      }
      EXPECT_EQ(got, c.answer);
      peer_.reset();
    });
    io_.restart();
    temporary_ = kTemporary;
  }
  EXPECT_EQ(failures_.entry(FailureClass::kIdWhitelist, "127.0.0.1"), std::nullopt);
}

TEST_F(ConnectionTest, FullAdmissionListEvictsTheOldestWhichTimesOut) {
  auto guard = unauthenticated_.admit(7, asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(guard);
  auto a = args();
  a.guard = std::make_shared<UnauthenticatedGuard>(std::move(*guard));
  std::weak_ptr<UnauthenticatedGuard> held = a.guard;
  Side side;
  open(side, std::move(a));
  side_ = &side;
  std::vector<UnauthenticatedGuard> others;
  auto other_ip = [](uint32_t i) { return asio::ip::address(asio::ip::make_address_v4(0x0a000000u + i)); };
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await read_hash(*side.peer);
        for (uint32_t i = 1; unauthenticated_.size() < UnauthenticatedConnections::kTotal; ++i) {
          auto g = unauthenticated_.admit(static_cast<int32_t>(100 + i), other_ip(i));
          EXPECT_TRUE(g);
          if (!g) break;
          others.push_back(std::move(*g));
        }
        co_await settle();
        EXPECT_FALSE(done());
        // The 65th takes the place of the oldest waiting one, our connection.
        EXPECT_TRUE(unauthenticated_.admit(300, other_ip(300)));
        EXPECT_TRUE(co_await peer_sees_end(*side.peer));
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  io_.run();
  EXPECT_TRUE(side.done);
  side_ = nullptr;
  // Its guard was the connection's alone; once it ended the 66th gets in.
  EXPECT_TRUE(held.expired());
  EXPECT_TRUE(unauthenticated_.admit(301, other_ip(301)));
}

TEST_F(ConnectionTest, QueuedMessagesFollowTheSendPathRules) {
  kmr::DisplayInfo d;
  d.x = 100;
  d.width = 1000;
  d.height = 800;
  d.scale = 2.0;
  server_->display_list = {d};
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    co_await settle();
    EXPECT_TRUE(server_->display_inner);
    if (!server_->display_inner) co_return;
    auto& inner = *server_->display_inner;
    kmr::Message audio;
    audio.mut_audio_frame().data = kmr_common::Bytes::from_string("old");
    inner.send(audio);
    clock_.advance(1001ms);  // taken by the loop only after this
    audio.mut_audio_frame().data = kmr_common::Bytes::from_string("fresh");
    inner.send(audio);
    clock_.advance(1000ms);
    kmr::Message cursor;
    cursor.mut_cursor_position().x = 400;
    inner.send(cursor);
    auto m = co_await read();
    EXPECT_TRUE(m && m->has_audio_frame() && m->audio_frame().data.to_string() == "fresh");
    m = co_await read();
    EXPECT_TRUE(m && m->has_cursor_position() && m->cursor_position().x == 700);
    peer_.reset();
  });
}

// Frame pacing: a sent frame counts as fetched unless the peer said it
// acknowledges frames itself; its video_received and the connection's end
// reach the video services.
TEST_F(ConnectionTest, VideoFramesArePacedBySendingOrByThePeersAcknowledgement) {
  for (const bool ack_required : {false, true}) {
    SCOPED_TRACE(ack_required);
    server_ = std::make_shared<FakeServer>();
    int32_t id = 0;
    SteadyTime acked_at{};
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      auto m = login(h, kTemporary);
      m.mut_login_request().video_ack_required = ack_required;
      co_await send(m);
      EXPECT_TRUE(co_await read_peer_info());
      co_await settle();
      EXPECT_TRUE(server_->display_inner);
      if (!server_->display_inner) co_return;
      id = server_->display_inner->id();
      kmr::Message frame;
      frame.mut_video_frame().display = 0;
      server_->display_inner->send(frame);
      auto got = co_await read();
      EXPECT_TRUE(got && got->has_video_frame());
      clock_.advance(5ms);
      acked_at = clock_.steady_now();
      kmr::Message ack;
      ack.mut_misc().set_video_received(true);
      co_await send(ack);
      co_await settle();
      peer_.reset();
    });
    io_.restart();
    EXPECT_EQ(server_->frames_fetched, ack_required ? 0 : 1);
    using Ack = std::pair<int32_t, std::optional<SteadyTime>>;
    EXPECT_EQ(server_->acks, (std::vector<Ack>{{id, acked_at}, {id, std::nullopt}}));
  }
}

// The codec choice hears of every viewer: at login with what it decodes (or
// as a VP9-only peer when it names nothing), again on each option update.
TEST_F(ConnectionTest, ViewersReportWhatTheyDecodeAtLoginAndOnUpdates) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named);
    server_ = std::make_shared<FakeServer>();
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      auto m = login(h, kTemporary);
      if (named) m.mut_login_request().option.mut().supported_decoding.mut().ability_h264 = 1;
      co_await send(m);
      EXPECT_TRUE(co_await read_peer_info());
      kmr::Message update;
      update.mut_misc().mut_option().supported_decoding.mut().ability_h264 = 2;
      co_await send(update);
      kmr::Message other;  // an option update without decodings changes nothing here
      other.mut_misc().mut_option().custom_fps = 20;
      co_await send(other);
      co_await settle();
      peer_.reset();
    });
    io_.restart();
    // A login's own option record is applied as an update as well.
    using D = std::vector<std::optional<int32_t>>;
    EXPECT_EQ(server_->decodings, (named ? D{1, 1, 2} : D{std::nullopt, 2}));
  }
}

// The end of a logged-in connection reaches the video layer once, saying
// whether it watched video; nobody else is left, so resolutions go back.
TEST_F(ConnectionTest, TheEndOfALoggedInConnectionIsReportedOnce) {
  using End = std::tuple<int32_t, bool, bool>;  // id, video, remote left
  for (const bool file_transfer : {false, true}) {
    SCOPED_TRACE(file_transfer);
    std::vector<End> ends;
    env_.authorized_end = [&](int32_t id, bool video, bool left) { ends.emplace_back(id, video, left); };
    int32_t id = -1;
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      auto m = login(h, kTemporary);
      if (file_transfer) m.mut_login_request().mut_file_transfer().dir = "/tmp";
      co_await send(m);
      EXPECT_TRUE(co_await read_peer_info());
      co_await settle();
      id = next_id_ - 1;
      peer_.reset();
    });
    io_.restart();
    EXPECT_EQ(ends, (std::vector<End>{{id, !file_transfer, false}}));
  }
}

TEST_F(ConnectionTest, ControlBitsDecideTheGreetingNotices) {
  using P = kmr::PermissionInfo::Permission;
  struct Case {
    std::optional<uint64_t> control;
    const char* access_mode;
    std::vector<P> notices;
  };
  const Case cases[] = {
      {uint64_t{1} << 8, "full", {P::Audio}},   // 1: refused even under "full"
      {uint64_t{3} << 8, "full", {}},           // 3: the access mode decides
      {uint64_t{3} << 8, "view",
       {P::Keyboard, P::Clipboard, P::Audio, P::File, P::Restart, P::Recording, P::BlockInput, P::PrivacyMode}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access_mode);
    options_["access-mode"] = c.access_mode;
    Side side;
    auto a = args();
    a.control_permissions = c.control;
    open(side, a);
    side_ = &side;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto h = co_await read_hash(*side.peer);
          std::vector<P> got;
          co_await send(*side.peer, login(h, kTemporary));
          for (;;) {
            auto m = co_await read(*side.peer);
            if (!m || !m->has_misc() || !m->misc().has_permission_info()) break;
            got.push_back(m->misc().permission_info().permission);
          }
          EXPECT_EQ(got, c.notices);
          side.peer.reset();
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io_.run();
    io_.restart();
    side_ = nullptr;
    temporary_ = kTemporary;
  }
  EXPECT_EQ(shared_.control_permission_state(8, false), ControlPermissionState::kNotSet);
}

TEST_F(ConnectionTest, OutOfScopeMessageInAFileTransferIsDroppedOrClosesWithTheOption) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close);
    options_["allow-scope-violation-close"] = close ? "Y" : "";
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      auto m = login(h, kTemporary);
      m.mut_login_request().set_file_transfer(kmr::FileTransfer());
      co_await send(m);
      EXPECT_TRUE(co_await read_peer_info());
      auto listing = co_await read();  // the session starts with a folder listing
      EXPECT_TRUE(listing && listing->has_file_response());
      kmr::Message mouse;
      mouse.mut_mouse_event().x = 5;
      co_await send(mouse);
      co_await send(mouse);
      if (close) {
        auto reason = co_await read();
        EXPECT_TRUE(reason && reason->has_misc() && reason->misc().has_close_reason());
        if (reason && reason->has_misc() && reason->misc().has_close_reason()) {
          EXPECT_EQ(reason->misc().close_reason(), "Connection not allowed");
        }
        EXPECT_TRUE(co_await peer_sees_end());
      } else {
        // Still served: a delay probe from the peer comes back.
        kmr::Message probe;
        probe.mut_test_delay().from_client = true;
        probe.mut_test_delay().time = 77;
        co_await send(probe);
        auto echo = co_await read();
        EXPECT_TRUE(echo && echo->has_test_delay() && echo->test_delay().time == 77);
        peer_.reset();
      }
    });
    io_.restart();
    temporary_ = kTemporary;
  }
}


TEST_F(ConnectionTest, InputOfALoggedInPeerReachesTheInjectorAndAPressIsDownThenUp) {
  auto injector = std::make_shared<RecordingInjector>();
  env_.injector = injector;
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    kmr::Message mouse;
    mouse.mut_mouse_event().x = 1;
    co_await send(mouse);  // before login: dropped
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    mouse.mut_mouse_event().x = 2;
    co_await send(mouse);
    kmr::Message key;
    key.mut_key_event().press = true;
    co_await send(key);
    co_await send(close_reason("bye"));
    EXPECT_TRUE(co_await peer_sees_end());
  });
  EXPECT_EQ(injector->marker, kInjectedEventMarker);
  EXPECT_EQ(injector->events, (std::vector<std::string>{"mouse 2", "down", "up"}));
}

TEST_F(ConnectionTest, OptionUpdatesResubscribeAndFeedTheQualityController) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    kmr::Misc misc;
    misc.mut_option().disable_audio = kmr::OptionMessage::BoolOption::Yes;
    misc.mut_option().custom_fps = 24;
    kmr::Message m;
    m.set_misc(std::move(misc));
    co_await send(m);
    kmr::Message probe;
    probe.mut_test_delay().from_client = true;
    co_await send(probe);
    co_await read();  // the echo: the option was handled before it
    {
      std::lock_guard lock(qos_.mu);
      const auto* rec = qos_.qos.record(7);
      EXPECT_TRUE(rec && rec->custom_fps == 24u);
    }
    peer_.reset();
  });
  const std::pair<std::string, bool> audio_off{"audio", false};
  EXPECT_NE(std::find(server_->subscriptions.begin(), server_->subscriptions.end(), audio_off),
            server_->subscriptions.end());
  // The viewer's record goes with the connection.
  std::lock_guard lock(qos_.mu);
  EXPECT_EQ(qos_.qos.record(7), nullptr);
}

}  // namespace
}  // namespace marivolte::server::connection
