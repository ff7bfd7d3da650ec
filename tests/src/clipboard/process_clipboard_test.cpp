// The process's clipboard as the server makes it, on a private X display:
// peer content written through it is the display's CLIPBOARD, and a peer's
// copied files become a promise that another X client pastes.
#include "clipboard/process_clipboard.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "clipboard/content.hpp"
#include "clipboard/file_url.hpp"
#include "protocol/clipboard_rules.hpp"
#include "tests/fakes/platform/x_clipboard_client.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"

namespace marivolte::clipboard {
namespace {

namespace stdfs = std::filesystem;

// The home of the process's file clipboard, which reads it once, at its first
// use: a later run in this process has the first run's; gone at the exit.
struct ProcessHome {
  stdfs::path path;
  ProcessHome() {
    char tmpl[] = "/tmp/kmr-clip-home-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~ProcessHome() {
    std::error_code ec;
    if (!path.empty()) stdfs::remove_all(path, ec);
  }
};

TEST(ProcessClipboard, PeerTextAndAPeersFilesReachTheXDisplay) {
  auto x = fakes::XvfbServer::start({.screen = "320x200x24", .randr = false});
  ASSERT_TRUE(x.ok()) << x.error();
  // The process reads both once, at its first use (this binary's only test).
  static const ProcessHome process_home;
  ASSERT_FALSE(process_home.path.empty());
  const stdfs::path& home = process_home.path;
  std::error_code ec;
  stdfs::remove_all(home / "Desktop", ec);  // what an earlier run pasted
  stdfs::create_directories(home / "Desktop");
  ::setenv("DISPLAY", (*x)->display().c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  auto other = fakes::XClipboardClient::connect((*x)->display());
  ASSERT_TRUE(other.ok());

  auto clip = process_clipboard();
  ASSERT_TRUE(clip.ok()) << clip.error();
  clip->access->update_clipboard({protocol::make_clipboard_item(kmr::ClipboardFormat::Text,
                                                                kmr_common::Bytes::from_string("peer text"),
                                                                protocol::transport_compress())},
                                 ClipboardSide::Host);
  clip->access->drain_writes();
  EXPECT_EQ((*other)->read("UTF8_STRING").value_or(""), "peer text");
  EXPECT_EQ((*other)->read("dyn.com.veltrano.owner").value_or(""), "\x01");
  EXPECT_FALSE(clip->access->get_clipboard_content(false).has_value());  // ours: never sent back

  // A peer copied files: we own the clipboard with their promise.
  auto rx = ::clipboard::clip_file_channels().get_or_create_server_clip_channel(7);
  auto& files = process_file_clipboard_context();
  ASSERT_TRUE(files.recreate_file_clipboard_context());
  ASSERT_TRUE(files.send_clip_file_to_context(7, protocol::file_format_list()));
  auto uri = (*other)->read("text/uri-list");
  ASSERT_TRUE(uri.ok()) << uri.error();
  ASSERT_TRUE(uri->ends_with("\r\n"));
  auto placeholder = ::clipboard::path_of_file_url(uri->substr(0, uri->size() - 2));
  ASSERT_TRUE(placeholder);
  EXPECT_TRUE(is_paste_temp_file_url({uri->substr(0, uri->size() - 2)}));
  // The file manager copies it to where the user pastes.
  stdfs::copy_file(*placeholder, home / "Desktop" / stdfs::path(*placeholder).filename());
  auto ask = rx->recv_for(std::chrono::seconds(20));
  ASSERT_TRUE(ask);
  ASSERT_EQ(ask->union_case(), kmr::Cliprdr::UnionCase::kFormatDataRequest);
  EXPECT_EQ(ask->format_data_request().requested_format_id, 49334);

  kmr::Cliprdr empty;
  empty.set_try_empty({});
  ASSERT_TRUE(files.send_clip_file_to_context(7, empty));
  EXPECT_FALSE(stdfs::exists(*placeholder));
  ::clipboard::clip_file_channels().remove_clipboard_channel(7);

  // The X server restarts on the same display (a log-out and log-in): the
  // clipboard opens it again on its next use, and sees the new one's changes.
  other->reset();
  const std::string display = (*x)->display();
  auto again = (*x)->restart();  // waits for the first one's end: every connection to it is hung up
  ASSERT_TRUE(again.ok()) << again.error();
  auto local = fakes::XClipboardClient::connect(display);
  ASSERT_TRUE(local.ok());
  clip->access->update_clipboard({protocol::make_clipboard_item(kmr::ClipboardFormat::Text,
                                                                kmr_common::Bytes::from_string("peer text again"),
                                                                protocol::transport_compress())},
                                 ClipboardSide::Host);
  clip->access->drain_writes();
  EXPECT_EQ((*local)->read("UTF8_STRING").value_or(""), "peer text again");

  std::mutex mu;
  std::condition_variable cv;
  size_t changes = 0;
  clip->listener->start_clipboard_listener("test", [&](ListenerEvent e) {
    if (e != ListenerEvent::Changed) return;
    std::lock_guard lock(mu);
    ++changes;
    cv.notify_all();
  });
  ASSERT_TRUE(clip->listener->wait_subscribed("test", std::chrono::seconds(10)));
  ASSERT_TRUE((*local)->own({{"TARGETS", ""}, {"UTF8_STRING", "local copy"}}));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return changes > 0; }));
  }
  clip->listener->stop_clipboard_listener("test");
  auto content = clip->access->get_clipboard_content(false);
  ASSERT_TRUE(content.has_value());
  ASSERT_FALSE(content->records.empty());
  EXPECT_EQ(content->records[0].format, kmr::ClipboardFormat::Text);
}

}  // namespace
}  // namespace marivolte::clipboard
