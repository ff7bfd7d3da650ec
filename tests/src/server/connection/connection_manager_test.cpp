// The connection against its connection manager: approval, close, the link
// and the manager's messages.
#include "connection_fixture.hpp"
#include "privacy_mode/registry.hpp"
#include "server/privacy_mode.hpp"

namespace marivolte::server::connection {
namespace {

// Drives a connection task from both of its outer sides on one io_context: the test coroutine is
// the peer, and a FakeCm on a fresh socket path plays the manager. A typical case logs in, polls
// with settle() until the manager's record shows up, lets one side act, and then checks what the
// other side received. The approval option, the temporary password and the manager's socket have
// to be in place before the connection opens. Checks on the close, the linger and the lock count
// come after the event loop has run dry, when the session has ended.
TEST_F(ConnectionTest, ApprovalInTheManagerWindow) {
  options_["approve-mode"] = "click";
  struct Case {
    const char* version;
    bool no_password_access;
  };
  // Both peers log in with an empty password. The one at 1.2.0 is first told "No Password Access"
  // and has to read that before the approval, while for 1.1.9 the next message the test reads is
  // already the peer info.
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
      // The polling is bounded, so a record that does not come shows up as a failed count instead
      // of a hang. EXPECT_EQ goes on after a failure, which is why the count is tested again
      // before received[0] is touched.
      for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() == 0; ++i) co_await settle();
      EXPECT_EQ(cm.count<ipc::data::Login>(), 1u);
      if (cm.count<ipc::data::Login>() == 1) {
        EXPECT_FALSE(std::get<ipc::data::Login>(cm.received[0]).authorized);
        EXPECT_EQ(std::get<ipc::data::Login>(cm.received[0]).peer_id, "987654321");
        cm.send(ipc::Data{ipc::data::Authorize{}});
        EXPECT_TRUE(co_await read_peer_info());
        // Approval makes the connection send a second Login record, now with authorized set. The
        // wait is for a count of 2 because the first, unauthorised record stays in the list.
        for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() < 2; ++i) co_await settle();
        EXPECT_EQ(cm.count<ipc::data::Login>(), 2u);
        if (cm.count<ipc::data::Login>() == 2) {
          EXPECT_TRUE(std::get<ipc::data::Login>(cm.received[1]).authorized);
          // The connection id moves on by one per case: 7 + 0 = 7 in the first round and 7 + 1 = 8
          // in the second.
          EXPECT_EQ(std::get<ipc::data::Login>(cm.received[1]).id, 7 + (c.no_password_access ? 0 : 1));
        }
      }
      peer_.reset();
    });
    cm.stop();
    // An io_context that has run out of work stays stopped, and the next round's run would return
    // at once without this call.
    io_.restart();
    std::filesystem::remove_all(cm_dir_);
  }
}

// The manager is shown the target the connection will actually reach.
TEST_F(ConnectionTest, TheManagerIsToldTheNormalisedPortForwardTarget) {
  options_["approve-mode"] = "click";
  struct Case {
    const char* host;
    int32_t port;
    const char* shown;
  };
  // "RDP" with port 0 is shorthand for localhost:3389, an empty host means localhost with the
  // given port kept, and a full address passes through unchanged. No case sends an approval, so
  // the check rests on the first Login record alone.
  for (const Case& c : {Case{"RDP", 0, "localhost:3389"}, Case{"", 22, "localhost:22"},
                        Case{"10.0.0.2", 80, "10.0.0.2:80"}}) {
    SCOPED_TRACE(c.shown);
    const auto path = use_cm_socket();
    FakeCm cm(io_, path);
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      auto m = login(h, "");
      kmr::PortForward pf;
      pf.host = c.host;
      pf.port = c.port;
      m.mut_login_request().set_port_forward(std::move(pf));
      co_await send(m);
      for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() == 0; ++i) co_await settle();
      EXPECT_EQ(cm.count<ipc::data::Login>(), 1u);
      if (cm.count<ipc::data::Login>() == 1) {
        EXPECT_EQ(std::get<ipc::data::Login>(cm.received[0]).port_forward, c.shown);
      }
      peer_.reset();
    });
    cm.stop();
    io_.restart();
    std::filesystem::remove_all(cm_dir_);
  }
}

