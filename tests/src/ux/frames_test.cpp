// Frame delivery through the bridge: RGBA slots read in place and
// acknowledged by every window told of them, textures drawn by the host's
// plugin entry, and frames whose rows do not fit never handed out.
#include <gtest/gtest.h>

#include <mutex>

#include "tests/src/ux/bridge_fixture.hpp"
#include "ux/texture_renderer.hpp"

namespace {
struct PluginCall {
  void* texture;
  const uint8_t* data;
  int32_t len, w, h, align;
};
std::mutex g_plugin_mu;
std::vector<PluginCall> g_plugin_calls;
}  // namespace

// The host's texture plugin as the renderer finds it in this executable.
extern "C" __attribute__((visibility("default"))) void UxRgbaRendererPluginOnRgba(void* texture, const uint8_t* data,
                                                                                 int32_t len, int32_t w, int32_t h,
                                                                                 int32_t align) {
  std::lock_guard g(g_plugin_mu);
  g_plugin_calls.push_back({texture, data, len, w, h, align});
}

namespace marivolte::ux::testing {
namespace {

variz::ImageRgb image(uint32_t w, uint32_t h, uint8_t fill, size_t short_by = 0) {
  variz::ImageRgb img;
  img.w = w;
  img.h = h;
  img.align = 64;
  img.raw.assign(static_cast<size_t>(img.stride()) * h - short_by, fill);
  return img;
}

Value rgba(size_t d) { return Value(ValueList{Value(int32_t{1}), Value(static_cast<uint64_t>(d))}); }
Value texture(size_t d) { return Value(ValueList{Value(int32_t{2}), Value(static_cast<uint64_t>(d)), Value(false)}); }

class FramesTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    peer_.hold = true;  // no connection: the frames come from the test
  }
  void TearDown() override {
    peer_.hold = false;
    BridgeTest::TearDown();
  }
  const uint8_t* get(const UiSessionId& id, size_t d) { return session_get_rgba(session_id_text(id).c_str(), d); }
  void next(const UiSessionId& id, size_t d) {
    veltrano_free_sync_result(wire_session_next_rgba(ux_ffi::testing::ui_id(id), d));
  }
  std::vector<Value> frames(int64_t port) {
    std::vector<Value> out;
    for (auto& v : rec_.at(port)) {
      if (event_of(v).is_null()) out.push_back(v);
    }
    return out;
  }
};

TEST_F(FramesTest, OneNoticePerParkedFrameUntilTheWindowAcknowledges) {
  ASSERT_EQ(add(sid(1), "123456789"), "");
  start(sid(1), "123456789", 10);
  auto s = find_session_by_id(sid(1));
  auto a = image(10, 4, 0xAA);
  s->video_ui().on_rgba(0, a);
  auto b = image(10, 4, 0xBB);
  s->video_ui().on_rgba(0, b);  // dropped: the first is still parked
  EXPECT_EQ(frames(10), std::vector<Value>{rgba(0)});
  const uint8_t* data = nullptr;
  uintptr_t len = 0;
  uint32_t w = 0, h = 0, stride = 0, order = 7;
  void* hold = session_hold_rgba_frame(session_id_text(sid(1)).c_str(), 0, &data, &len, &w, &h, &stride, &order);
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(data, get(sid(1), 0));
  EXPECT_EQ(data[0], 0xAA);
  EXPECT_EQ(std::make_tuple(len, w, h, stride, order), std::make_tuple(uintptr_t{256}, 10u, 4u, 64u, VELTRANO_PIXELS_BGRA));
  next(sid(1), 0);
  EXPECT_EQ(get(sid(1), 0), nullptr);
  auto size = wire_session_get_rgba_size(ux_ffi::testing::ui_id(sid(1)), 0);
  EXPECT_EQ(ux_ffi::from_c_value(size->value), Value(uint64_t{256}));  // consumed, still sized
  veltrano_free_sync_result(size);
  s->video_ui().on_rgba(0, b);
  EXPECT_EQ(frames(10), (std::vector<Value>{rgba(0), rgba(0)}));
  EXPECT_EQ(get(sid(1), 0)[0], 0xBB);
  // The held bytes outlive the acknowledgement: the next frame lies elsewhere.
  EXPECT_NE(get(sid(1), 0), data);
  EXPECT_EQ(data[0], 0xAA);
  session_release_rgba_frame(hold);
  EXPECT_EQ(session_hold_rgba_frame("not-a-uuid", 0, &data, &len, &w, &h, &stride, &order), nullptr);
  EXPECT_EQ(session_hold_rgba_frame(nullptr, 0, &data, &len, &w, &h, &stride, &order), nullptr);
  EXPECT_EQ(session_get_rgba("not-a-uuid", 0), nullptr);
  EXPECT_EQ(session_get_rgba(nullptr, 0), nullptr);
}

