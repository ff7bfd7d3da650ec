// Input, Misc requests, the terminal OS-credential step and the clipboard
// rows of a logged-in peer.
#include "connection_fixture.hpp"
#include "ipc/handler.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::server::connection {
namespace {

using BoolOption = kmr::OptionMessage::BoolOption;

// What the input thread got, one line per item.
class ItemInjector final : public InputInjector {
 public:
  void set_event_marker(int64_t) override {}
  void recreate_event_source() override {}
  void mouse(const MouseInput& m) override {
    add("mouse " + std::to_string(m.event.mask) + (m.inject ? " inject" : "") + (m.show_cursor ? " cursor" : "") +
        " " + m.peer_name);
  }
  void key(const kmr::KeyEvent& e) override {
    std::string what = e.has_seq()           ? "seq " + e.seq()
                       : e.has_control_key() ? "control"
                       : e.has_chr()         ? "chr " + std::to_string(e.chr())
                                             : "other";
    add(what + (e.down ? " down" : " up"));
  }
  void pointer(const PointerInput&) override { add("pointer"); }
  std::vector<std::string> items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> items_;
};

class ConnectionRowsTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    env_.injector = injector_;
    env_.input_times = &times_;
    env_.builtin = [this](std::string_view k) { return k == "one-way-file-transfer" && one_way_ ? "Y" : ""; };
    env_.run_me = [this](const std::vector<std::string>& a, const std::string& input) -> kmr_common::Result<pid_t> {
      started_.push_back(a);
      inputs_.push_back(input);
      return pid_t{0};
    };
    env_.restart_system = [this] {
      ++restarts_;
      return kmr_common::ok_status();
    };
    env_.at_logon_or_locked = [this] { return at_logon_; };
    env_.terminal_service_flag = [this](std::string_view, std::string_view) { return terminal_flag_; };
    env_.update_clipboard = [this](std::vector<kmr::Clipboard> items) { clipboard_writes_ += items.size(); };
    env_.clip_channels = &channels_;
  }

  // Logs in as a 1.5.5 remote-desktop peer (or the kind `edit` makes).
  template <class Edit>
  asio::awaitable<bool> log_in(Edit edit) {
    auto h = co_await read_hash();
    auto m = login(h, kTemporary);
    edit(m.mut_login_request());
    co_await send(m);
    for (;;) {  // the greeting's notices of permissions that are off come first
      auto r = co_await read();
      if (!r) co_return false;
      if (r->has_misc() && r->misc().has_permission_info()) continue;
      co_return r->has_login_response() && r->login_response().has_peer_info();
    }
  }
  asio::awaitable<bool> log_in() {
    co_return co_await log_in([](kmr::LoginRequest&) {});
  }
  // True when the probe's echo is the next thing the peer reads.
  asio::awaitable<bool> nothing_else_sent() {
    kmr::Message probe;
    probe.mut_test_delay().from_client = true;
    probe.mut_test_delay().time = 4243;
    co_await send(probe);
    auto m = co_await read();
    co_return m && m->has_test_delay() && m->test_delay().time == 4243;
  }
  static kmr::Message misc(kmr::Misc m) {
    kmr::Message out;
    out.set_misc(std::move(m));
    return out;
  }
  void reset() {
    io_.restart();
    temporary_ = kTemporary;
  }

  std::shared_ptr<ItemInjector> injector_ = std::make_shared<ItemInjector>();
  InputTimes times_;
  bool one_way_ = false;
  bool at_logon_ = false;
  int terminal_flag_ = 2;
  int restarts_ = 0;
  size_t clipboard_writes_ = 0;
  std::vector<std::vector<std::string>> started_;
  std::vector<std::string> inputs_;
  ::clipboard::ClipFileChannels channels_;
};

// ---- Input ----

