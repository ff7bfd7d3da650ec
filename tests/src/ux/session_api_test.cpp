// The session functions' bodies over a connected loopback peer: mouse and
// key input, display switching, toggles, queries and screenshots.
#include <gtest/gtest.h>

#include <filesystem>

#include "keyboard/grab.hpp"
#include "kmr_common/compress/compress.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/log/log.hpp"
#include "tests/src/ux/bridge_fixture.hpp"

namespace marivolte::ux::testing {
namespace {

struct Mouse {
  int32_t mask, x, y;
  bool ctrl;
  friend bool operator==(const Mouse&, const Mouse&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Mouse& m) {
    return o << "{" << m.mask << "," << m.x << "," << m.y << (m.ctrl ? ",ctrl}" : "}");
  }
};

class SessionApiTest : public BridgeTest {
 protected:
  int markers_ = 0;
  // A connected remote-control window on `peer`.
  void open(uint8_t n, const std::string& peer, kmr::PeerInfo pi) {
    ASSERT_EQ(add(sid(n), peer), "");
    connect(sid(n), peer, 10 + n, std::move(pi));
  }
  // Runs `act`, then a marker move; the mouse events in between.
  std::vector<Mouse> mouse_after(const UiSessionId& id, const std::function<void()>& act) {
    const size_t from = peer_.received.size();
    act();
    const int32_t mark = -7000 - ++markers_;
    api::session_send_mouse(id, R"({"x":")" + std::to_string(mark) + R"("})").value();
    EXPECT_TRUE(peer_.wait_for([&](const kmr::Message& m) { return m.has_mouse_event() && m.mouse_event().x == mark; }));
    std::vector<Mouse> out;
    for (size_t i = from; i < peer_.received.size(); ++i) {
      const auto& m = peer_.received[i];
      if (!m.has_mouse_event() || m.mouse_event().x == mark) continue;
      const auto& mods = m.mouse_event().modifiers;
      out.push_back({m.mouse_event().mask, m.mouse_event().x, m.mouse_event().y,
                     std::find(mods.begin(), mods.end(), kmr::ControlKey::Control) != mods.end()});
    }
    return out;
  }
  std::vector<Mouse> mouse(const UiSessionId& id, const std::string& msg) {
    return mouse_after(id, [&] { api::session_send_mouse(id, msg).value(); });
  }
  // Key events sent by `act` (marker: a string input).
  std::vector<kmr::KeyEvent> keys_after(const UiSessionId& id, const std::function<void()>& act) {
    const size_t from = peer_.received.size();
    act();
    const std::string mark = "marker" + std::to_string(++markers_);
    api::session_input_string(id, mark).value();
    EXPECT_TRUE(peer_.wait_for([&](const kmr::Message& m) { return m.has_key_event() && m.key_event().seq() == mark; }));
    std::vector<kmr::KeyEvent> out;
    for (size_t i = from; i < peer_.received.size(); ++i) {
      const auto& m = peer_.received[i];
      if (m.has_key_event() && m.key_event().seq() != mark) out.push_back(m.key_event());
    }
    return out;
  }
};

// A session added but never connected leaves the home window's last
// remote ID alone; the one whose peer answered the login becomes it.
TEST_F(SessionApiTest, OnlyAnIdThatConnectedBecomesTheLastRemoteId) {
  ASSERT_EQ(add(sid(1), "987654321"), "");
  EXPECT_NE(kmr_common::config::main_get_last_remote_id(), "987654321");
  open(2, "123456789", peer_info("Linux"));
  EXPECT_TRUE(eventually([] { return kmr_common::config::main_get_last_remote_id() == "123456789"; }))
      << kmr_common::config::main_get_last_remote_id();
}

TEST_F(SessionApiTest, MouseMessagesBecomeMouseEvents) {
  open(1, "123456789", peer_info("Windows"));
  const auto id = sid(1);
  struct Case {
    std::string msg;
    std::vector<Mouse> want;
  } cases[] = {
      {R"({"type":"down","buttons":"left","x":"10","y":"20"})", {{0x09, 10, 20, false}}},
      {R"({"type":"down","buttons":"left","x":"10","y":"20","ctrl":""})", {{0x09, 10, 20, true}, {0x0A, 10, 20, true}}},
      {R"({"type":"wheel","x":"0","y":"-120"})", {{0x03, 0, -120, false}}},
      {R"({"x":"12.5","y":"3"})", {{0, 0, 3, false}}},
      {R"({"x":5})", {}},
      {R"(not json)", {}},
      {R"({"type":"move_relative","x":"-4","y":"7"})", {{0x05, -4, 7, false}}},
      {R"({"type":"nope","buttons":"nope"})", {{0, 0, 0, false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(mouse(id, c.msg), c.want) << c.msg;

  api::session_set_reverse_mouse_wheel(id, "Y").value();
  EXPECT_EQ(mouse(id, R"({"type":"wheel","x":"0","y":"-120"})"), (std::vector<Mouse>{{0x03, 0, 120, false}}));
  EXPECT_EQ(mouse(id, R"({"type":"trackpad","x":"-2147483648","y":"5"})"),
            (std::vector<Mouse>{{0x04, INT32_MAX, -5, false}}));
  api::session_toggle_option(id, "swap-left-right-mouse").value();
  ASSERT_TRUE(find_session_by_id(id)->get_toggle_option("swap-left-right-mouse"));
  EXPECT_EQ(mouse(id, R"({"type":"up","buttons":"right"})"), (std::vector<Mouse>{{0x0A, 0, 0, false}}));
  EXPECT_EQ(mouse(id, R"({"type":"up","buttons":"wheel"})"), (std::vector<Mouse>{{0x22, 0, 0, false}}));
  // With the swap on, the release follows the left press as sent, and is swapped itself.
  EXPECT_EQ(mouse(id, R"({"type":"down","buttons":"right","ctrl":"1"})"),
            (std::vector<Mouse>{{0x09, 0, 0, true}, {0x12, 0, 0, true}}));
  EXPECT_EQ(mouse(id, R"({"type":"down","buttons":"left","ctrl":"1"})"), (std::vector<Mouse>{{0x11, 0, 0, true}}));
}

// Through the generated entries: moves and typed text from the UI thread
// reach the peer in the order they were called.
TEST_F(SessionApiTest, InputCallsReachThePeerInCallOrder) {
  open(1, "123456789", peer_info("Windows"));
  const auto id = sid(1);
  const size_t from = peer_.received.size();
  constexpr int kCalls = 200;
  for (int i = 1; i <= kCalls; ++i) {
    const std::string move = R"({"x":")" + std::to_string(i) + R"(","y":"1"})";
    wire_session_send_mouse(5000 + 2 * i, ux_ffi::testing::ui_id(id), ux_ffi::testing::ui_bytes(move));
    wire_session_input_string(5001 + 2 * i, ux_ffi::testing::ui_id(id),
                              ux_ffi::testing::ui_bytes("t" + std::to_string(i)));
  }
  ASSERT_TRUE(peer_.wait_for([&](const kmr::Message& m) {
    return m.has_key_event() && m.key_event().seq() == "t" + std::to_string(kCalls);
  }));
  std::vector<std::string> seen, want;
  for (size_t i = from; i < peer_.received.size(); ++i) {
    const auto& m = peer_.received[i];
    if (m.has_mouse_event()) seen.push_back("m" + std::to_string(m.mouse_event().x));
    if (m.has_key_event()) seen.push_back(m.key_event().seq());
  }
  for (int i = 1; i <= kCalls; ++i) {
    want.push_back("m" + std::to_string(i));
    want.push_back("t" + std::to_string(i));
  }
  EXPECT_EQ(seen, want);
}

TEST_F(SessionApiTest, AControlClickToAMacIsNotReleasedEarly) {
  open(1, "123456789", peer_info("Mac OS"));
  EXPECT_EQ(mouse(sid(1), R"({"type":"down","buttons":"left","ctrl":"1"})"), (std::vector<Mouse>{{0x09, 0, 0, true}}));
}

TEST_F(SessionApiTest, TheRelativeModeMarker) {
  open(1, "123456789", peer_info("Windows"));
  auto& grab = process_grab();
  grab.relative_mouse_active = false;
  kmr_common::log::ScopedCapture logs;
  const std::string marker = R"({"relative_mouse_mode":"1","type":"move_relative","x":"0","y":"0"})";
  EXPECT_EQ(mouse(sid(1), marker), (std::vector<Mouse>{{0x05, 0, 0, false}}));
  EXPECT_TRUE(grab.relative_mouse_active.load());
  grab.relative_exit_sent = true;
  EXPECT_EQ(mouse(sid(1), R"({"relative_mouse_mode":"1","type":"move_relative","x":"3","y":"0"})"),
            std::vector<Mouse>{});
  EXPECT_TRUE(logs.contains("relative_mouse_mode activation marker has non-zero coordinates: x=3, y=0. Dropping."));
  EXPECT_EQ(mouse(sid(1), R"({"relative_mouse_mode":"1","x":"0","y":"0"})"), std::vector<Mouse>{});
  EXPECT_TRUE(logs.contains("has invalid type: None, expected 'move_relative'. Dropping."));
  EXPECT_TRUE(grab.relative_mouse_active.load());
  EXPECT_EQ(mouse(sid(1), R"({"relative_mouse_mode":"0"})"), std::vector<Mouse>{});
  EXPECT_FALSE(grab.relative_mouse_active.load());
  EXPECT_FALSE(grab.relative_exit_sent.load());
}

TEST_F(SessionApiTest, SpecialNamedAndTypedKeys) {
  open(1, "123456789", peer_info("Windows"));
  const auto id = sid(1);
  using K = kmr::ControlKey;
  auto volume = keys_after(id, [&] { api::session_handle_ux_key_event(id, "ux_key", 128, 0, true).value(); });
  ASSERT_EQ(volume.size(), 1u);
  EXPECT_EQ(volume[0].control_key(), K::VolumeUp);
  EXPECT_TRUE(volume[0].down);
  EXPECT_TRUE(keys_after(id, [&] { api::session_handle_ux_key_event(id, "ux_key", 4, 0, true).value(); }).empty());
  EXPECT_TRUE(
      keys_after(id, [&] { api::session_handle_ux_raw_key_event(id, "a", 0, -1, 0, true).value(); }).empty());
  auto e = keys_after(id, [&] { api::session_input_key(id, "é", true, false, false, false, false, false).value(); });
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].chr(), 233u);
  EXPECT_TRUE(keys_after(id, [&] { api::session_input_key(id, "ab", true, true, false, false, false, false).value(); })
                  .empty());
  auto f1 = keys_after(id, [&] { api::session_input_key(id, "VK_F1", true, true, false, false, false, false).value(); });
  ASSERT_EQ(f1.size(), 1u);
  EXPECT_EQ(f1[0].control_key(), K::F1);
  EXPECT_TRUE(f1[0].press);
  EXPECT_FALSE(f1[0].down);
}

TEST_F(SessionApiTest, SwitchingDisplaysKeepsWhatTheOtherWindowShows) {
  kmr_common::config::LocalConfig::set_option("use-texture-render", "");
  open(1, "123456789", peer_info("Linux", "1.5.5", 3));
  auto existed = wire_session_add_existed_sync(ui_bytes("123456789"), ux_ffi::testing::ui_id(sid(2)),
                                               ux_ffi::testing::ui_ints({0}), false);
  veltrano_free_sync_result(existed);
  size_t from = peer_.received.size();
  api::session_switch_display(true, sid(1), {2}).value();
  auto is_refresh = [](const kmr::Message& m) { return m.misc().has_refresh_video_display(); };
  ASSERT_TRUE(peer_.wait_for([&](const kmr::Message& m) { return m.has_misc() && is_refresh(m); }));
  auto sent = misc_sent(from);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].misc().switch_display().display, 2);
  EXPECT_EQ(sent[1].misc().capture_displays().set, std::vector<int32_t>{2});
  EXPECT_EQ(sent[2].misc().capture_displays().set, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(sent[3].misc().refresh_video_display(), 2);

  from = peer_.received.size();
  api::session_switch_display(false, sid(1), {}).value();
  api::session_change_prefer_codec(sid(1)).value();  // a marker after it
  ASSERT_TRUE(peer_.wait_for([&](const kmr::Message& m) { return m.has_misc() && m.misc().has_option(); }));
  sent = misc_sent(from);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_TRUE(sent[0].misc().has_capture_displays());
  EXPECT_TRUE(sent[0].misc().capture_displays().set.empty());
  EXPECT_TRUE(sent[1].misc().has_option());  // no refresh in between
}

TEST(VirtualDisplays, TheOptionFollowsEachToggle) {
  struct Case {
    std::string current;
    int32_t index;
    bool on;
    std::optional<std::string> want;
  } cases[] = {
      {"", 1, true, ",1"},     {",1", 1, true, std::nullopt}, {"1,2", 1, false, "2"}, {"0,0", 0, false, "0"},
      {"0", 0, true, "0,0"},   {"1,2", -1, false, ""},        {"", -1, false, std::nullopt},
      {"2", 3, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_virtual_displays(c.current, c.index, c.on), c.want) << c.current << " " << c.index << " " << c.on;
  }
}

TEST_F(SessionApiTest, ViewOnlyReachesThePeerAndTheOtherWindowsOnly) {
  open(1, "123456789", peer_info("Linux"));
  auto existed = wire_session_add_existed_sync(ui_bytes("123456789"), ux_ffi::testing::ui_id(sid(2)),
                                               ux_ffi::testing::ui_ints({0}), false);
  veltrano_free_sync_result(existed);
  start(sid(2), "123456789", 12);
  api::session_toggle_option(sid(1), "view-only").value();
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) {
    return m.has_misc() && m.misc().has_option() && m.misc().option().disable_keyboard == kmr::OptionMessage::BoolOption::Yes;
  }));
  ASSERT_TRUE(rec_.wait_for(12, [](const Value& v) { return event_of(v).value("name", "") == "sync_peer_option"; }));
  auto sync = events(12, "sync_peer_option");
  EXPECT_EQ(sync.at(0), nlohmann::json({{"name", "sync_peer_option"}, {"k", "view-only"}, {"v", true}}));
  EXPECT_TRUE(events(11, "sync_peer_option").empty());
}

