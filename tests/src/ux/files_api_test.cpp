// File-transfer, terminal and clipboard paths of the bridge: local listings
// and removals on the worker, requests for the peer through the session's
// loop, and a clipboard forwarded between connected sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "clipboard/channels.hpp"
#include "clipboard/listener.hpp"
#include "clipboard/local_file.hpp"
#include "kmr_common/config/local_config.hpp"
#include "tests/fakes/platform/fake_pasteboard.hpp"
#include "tests/src/ux/bridge_fixture.hpp"

namespace marivolte::ux::testing {
namespace {

namespace fs = std::filesystem;
using kmr_common::Result;

class FilesApiTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    char tmpl[] = "/tmp/ux_files_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    BridgeTest::TearDown();
  }
  std::string text(const Result<std::string>& r) { return r.ok() ? r.value() : "error: " + r.error(); }
  fs::path dir_;
};

TEST_F(FilesApiTest, LocalListingsNeedNoSession) {
  const UiSessionId nobody = sid(99);
  EXPECT_EQ(text(api::session_read_local_dir_sync(nobody, (dir_ / "missing").string(), false)), "");
  EXPECT_EQ(text(api::session_read_local_empty_dirs_recursive_sync(nobody, (dir_ / "missing").string(), false)), "");
  fs::create_directories(dir_ / "empty");
  auto listing = nlohmann::json::parse(text(api::session_read_local_dir_sync(nobody, (dir_ / "empty").string(), false)));
  EXPECT_EQ(listing["path"], (dir_ / "empty").string());
  EXPECT_EQ(listing["entries"], nlohmann::json::array());
  auto empties =
      nlohmann::json::parse(text(api::session_read_local_empty_dirs_recursive_sync(nobody, dir_.string(), false)));
  ASSERT_EQ(empties.size(), 1u) << empties;
  EXPECT_EQ(empties[0]["path"], (dir_ / "empty").string());
}

TEST_F(FilesApiTest, LocalRemovalOfEmptyDirsKeepsThePathToADeepFile) {
  fs::create_directories(dir_ / "a/b/c/d");
  fs::create_directories(dir_ / "a/e/f");
  fs::create_directories(dir_ / "g");
  std::ofstream(dir_ / "a/b/c/d/file.txt") << "x";
  ASSERT_TRUE(api::session_remove_all_empty_dirs(sid(99), 1, dir_.string(), false).ok());
  EXPECT_TRUE(fs::exists(dir_ / "a/b/c/d/file.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "a/e"));
  EXPECT_FALSE(fs::exists(dir_ / "g"));
}

TEST_F(FilesApiTest, TerminalAndListingRequestsReachThePeer) {
  ASSERT_EQ(add(sid(1), "123456789"), "");
  connect(sid(1), "123456789", 11, peer_info("Linux"));
  const size_t from = peer_.received.size();
  api::session_open_terminal(sid(1), 3, 24, 80).value();
  api::session_send_terminal_input(sid(1), 3, "").value();
  api::session_resize_terminal(sid(1), 3, 30, 100).value();
  api::session_close_terminal(sid(1), 3).value();
  api::session_read_remote_dir(sid(1), "/tmp", true).value();
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) { return m.has_file_action(); }));
  std::vector<std::string> got;
  for (size_t i = from; i < peer_.received.size(); ++i) {
    const auto& m = peer_.received[i];
    if (m.has_terminal_action()) {
      const auto& a = m.terminal_action();
      if (a.has_open()) got.push_back("open " + std::to_string(a.open().rows) + "x" + std::to_string(a.open().cols));
      if (a.has_data()) got.push_back("data " + std::to_string(a.data().data.size()) + (a.data().compressed ? "z" : ""));
      if (a.has_resize()) got.push_back("resize " + std::to_string(a.resize().rows));
      if (a.has_close()) got.push_back("close " + std::to_string(a.close().terminal_id));
    } else if (m.has_file_action() && m.file_action().has_read_dir()) {
      got.push_back("read_dir " + m.file_action().read_dir().path + (m.file_action().read_dir().include_hidden ? " h" : ""));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"open 24x80", "data 0", "resize 30", "close 3", "read_dir /tmp h"}));
  // An unknown session: nothing is sent, nothing fails.
  EXPECT_TRUE(api::session_close_terminal(sid(77), 3).ok());
  EXPECT_TRUE(api::session_open_terminal(sid(77), 3, 1, 1).ok());
}

