#include "connection_fixture.hpp"

#include "kmr_common/log/log.hpp"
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
    co_await advance(999ms);
    EXPECT_FALSE(done());
    co_await advance(1ms);
    EXPECT_TRUE(done());
    EXPECT_TRUE(co_await peer_sees_end());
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
      co_await advance(999ms);
      EXPECT_FALSE(done());
      co_await advance(1ms);
      EXPECT_TRUE(done());
      EXPECT_TRUE(co_await peer_sees_end());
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
    EXPECT_FALSE(done());
    co_await advance(1s);
    EXPECT_TRUE(done());
    EXPECT_TRUE(co_await peer_sees_end());
  });
}

TEST_F(ConnectionTest, AfterLoginThirtySecondsOfSilenceTimeOut) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    for (int s = 0; s < 29; ++s) co_await advance(1s);
    EXPECT_FALSE(done());
    co_await advance(1s);
    EXPECT_TRUE(done());
    EXPECT_TRUE(co_await peer_sees_end());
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
        // The 65th is refused and makes the oldest, our connection, leave.
        EXPECT_FALSE(unauthenticated_.admit(300, other_ip(300)));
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

// ---- The connection manager ----

TEST_F(ConnectionTest, ApprovalInTheManagerWindow) {
  options_["approve-mode"] = "click";
  struct Case {
    const char* version;
    bool no_password_access;
  };
  for (const Case& c : {Case{"1.2.0", true}, Case{"1.1.9", false}}) {
    SCOPED_TRACE(c.version);
    const auto path = use_cm_socket();
    FakeCm cm(io_, path);
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      auto m = login(h, "");
      m.mut_login_request().version = c.version;
      co_await send(m);
      if (c.no_password_access) {
        EXPECT_EQ(co_await read_login_error(), "No Password Access");
      }
      for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() == 0; ++i) co_await settle();
      EXPECT_EQ(cm.count<ipc::data::Login>(), 1u);
      if (cm.count<ipc::data::Login>() == 1) {
        EXPECT_FALSE(std::get<ipc::data::Login>(cm.received[0]).authorized);
        EXPECT_EQ(std::get<ipc::data::Login>(cm.received[0]).peer_id, "987654321");
        cm.send(ipc::Data{ipc::data::Authorize{}});
        EXPECT_TRUE(co_await read_peer_info());
        for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() < 2; ++i) co_await settle();
        EXPECT_EQ(cm.count<ipc::data::Login>(), 2u);
        if (cm.count<ipc::data::Login>() == 2) {
          EXPECT_TRUE(std::get<ipc::data::Login>(cm.received[1]).authorized);
          EXPECT_EQ(std::get<ipc::data::Login>(cm.received[1]).id, 7 + (c.no_password_access ? 0 : 1));
        }
      }
      peer_.reset();
    });
    cm.stop();
    io_.restart();
    std::filesystem::remove_all(cm_dir_);
  }
}

TEST_F(ConnectionTest, CloseTellsTheManagerOnceAndTheReasonReachesThePeer) {
  struct Case {
    const char* name;
    bool chat;
    bool by_manager;
  };
  for (const Case& c : {Case{"peer closes", false, false}, Case{"unanswered chat", true, false},
                        Case{"manager closes", false, true}}) {
    SCOPED_TRACE(c.name);
    const auto path = use_cm_socket();
    FakeCm cm(io_, path);
    temporary_ = kTemporary;
    Side side;
    open(side, args());
    side_ = &side;
    peer_ = std::move(side.peer);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto h = co_await read_hash();
          co_await send(login(h, kTemporary));
          EXPECT_TRUE(co_await read_peer_info());
          if (c.chat) {
            kmr::Misc misc;
            misc.mut_chat_message().text = "hello";
            kmr::Message m;
            m.set_misc(std::move(misc));
            co_await send(m);
          }
          for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() == 0; ++i) co_await settle();
          if (c.by_manager) {
            cm.send(ipc::Data{ipc::data::Close{}});
            auto m = co_await read();
            EXPECT_TRUE(m && m->has_misc() && m->misc().has_close_reason());
            if (m && m->has_misc() && m->misc().has_close_reason()) {
              EXPECT_EQ(m->misc().close_reason(), "Closed manually by the peer");
            }
          } else {
            co_await send(close_reason(""));
          }
          EXPECT_TRUE(co_await peer_sees_end());
          for (int i = 0; i < 1000 && !done(); ++i) co_await settle();
          for (int i = 0; i < 1000 && cm.connected && cm.count<ipc::data::Close>() + cm.count<ipc::data::Disconnected>() == 0; ++i) {
            co_await settle();
          }
          peer_.reset();
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io_.run();
    cm.stop();
    EXPECT_TRUE(side.done);
    side_ = nullptr;
    EXPECT_EQ(cm.count<ipc::data::Close>(), c.chat ? 0u : 1u);
    EXPECT_EQ(cm.count<ipc::data::Disconnected>(), c.chat ? 1u : 0u);
    EXPECT_EQ(cm.count<ipc::data::ChatMessage>(), c.chat ? 1u : 0u);
    // Closed by the manager after login: kept 10 s so the peer reads why.
    EXPECT_EQ(side.linger, c.by_manager ? std::optional(10000ms) : std::nullopt);
    io_.restart();
    std::filesystem::remove_all(cm_dir_);
  }
}

TEST_F(ConnectionTest, WithoutAManagerTheLinkStartsOneAndGivesUpAfterTwentyPauses) {
  use_cm_socket();  // nothing listens there
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, "wrong"));
    EXPECT_EQ(co_await read_login_error(), "Wrong Password");
    kmr::Message probe;
    probe.set_test_delay(kmr::TestDelay());
    for (int i = 0; i < 19; ++i) {
      co_await advance(300ms);
    }
    co_await settle();
    EXPECT_EQ(cm_starts_, 1);
    EXPECT_EQ(cm_connects_, 20);
    co_await advance(300ms);
    EXPECT_EQ(cm_connects_, 21);
    co_await send(probe);
    co_await advance(3000ms);
    EXPECT_EQ(cm_connects_, 21);
    EXPECT_EQ(cm_starts_, 1);
    peer_.reset();
  });
}

