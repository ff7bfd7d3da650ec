// The UI's road through the bridge against a real `veltrano --server` on a
// private X screen: session_add_sync and session_start through their wire
// entries reach the server by id via the fake rendezvous server, the stream
// carries "connection_ready" and "peer_info", and the frame the UI reads in
// place through session_hold_rgba_frame is the picture on the server's screen.
// The server runs as uid 65534 in a temporary home of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "ipc/client.hpp"
#include "kmr_common/config/local_config.hpp"
#include "tests/e2e/bridge_fixture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/src/platform/x_painter.hpp"
#include "tests/src/ux_ffi/post_recorder.hpp"
#include "tests/variz/desktop_scene.hpp"
#include "ux/bridge.hpp"
#include "veltrano_bridge.h"

namespace marivolte::e2e {
namespace {

using ux_ffi::Value;
using ux_ffi::ValueList;

class BridgeE2eTest : public BridgeServerTest {
 protected:
  BridgeE2eTest() : BridgeServerTest("640x360x24") {}
  static bool is_event(const Value& v, std::string_view name) {
    auto* l = std::get_if<ValueList>(&v.v);
    if (!l || l->size() != 2 || !(l->at(0) == Value(int32_t{0}))) return false;
    auto* t = std::get_if<ux_ffi::Text>(&l->at(1).v);
    auto j = nlohmann::json::parse(t ? t->s : std::string(), nullptr, false);
    return j.is_object() && j.value("name", "") == name;
  }

  // The permanent password over the server user's own IPC socket: a child
  // of that uid asks, as that user's settings window would.
  void set_server_password(const std::string& password) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(2);
      std::_Exit(ipc::set_permanent_password(password).ok() ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << logs();
  }

  ux_ffi::testing::PostRecorder rec_;
};

TEST_F(BridgeE2eTest, ById_TheStreamAndTheFrameTheUiReadsInPlace) {
  constexpr uint32_t kW = 640, kH = 360;
  variz::testing::DesktopScene scene(kW, kH);
  const variz::PixelFrame& drawn = scene.frame(3);
  {
    platform::testing::XPainter painter(display_);
    ASSERT_TRUE(painter.ok());
    painter.put_bgra(drawn.data.data(), drawn.stride, kW, kH);
  }
  start_server();
  set_server_password("e2e-Bridge-1");
  std::array<uint8_t, 16> id{};
  id[0] = 0x5E;
  const std::string text_id = ux::session_id_text(id);
  auto* added = wire_session_add_sync(ux_ffi::testing::ui_id(id), ux_ffi::testing::ui_bytes(device_id()), false,
                                      false, false, false, false, ux_ffi::testing::ui_bytes(""), false,
                                      ux_ffi::testing::ui_bytes("e2e-Bridge-1"), false, nullptr,
                                      ux_ffi::testing::ui_bytes(""));
  ASSERT_TRUE(added->ok);
  EXPECT_EQ(ux_ffi::from_c_value(added->value), Value(""));
  veltrano_free_sync_result(added);
  constexpr int64_t kPort = 77;
  wire_session_start(kPort, ux_ffi::testing::ui_id(id), ux_ffi::testing::ui_bytes(device_id()));
  ASSERT_TRUE(rec_.wait_for(kPort, [](const Value& v) { return is_event(v, "connection_ready"); }, 30s)) << logs();
  ASSERT_TRUE(rec_.wait_for(kPort, [](const Value& v) { return is_event(v, "peer_info"); }, 30s)) << logs();

  // The UI's side of the RGBA protocol: on each notice read in place, then acknowledge.
  const Value notice(ValueList{Value(int32_t{1}), Value(uint64_t{0})});
  double best = 0;
  size_t seen = 0;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (best <= 30.0 && std::chrono::steady_clock::now() < end) {
    if (!rec_.wait_count(kPort, seen + 1, 5s)) continue;
    const auto posts = rec_.at(kPort);
    const bool fresh = std::find(posts.begin() + static_cast<std::ptrdiff_t>(seen), posts.end(), notice) != posts.end();
    seen = posts.size();
    if (!fresh) continue;
    const uint8_t* data = nullptr;
    uintptr_t len = 0;
    uint32_t w = 0, h = 0, stride = 0, order = 0;
    void* hold = session_hold_rgba_frame(text_id.c_str(), 0, &data, &len, &w, &h, &stride, &order);
    if (hold != nullptr && w == kW && h == kH) {
      EXPECT_EQ(order, VELTRANO_PIXELS_BGRA);
      ASSERT_GE(len, uintptr_t{stride} * (h - 1) + 4u * w);
      best = std::max(best, variz::testing::psnr_bgra(drawn.data.data(), drawn.stride, data, stride, kW, kH));
    }
    session_release_rgba_frame(hold);
    veltrano_free_sync_result(wire_session_next_rgba(ux_ffi::testing::ui_id(id), 0));
  }
  EXPECT_GT(best, 30.0) << logs();
  wire_session_close(kPort + 1, ux_ffi::testing::ui_id(id));
  ASSERT_TRUE(rec_.wait_count(kPort + 1, 1));
  EXPECT_EQ(ux::registry().size(), 0u);
}

}  // namespace
}  // namespace marivolte::e2e