TEST_F(ConnectionRowsTest, MouseAndKeysFollowTheKeyboardPermissionAndThePeersChoices) {
  struct Case {
    const char* name;
    bool keyboard;
    bool show_my_cursor;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases{
      {"keyboard: injected, keys pass", true, false,
       {"mouse 10 inject peer", "mouse 0 inject peer", "seq abc up", "control down", "control up"}},
      {"show-my-cursor without keyboard: drawn only", false, true, {"mouse 10 cursor peer", "mouse 0 cursor peer"}},
      {"neither: nothing", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_["enable-keyboard"] = c.keyboard ? "" : "N";
    injector_ = std::make_shared<ItemInjector>();
    env_.injector = injector_;
    times_.set_click(0);
    times_.set_input(0);
    run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await log_in([&](kmr::LoginRequest& r) {
        if (c.show_my_cursor) r.option.mut().show_my_cursor = BoolOption::Yes;
      }));
      const int64_t before = static_cast<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch()).count());
      kmr::Message click;
      click.mut_mouse_event().mask = 10;
      co_await send(click);
      EXPECT_TRUE(co_await nothing_else_sent());
      EXPECT_EQ(times_.click(), c.keyboard ? before : 0);
      EXPECT_EQ(times_.input(), 0);
      co_await advance(5ms);
      kmr::Message move;
      move.mut_mouse_event().mask = 0;
      co_await send(move);
      kmr::Message seq;
      seq.mut_key_event().set_seq("abc");
      seq.mut_key_event().press = true;  // typed text is never a press
      co_await send(seq);
      kmr::Message enter;
      enter.mut_key_event().set_control_key(kmr::ControlKey::Return);
      enter.mut_key_event().press = true;
      co_await send(enter);
      EXPECT_TRUE(co_await nothing_else_sent());
      EXPECT_EQ(times_.click(), c.keyboard ? before : 0);
      EXPECT_EQ(times_.input(), c.keyboard ? before + 5 : 0);
      peer_.reset();
    });
    reset();
    EXPECT_EQ(injector_->items(), c.items);
  }
}

TEST_F(ConnectionRowsTest, ModifiersThePeerStillHoldsAreReleasedWhenItGoes) {
  injector_ = std::make_shared<ItemInjector>();
  env_.injector = injector_;
  auto key = [](uint32_t mac, bool down, bool press) {
    kmr::Message m;
    m.mut_key_event().mode = kmr::KeyboardMode::Map;
    m.mut_key_event().set_chr(mac);
    m.mut_key_event().down = down;
    m.mut_key_event().press = press;
    return m;
  };
  constexpr uint32_t kShift = 0x38, kControl = 0x3B, kOption = 0x3A, kA = 0x00;
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await log_in());
    co_await send(key(kShift, true, false));   // held
    co_await send(key(kControl, true, false));  // held, then let go
    co_await send(key(kControl, false, false));
    co_await send(key(kOption, true, true));  // a press goes down and up at once
    co_await send(key(kA, true, false));      // not a modifier
    EXPECT_TRUE(co_await nothing_else_sent());
    peer_.reset();
  });
  reset();
  EXPECT_EQ(injector_->items(), (std::vector<std::string>{"chr 56 down", "chr 59 down", "chr 59 up", "chr 58 down",
                                                          "chr 58 up", "chr 0 down", "chr 56 up"}));
}

