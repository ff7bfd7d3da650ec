// The bridge functions that hand the UI what it needs of the machine, through
// their wire entries: the server settings' text, the key table, the wake lock
// per holder, and the raw mouse motion on a private Xvfb moved through XTest.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/src/ux/bridge_fixture.hpp"

namespace marivolte::ux::testing {
namespace {

// A sync answer: its value and whether it is one.
struct SyncAnswer {
  Value value;
  bool ok = false;
};
SyncAnswer answer(veltrano_sync_result* r) {
  SyncAnswer a{ux_ffi::from_c_value(r->value), r->ok};
  veltrano_free_sync_result(r);
  return a;
}
std::string text(const Value& v) {
  auto* t = std::get_if<ux_ffi::Text>(&v.v);
  return t ? t->s : std::string("<not text>");
}

struct LockLog {
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard g(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> all() {
    std::lock_guard g(mu);
    return seen;
  }
};
class LoggedLock final : public platform::SystemWakeLock {
 public:
  LoggedLock(std::shared_ptr<LockLog> log, bool fails) : log_(std::move(log)), fails_(fails) {}
  kmr_common::Status take(bool display) override {
    if (fails_) return kmr_common::make_error("logind refused");
    log_->add(display ? "take display" : "take");
    return {};
  }
  kmr_common::Status set_display(bool display) override {
    log_->add(display ? "display on" : "display off");
    return {};
  }
  void release() override { log_->add("release"); }

 private:
  std::shared_ptr<LockLog> log_;
  bool fails_;
};

class MachineApiTest : public BridgeTest {};

TEST_F(MachineApiTest, TheServerSettingsTextRoundTripsAndABadOneFailsWithItsReason) {
  auto enc = answer(wire_main_encode_server_settings(ui_bytes("id.example"), ui_bytes("relay.example"),
                                                     ui_bytes("https://api.example"), ui_bytes("k=")));
  ASSERT_TRUE(enc.ok);
  auto dec = answer(wire_main_decode_server_settings(ui_bytes(text(enc.value))));
  ASSERT_TRUE(dec.ok) << text(dec.value);
  EXPECT_EQ(nlohmann::json::parse(text(dec.value)),
            (nlohmann::json{{"host", "id.example"}, {"relay", "relay.example"}, {"api", "https://api.example"}, {"key", "k="}}));
  // The JSON form, a null member read as absent.
  dec = answer(wire_main_decode_server_settings(ui_bytes(R"({"host":"h","relay":null})")));
  ASSERT_TRUE(dec.ok) << text(dec.value);
  EXPECT_EQ(nlohmann::json::parse(text(dec.value)).at("relay"), "");
  for (const char* bad : {"word", "", R"({"host":1})", "[1,2,3,4]"}) {
    dec = answer(wire_main_decode_server_settings(ui_bytes(bad)));
    EXPECT_FALSE(dec.ok) << bad;
    EXPECT_TRUE(text(dec.value).starts_with("RESULT_ERROR: ")) << text(dec.value);
  }
}

TEST_F(MachineApiTest, TheKeyTableGivesTheHidUsageOfAnXKeycode) {
  for (auto [keycode, hid] : {std::pair{9u, 0x29}, {38u, 0x04}, {64u, 0xE2}, {0u, 0}}) {
    EXPECT_EQ(answer(wire_main_hid_usage_of_x_keycode(keycode)).value, Value(int32_t{hid})) << keycode;
  }
}

TEST_F(MachineApiTest, OneWakeLockPerHolderChangedInPlaceAndReleasedOnce) {
  auto log = std::make_shared<LockLog>();
  bool fails = false;
  bridge().wake_lock = [&] { return std::make_unique<LoggedLock>(log, fails); };
  EXPECT_TRUE(answer(wire_main_take_wake_lock(ui_bytes("w1"), true)).ok);
  EXPECT_TRUE(answer(wire_main_take_wake_lock(ui_bytes("w2"), false)).ok);
  EXPECT_TRUE(answer(wire_main_take_wake_lock(ui_bytes("w1"), false)).ok);  // the same lock, another kind
  EXPECT_TRUE(answer(wire_main_release_wake_lock(ui_bytes("w1"))).ok);
  EXPECT_TRUE(answer(wire_main_release_wake_lock(ui_bytes("w1"))).ok);  // gone already: nothing
  EXPECT_EQ(log->all(), (std::vector<std::string>{"take display", "take", "display off", "release"}));
  fails = true;
  auto refused = answer(wire_main_take_wake_lock(ui_bytes("w3"), true));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(text(refused.value), "RESULT_ERROR: logind refused");
  EXPECT_TRUE(answer(wire_main_release_wake_lock(ui_bytes("w3"))).ok);
  EXPECT_TRUE(answer(wire_main_release_wake_lock(ui_bytes("w2"))).ok);
  EXPECT_EQ(log->all().size(), 5u);
}

TEST_F(MachineApiTest, RawMotionBeforeTheStreamComesSummedThenEachDelta) {
  auto xvfb = fakes::XvfbServer::start({.screen = "800x600x24"});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  const std::string display = (*xvfb)->display();
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const auto move_by = [c](int16_t dx, int16_t dy) {
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, dx, dy, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  };
  const auto summed = [this](int64_t port) {
    int64_t x = 0, y = 0;
    for (const auto& v : rec_.at(port)) {
      const auto& l = std::get<ValueList>(v.v);
      x += std::get<int64_t>(l.at(0).v);
      y += std::get<int64_t>(l.at(1).v);
    }
    return std::pair{x, y};
  };
  ASSERT_EQ(answer(wire_main_enable_raw_pointer_motion(ui_bytes(display))).value, Value(true));
  // Before the stream there is no one to post to: the motion waits, summed,
  // and none of it is lost whenever the stream comes.
  move_by(5, -3);
  move_by(2, 1);
  wire_main_raw_pointer_motion(4100);
  move_by(1, 1);
  ASSERT_TRUE(eventually([&] { return summed(4100) == std::pair<int64_t, int64_t>{8, -1}; }));
  EXPECT_TRUE(answer(wire_main_disable_raw_pointer_motion()).ok);
  const size_t items = rec_.at(4100).size();
  move_by(4, 4);
  EXPECT_EQ(rec_.at(4100).size(), items);  // nothing after the disable
  xcb_disconnect(c);
}

}  // namespace
}  // namespace marivolte::ux::testing
