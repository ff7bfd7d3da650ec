// A real `veltrano --server` on a private X screen: a peer that shows the
// remote cursor gets the pointer's image and, when another client moves the
// pointer, its position.


#include "common/cursor_digest.hpp"
#include "kmr_common/compress/compress.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"

namespace marivolte::e2e {
namespace {

TEST_F(ServerProcessTest, APeerShowingTheRemoteCursorGetsItsImageAndItsMoves) {
  auto x = fakes::XvfbServer::start({.screen = "640x360x24", .randr = true});
  ASSERT_TRUE(x.ok()) << x.error();
  display_ = (*x)->display();
  (*x)->warp_pointer(10, 10);
  start_server();
  set_password("e2e-Pass-3");
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto login = peer.login(device_id(), "e2e-Pass-3", [](kmr::LoginRequest& r) {
    kmr::OptionMessage o;
    o.show_remote_cursor = kmr::OptionMessage::BoolOption::Yes;
    r.option.set(std::move(o));
  });
  ASSERT_TRUE(login.ok()) << login.error() << logs();
  ASSERT_TRUE(login->has_peer_info()) << logs();

  // The image and the resting position come as snapshots, in either order.
  std::optional<kmr::CursorData> shape;
  std::optional<kmr::CursorPosition> rest;
  while (!shape || !rest) {
    auto m = peer.read_until([](const kmr::Message& r) { return r.has_cursor_data() || r.has_cursor_position(); },
                             30000);
    ASSERT_TRUE(m.has_value()) << logs();
    if (m->has_cursor_data()) shape = m->cursor_data();
    if (m->has_cursor_position()) rest = m->cursor_position();
  }
  const auto& cd = *shape;
  ASSERT_GT(cd.width, 0);
  ASSERT_GT(cd.height, 0);
  auto rgba = kmr_common::try_decompress(cd.colors);
  ASSERT_TRUE(rgba.ok()) << rgba.error();
  ASSERT_EQ(rgba->size(), static_cast<size_t>(cd.width) * cd.height * 4);
  // The id is the one both sides compute from the picture.
  EXPECT_EQ(cd.id, common::cursor_digest(cd.width, cd.height, cd.hotx, cd.hoty, *rgba));
  EXPECT_EQ(rest->x, 10);
  EXPECT_EQ(rest->y, 10);

  // Then a move by another client.
  (*x)->warp_pointer(200, 100);
  auto moved = peer.read_until(
      [](const kmr::Message& m) {
        return m.has_cursor_position() && m.cursor_position().x == 200 && m.cursor_position().y == 100;
      },
      30000);
  EXPECT_TRUE(moved.has_value()) << logs();
}

}  // namespace
}  // namespace marivolte::e2e