TEST_F(SessionApiTest, ScreenshotSupportFollowsThePeerVersion) {
  open(1, "111111111", peer_info("Linux", "1.3.9"));
  open(2, "222222222", peer_info("Linux", "1.4.0"));
  EXPECT_EQ(*api::session_get_common_sync(sid(1), "is_screenshot_supported", ""), std::optional<std::string>("false"));
  EXPECT_EQ(*api::session_get_common_sync(sid(2), "is_screenshot_supported", ""), std::optional<std::string>("true"));
  EXPECT_EQ(*api::session_get_common_sync(sid(9), "is_screenshot_supported", ""), std::nullopt);
  EXPECT_EQ(*api::session_get_peer_option(sid(9), "x"), "");
  EXPECT_EQ(*api::session_get_option(sid(9), "x"), std::nullopt);
}

TEST_F(SessionApiTest, ScreenshotChoices) {
  ASSERT_EQ(add(sid(1), "123456789"), "");
  std::vector<kmr::Clipboard> copied;
  bridge().clipboard_writer = [&](kmr::Clipboard c) {
    copied.push_back(std::move(c));
    return kmr_common::Status();
  };
  auto& slot = find_session_by_id(sid(1))->screenshots();
  const kmr_common::Bytes png{std::vector<uint8_t>{0x89, 'P', 'N', 'G'}};
  slot.store(png);
  EXPECT_EQ(*api::session_handle_screenshot(sid(1), "0:"), "");  // no path: discarded
  EXPECT_EQ(*api::session_handle_screenshot(sid(1), "1"), "No cached screenshot");
  slot.store(png);
  const std::string missing = (std::filesystem::temp_directory_path() / "no-such-folder-ux" / "x.png").string();
  EXPECT_NE(*api::session_handle_screenshot(sid(1), "0:" + missing), "");
  EXPECT_EQ(*api::session_handle_screenshot(sid(1), "1"), "");  // the image was kept
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].format, kmr::ClipboardFormat::ImagePng);
  EXPECT_EQ(copied[0].content, png);
  EXPECT_EQ(*api::session_handle_screenshot(sid(1), "2"), "No cached screenshot");
}