TEST_F(ConnectionRowsTest, OsLoginTypesThePasswordAtTheLoginWindowElseLogsOncePerMinute) {
  at_logon_ = true;
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await log_in());
    kmr::Message m;
    m.mut_os_login().username = "ignored";
    m.mut_os_login().password = "s3cret";
    co_await send(m);
    EXPECT_TRUE(co_await nothing_else_sent());
    peer_.reset();
  });
  reset();
  EXPECT_EQ(injector_->items(), (std::vector<std::string>{"seq s3cret up", "control down", "control up"}));
  EXPECT_GT(times_.click(), 0);

  at_logon_ = false;
  injector_ = std::make_shared<ItemInjector>();
  env_.injector = injector_;
  kmr_common::log::ScopedCapture capture;
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await log_in());
    kmr::Message m;
    m.mut_os_login().password = "s3cret";
    for (int i = 0; i < 10; ++i) co_await send(m);
    EXPECT_TRUE(co_await nothing_else_sent());
    EXPECT_EQ(capture.count("Auto login dropped, not at the logon or lock screen"), 1u);
    // One each 20 s (which also keeps the connection from its silence
    // time-out), each handled before the clock moves on.
    for (int i = 0; i < 3; ++i) {
      co_await advance(20s);
      co_await send(m);
      EXPECT_TRUE(co_await nothing_else_sent());
    }
    peer_.reset();
  });
  reset();
  EXPECT_TRUE(injector_->items().empty());
  EXPECT_EQ(capture.count("Auto login dropped, not at the logon or lock screen"), 2u);
  EXPECT_EQ(capture.count("Auto login dropped, not at the logon or lock screen (x12)"), 1u);
  EXPECT_EQ(capture.count("s3cret"), 0u);
}

TEST_F(ConnectionRowsTest, TheManagerAsksTheLinkForTheClickTime) {
  const auto path = use_cm_socket();
  FakeCm cm(io_, path);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await log_in());
    kmr::Message click;
    click.mut_mouse_event().mask = 10;
    co_await send(click);
    EXPECT_TRUE(co_await nothing_else_sent());
    for (int i = 0; i < 1000 && !cm.connected; ++i) co_await settle();
    cm.send(ipc::Data{ipc::data::ClickTime{0}});
    for (int i = 0; i < 1000 && cm.count<ipc::data::ClickTime>() == 0; ++i) co_await settle();
    peer_.reset();
  });
  ASSERT_EQ(cm.count<ipc::data::ClickTime>(), 1u);
  for (const auto& d : cm.received) {
    if (auto* t = std::get_if<ipc::data::ClickTime>(&d)) {
      EXPECT_EQ(t->value, times_.click());
    }
  }
  EXPECT_GT(times_.click(), 0);
}

// ---- Misc ----

TEST_F(ConnectionRowsTest, SwitchSidesStartsOneSessionPerUuidAndAlwaysEnds) {
  const ipc::Uuid fresh{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    const char* name;
    std::string my_id;
    std::string uuid;
    bool ends;
    size_t started;  // sessions started so far
  };
  const std::string uuid(fresh.begin(), fresh.end());
  const std::vector<Case> cases{
      {"malformed uuid: ignored, the connection stays", "987654321", "12345", false, 0},
      {"fresh uuid: one session", "987654321", uuid, true, 1},
      {"same uuid again: nothing starts", "987654321", uuid, true, 1},
      {"an id that reads as an option: nothing starts", "-x87654321", uuid, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await log_in([&](kmr::LoginRequest& r) { r.my_id = c.my_id; }));
      kmr::Misc m;
      m.mut_switch_sides_request().uuid = kmr_common::Bytes::from_string(c.uuid);
      co_await send(misc(m));
      if (c.ends) {
        EXPECT_TRUE(co_await peer_sees_end());
      } else {
        EXPECT_TRUE(co_await nothing_else_sent());
        peer_.reset();
      }
    });
    reset();
    EXPECT_EQ(started_.size(), c.started);
  }
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0], (std::vector<std::string>{"--connect", "987654321", "--switch_uuid", "-"}));
  EXPECT_EQ(inputs_[0], ipc::uuid_text(fresh));
  EXPECT_EQ(locks_, 0);
}

TEST_F(ConnectionRowsTest, RestartNeedsItsPermission) {
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    options_["enable-remote-restart"] = allowed ? "" : "N";
    restarts_ = 0;
    run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await log_in());
      kmr::Misc m;
      m.set_restart_remote_device(true);
      co_await send(misc(m));
      EXPECT_TRUE(co_await nothing_else_sent());
      peer_.reset();
    });
    reset();
    EXPECT_EQ(restarts_, allowed ? 1 : 0);
  }
}