// Through the generated entries: typed keys, resizes and the close of a
// terminal reach the peer in the order they were called (a shell that got
// "echo hi" as "echo ih" would print the wrong thing).
TEST_F(FilesApiTest, TerminalCallsReachThePeerInCallOrder) {
  ASSERT_EQ(add(sid(1), "123456789"), "");
  connect(sid(1), "123456789", 11, peer_info("Linux"));
  const size_t from = peer_.received.size();
  const auto id = ux_ffi::testing::ui_id(sid(1));
  constexpr int kCalls = 200;
  std::vector<std::string> want;
  wire_session_open_terminal(6000, id, 3, 24, 80);
  want.push_back("open");
  for (int i = 1; i <= kCalls; ++i) {
    wire_session_send_terminal_input(6000 + 2 * i, ux_ffi::testing::ui_id(sid(1)), 3,
                                     ux_ffi::testing::ui_bytes("k" + std::to_string(i)));
    want.push_back("k" + std::to_string(i));
    if (i % 50 == 0) {
      wire_session_resize_terminal(6001 + 2 * i, ux_ffi::testing::ui_id(sid(1)), 3, static_cast<uint32_t>(i), 80);
      want.push_back("resize " + std::to_string(i));
    }
  }
  wire_session_close_terminal(5999, ux_ffi::testing::ui_id(sid(1)), 3);
  want.push_back("close");
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) { return m.has_terminal_action() && m.terminal_action().has_close(); }));
  std::vector<std::string> seen;
  for (size_t i = from; i < peer_.received.size(); ++i) {
    if (!peer_.received[i].has_terminal_action()) continue;
    const auto& a = peer_.received[i].terminal_action();
    if (a.has_open()) seen.push_back("open");
    if (a.has_data()) seen.push_back(a.data().data.to_string());
    if (a.has_resize()) seen.push_back("resize " + std::to_string(a.resize().rows));
    if (a.has_close()) seen.push_back("close");
  }
  EXPECT_EQ(seen, want);
}

// The sessions take a fake pasteboard as the process clipboard.
class ClipboardApiTest : public FilesApiTest {
 protected:
  void SetUp() override {
    FilesApiTest::SetUp();
    auto plain = bridge().session_env;
    bridge().session_env = [this, plain] {
      auto env = plain();
      env.clipboard.open = [this]() -> kmr_common::Result<clipboard::ClipboardHandles> {
        return clipboard::ClipboardHandles{&access_, &listener_};
      };
      env.clipboard.file_context = &file_context_;
      env.clipboard.files = &files_;
      env.clipboard.channels = &channels_;
      return env;
    };
  }
  void TearDown() override {
    // The sessions end before the clipboard they use.
    for (auto& s : registry().all_sessions()) registry().remove(s->peer_id(), s->conn_type());
    FilesApiTest::TearDown();
  }
  fakes::FakePasteboard board_;
  clipboard::ClipboardAccess access_{clipboard::ClipboardAccess::Options{&board_, [](std::chrono::milliseconds) {}}};
  clipboard::ClipboardListener listener_{board_, std::chrono::milliseconds(5)};
  clipboard_file::FileClipboardContext file_context_{
      []() -> kmr_common::Result<std::unique_ptr<::clipboard::PasteboardContext>> {
        return kmr_common::make_error("no pasteboard here");
      }};
  ::clipboard::LocalFileServer files_;
  ::clipboard::ClipFileChannels channels_;
};

TEST_F(ClipboardApiTest, APeersClipboardIsForwardedToTheOtherSessionsAndAWithdrawnKeyboardClearsTheWish) {
  kmr_common::config::LocalConfig::set_option("allow-sync-clipboard-between-sessions", "Y");
  // B, C, then A: the peer's last stream is A's.
  const char* peers[] = {"222222222", "333333333", "111111111"};
  for (uint8_t n = 0; n < 3; ++n) {
    ASSERT_EQ(add(sid(n + 1), peers[n]), "");
    connect(sid(n + 1), peers[n], 20 + n, peer_info("Linux"));
  }
  const size_t from = peer_.received.size();
  kmr::Message clip;
  clip.mut_clipboard().content = kmr_common::Bytes::from_string("hello");
  peer_.send(clip);
  auto on = [&](size_t stream) {
    size_t n = 0;
    for (size_t i = from; i < peer_.received.size(); ++i) {
      const auto& m = peer_.received[i];
      n += (peer_.received_on[i] == stream && (m.has_clipboard() || m.has_multi_clipboards())) ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(peer_.run_until([&] { return on(0) == 1 && on(1) == 1; }));
  EXPECT_EQ(on(2), 0u);

  // Only A stays; its peer withdraws the keyboard.
  api::session_close(sid(1)).value();
  api::session_close(sid(2)).value();
  ASSERT_TRUE(eventually([&] { return registry().size() == 1; }));
  ui_session_interface::any_session_enables_clipboard(registry());
  ASSERT_TRUE(registry().clipboard_wishes().first);
  kmr::Message perm;
  perm.mut_misc().mut_permission_info().permission = kmr::PermissionInfo::Permission::Keyboard;
  perm.mut_misc().mut_permission_info().enabled = false;
  peer_.send(perm);
  EXPECT_TRUE(eventually([&] { return !registry().clipboard_wishes().first; }));
}

}  // namespace
}  // namespace marivolte::ux::testing
