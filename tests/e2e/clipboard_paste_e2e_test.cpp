// Files copied on a real `veltrano --server`'s screen are pasted on the
// controlling side: a Session in this process, whose clipboard is a second
// private X screen, gets the server's file list through its run; reading
// text/uri-list there hands out the placeholder, and copying it into the
// controlling user's Desktop brings the whole tree with the same bytes.
#include <stdlib.h>

#include <fstream>
#include <random>

#include "clipboard/file_url.hpp"
#include "kmr_common/log/log.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/x_clipboard_client.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/src/ui_session_interface/session_fixture.hpp"
#include "ui_session_interface/session.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/read_file.hpp"

namespace marivolte::e2e {
namespace {

using ui_session_interface::Session;
using ui_session_interface::testing::Collector;

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

using marivolte::testing::read_file;

// Every regular file under `root`, by relative path, with its bytes; the
// pasted copy of the placeholder is left out (the paste leaves it be).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename().string().starts_with(".veltrano_")) continue;
    out[fs::relative(it->path(), root).string()] = read_file(it->path());
  }
  return out;
}

std::string names(const fs::path& root) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out += fs::relative(it->path(), root).string() + " (" + std::to_string(it->is_regular_file() ? it->file_size() : 0) +
           ")\n";
  }
  return out;
}

class ClipboardPasteE2eTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    if (IsSkipped()) return;
    enter_controller_home();
    // The process's file clipboard watches the home it saw first (as a real
    // user's stays one): every case pastes there, into an emptied Desktop.
    static const fs::path paste_home = [] {
      char t[] = "/tmp/veltrano-paste-home-XXXXXX";
      return fs::path(::mkdtemp(t) != nullptr ? t : "");
    }();
    ASSERT_FALSE(paste_home.empty());
    ::setenv("HOME", paste_home.c_str(), 1);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(paste_home / "Desktop", ec)) fs::remove_all(e.path(), ec);
    use_fake_rendezvous(env_.loop.reach);
    env_.server_key = [k = rz_->key_base64()] { return k; };
    env_.audio = false;
    env_.voice_call = {};
    auto a = fakes::XvfbServer::start({.screen = "320x200x24", .randr = false});
    ASSERT_TRUE(a.ok()) << a.error();
    server_x_ = std::move(a).value();
    display_ = server_x_->display();
    auto b = fakes::XvfbServer::start({.screen = "320x200x24", .randr = false});
    ASSERT_TRUE(b.ok()) << b.error();
    session_x_ = std::move(b).value();
    // This process's clipboard is screen B: opened at the first run, and
    // again at the next case's, once the screen before it has ended.
    ::setenv("DISPLAY", session_x_->display().c_str(), 1);
  }
  void TearDown() override {
    session_.reset();
    ServerProcessTest::TearDown();
  }
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
    return marivolte::testing::eventually(pred, limit, 20ms);
  }

  // Logs a session in to a fresh server, owns `paths` on the server's screen
  // and pastes the placeholder the session's screen then offers into the
  // controlling user's Desktop, which it returns.
  fs::path copy_on_server_and_paste(const std::vector<fs::path>& paths) {
    const fs::path desktop = fs::path(std::getenv("HOME")) / "Desktop";
    fs::create_directories(desktop);
    start_server();
    set_password("e2e-Paste-1");
    ui_session_interface::SessionArgs args;
    args.peer_id = "127.0.0.1:" + std::to_string(port_);
    args.password = "e2e-Paste-1";
    session_ = Session::make(std::move(args), ui_, env_);
    session_->save_field([](kmr_common::config::PeerConfig& c) { c.enable_file_copy_paste = true; });
    EXPECT_TRUE(session_->start());
    EXPECT_TRUE(ui_->wait_for("peer_info", {}, {}, 30s)) << logs();
    EXPECT_TRUE(eventually([&] { return logged("Clipboard listener subscribed: file-clipboard"); })) << logs();

    auto on_a = fakes::XClipboardClient::connect(server_x_->display());
    EXPECT_TRUE(on_a.ok()) << on_a.error();
    if (!on_a.ok()) return desktop;
    std::string uris;
    for (const fs::path& p : paths) uris += ::clipboard::file_url_of(p.string()) + "\r\n";
    EXPECT_TRUE((*on_a)->own({{"text/uri-list", uris}}));

    // Screen B now offers the peer's files; reading the list hands out the placeholder.
    auto on_b = fakes::XClipboardClient::connect(session_x_->display());
    EXPECT_TRUE(on_b.ok()) << on_b.error();
    if (!on_b.ok()) return desktop;
    std::string list;
    EXPECT_TRUE(eventually([&] {
      auto t = (*on_b)->targets(2s);
      if (!t.ok() || std::find(t->begin(), t->end(), "text/uri-list") == t->end()) return false;
      list = (*on_b)->read("text/uri-list", 5s).value_or("");
      return list.find(".veltrano_") != std::string::npos;
    })) << list << logs();
    const std::string url = list.substr(0, list.find("\r\n"));
    auto placeholder = ::clipboard::path_of_file_url(url);
    EXPECT_TRUE(placeholder) << url;
    // The file manager copies it where the user pastes.
    if (placeholder) fs::copy_file(*placeholder, desktop / fs::path(*placeholder).filename());
    return desktop;
  }

  ui_session_interface::SessionEnv env_;
  std::unique_ptr<fakes::XvfbServer> server_x_, session_x_;
  std::shared_ptr<Collector> ui_ = std::make_shared<Collector>();
  std::shared_ptr<Session> session_;
};