// Block input: without the keyboard and block-input permissions the peer is
// told "No permission" and nothing is asked of the machine; with them the
// machine blocks and unblocks, the peer hears how it went, and the input is
// given back when the connection ends.
TEST_F(ConnectionRowsTest, BlockInputNeedsBothPermissionsAndTellsThePeerHowItWent) {
  using State = kmr::BackNotification::BlockInputState;
  struct Case {
    const char* name;
    bool keyboard, block_input, platform;
    std::string failure;  // of the platform; empty: it works
    std::vector<std::pair<State, std::string>> told;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases{
      {"no keyboard permission", false, true, true, "",
       {{State::BlkOnFailed, "No permission"}, {State::BlkOffFailed, "No permission"}}, {}},
      {"no block-input permission", true, false, true, "",
       {{State::BlkOnFailed, "No permission"}, {State::BlkOffFailed, "No permission"}}, {}},
      {"both: blocked, unblocked, and given back at the end", true, true, true, "",
       {{State::BlkOnSucceeded, ""}, {State::BlkOffSucceeded, ""}}, {"on", "off", "off"}},
      {"the machine cannot", true, true, true, "blocking input: not available on this machine (no XInput 2)",
       {{State::BlkOnFailed, "blocking input: not available on this machine (no XInput 2)"},
        {State::BlkOffFailed, "blocking input: not available on this machine (no XInput 2)"}},
       {"on", "off", "off"}},
      {"no blocker at all", true, true, false, "",
       {{State::BlkOnFailed, "blocking input is not available on this machine"},
        {State::BlkOffFailed, "blocking input is not available on this machine"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_["enable-keyboard"] = c.keyboard ? "" : "N";
    options_["enable-block-input"] = c.block_input ? "" : "N";
    std::vector<std::string> asked;
    env_.block_input = nullptr;
    if (c.platform) {
      env_.block_input = [&](int32_t, bool on) -> kmr_common::Status {
        asked.push_back(on ? "on" : "off");
        if (!c.failure.empty()) return kmr_common::make_error(c.failure);
        return {};
      };
    }
    run([&]() -> asio::awaitable<void> {
      const bool in = co_await log_in();
      CO_ASSERT(in);
      std::vector<std::pair<State, std::string>> told;
      for (auto want : {BoolOption::Yes, BoolOption::No}) {
        kmr::Misc m;
        m.mut_option().block_input = want;
        co_await send(misc(m));
        for (int i = 0; i < 20; ++i) {
          auto r = co_await read();
          CO_ASSERT(r.has_value());
          if (r->has_misc() && r->misc().has_back_notification()) {
            const auto& n = r->misc().back_notification();
            told.emplace_back(n.block_input_state(), n.details);
            break;
          }
        }
      }
      EXPECT_EQ(told, c.told);
      peer_.reset();
    });
    reset();
    EXPECT_EQ(asked, c.asked);
  }
  env_.block_input = nullptr;
}

// A peer that shows its pointer registers its connection with the
// whiteboard; turning it off or ending takes it away once, and a peer that
// never showed it costs nothing.
TEST_F(ConnectionRowsTest, ShownPointerIsRegisteredWithTheWhiteboardUntilTurnedOffOrTheEnd) {
  struct Case {
    const char* name;
    std::vector<BoolOption> sent;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases{
      {"on, then off", {BoolOption::Yes, BoolOption::No}, {"on", "off"}},
      {"on until the end", {BoolOption::Yes}, {"on", "off"}},
      {"never shown", {BoolOption::No}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    int32_t id = 0;
    env_.whiteboard = [&](int32_t conn, bool on) {
      id = conn;
      calls.push_back(on ? "on" : "off");
    };
    const int32_t expected_id = next_id_;
    run([&]() -> asio::awaitable<void> {
      const bool in = co_await log_in();
      CO_ASSERT(in);
      for (auto v : c.sent) {
        kmr::Misc m;
        m.mut_option().show_my_cursor = v;
        co_await send(misc(m));
      }
      EXPECT_TRUE(co_await nothing_else_sent());
      peer_.reset();
    });
    reset();
    EXPECT_EQ(calls, c.calls);
    if (!calls.empty()) {
      EXPECT_EQ(id, expected_id);
    }
  }
  env_.whiteboard = nullptr;
}

// ---- Terminal OS credentials ----

TEST_F(ConnectionRowsTest, TerminalLoginOfAUserServiceIsRefusedAfterOneSecond) {
  options_["enable-terminal"] = "Y";
  struct Case {
    int flag;
    bool refused;
  };
  for (const Case& c : {Case{1, true}, Case{2, false}, Case{0, false}}) {
    SCOPED_TRACE(c.flag);
    terminal_flag_ = c.flag;
    kmr_common::log::ScopedCapture capture;
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      auto m = login(h, kTemporary);
      kmr::Terminal t;
      t.service_id = "ts_1";
      m.mut_login_request().set_terminal(t);
      m.mut_login_request().os_login.mut().username = "alice";
      m.mut_login_request().os_login.mut().password = "hunter2";
      co_await send(m);
      if (!c.refused) {
        EXPECT_TRUE(co_await read_peer_info());
        peer_.reset();
        co_return;
      }
      EXPECT_EQ(co_await read_login_error(), "Terminal service user mismatch detected.");
      co_await advance(900ms);
      EXPECT_FALSE(done());
      co_await advance(100ms);
      EXPECT_TRUE(co_await peer_sees_end());
    });
    reset();
    EXPECT_EQ(capture.count("Terminal service user mismatch: ip=127.0.0.1"), c.refused ? 1u : 0u);
    EXPECT_EQ(capture.count("hunter2"), 0u);
  }
}

// ---- Clipboard ----

TEST_F(ConnectionRowsTest, LocalFileClipboardEventsReachOnlyPeersAllowedToGetThem) {
  using CC = kmr::Cliprdr::UnionCase;
  struct Case {
    const char* name;
    const char* version;
    bool file_permission;
    bool one_way;
    CC event;
    bool sent;
  };
  const std::vector<Case> cases{
      {"format list to a 1.3.8 peer", "1.3.8", true, false, CC::kFormatList, true},
      {"a 1.3.7 peer gets nothing", "1.3.7", true, false, CC::kFormatList, false},
      {"no file permission: no format list", "1.5.5", false, false, CC::kFormatList, false},
      {"no file permission: an answer still goes", "1.5.5", false, false, CC::kFileContentsResponse, true},
      {"one-way: never announce files", "1.5.5", true, true, CC::kReady, false},
      {"one-way: a data request still goes", "1.5.5", true, true, CC::kFormatDataRequest, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_["enable-file-transfer"] = c.file_permission ? "" : "N";
    one_way_ = c.one_way;
    run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await log_in([&](kmr::LoginRequest& r) {
        r.version = c.version;
        r.option.mut().enable_file_transfer = BoolOption::Yes;
      }));
      kmr::Cliprdr event;
      switch (c.event) {
        case CC::kFormatList: event.mut_format_list(); break;
        case CC::kFileContentsResponse: event.mut_file_contents_response(); break;
        case CC::kReady: event.mut_ready(); break;
        default: event.mut_format_data_request(); break;
      }
      EXPECT_TRUE(channels_.send_clip_file_to_conn(next_id_ - 1, event).ok());
      for (int i = 0; i < 200; ++i) co_await settle();
      if (c.sent) {
        auto m = co_await read();
        EXPECT_TRUE(m && m->has_cliprdr() && m->cliprdr().union_case() == c.event);
      }
      EXPECT_TRUE(co_await nothing_else_sent());
      peer_.reset();
    });
    reset();
  }
}

// The bridge thread of the local file clipboard is a remote desktop's only:
// none for a connection that has not logged in, nor for other kinds.
TEST_F(ConnectionRowsTest, TheFileClipboardBridgeStartsOnlyAtARemoteDesktopLogin) {
  struct Case {
    const char* name;
    std::function<void(kmr::LoginRequest&)> kind;
    bool bridge;
  };
  const std::vector<Case> cases{
      {"remote desktop", [](kmr::LoginRequest&) {}, true},
      {"file transfer", [](kmr::LoginRequest& r) { r.mut_file_transfer().dir = "/tmp"; }, false},
      {"terminal", [](kmr::LoginRequest& r) { r.mut_terminal().service_id = "ts_bridge"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      kmr::Cliprdr event;
      event.mut_format_data_request();
      auto h = co_await read_hash();
      EXPECT_FALSE(channels_.send_clip_file_to_conn(next_id_ - 1, event).ok()) << "before the login";
      auto m = login(h, kTemporary);
      c.kind(m.mut_login_request());
      co_await send(m);
      for (;;) {
        auto r = co_await read();
        CO_ASSERT(r.has_value());
        if (r->has_login_response()) break;
      }
      EXPECT_EQ(channels_.send_clip_file_to_conn(next_id_ - 1, event).ok(), c.bridge);
      peer_.reset();
    });
    reset();
  }
}

TEST_F(ConnectionRowsTest, PeerClipboardIsWrittenOnlyInARemoteSessionWithThePermission) {
  struct Case {
    const char* name;
    bool file_session;
    bool clipboard_permission;
    size_t written;
  };
  for (const Case& c : {Case{"remote", false, true, 1}, Case{"no permission", false, false, 0},
                        Case{"file transfer", true, true, 0}}) {
    SCOPED_TRACE(c.name);
    options_["enable-clipboard"] = c.clipboard_permission ? "" : "N";
    clipboard_writes_ = 0;
    run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await log_in([&](kmr::LoginRequest& r) {
        if (c.file_session) r.set_file_transfer(kmr::FileTransfer());
      }));
      if (c.file_session) {
        auto listing = co_await read();  // the session's first folder listing
        EXPECT_TRUE(listing && listing->has_file_response());
      }
      kmr::Message m;
      m.mut_clipboard().content = kmr_common::Bytes::from_string("text");
      co_await send(m);
      EXPECT_TRUE(co_await nothing_else_sent());
      peer_.reset();
    });
    reset();
    EXPECT_EQ(clipboard_writes_, c.written);
  }
}