TEST_F(SessionApiTest, TheScreenshotAnswerReachesTheWindowThatAsked) {
  open(1, "123456789", peer_info("Linux", "1.4.0"));
  auto existed = wire_session_add_existed_sync(ui_bytes("123456789"), ux_ffi::testing::ui_id(sid(2)),
                                               ux_ffi::testing::ui_ints({0}), false);
  veltrano_free_sync_result(existed);
  start(sid(2), "123456789", 12);
  api::session_take_screenshot(sid(2), 0).value();
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) { return m.has_screenshot_request(); }));
  std::string asked;
  for (const auto& m : peer_.received) {
    if (m.has_screenshot_request()) asked = m.screenshot_request().sid;
  }
  EXPECT_EQ(asked, session_id_text(sid(2)));
  kmr::Message answer;
  answer.mut_screenshot_response().sid = asked;
  answer.mut_screenshot_response().msg = "done";
  peer_.send(answer);
  ASSERT_TRUE(rec_.wait_for(12, [](const Value& v) { return event_of(v).value("name", "") == "screenshot"; }));
  EXPECT_EQ(events(12, "screenshot").at(0).value("msg", ""), "done");
  EXPECT_TRUE(events(11, "screenshot").empty());
}

TEST_F(SessionApiTest, KeptCursorShapesAreDecodedPerSession) {
  open(1, "123456789", peer_info("Linux"));  // a peer of the current cursor ids
  const std::vector<uint8_t> rgba(2 * 3 * 4, 0x7F);
  kmr::Message good, bad;
  auto& c = good.mut_cursor_data();
  c.id = 7;
  c.hotx = 1;
  c.hoty = 2;
  c.width = 2;
  c.height = 3;
  c.colors = kmr_common::compress(rgba);
  auto& b = bad.mut_cursor_data();
  b.id = 8;
  b.width = 2;
  b.height = 3;
  b.colors = kmr_common::Bytes::from_string("not compressed");
  peer_.send(good);
  peer_.send(bad);
  ASSERT_TRUE(eventually([&] { return find_session_by_id(sid(1))->kept_cursors().size() >= 1; }));
  const auto shape = api::session_get_cursor_shape(sid(1), "7");
  ASSERT_TRUE(shape.ok());
  EXPECT_EQ(*shape, Value(ValueList{int32_t{1}, int32_t{2}, int32_t{2}, int32_t{3}, rgba}));
  for (const char* id : {"-1", "abc", "", "99"}) EXPECT_EQ(*api::session_get_cursor_shape(sid(1), id), Value()) << id;
  EXPECT_EQ(*api::session_get_cursor_shape(sid(9), "7"), Value());  // another session keeps none
  EXPECT_EQ(*api::session_get_cursor_shape(sid(1), "8"), Value());  // refused by the decoder or the cache
}