// Runs four ways to end a logged-in session and counts the manager's records afterwards. Close and
// Disconnected exclude each other: a session leaves one of the two, and which one depends on
// whether a chat was left without an answer.
TEST_F(ConnectionTest, CloseTellsTheManagerOnceAndTheReasonReachesThePeer) {
  struct Case {
    const char* name;
    bool chat;
    bool by_manager;
    bool answered = false;  // the manager's reply reached the peer before it closes
  };
  for (const Case& c : {Case{"peer closes", false, false}, Case{"unanswered chat", true, false},
                        Case{"answered chat", true, false, true}, Case{"manager closes", false, true}}) {
    SCOPED_TRACE(c.name);
    const auto path = use_cm_socket();
    FakeCm cm(io_, path);
    temporary_ = kTemporary;
    // The case opens its own Side instead of using run(), because the checks after the loop read
    // side.done and side.linger.
    Side side;
    open(side, args());
    // side_ points to a local of this loop pass, so it has to be cleared again before the pass
    // ends and the Side is destroyed.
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
          // The reply goes out only once the manager holds the peer's message, and the peer reads
          // it before closing. That order is what makes the chat count as answered when the close
          // comes.
          if (c.answered) {
            for (int i = 0; i < 1000 && cm.count<ipc::data::ChatMessage>() == 0; ++i) co_await settle();
            cm.send(ipc::Data{ipc::data::ChatMessage{"hi"}});
            auto m = co_await read();
            EXPECT_TRUE(m && m->has_misc() && m->misc().has_chat_message());
          }
          if (c.by_manager) {
            cm.send(ipc::Data{ipc::data::Close{}});
            // The reason travels as an ordinary message ahead of the end of the stream, so it has
            // to be read before peer_sees_end().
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
          // The manager's last record can arrive after the connection task is done. The loop adds
          // both counts so that it works for either outcome, and it also stops when the manager's
          // link is gone.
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
    // An unanswered chat keeps the manager's entry for its user to read.
    const bool keep = c.chat && !c.answered;
    // For "unanswered chat" keep is true, which gives 0 Close and 1 Disconnected. For "answered
    // chat" the same message was sent but keep is false, which gives 1 and 0 like the cases
    // without a chat.
    EXPECT_EQ(cm.count<ipc::data::Close>(), keep ? 0u : 1u);
    EXPECT_EQ(cm.count<ipc::data::Disconnected>(), keep ? 1u : 0u);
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
    // The password is refused, so the link to the manager is exercised here by a session that
    // never gets authorised.
    co_await send(login(h, "wrong"));
    EXPECT_EQ(co_await read_login_error(), "Wrong Password");
    kmr::Message probe;
    probe.set_test_delay(kmr::TestDelay());
    // The first connect is made without a pause and each 300 ms step allows one more, so 19 steps
    // give 1 + 19 = 20 connects. The twentieth pause below brings the last one, number 21.
    for (int i = 0; i < 19; ++i) {
      co_await advance(300ms);
    }
    co_await settle();
    EXPECT_EQ(cm_starts_, 1);
    EXPECT_EQ(cm_connects_, 20);
    co_await advance(300ms);
    EXPECT_EQ(cm_connects_, 21);
    co_await send(probe);
    // 3000 ms would be room for ten more pauses of 300 ms. Both counters standing still shows that
    // the link has given up and that a message from the peer does not wake it.
    co_await advance(3000ms);
    EXPECT_EQ(cm_connects_, 21);
    EXPECT_EQ(cm_starts_, 1);
    peer_.reset();
  });
}

