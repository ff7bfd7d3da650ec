// A real `veltrano --server` on a private X screen and a peer logged in as
// remote desktop: text and pictures another X client copies on that screen
// reach the peer, and what the peer sends lands in the screen's CLIPBOARD,
// never sent back.
#include "protocol/clipboard_rules.hpp"
#include "protocol/compression.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/x_clipboard_client.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "variz/common/png.hpp"

namespace marivolte::e2e {
namespace {

std::string text_of(const kmr::Clipboard& c) {
  kmr_common::Bytes b = c.compress ? protocol::transport_decompress()(std::span(c.content.data(), c.content.size()))
                                   : c.content;
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

bool carries_text(const kmr::Message& m, const std::string& want) {
  if (!m.has_multi_clipboards()) return false;
  for (const auto& c : m.multi_clipboards().clipboards) {
    if (c.format == kmr::ClipboardFormat::Text && text_of(c) == want) return true;
  }
  return false;
}

TEST_F(ServerProcessTest, ClipboardTextTravelsBothWaysAndIsNeverSentBack) {
  auto x = fakes::XvfbServer::start({.screen = "320x200x24", .randr = true});
  ASSERT_TRUE(x.ok()) << x.error();
  display_ = (*x)->display();
  auto other = fakes::XClipboardClient::connect(display_);
  ASSERT_TRUE(other.ok()) << other.error();
  start_server();
  set_password("e2e-Clip-3");
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto login = peer.login(device_id(), "e2e-Clip-3");
  ASSERT_TRUE(login.ok()) << login.error() << logs();
  ASSERT_TRUE(login->has_peer_info()) << logs();
  // Changes before the service follows the clipboard are not announced.
  ASSERT_TRUE(logged("Clipboard listener subscribed: clipboard")) << logs();

  ASSERT_TRUE((*other)->own({{"UTF8_STRING", "copied on the server's screen"}}));
  auto copied = peer.read_until([](const kmr::Message& m) { return carries_text(m, "copied on the server's screen"); });
  ASSERT_TRUE(copied.has_value()) << logs();

  // A picture goes as the PNG it is.
  auto png = variz::encode_png(std::vector<uint8_t>(16 * 8 * 4, 0x7f), 16, 8);
  ASSERT_TRUE(png.ok());
  ASSERT_TRUE((*other)->own({{"image/png", std::string(png->begin(), png->end())}}));
  auto picture = peer.read_until([&](const kmr::Message& r) {
    if (!r.has_multi_clipboards()) return false;
    for (const auto& c : r.multi_clipboards().clipboards) {
      if (c.format == kmr::ClipboardFormat::ImagePng && !c.compress &&
          std::vector<uint8_t>(c.content.data(), c.content.data() + c.content.size()) == *png) {
        return true;
      }
    }
    return false;
  });
  ASSERT_TRUE(picture.has_value()) << logs();

  kmr::MultiClipboards multi;
  multi.clipboards.push_back(protocol::make_clipboard_item(
      kmr::ClipboardFormat::Text, kmr_common::Bytes::from_string("pasted from the peer"), protocol::transport_compress()));
  kmr::Message m;
  m.set_multi_clipboards(std::move(multi));
  ASSERT_TRUE(peer.send(m).ok());
  std::string landed;
  EXPECT_TRUE(eventually([&] {
    landed = (*other)->read("UTF8_STRING", std::chrono::seconds(2)).value_or("");
    return landed == "pasted from the peer";
  })) << landed << logs();
  // The peer's own content carries our marker: nothing comes back. A later
  // copy on the screen is the first clipboard the peer then sees.
  ASSERT_TRUE((*other)->own({{"UTF8_STRING", "copied after the paste"}}));
  auto next = peer.read_until([](const kmr::Message& r) { return r.has_multi_clipboards() || r.has_clipboard(); });
  ASSERT_TRUE(next.has_value()) << logs();
  EXPECT_TRUE(carries_text(*next, "copied after the paste")) << "the peer's paste came back";
}

// The server's X server restarts on the same display (a log-out and log-in):
// the clipboard opens the new one, both ways.
TEST_F(ServerProcessTest, TheClipboardComesBackAfterItsXServerRestarts) {
  auto x = fakes::XvfbServer::start({.screen = "320x200x24", .randr = true});
  ASSERT_TRUE(x.ok()) << x.error();
  display_ = (*x)->display();
  start_server();
  set_password("e2e-Clip-4");
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto login = peer.login(device_id(), "e2e-Clip-4");
  ASSERT_TRUE(login.ok()) << login.error() << logs();
  ASSERT_TRUE(login->has_peer_info()) << logs();
  ASSERT_TRUE(logged("Clipboard listener subscribed: clipboard")) << logs();

  auto again = (*x)->restart();  // waits for the first one's end
  ASSERT_TRUE(again.ok()) << again.error();
  auto other = fakes::XClipboardClient::connect(display_);
  ASSERT_TRUE(other.ok()) << other.error();

  kmr::MultiClipboards multi;
  multi.clipboards.push_back(protocol::make_clipboard_item(
      kmr::ClipboardFormat::Text, kmr_common::Bytes::from_string("after the restart"), protocol::transport_compress()));
  kmr::Message m;
  m.set_multi_clipboards(std::move(multi));
  ASSERT_TRUE(peer.send(m).ok());
  std::string landed;
  EXPECT_TRUE(eventually([&] {
    landed = (*other)->read("UTF8_STRING", std::chrono::seconds(1)).value_or("");
    return landed == "after the restart";
  })) << landed << logs();

  ASSERT_TRUE((*other)->own({{"UTF8_STRING", "copied after the restart"}}));
  auto copied = peer.read_until([](const kmr::Message& r) { return carries_text(r, "copied after the restart"); });
  EXPECT_TRUE(copied.has_value()) << logs();
}

}  // namespace
}  // namespace marivolte::e2e