TEST_F(SessionApiTest, ToolkitKeyEventsTakeTheKeyboardLayersPath) {
  open(1, "123456789", peer_info("Linux"));
  const auto id = sid(1);
  api::session_set_keyboard_mode(id, "legacy").value();
  using K = kmr::ControlKey;
  struct Case {
    std::string character;
    int32_t usb_hid;
    bool down;
    std::vector<std::string> want;  // "chr:<n>:d|u" or "ctl:<n>:d|u"
  } cases[] = {
      {"a", 0x04, true, {"chr:97:d"}},
      {"a", 0x04, false, {"chr:97:u"}},
      {"", 0x3A, true, {"ctl:" + std::to_string(static_cast<int>(K::F1)) + ":d"}},
      {"", 0x3A, false, {"ctl:" + std::to_string(static_cast<int>(K::F1)) + ":u"}},
      {"", -5, true, {}},  // no key of that code
  };
  for (const auto& c : cases) {
    auto got = keys_after(id, [&] { api::session_handle_ux_key_event(id, c.character, c.usb_hid, 0, c.down).value(); });
    std::vector<std::string> texts;
    for (const auto& e : got) {
      const std::string dir = e.down ? ":d" : ":u";
      if (e.has_chr()) texts.push_back("chr:" + std::to_string(e.chr()) + dir);
      if (e.has_control_key()) texts.push_back("ctl:" + std::to_string(static_cast<int>(e.control_key())) + dir);
    }
    EXPECT_EQ(texts, c.want) << c.character << " " << c.usb_hid << (c.down ? " down" : " up");
  }
}