TEST_F(ConnectionTest, ManagerMessagesReachThePeerAndAManagerErrorCloses) {
  const auto path = use_cm_socket();
  FakeCm cm(io_, path);
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() == 0; ++i) co_await settle();
    cm.send(ipc::Data{ipc::data::ClickTime{0}});
    cm.send(ipc::Data{ipc::data::ChatMessage{"hi there"}});
    cm.send(ipc::Data{ipc::data::SwitchPermission{"keyboard", false}});
    cm.send(ipc::Data{ipc::data::CmErr{"expected"}});
    auto m = co_await read();
    EXPECT_TRUE(m && m->has_misc() && m->misc().has_chat_message() && m->misc().chat_message().text == "hi there");
    m = co_await read();
    EXPECT_TRUE(m && m->has_misc() && m->misc().has_permission_info() &&
                m->misc().permission_info().permission == kmr::PermissionInfo::Permission::Keyboard &&
                !m->misc().permission_info().enabled);
    // The click time is the link's own answer.
    for (int i = 0; i < 1000 && cm.count<ipc::data::ClickTime>() == 0; ++i) co_await settle();
    EXPECT_EQ(cm.count<ipc::data::ClickTime>(), 1u);
    EXPECT_FALSE(done());
    cm.send(ipc::Data{ipc::data::CmErr{"boom"}});
    EXPECT_TRUE(co_await peer_sees_end());
  });
  cm.stop();
  // The keyboard switch resubscribed the services that depend on it.
  const std::pair<std::string, bool> cursor_off{"mouse_cursor", false};
  EXPECT_NE(std::find(server_->subscriptions.begin(), server_->subscriptions.end(), cursor_off),
            server_->subscriptions.end());
}

TEST_F(ConnectionTest, LingerAfterTheClose) {
  struct Case {
    const char* name;
    bool login;
    bool linger_short;
    std::optional<std::chrono::milliseconds> want;
  };
  const Case cases[] = {
      {"manager closes before login", false, false, 1000ms},
      {"manager closes after login", true, false, 10000ms},
      {"short linger asked by the accept path", true, true, 1000ms},
  };
  options_["approve-mode"] = "click";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.login) options_["approve-mode"] = "";
    const auto path = use_cm_socket();
    FakeCm cm(io_, path);
    temporary_ = kTemporary;
    Side side;
    auto a = args();
    a.linger_short = c.linger_short;
    open(side, a);
    side_ = &side;
    peer_ = std::move(side.peer);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto h = co_await read_hash();
          co_await send(login(h, c.login ? kTemporary : ""));
          if (c.login) {
            EXPECT_TRUE(co_await read_peer_info());
          } else {
            EXPECT_EQ(co_await read_login_error(), "No Password Access");
          }
          for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() == 0; ++i) co_await settle();
          cm.send(ipc::Data{ipc::data::Close{}});
          EXPECT_TRUE(co_await peer_sees_end());
          peer_.reset();
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io_.run();
    cm.stop();
    io_.restart();
    side_ = nullptr;
    EXPECT_TRUE(side.done);
    EXPECT_EQ(side.linger, c.want);
    std::filesystem::remove_all(cm_dir_);
  }
}

TEST_F(ConnectionTest, DelayProbeAnswerFeedsTheQualityControllerAndAutoDisconnectEndsAnIdleSession) {
  options_["allow-auto-disconnect"] = "Y";
  options_["auto-disconnect-timeout"] = "1";
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    // The probe went out at the loop's first tick, before the answer to the login.
    auto info = co_await read();
    EXPECT_TRUE(info && info->has_login_response());
    co_await advance(40ms);
    kmr::Message answer;
    answer.mut_test_delay().from_client = false;
    co_await send(answer);
    co_await settle();
    {
      std::lock_guard lock(qos_.mu);
      const auto* rec = qos_.qos.record(7);
      EXPECT_TRUE(rec && !rec->delays.empty() && rec->delays.back() == 40u);
    }
    // Frames keep the link alive; only input counts as activity.
    kmr::Message probe;
    probe.mut_test_delay().from_client = true;
    for (int s = 0; s < 5; ++s) {
      co_await send(probe);
      co_await read();
      co_await advance(10s);
    }
    co_await send(probe);
    co_await read();
    co_await advance(9960ms);  // one minute since the login: not more than the limit yet
    EXPECT_FALSE(done());
    co_await advance(1s);
    auto reason = co_await read();
    EXPECT_TRUE(reason && reason->has_misc() && reason->misc().has_close_reason() &&
                reason->misc().close_reason() == "Connection failed due to inactivity");
    EXPECT_TRUE(co_await peer_sees_end());
  });
}

TEST_F(ConnectionTest, LockAfterSessionEndNeedsTheKeyboardPermission) {
  struct Case {
    const char* keyboard;
    int locks;
  };
  for (const Case& c : {Case{"", 1}, Case{"N", 0}}) {
    SCOPED_TRACE(c.keyboard);
    options_["enable-keyboard"] = c.keyboard;
    locks_ = 0;
    temporary_ = kTemporary;
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      if (c.locks == 0) co_await read();  // the notice of the keyboard off
      auto m = login(h, kTemporary);
      m.mut_login_request().option.mut().lock_after_session_end = kmr::OptionMessage::BoolOption::Yes;
      co_await send(m);
      EXPECT_TRUE(co_await read_peer_info());
      co_await send(close_reason("done"));
      EXPECT_TRUE(co_await peer_sees_end());
    });
    io_.restart();
    EXPECT_EQ(locks_, c.locks);
  }
}

// ---- Displays, cameras, screenshots, voice call and privacy mode ----

class RecordingVoice final : public VoiceCallAudio {
 public:
  class Sink final : public Playback {
   public:
    explicit Sink(RecordingVoice& owner) : owner_(owner) {}
    bool send_format(const kmr::AudioFormat& f) override {
      owner_.events.push_back("format " + std::to_string(f.sample_rate));
      return true;
    }
    bool send_frame(const kmr::AudioFrame&) override {
      owner_.events.push_back("frame");
      return true;
    }
    ~Sink() override { owner_.events.push_back("playback ended"); }