TEST_F(FramesTest, AFrameTwoWindowsShowIsFreedOnlyWhenBothAcknowledged) {
  ASSERT_EQ(add(sid(1), "123456789"), "");
  ASSERT_EQ(add(sid(2), "123456789"), "");
  start(sid(1), "123456789", 10);
  start(sid(2), "123456789", 11);
  auto s = find_session_by_id(sid(1));
  s->set_ui_displays(sid(1), {0});
  s->set_ui_displays(sid(2), {0});
  auto a = image(8, 2, 0x11);
  s->video_ui().on_rgba(0, a);
  EXPECT_EQ(frames(10), std::vector<Value>{rgba(0)});
  EXPECT_EQ(frames(11), std::vector<Value>{rgba(0)});
  next(sid(1), 0);
  ASSERT_NE(get(sid(2), 0), nullptr);  // the other window still reads it in place
  auto b = image(8, 2, 0x22);
  s->video_ui().on_rgba(0, b);
  EXPECT_EQ(get(sid(2), 0)[0], 0x11);
  next(sid(2), 0);
  EXPECT_EQ(get(sid(2), 0), nullptr);
  // A window that closes counts as having read it.
  s->video_ui().on_rgba(0, b);
  next(sid(1), 0);
  api::session_close(sid(2)).value();
  EXPECT_EQ(get(sid(1), 0), nullptr);
}

TEST_F(FramesTest, TexturesForTwoDisplaysAndTheTextureModeSwitch) {
  ASSERT_EQ(add(sid(1), "123456789"), "");
  start(sid(1), "123456789", 10);
  auto s = find_session_by_id(sid(1));
  auto park = image(4, 4, 0x33);
  s->video_ui().on_rgba(0, park);
  ASSERT_NE(get(sid(1), 0), nullptr);
  // The mode switch: the parked frame is gone for the UI at once.
  s->video_ui().set_use_texture_render(true);
  EXPECT_EQ(get(sid(1), 0), nullptr);
  s->video_ui().set_use_texture_render(false);

  s->set_ui_displays(sid(1), {0, 1});
  veltrano_free_sync_result(
      wire_session_register_pixelbuffer_texture(ux_ffi::testing::ui_id(sid(1)), 0, uintptr_t{0x1234}));
  {
    std::lock_guard g(g_plugin_mu);
    g_plugin_calls.clear();
  }
  auto a = image(16, 2, 0x44);
  s->video_ui().on_rgba(0, a);
  s->video_ui().on_rgba(0, a);  // drawn again, announced once
  EXPECT_EQ(frames(10), (std::vector<Value>{rgba(0), texture(0)}));
  std::lock_guard g(g_plugin_mu);
  ASSERT_EQ(g_plugin_calls.size(), 2u);
  const auto& c = g_plugin_calls[0];
  EXPECT_EQ(c.texture, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(c.data, a.raw.data());
  EXPECT_EQ(std::make_tuple(c.len, c.w, c.h, c.align), std::make_tuple(int32_t(a.raw.size()), 16, 2, 64));
}

TEST_F(FramesTest, FramesWhoseRowsDoNotFitAreNeverHandedOut) {
  ASSERT_EQ(add(sid(1), "123456789"), "");
  start(sid(1), "123456789", 10);
  auto s = find_session_by_id(sid(1));
  // stride × (h − 1) + 4 × w is one byte more than the buffer.
  auto bad = image(10, 4, 0x55, 64 - 40 + 1);
  s->video_ui().on_rgba(0, bad);
  variz::ImageRgb empty;
  s->video_ui().on_rgba(0, empty);
  EXPECT_TRUE(frames(10).empty());
  EXPECT_EQ(get(sid(1), 0), nullptr);
  auto tight = image(10, 4, 0x66, 64 - 40);  // the last row without its padding fits
  s->video_ui().on_rgba(0, tight);
  EXPECT_NE(get(sid(1), 0), nullptr);
}

}  // namespace
}  // namespace marivolte::ux::testing