// The modifiers a shortcut released on the peer while they stay down here
// follow the current window: after the switch the next key in the new window
// presses them again there, and the old window has nothing left to press.
TEST_F(SessionApiTest, HeldShortcutModifiersFollowTheCurrentWindow) {
  open(1, "123456789", peer_info("Linux"));
  ASSERT_EQ(add(sid(2), "123456789"), "");  // a second window on the same peer
  kmr_common::config::LocalConfig::set_option(
      "keyboard-shortcuts", R"({"enabled":true,"pass_through":false,"bindings":[{"action":"screenshot","mods":["alt","shift"],"key":"p"}]})");
  api::main_reload_keyboard_shortcuts().value();
  constexpr int32_t kShift = 0xE1, kAlt = 0xE2, kP = 0x13, kQ = 0x14;
  const auto press = [](const UiSessionId& id, int32_t hid, bool down) {
    api::session_handle_ux_key_event(id, "", hid, 0, down).value();
  };
  const auto downs = [](const std::vector<kmr::KeyEvent>& keys) {
    std::vector<std::string> out;
    for (const auto& e : keys) {
      if (!e.down) continue;
      if (e.has_control_key()) out.push_back("ctl:" + std::to_string(static_cast<int>(e.control_key())));
      if (e.has_chr()) out.push_back("chr:" + std::to_string(e.chr()));
    }
    return out;
  };
  api::set_cur_session_id(sid(1)).value();
  const auto fired = keys_after(sid(1), [&] {
    press(sid(1), kAlt, true);
    press(sid(1), kShift, true);
    press(sid(1), kP, true);
    press(sid(1), kP, false);
  });
  ASSERT_FALSE(fired.empty());
  EXPECT_FALSE(fired.back().down) << "the shortcut's modifiers are released on the peer";

  api::set_cur_session_id(sid(2)).value();
  api::set_cur_session_id(sid(2)).value();  // the same id again moves nothing
  const auto old_window = keys_after(sid(1), [&] { press(sid(1), kQ, true); press(sid(1), kQ, false); });
  EXPECT_EQ(downs(old_window).size(), 1u) << "only the key itself: nothing held is left for the old window";
  const auto new_window = keys_after(sid(2), [&] { press(sid(2), kQ, true); press(sid(2), kQ, false); });
  const auto pressed = downs(new_window);
  ASSERT_EQ(pressed.size(), 3u) << "Alt and Shift pressed again before the key";
  EXPECT_EQ(pressed.back(), downs(old_window).back());

  press(sid(2), kShift, false);
  press(sid(2), kAlt, false);
  process_shortcuts().forget_session(sid(1));
  process_shortcuts().forget_session(sid(2));
  kmr_common::config::LocalConfig::set_option("keyboard-shortcuts", "");
  api::main_reload_keyboard_shortcuts().value();
}