// A manager that ends while the session goes on (one that was quitting as
// the connection reached it, or one that crashed) is replaced: the next one
// is told the login again and gets what the connection says from then on.
TEST_F(ConnectionTest, AManagerThatGoesAwayIsReplacedAndToldTheLoginAgain) {
  const auto path = use_cm_socket();
  // Held by pointer because the second manager is built in the middle of the session, while the
  // first must stay alive for the later check that the chat did not reach it.
  auto first = std::make_unique<FakeCm>(io_, path);
  std::unique_ptr<FakeCm> next;
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    for (int i = 0; i < 1000 && first->count<ipc::data::Login>() == 0; ++i) co_await settle();
    EXPECT_EQ(first->count<ipc::data::Login>(), 1u);
    first->quit();
    // A Unix socket's file can outlast its listener, and binding to an existing path fails, so the
    // path is cleared before the next manager listens there.
    std::filesystem::remove(path);
    next = std::make_unique<FakeCm>(io_, path);
    for (int i = 0; i < 1000 && next->count<ipc::data::Login>() == 0; ++i) co_await settle();
    EXPECT_EQ(next->count<ipc::data::Login>(), 1u);
    if (next->count<ipc::data::Login>() == 1) {
      const auto& l = std::get<ipc::data::Login>(next->received[0]);
      EXPECT_TRUE(l.authorized);
      EXPECT_EQ(l.peer_id, "987654321");
    }
    kmr::Misc misc;
    misc.mut_chat_message().text = "still here";
    kmr::Message m;
    m.set_misc(std::move(misc));
    co_await send(m);
    for (int i = 0; i < 1000 && next->count<ipc::data::ChatMessage>() == 0; ++i) co_await settle();
    EXPECT_EQ(next->count<ipc::data::ChatMessage>(), 1u);
    EXPECT_EQ(first->count<ipc::data::ChatMessage>(), 0u);
    EXPECT_FALSE(done());
    // The replacement was already listening when the link came back, so connecting was enough and
    // no manager had to be started.
    EXPECT_EQ(cm_starts_, 0);
    next->stop();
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
    // The four messages are sent back to back and take different ways: the click time goes back to
    // the manager, the chat and the permission change go on to the peer in that order, and the
    // CmErr with the text "expected" must not end the session.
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
    // The same kind of message as the last one above, but with another text, and this time the
    // connection ends.
    cm.send(ipc::Data{ipc::data::CmErr{"boom"}});
    EXPECT_TRUE(co_await peer_sees_end());
  });
  cm.stop();
  // The keyboard switch resubscribed the services that depend on it.
  const std::pair<std::string, bool> cursor_off{"mouse_cursor", false};
  // The exact pair is searched for anywhere in the list, since the login and the other services
  // leave entries of their own around it.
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
  // The third case is the telling one: it logs in like the second, which would give 10000 ms, but
  // the flag set when the connection was opened brings it down to 1000 ms.
  const Case cases[] = {
      {"manager closes before login", false, false, 1000ms},
      {"manager closes after login", true, false, 10000ms},
      {"short linger asked by the accept path", true, true, 1000ms},
  };
  options_["approve-mode"] = "click";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The option is cleared here and not set back inside the loop, so a case that relies on the
    // click mode has to stand before the cases that log in.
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
          // Close is sent only after the Login record has arrived, so the link is known to be up
          // and the command cannot precede the login.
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
    // Time stands still between the probe and its answer except for this step, so the delay
    // recorded below is exactly 40 ms.
    co_await advance(40ms);
    kmr::Message answer;
    answer.mut_test_delay().from_client = false;
    co_await send(answer);
    co_await settle();
    {
      // The lock covers only this block. It must be released before the next co_await, because the
      // connection runs on the same loop and may need the same mutex.
      std::lock_guard lock(qos_.mu);
      const auto* rec = qos_.qos.record(7);
      EXPECT_TRUE(rec && !rec->delays.empty() && rec->delays.back() == 40u);
    }
    // Frames keep the link alive; only input counts as activity.
    kmr::Message probe;
    probe.mut_test_delay().from_client = true;
    // Five rounds of 10 s after the 40 ms above make 50.04 s, and the 9.96 s step below brings the
    // session to exactly 60 s. The limit has to be exceeded, not just reached, so the session ends
    // only after the extra second.
    for (int s = 0; s < 5; ++s) {
      co_await send(probe);
      // Takes the answer off the stream; left unread, it would be what the test reads when it
      // looks for the close reason.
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
    // The counter belongs to the fixture and lives across the cases, so it starts from 0 again for
    // each.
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

// The session's end turns the peer's privacy mode off before it locks the
// screen: the lock screen is never left behind the blackout.
TEST_F(ConnectionTest, PrivacyModeGoesOffBeforeTheSessionsEndLocksTheScreen) {
  // Notes each switch of the blackout in a vector owned by the test. The registry owns this
  // object, so the record is kept outside it and can still be read after the session.
  struct Blackout final : privacy_mode::Blackout {
    explicit Blackout(std::vector<bool>& c) : calls(c) {}
    kmr_common::Status set_privacy_mode(bool on) override {
      calls.push_back(on);
      return {};
    }
    std::vector<bool>& calls;
  };
  std::vector<bool> blackout, at_lock;
  privacy_mode::Registry registry{privacy_mode::Registry::Env{
      .configured_key = [] { return std::string(); },
      .make_blackout = [&]() -> kmr_common::Result<std::unique_ptr<privacy_mode::Blackout>> {
        return std::unique_ptr<privacy_mode::Blackout>(std::make_unique<Blackout>(blackout));
      },
      .holder_lost = [](int32_t) {},
  }};
  env_.privacy = server::privacy_layer(registry, shared_);
  env_.lock_screen = [&] {
    // Copies the calls made up to the moment of locking. Turned on and then off gives {true,
    // false}; a lock that came too early would have copied only {true}.
    at_lock = blackout;
    ++locks_;
  };
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    auto m = login(h, kTemporary);
    m.mut_login_request().option.mut().lock_after_session_end = kmr::OptionMessage::BoolOption::Yes;
    co_await send(m);
    EXPECT_TRUE(co_await read_peer_info());
    kmr::Message toggle;
    toggle.mut_misc().mut_toggle_privacy_mode().impl_key = std::string(privacy_mode::kMacImplKey);
    toggle.mut_misc().mut_toggle_privacy_mode().on = true;
    co_await send(toggle);
    std::optional<kmr::Message> notice;
    // Passes over other messages until the back notification comes. The loop also stops when the
    // stream ends, which the assertion after it catches before notice is dereferenced.
    while ((notice = co_await read()) && !(notice->has_misc() && notice->misc().has_back_notification())) {
    }
    CO_ASSERT(notice.has_value());
    EXPECT_EQ(notice->misc().back_notification().privacy_mode_state(),
              kmr::BackNotification::PrivacyModeState::PrvOnSucceeded);
    co_await send(close_reason("done"));
    EXPECT_TRUE(co_await peer_sees_end());
  });
  EXPECT_EQ(locks_, 1);
  EXPECT_EQ(at_lock, (std::vector<bool>{true, false})) << "the screen was locked behind the blackout";
  EXPECT_EQ(registry.holder(), 0);
}