   private:
    RecordingVoice& owner_;
  };
  std::optional<std::string> default_input_device() override { return "Mic"; }
  void restart_audio_service(std::optional<std::string> device, bool replace) override {
    events.push_back("restart " + device.value_or("-") + (replace ? " replace" : ""));
  }
  kmr_common::Result<std::unique_ptr<Playback>> start_playback() override {
    return std::unique_ptr<Playback>(std::make_unique<Sink>(*this));
  }
  std::vector<std::string> events;
};

class FakePrivacy final : public PrivacyModeLayer {
 public:
  bool supported() override { return is_supported; }
  TurnOn turn_on(std::string_view key, int32_t) override {
    turned_on_with = std::string(key);
    if (next.kind == TurnOn::Kind::kError) on = true;  // half on: must be undone
    if (next.kind == TurnOn::Kind::kDone) on = next.on;
    return next;
  }
  bool is_on() override { return on; }
  std::optional<kmr_common::Status> turn_off(int32_t) override {
    ++offs;
    if (!active) return std::nullopt;
    on = false;
    return off_result;
  }
  void close_others(int32_t id) override { closed_others_for = id; }
  bool is_supported = true, on = false, active = true;
  TurnOn next;
  kmr_common::Status off_result;
  std::string turned_on_with;
  int offs = 0;
  int32_t closed_others_for = 0;
};

kmr::DisplayInfo display(int32_t x, int32_t y, int32_t w, int32_t h, double scale) {
  kmr::DisplayInfo d;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.scale = scale;
  d.name = std::to_string(x);
  return d;
}

kmr::Message misc_msg(kmr::Misc misc) {
  kmr::Message m;
  m.set_misc(std::move(misc));
  return m;
}

// A passive "mouse_pos" that hands its subscriber to the test.
class CursorTap final : public Service {
 public:
  explicit CursorTap(std::optional<ConnInner>& out) : out_(out) {}
  std::string name() const override { return "mouse_pos"; }
  void on_subscribe(ConnInner conn) override {
    out_ = conn;
    inner_.on_subscribe(std::move(conn));
  }
  void on_unsubscribe(int32_t id) override { inner_.on_unsubscribe(id); }
  bool is_subed(int32_t id) const override { return inner_.is_subed(id); }
  void join() override { inner_.join(); }
  std::optional<std::string> get_option(std::string_view k) const override { return inner_.get_option(k); }
  std::optional<std::string> set_option(std::string_view k, std::string_view v) override {
    return inner_.set_option(k, v);
  }
  bool ok() const override { return inner_.ok(); }

 private:
  std::optional<ConnInner>& out_;
  PassiveService inner_{"mouse_pos"};
};