// The shortcut that turns the view read-only leaves its key down: the window
// sends no key while read-only, so that release never comes. Once the view
// is writable again the key types as any other instead of being swallowed
// as the rest of a shortcut.
TEST_F(SessionApiTest, AShortcutKeyHeldIntoViewOnlyTypesAgainAfterIt) {
  open(1, "123456789", peer_info("Linux"));
  const auto id = sid(1);
  kmr_common::config::set_local_ux_option("input-source", "Input source 2");
  kmr_common::config::LocalConfig::set_option(
      "keyboard-shortcuts",
      R"({"enabled":true,"pass_through":false,"bindings":[{"action":"toggle_view_only","mods":["alt","shift"],"key":"v"},)"
      R"({"action":"close_tab","mods":["alt","shift"],"key":"w"}]})");
  api::main_reload_keyboard_shortcuts().value();
  api::set_cur_session_id(id).value();
  constexpr int32_t kShift = 0xE1, kAlt = 0xE2, kV = 0x19, kW = 0x1A;
  const auto key = [&](int32_t hid, bool down) { api::session_handle_ux_key_event(id, "", hid, 0, down).value(); };
  const auto typed = [](const std::vector<kmr::KeyEvent>& keys) {
    size_t n = 0;
    for (const auto& e : keys) n += e.has_chr() && !e.press ? 1 : 0;
    return n;
  };
  // Both kinds of shortcut: one fired at its press, one waiting for its release.
  for (int32_t k : {kV, kW}) {
    (void)keys_after(id, [&] {
      key(kAlt, true);
      key(kShift, true);
      key(k, true);
      api::session_toggle_option(id, "view-only").value();  // what the window does for the shortcut
    });
    ASSERT_TRUE(find_session_by_id(id)->get_toggle_option("view-only"));
    api::session_toggle_option(id, "view-only").value();  // back, by the window's own shortcut
    const auto got = keys_after(id, [&] {
      key(k, true);
      key(k, false);
    });
    EXPECT_EQ(typed(got), 2u) << "the key " << k << " is pressed and released on the peer";
  }
  kmr_common::config::LocalConfig::set_option("keyboard-shortcuts", "");
  api::main_reload_keyboard_shortcuts().value();
  kmr_common::config::set_local_ux_option("input-source", "");
}

}  // namespace
}  // namespace marivolte::ux::testing