// A blackout that ends by itself (a display it could not hide) is no
// success: the holder's peer learns its privacy mode is off.
TEST_F(ConnectionTest, APrivacyModeThatEndsByItselfIsReportedToItsHolder) {
  struct Blackout final : privacy_mode::Blackout {
    explicit Blackout(std::function<void()>& h) : forced_off(h) {}
    kmr_common::Status set_privacy_mode(bool) override { return {}; }
    // Hands the registry's handler out to the test, which can then call it to play a blackout that
    // stops on its own.
    void on_forced_off(std::function<void()> handler) override { forced_off = std::move(handler); }
    std::function<void()>& forced_off;
  };
  std::function<void()> forced_off;
  privacy_mode::Registry registry{privacy_mode::Registry::Env{
      .configured_key = [] { return std::string(); },
      .make_blackout = [&]() -> kmr_common::Result<std::unique_ptr<privacy_mode::Blackout>> {
        return std::unique_ptr<privacy_mode::Blackout>(std::make_unique<Blackout>(forced_off));
      },
      .holder_lost = server::tell_holder_lost(shared_),
  }};
  env_.privacy = server::privacy_layer(registry, shared_);
  std::vector<kmr::BackNotification::PrivacyModeState> states;
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    kmr::Message toggle;
    toggle.mut_misc().mut_toggle_privacy_mode().impl_key = std::string(privacy_mode::kMacImplKey);
    toggle.mut_misc().mut_toggle_privacy_mode().on = true;
    co_await send(toggle);
    while (states.size() < 2) {
      auto m = co_await read();
      if (!m) break;
      if (!m->has_misc() || !m->misc().has_back_notification()) continue;
      states.push_back(m->misc().back_notification().privacy_mode_state());
      // Fires once, right after the first state has arrived, so the second state can only be the
      // reaction to it. The handler is tested first because calling an empty std::function throws.
      if (states.size() == 1 && forced_off) forced_off();
    }
    co_await send(close_reason("done"));
    EXPECT_TRUE(co_await peer_sees_end());
  });
  using S = kmr::BackNotification::PrivacyModeState;
  EXPECT_EQ(states, (std::vector<S>{S::PrvOnSucceeded, S::PrvOffUnknown}));
  EXPECT_EQ(registry.holder(), 0);
}

}  // namespace
}  // namespace marivolte::server::connection