// The connection over the real registry (passive services) through the
// production adapter; the video layer's answers are the test's.
class WatchingConnectionTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    ServerEnv se;
    // The local cursor's positions come from "mouse_pos"; the test plays it.
    se.standing_service = [this](std::string_view name) -> std::unique_ptr<Service> {
      if (name == "mouse_pos") return std::make_unique<CursorTap>(cursor_subscriber_);
      return std::make_unique<PassiveService>(std::string(name));
    };
    se.camera_exists = [] { return true; };
    se.set_retina = [](bool) {};
    registry_ = Server::create(std::move(se));
    RegistryServices::Env re;
    re.displays = [this]() -> kmr_common::Result<std::vector<kmr::DisplayInfo>> { return displays_; };
    re.cached_sources = [this](bool camera) { return camera ? cameras_ : displays_; };
    re.take_screenshot = [this](VideoSource s, uint32_t index, int32_t, std::string sid,
                                std::shared_ptr<MessageChannel> tx) {
      screenshots_.push_back((s == VideoSource::kCamera ? "camera" : "monitor") + std::to_string(index) + " " + sid);
      kmr::ScreenshotResponse r;
      r.sid = sid;
      r.data = kmr_common::Bytes(std::vector<uint8_t>{0x89, 'P', 'N', 'G'});
      kmr::Message m;
      m.set_screenshot_response(std::move(r));
      (void)tx->try_send(boost::system::error_code{},
                         QueuedMessage{SteadyTime{}, std::make_shared<const kmr::Message>(std::move(m))});
    };
    re.display_switch_notice = [this](bool, int32_t index) -> std::optional<kmr::Message> {
      if (static_cast<size_t>(index) >= displays_.size()) return std::nullopt;
      kmr::Misc misc;
      misc.mut_switch_display().display = index;
      return misc_msg(std::move(misc));
    };
    re.change_resolution = [this](int32_t index, int32_t w, int32_t h) -> kmr_common::Status {
      resolutions_.push_back(std::to_string(index) + ":" + std::to_string(w) + "x" + std::to_string(h));
      return {};
    };
    re.supported_encoding = [this] { return supported_; };
    re.usable_encoding = [this] { return usable_; };
    services_ = std::make_shared<RegistryServices>(registry_, std::move(re));
    env_.voice = voice_;
    env_.privacy = privacy_;
    displays_ = {display(0, 0, 1920, 1080, 1.0), display(1920, 0, 2560, 1440, 2.0)};
  }

  template <class Peer>
  void watch(Peer peer) {
    Side side;
    auto a = args();
    a.server = services_;
    conn_id_ = a.id;
    open(side, std::move(a));
    peer_ = std::move(side.peer);
    side_ = &side;
    asio::co_spawn(io_, peer(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io_.run();
    EXPECT_TRUE(side.done);
    side_ = nullptr;
    io_.restart();
  }
  // Logs in as a remote desktop (or another kind) of the given version.
  asio::awaitable<void> log_in(std::string version = "1.5.5", bool camera = false) {
    auto h = co_await read_hash();
    auto m = login(h, kTemporary);
    m.mut_login_request().version = std::move(version);
    if (camera) m.mut_login_request().set_view_camera(kmr::ViewCamera());
    co_await send(m);
    auto info = co_await read();
    while (info && info->has_misc() && info->misc().has_permission_info()) info = co_await read();
    EXPECT_TRUE(info && info->has_login_response() && info->login_response().has_peer_info());
    if (info && info->has_login_response() && info->login_response().has_peer_info()) {
      peer_info_ = info->login_response().peer_info();
    }
  }
  // Everything sent before it has been handled once its echo is back; the
  // messages that came first are returned.
  asio::awaitable<std::vector<kmr::Message>> sync() {
    kmr::Message probe;
    probe.mut_test_delay().from_client = true;
    probe.mut_test_delay().time = ++probe_;
    co_await send(probe);
    std::vector<kmr::Message> before;
    for (;;) {
      auto m = co_await read();
      if (!m) break;
      if (m->has_test_delay() && m->test_delay().time == probe_) break;
      before.push_back(std::move(*m));
    }
    co_return before;
  }
  std::vector<std::string> subscribed_video() const {
    std::vector<std::string> out;
    for (const auto& name : registry_->service_names()) {
      if (is_video_service_name(name) && registry_->is_subscribed(name, conn_id_)) out.push_back(name);
    }
    return out;
  }

  std::shared_ptr<Server> registry_;
  std::shared_ptr<RegistryServices> services_;
  std::vector<kmr::DisplayInfo> displays_, cameras_;
  std::vector<std::string> screenshots_, resolutions_;
  std::optional<kmr::SupportedEncoding> supported_, usable_;
  std::shared_ptr<RecordingVoice> voice_ = std::make_shared<RecordingVoice>();
  std::shared_ptr<FakePrivacy> privacy_ = std::make_shared<FakePrivacy>();
  kmr::PeerInfo peer_info_;
  int64_t probe_ = 0;
  int32_t conn_id_ = 0;
  std::optional<ConnInner> cursor_subscriber_;
};

TEST_F(WatchingConnectionTest, CaptureDisplaysKeepsValidIndicesAndTheFirstFilledListDecides) {
  struct Case {
    std::vector<int32_t> add, sub, set;
    std::vector<std::string> subscribed;
    const char* warning;  // nullptr: none
  };
  const std::vector<Case> cases{
      {{0, 7}, {}, {}, {"monitor0"}, "Ignore 1 invalid Monitor indices, available source count: 2"},
      {{1}, {}, {}, {"monitor0", "monitor1"}, nullptr},
      {{7}, {}, {}, {"monitor0"}, "Ignore 1 invalid Monitor indices, available source count: 2"},
      {{}, {}, {}, {}, nullptr},                               // every video service unsubscribed
      {{}, {}, {1}, {"monitor1"}, nullptr},                    // exactly the listed one
      {{}, {1, -1}, {}, {}, "Ignore 1 invalid"},               // sub [1] drops the unlisted monitor0
      {{}, {}, {9, 8}, {"monitor0"}, "Ignore 2 invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.subscribed));
    kmr_common::log::ScopedCapture logs;
    watch([&]() -> asio::awaitable<void> {
      co_await log_in();
      kmr::Misc misc;
      misc.mut_capture_displays().add = c.add;
      misc.mut_capture_displays().sub = c.sub;
      misc.mut_capture_displays().set = c.set;
      co_await send(misc_msg(std::move(misc)));
      co_await sync();
      EXPECT_EQ(subscribed_video(), c.subscribed);
      peer_.reset();
    });
    if (c.warning != nullptr) {
      EXPECT_TRUE(logs.contains(c.warning));
    } else {
      EXPECT_FALSE(logs.contains("invalid Monitor"));
    }
    temporary_ = kTemporary;
  }
}

TEST_F(WatchingConnectionTest, SubOfOneOfTwoSubscribedDisplaysKeepsThatOne) {
  watch([&]() -> asio::awaitable<void> {
    co_await log_in();
    kmr::Misc add;
    add.mut_capture_displays().add = {1};
    co_await send(misc_msg(std::move(add)));
    kmr::Misc sub;
    sub.mut_capture_displays().sub = {1};
    co_await send(misc_msg(std::move(sub)));
    co_await sync();
    EXPECT_EQ(subscribed_video(), std::vector<std::string>{"monitor1"});
    peer_.reset();
  });
}

TEST_F(WatchingConnectionTest, SwitchDisplayByPeerVersion) {
  struct Case {
    const char* version;
    std::vector<int32_t> displays;  // switched to, in order
    std::vector<std::string> subscribed;
    size_t notices;
  };
  const std::vector<Case> cases{
      {"1.2.3", {1}, {"monitor1"}, 0},
      {"1.2.4", {1}, {"monitor0", "monitor1"}, 0},
      {"1.5.5", {0}, {"monitor0"}, 1},  // the current one: the notice again, nothing else
      {"1.5.5", {2, -1}, {"monitor0"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    watch([&]() -> asio::awaitable<void> {
      co_await log_in(c.version);
      for (int32_t d : c.displays) {
        kmr::Misc misc;
        misc.mut_switch_display().display = d;
        co_await send(misc_msg(std::move(misc)));
      }
      const auto before = co_await sync();
      EXPECT_EQ(static_cast<size_t>(std::count_if(before.begin(), before.end(), [](const kmr::Message& m) {
                  return m.has_misc() && m.misc().has_switch_display();
                })),
                c.notices);
      EXPECT_EQ(subscribed_video(), c.subscribed);
      peer_.reset();
    });
    temporary_ = kTemporary;
  }
}

TEST_F(WatchingConnectionTest, SwitchToAMissingDisplayIsRefusedWithTheSourceCount) {
  displays_.resize(1);
  kmr_common::log::ScopedCapture logs;
  watch([&]() -> asio::awaitable<void> {
    co_await log_in();
    kmr::Misc misc;
    misc.mut_switch_display().display = 1;
    co_await send(misc_msg(std::move(misc)));
    co_await sync();
    EXPECT_EQ(subscribed_video(), std::vector<std::string>{"monitor0"});
    peer_.reset();
  });
  EXPECT_TRUE(logs.contains("Ignore switch to invalid Monitor index 1, available source count: 1"));
}

TEST_F(WatchingConnectionTest, ResolutionRequestsNeedTheKeyboardAndAScreenSession) {
  struct Case {
    std::map<std::string, std::string> options;
    std::vector<std::string> changes;
  };
  const std::vector<Case> cases{
      {{}, {"0:1280x720", "1:1024x768", "1:0x0", "1:800x600"}},
      {{{"enable-keyboard", "N"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes.size());
    options_ = c.options;
    resolutions_.clear();
    watch([&]() -> asio::awaitable<void> {
      co_await log_in();
      kmr::Misc a;
      a.mut_change_resolution().width = 1280;
      a.mut_change_resolution().height = 720;
      co_await send(misc_msg(std::move(a)));
      kmr::Misc b;
      b.mut_change_display_resolution().display = 1;
      kmr::Resolution r;
      r.width = 1024;
      r.height = 768;
      b.mut_change_display_resolution().resolution.set(r);
      co_await send(misc_msg(std::move(b)));
      kmr::Misc back;  // no resolution: the default one
      back.mut_change_display_resolution().display = 1;
      co_await send(misc_msg(std::move(back)));
      kmr::Misc sw;  // a switch with a size changes the new display's mode
      sw.mut_switch_display().display = 1;
      sw.mut_switch_display().width = 800;
      sw.mut_switch_display().height = 600;
      co_await send(misc_msg(std::move(sw)));
      co_await sync();
      peer_.reset();
    });
    EXPECT_EQ(resolutions_, c.changes);
    temporary_ = kTemporary;
  }
}

TEST_F(WatchingConnectionTest, ScreenshotRequestIsFiledAndAnsweredThroughTheOwnQueue) {
  watch([&]() -> asio::awaitable<void> {
    co_await log_in();
    kmr::Message shot;
    shot.mut_screenshot_request().display = 1;
    shot.mut_screenshot_request().sid = "s-1";
    co_await send(shot);
    // The answer comes back through the connection's own queue.
    std::optional<kmr::Message> got;
    for (int i = 0; i < 5 && !got; ++i) {
      auto m = co_await read();
      if (!m) break;
      if (m->has_screenshot_response()) got = std::move(m);
    }
    EXPECT_TRUE(got && got->screenshot_response().sid == "s-1");
    peer_.reset();
  });
  EXPECT_EQ(screenshots_, std::vector<std::string>{"monitor1 s-1"});
}

TEST_F(WatchingConnectionTest, CameraViewWatchesTheFirstCameraWithoutKeyboard) {
  cameras_ = {display(0, 0, 640, 480, 1.0)};
  watch([&]() -> asio::awaitable<void> {
    co_await log_in("1.5.5", true);
    EXPECT_EQ(peer_info_.displays.size(), 1u);
    EXPECT_EQ(subscribed_video(), std::vector<std::string>{"camera0"});
    kmr::Misc misc;  // a camera view changes no resolution
    misc.mut_change_resolution().width = 1280;
    misc.mut_change_resolution().height = 720;
    co_await send(misc_msg(std::move(misc)));
    kmr::Misc sw;
    sw.mut_switch_display().display = 1;
    co_await send(misc_msg(std::move(sw)));
    co_await sync();
    EXPECT_EQ(subscribed_video(), std::vector<std::string>{"camera0"});
    peer_.reset();
  });
  EXPECT_TRUE(resolutions_.empty());
}

TEST(PointerScaling, PixelsOfAScaledDisplayBecomePoints) {
  const std::vector<kmr::DisplayInfo> ds{display(0, 0, 1920, 1080, 2.0), display(1920, 0, 1920, 1080, 1.0)};
  struct Case {
    int32_t mask, x, y;
    size_t index;
    int32_t want_x, want_y;
  };
  const std::vector<Case> cases{
      {1, 1000, 600, 0, 500, 300},
      {1, 1001, 601, 0, 500, 300},  // truncated
      {3, 1000, 600, 0, 1000, 600},  // wheel
      {4, 1000, 600, 0, 1000, 600},
      {2 | 8, 1000, 600, 0, 500, 300},
      {1, 2000, 600, 0, 2000, 600},  // outside the display
      {1, 1000, 600, 1, 1000, 600},  // scale 1
      {1, 1000, 600, 5, 1000, 600},  // no such display
  };
  for (const auto& c : cases) {
    kmr::MouseEvent e;
    e.mask = c.mask;
    e.x = c.x;
    e.y = c.y;
    scale_pointer_position(ds, e, c.index);
    EXPECT_EQ(std::pair(e.x, e.y), std::pair(c.want_x, c.want_y)) << c.mask << " " << c.x << " " << c.index;
  }
}

TEST(PointerScaling, CursorPicksTheFirstDisplayHoldingIt) {
  const std::vector<kmr::DisplayInfo> ds{display(0, 0, 1920, 1080, 1.0), display(1920, 0, 2560, 1440, 2.0)};
  EXPECT_EQ(display_at(ds, 2000, 100), std::optional<size_t>(1));  // (2000 - 1920) * 2 < 2560
  EXPECT_EQ(display_at(ds, 100, 100), std::optional<size_t>(0));
  EXPECT_EQ(display_at(ds, 1920 + 1280, 100), std::nullopt);  // beyond the points of display 1
  EXPECT_EQ(display_at(ds, -1, 0), std::nullopt);
}

TEST_F(WatchingConnectionTest, LocalCursorOnAnotherDisplayIsFollowedWhileOneDisplayIsWatched) {
  struct Case {
    bool follow;  // the peer's follow-remote-cursor choice
    bool two_displays;
    int32_t x, y;
    std::optional<int32_t> followed;
  };
  const std::vector<Case> cases{
      {true, false, 2000, 100, 1},
      {true, false, 100, 100, std::nullopt},  // already on display 0
      {true, true, 2000, 100, std::nullopt},
      {false, false, 2000, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + (c.two_displays ? " two" : " one") + (c.follow ? " follow" : ""));
    cursor_subscriber_.reset();
    watch([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      auto m = login(h, kTemporary);
      // Local cursor positions reach a connection that shows the remote cursor.
      m.mut_login_request().option.mut().show_remote_cursor = kmr::OptionMessage::BoolOption::Yes;
      if (c.follow) m.mut_login_request().option.mut().follow_remote_cursor = kmr::OptionMessage::BoolOption::Yes;
      co_await send(m);
      EXPECT_TRUE(co_await read_peer_info());
      if (c.two_displays) {
        kmr::Misc misc;
        misc.mut_capture_displays().add = {1};
        co_await send(misc_msg(std::move(misc)));
      }
      co_await sync();
      EXPECT_TRUE(cursor_subscriber_.has_value());
      if (cursor_subscriber_) {
        kmr::Message pos;
        pos.mut_cursor_position().x = c.x;
        pos.mut_cursor_position().y = c.y;
        cursor_subscriber_->send(std::move(pos));
      }
      std::optional<int32_t> followed;
      for (const auto& g : co_await sync()) {
        if (g.has_misc() && g.misc().has_follow_current_display()) followed = g.misc().follow_current_display();
      }
      EXPECT_EQ(followed, c.followed);
      peer_.reset();
    });
    temporary_ = kTemporary;
  }
}

TEST_F(WatchingConnectionTest, ScaledMouseReachesTheInjector) {
  auto injector = std::make_shared<RecordingInjector>();
  env_.injector = injector;
  displays_ = {display(0, 0, 1920, 1080, 2.0)};
  watch([&]() -> asio::awaitable<void> {
    co_await log_in();
    kmr::Message mouse;
    mouse.mut_mouse_event().mask = 1;
    mouse.mut_mouse_event().x = 1000;
    mouse.mut_mouse_event().y = 600;
    co_await send(mouse);
    co_await send(close_reason("bye"));
    EXPECT_TRUE(co_await peer_sees_end());
  });
  EXPECT_EQ(injector->events, std::vector<std::string>{"mouse 500"});
}

TEST_F(WatchingConnectionTest, EncodingUpdatesAreSentWhenACodecChanges) {
  kmr::SupportedEncoding base;
  base.vp8 = true;
  supported_ = base;
  usable_ = base;
  watch([&]() -> asio::awaitable<void> {
    co_await log_in();
    EXPECT_TRUE(peer_info_.encoding.has() && peer_info_.encoding.get().vp8);
    auto count_updates = [](const std::vector<kmr::Message>& ms) {
      return std::count_if(ms.begin(), ms.end(),
                           [](const kmr::Message& m) { return m.has_misc() && m.misc().has_supported_encoding(); });
    };
    kmr::CodecAbility i444;
    i444.vp9 = true;
    usable_->i444.set(i444);  // the 4:4:4 ability alone
    co_await advance(1s);
    EXPECT_EQ(count_updates(co_await sync()), 0);
    usable_->av1 = true;
    co_await advance(1s);
    EXPECT_EQ(count_updates(co_await sync()), 1);
    co_await advance(1s);
    EXPECT_EQ(count_updates(co_await sync()), 0);
    peer_.reset();
  });
}

TEST_F(WatchingConnectionTest, NoEncodingUpdateBeforeThePeerInformation) {
  kmr::SupportedEncoding e;
  e.av1 = true;
  usable_ = e;  // supported_ stays none: nothing was told at login
  watch([&]() -> asio::awaitable<void> {
    co_await log_in();
    co_await advance(1s);
    for (const auto& m : co_await sync()) EXPECT_FALSE(m.has_misc() && m.misc().has_supported_encoding());
    peer_.reset();
  });
}

TEST_F(WatchingConnectionTest, VoiceCallDecisionsAndTheAttackGuard) {
  const auto path = use_cm_socket();
  FakeCm cm(io_, path);
  kmr_common::log::ScopedCapture logs;
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch()).count();
  watch([&]() -> asio::awaitable<void> {
    co_await log_in();
    for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() == 0; ++i) co_await settle();
    kmr::Message req;
    req.mut_voice_call_request().is_connect = true;
    req.mut_voice_call_request().req_timestamp = 1234;
    co_await send(req);
    co_await sync();
    for (int i = 0; i < 1000 && cm.count<ipc::data::VoiceCallIncoming>() == 0; ++i) co_await settle();
    EXPECT_EQ(cm.count<ipc::data::VoiceCallIncoming>(), 1u);
    cm.send(ipc::Data{ipc::data::VoiceCallResponse{true}});
    auto resp = co_await read();
    EXPECT_TRUE(resp && resp->has_voice_call_response());
    if (resp && resp->has_voice_call_response()) {
      EXPECT_TRUE(resp->voice_call_response().accepted);
      EXPECT_EQ(resp->voice_call_response().req_timestamp, 1234);
      EXPECT_EQ(resp->voice_call_response().ack_timestamp, now_ms);
    }
    cm.send(ipc::Data{ipc::data::VoiceCallResponse{true}});  // a second decision
    kmr::Misc fmt;
    fmt.mut_audio_format().sample_rate = 48000;
    co_await send(misc_msg(std::move(fmt)));
    kmr::Message frame;
    frame.mut_audio_frame().data = kmr_common::Bytes(std::vector<uint8_t>{1, 2});
    co_await send(frame);
    kmr::Message hang_up;
    hang_up.mut_voice_call_request().is_connect = false;
    co_await send(hang_up);
    const auto between = co_await sync();
    for (const auto& m : between) EXPECT_FALSE(m.has_voice_call_response());
    for (int i = 0; i < 1000 && cm.count<ipc::data::CloseVoiceCall>() == 0; ++i) co_await settle();
    EXPECT_EQ(cm.count<ipc::data::StartVoiceCall>(), 1u);
    EXPECT_EQ(cm.count<ipc::data::CloseVoiceCall>(), 1u);
    peer_.reset();
  });
  cm.stop();
  EXPECT_EQ(logs.count("Possible a voice call attack."), 1u);
  EXPECT_EQ(voice_->events,
            (std::vector<std::string>{"restart Mic", "format 48000", "frame", "restart - replace", "playback ended"}));
}

TEST_F(WatchingConnectionTest, RefusedVoiceCallStillAnswersAndAudioWithoutPlaybackWarns) {
  const auto path = use_cm_socket();
  FakeCm cm(io_, path);
  kmr_common::log::ScopedCapture logs;
  watch([&]() -> asio::awaitable<void> {
    co_await log_in();
    for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() == 0; ++i) co_await settle();
    kmr::Message frame;
    frame.mut_audio_frame().data = kmr_common::Bytes(std::vector<uint8_t>{1});
    co_await send(frame);
    kmr::Message req;
    req.mut_voice_call_request().is_connect = true;
    co_await send(req);
    co_await sync();
    for (int i = 0; i < 1000 && cm.count<ipc::data::VoiceCallIncoming>() == 0; ++i) co_await settle();
    cm.send(ipc::Data{ipc::data::VoiceCallResponse{false}});
    auto resp = co_await read();
    EXPECT_TRUE(resp && resp->has_voice_call_response() && !resp->voice_call_response().accepted &&
                resp->voice_call_response().req_timestamp != 0);
    peer_.reset();
  });
  cm.stop();
  EXPECT_TRUE(logs.contains("Processing audio frame without the voice call audio sender."));
  EXPECT_TRUE(voice_->events.empty());
}

TEST_F(WatchingConnectionTest, PrivacyModeAnswers) {
  using S = kmr::BackNotification::PrivacyModeState;
  using K = PrivacyModeLayer::TurnOn::Kind;
  struct Case {
    const char* name;
    bool file_transfer = false;
    bool permission = true;
    bool supported = true;
    PrivacyModeLayer::TurnOn turn_on;
    bool on;  // the request
    bool active = true;
    kmr_common::Status off_result;
    std::optional<S> state;  // none: no answer
    std::string details;
    bool left_on = false;
  };
  const std::string unsupported = "Privacy mode is not supported";
  const std::vector<Case> cases{
      // Out of a file transfer's scope: dropped before it is looked at, the connection stays.
      {"from a file transfer", true, true, true, {K::kDone, true, ""}, true, true, {}, std::nullopt, "", false},
      {"without permission", false, false, true, {K::kDone, true, ""}, true, true, {}, S::PrvOnFailedDenied, "", false},
      {"unsupported on", false, true, false, {}, true, true, {}, S::PrvNotSupported, unsupported, false},
      {"unsupported off", false, true, false, {}, false, true, {}, S::PrvNotSupported, unsupported, false},
      {"on", false, true, true, {K::kDone, true, ""}, true, true, {}, S::PrvOnSucceeded, "", true},
      {"on refused", false, true, true, {K::kDone, false, ""}, true, true, {}, S::PrvOnFailed, "", false},
      {"no implementation", false, true, true, {K::kNotSupported, false, ""}, true, true, {}, S::PrvOnFailed,
       "Not supported", false},
      {"on failed", false, true, true, {K::kError, false, "blackout failed"}, true, true, {}, S::PrvOnFailed,
       "blackout failed", false},
      {"off", false, true, true, {}, false, true, {}, S::PrvOffSucceeded, "", false},
      {"off, none active", false, true, true, {}, false, false, {}, S::PrvOffFailed, "Not supported", false},
      {"off failed", false, true, true, {}, false, true, kmr_common::make_error("stuck"), S::PrvOffFailed, "stuck",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options_.clear();
    if (!c.permission) options_["enable-privacy-mode"] = "N";
    *privacy_ = FakePrivacy();
    privacy_->is_supported = c.supported;
    privacy_->next = c.turn_on;
    privacy_->active = c.active;
    privacy_->off_result = c.off_result;
    watch([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      if (!c.permission) co_await read();  // the permission notice
      auto m = login(h, kTemporary);
      if (c.file_transfer) m.mut_login_request().set_file_transfer(kmr::FileTransfer());
      co_await send(m);
      EXPECT_TRUE(co_await read_peer_info());
      kmr::Misc misc;
      misc.mut_toggle_privacy_mode().impl_key = "privacy_mode_impl_macos";
      misc.mut_toggle_privacy_mode().on = c.on;
      co_await send(misc_msg(std::move(misc)));
      const auto got = co_await sync();
      const kmr::BackNotification* n = nullptr;
      for (const auto& g : got) {
        if (g.has_misc() && g.misc().has_back_notification()) n = &g.misc().back_notification();
      }
      EXPECT_EQ(n != nullptr, c.state.has_value());
      if (n && c.state) {
        EXPECT_EQ(n->privacy_mode_state(), *c.state);
        EXPECT_EQ(n->impl_key, "privacy_mode_impl_macos");
        EXPECT_EQ(n->details.substr(0, c.details.size()), c.details);
        if (c.details.empty()) {
          EXPECT_EQ(n->details, "");
        }
      }
      EXPECT_EQ(privacy_->on, c.left_on);
      peer_.reset();
    });
    if (c.state == S::PrvOnSucceeded) {
      EXPECT_EQ(privacy_->closed_others_for, conn_id_);
    }
    if (!c.permission || !c.supported || c.file_transfer) {
      EXPECT_EQ(privacy_->turned_on_with, "");  // the layer was not asked
    }
    temporary_ = kTemporary;
  }
}

TEST_F(WatchingConnectionTest, OldPeersTogglePrivacyModeThroughTheirOptions) {
  struct Case {
    const char* version;
    kmr::OptionMessage::BoolOption privacy;
    std::optional<kmr::BackNotification::PrivacyModeState> answer;
  };
  using B = kmr::OptionMessage::BoolOption;
  using S = kmr::BackNotification::PrivacyModeState;
  const std::vector<Case> cases{
      {"1.2.3", B::Yes, S::PrvOnSucceeded},
      {"1.2.3", B::No, S::PrvOffSucceeded},
      {"1.2.4", B::Yes, std::nullopt},  // newer peers use the request
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    *privacy_ = FakePrivacy();
    privacy_->next = {PrivacyModeLayer::TurnOn::Kind::kDone, true, ""};
    watch([&]() -> asio::awaitable<void> {
      co_await log_in(c.version);
      kmr::Misc misc;
      misc.mut_option().privacy_mode = c.privacy;
      co_await send(misc_msg(std::move(misc)));
      std::optional<S> answer;
      for (const auto& g : co_await sync()) {
        if (g.has_misc() && g.misc().has_back_notification()) {
          answer = g.misc().back_notification().privacy_mode_state();
          EXPECT_EQ(g.misc().back_notification().impl_key, "");
        }
      }
      EXPECT_EQ(answer, c.answer);
      peer_.reset();
    });
    temporary_ = kTemporary;
  }
}

}  // namespace
}  // namespace marivolte::server::connection

// ---- terminal sessions ----

#include "server/terminal_service/terminal_service.hpp"
#include "tests/fakes/platform/fake_pty.hpp"

namespace marivolte::server::connection {
namespace {

kmr::Message terminal_action(kmr::TerminalAction a) {
  kmr::Message m;
  m.set_terminal_action(std::move(a));
  return m;
}

kmr::Message open_terminal(int32_t id) {
  kmr::OpenTerminal o;
  o.terminal_id = id;
  o.rows = 24;
  o.cols = 80;
  kmr::TerminalAction a;
  a.set_open(std::move(o));
  return terminal_action(std::move(a));
}

kmr::Message close_terminal(int32_t id) {
  kmr::CloseTerminal c;
  c.terminal_id = id;
  kmr::TerminalAction a;
  a.set_close(std::move(c));
  return terminal_action(std::move(a));
}

struct TerminalConnectionTest : ConnectionTest {
  void SetUp() override {
    ConnectionTest::SetUp();
    terminal_service::Registry::Options o;
    o.clock = &service_clock;
    o.pty = pty;
    o.cleanup_thread = false;
    registry = terminal_service::Registry::create(std::move(o));
    env_.terminals = registry;
  }
  static kmr::Message terminal_login(const kmr::Hash& h, std::string_view password, std::string service_id) {
    auto m = login(h, password);
    kmr::Terminal t;
    t.service_id = std::move(service_id);
    m.mut_login_request().set_terminal(std::move(t));
    return m;
  }
  asio::awaitable<std::optional<kmr::TerminalResponse>> read_terminal() {
    auto m = co_await read();
    if (!m || !m->has_terminal_response()) co_return std::nullopt;
    co_return m->terminal_response();
  }
  services::ManualServiceClock service_clock;
  std::shared_ptr<fakes::FakePty> pty = std::make_shared<fakes::FakePty>();
  std::shared_ptr<terminal_service::Registry> registry;
};

TEST_F(TerminalConnectionTest, ActionsAreAnsweredAndAFailureIsReportedAsTerminalError) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(terminal_login(h, kTemporary, "ts_conn"));
    EXPECT_TRUE(co_await read_peer_info());
    co_await send(open_terminal(1));
    auto opened = co_await read_terminal();
    EXPECT_TRUE(opened && opened->has_opened() && opened->opened().message == "Terminal opened");
    pty->script->set_kill_error("Failed to kill process 4000: Operation not permitted");
    co_await send(close_terminal(1));
    auto failed = co_await read_terminal();
    EXPECT_TRUE(failed && failed->has_error());
    if (failed && failed->has_error()) {
      EXPECT_EQ(failed->error().message, "Failed to handle action: Failed to kill process 4000: Operation not permitted");
      EXPECT_EQ(failed->error().terminal_id, 0);
    }
    EXPECT_TRUE(registry->get_service("ts_conn"));
    peer_.reset();
  });
  EXPECT_FALSE(registry->get_service("ts_conn")) << "not persistent: it ends with the connection";
  EXPECT_GE(registry->reaper().children(), 1u) << "the shell of the failed kill is still reaped";
}

TEST_F(TerminalConnectionTest, ThePersistentOptionKeepsTheServiceAndAnEmptyIdGetsAFreshOne) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    auto m = terminal_login(h, kTemporary, "");
    m.mut_login_request().option.mut().terminal_persistent = kmr::OptionMessage::BoolOption::Yes;
    co_await send(m);
    EXPECT_TRUE(co_await read_peer_info());
    co_await send(open_terminal(1));
    auto opened = co_await read_terminal();
    EXPECT_TRUE(opened && opened->has_opened());
    if (opened && opened->has_opened()) {
      const std::string& id = opened->opened().service_id;
      EXPECT_EQ(id.size(), 39u);
      EXPECT_EQ(id.substr(0, 3), "ts_");
      EXPECT_TRUE(registry->is_persistent(id, std::nullopt).persistent);
    }
    peer_.reset();
  });
  EXPECT_EQ(registry->size(), 1u) << "a persistent service outlives its connection";
}