TEST_F(ConnectionRowsTest, ARevokedFileTransferEmptiesTheClipboardsFilesForThisConnection) {
  struct Case {
    const char* name;
    bool by_manager;  // else the peer's own option
    bool enabled;
    bool emptied;
  };
  const Case cases[] = {
      {"the peer turns file transfer off", false, false, true},
      {"the peer turns it on", false, true, false},
      {"the manager revokes the file permission", true, false, true},
      {"the manager grants it", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> emptied;
    env_.try_empty_clipboard_files = [&](int32_t id) { emptied.push_back(id); };
    std::optional<FakeCm> cm;
    if (c.by_manager) cm.emplace(io_, use_cm_socket());
    run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await log_in([](kmr::LoginRequest& r) { r.option.mut().enable_file_transfer = BoolOption::Yes; }));
      EXPECT_TRUE(emptied.empty());
      if (c.by_manager) {
        for (int i = 0; i < 1000 && cm->count<ipc::data::Login>() == 0; ++i) co_await settle();
        cm->send(ipc::Data{ipc::data::SwitchPermission{"file", c.enabled}});
        auto m = co_await read();
        EXPECT_TRUE(m && m->has_misc() && m->misc().has_permission_info());
      } else {
        kmr::Message m;
        m.mut_misc().mut_option().enable_file_transfer = c.enabled ? BoolOption::Yes : BoolOption::No;
        co_await send(m);
        for (int i = 0; i < 200; ++i) co_await settle();
      }
      peer_.reset();
    });
    if (cm) cm->stop();
    reset();
    env_.try_empty_clipboard_files = nullptr;
    if (c.by_manager) std::filesystem::remove_all(cm_dir_);
    EXPECT_EQ(emptied, c.emptied ? std::vector<int32_t>{next_id_ - 1} : std::vector<int32_t>{});
  }
}

}  // namespace
}  // namespace marivolte::server::connection