TEST_F(ClipboardPasteE2eTest, ATreeCopiedOnTheServerIsPastedWithTheSameBytes) {
  // What the server's user copies: a folder with a nested file, and a file
  // large enough to come in several chunks.
  const fs::path src = home_ / "copied";
  write_file(src / "Docs" / "sub" / "a.txt", "alpha\n");
  std::string big(10 * 1024 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  write_file(src / "big.bin", big);

  const fs::path desktop = copy_on_server_and_paste({src / "Docs", src / "big.bin"});
  const auto want = tree(src);
  ASSERT_TRUE(eventually([&] { return tree(desktop) == want; })) << names(desktop) << logs();
  EXPECT_TRUE(fs::is_directory(desktop / "Docs" / "sub"));
  // Nothing landed outside the folder the user pasted into.
  EXPECT_FALSE(fs::exists(desktop.parent_path() / "big.bin"));
}

// A peer's own names are its to choose: on Linux a file name may hold the
// separators of the descriptor list, so a server can offer a name that
// climbs out of the folder the user pastes into.
TEST_F(ClipboardPasteE2eTest, NamesThatClimbOutOfThePasteFolderAreRefused) {
  kmr_common::log::ScopedCapture capture;
  const fs::path src = home_ / "copied";
  write_file(src / "..\\..\\escaped.txt", "out\n");
  write_file(src / "Docs\\..\\..\\..\\deeper.txt", "out\n");

  const fs::path desktop = copy_on_server_and_paste({src / "..\\..\\escaped.txt", src / "Docs\\..\\..\\..\\deeper.txt"});
  ASSERT_TRUE(eventually([&] { return capture.contains("path traversal detected in file name"); })) << names(desktop);
  const fs::path home = desktop.parent_path();
  for (const fs::path& outside : {home / "escaped.txt", home.parent_path() / "escaped.txt", home / "deeper.txt",
                                  home.parent_path() / "deeper.txt", home.parent_path().parent_path() / "deeper.txt"}) {
    EXPECT_FALSE(fs::exists(outside)) << outside;
  }
  EXPECT_TRUE(tree(desktop).empty()) << names(desktop);
}

}  // namespace
}  // namespace marivolte::e2e