TEST_F(TerminalConnectionTest, AFullRegistryAndAForeignServiceAreRefused) {
  std::vector<services::ConnService> held;
  auto occupied = registry->get_or_create_service("ts_theirs", true, "another-peer");
  ASSERT_TRUE(occupied.ok());
  held.push_back(std::move(occupied).value());
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(terminal_login(h, kTemporary, "ts_theirs"));
    EXPECT_TRUE(co_await read_peer_info());
    co_await send(open_terminal(1));
    EXPECT_EQ(co_await read_login_error(), "Terminal service user mismatch detected.");
    co_await advance(1000ms);
    EXPECT_TRUE(co_await peer_sees_end());
    peer_.reset();
  });
  io_.restart();
  for (int i = 1; i < 100; ++i) {
    auto s = registry->get_or_create_service("ts_" + std::to_string(i), true, "another-peer");
    ASSERT_TRUE(s.ok());
    held.push_back(std::move(s).value());
  }
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(terminal_login(h, kTemporary, "ts_mine"));
    EXPECT_TRUE(co_await read_peer_info());
    co_await send(open_terminal(1));
    auto full = co_await read_terminal();
    EXPECT_TRUE(full && full->has_error());
    if (full && full->has_error()) {
      EXPECT_EQ(full->error().message, "Maximum number of terminal services (100) reached");
    }
    peer_.reset();
  });
}

}  // namespace
}  // namespace marivolte::server::connection
