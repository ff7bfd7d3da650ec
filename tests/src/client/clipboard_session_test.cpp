// A session's clipboard: the initial sync against a changing clipboard, what
// this side's file clipboard may send, the peer's clipboard and file
// clipboard messages; and the one client clipboard listener of a process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "client/clipboard_client_loop.hpp"
#include "client/clipboard_session.hpp"
#include "clipboard/content.hpp"
#include "clipboard/file_url.hpp"
#include "clipboard/listener.hpp"
#include "clipboard/local_file.hpp"
#include "clipboard_file/clipboard_file.hpp"
#include "protocol/clipboard_rules.hpp"
#include "tests/src/client/clipboard_text.hpp"
#include "tests/base/fs/fs_test_util.hpp"
#include "tests/fakes/platform/fake_pasteboard.hpp"
#include "tests/kmr_common/config/config_fixture.hpp"
#include "kmr_common/config/local_config.hpp"

namespace marivolte::client {
namespace {

using marivolte::testing::text_item;
using marivolte::testing::text_of;

using Kind = platform::ClipboardItemKind;
using C = kmr::Cliprdr::UnionCase;

class FakeContext : public ClipboardSessionContext {
 public:
  bool is_clipboard_enabled() const override { return clipboard.load(); }
  bool is_file_clipboard_enabled() const override { return file_clipboard; }
  bool has_peer_info() const override { return peer_info; }
  std::string peer_version() const override { return version; }
  std::string peer_platform() const override { return "Linux"; }
  bool view_only() const override { return view; }
  bool file_copy_paste() const override { return copy_paste; }
  bool server_file_transfer_enabled() const override { return server_files; }
  std::string peer_option(std::string_view key) const override {
    auto it = options.find(std::string(key));
    return it == options.end() ? "" : it->second;
  }
  std::string session_id() const override { return "sid-1"; }
  int32_t clip_conn_id() const override { return 7; }
  std::optional<int32_t> registered_clip_conn_id() const override { return registered; }
  void sync_clipboard_to_sessions(const kmr::Message& m, bool file, std::optional<std::string> except) override {
    synced.push_back({text_of(m), file, except.value_or("")});
  }
  void msgbox(const std::string& type, const std::string& title, const std::string& text,
              const std::string&) override {
    boxes.push_back(type + "|" + title + "|" + text);
  }
  bool queue_initial_clipboard(std::optional<kmr::Message> m, uint64_t seq) override {
    std::lock_guard lock(mu);
    results.emplace_back(std::move(m), seq);
    cv.notify_all();
    return true;
  }
  // The next InitialClipboard the worker queued.
  std::pair<std::optional<kmr::Message>, uint64_t> next_result() {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !results.empty(); }));
    if (results.empty()) return {};
    auto r = std::move(results.front());
    results.pop_front();
    return r;
  }

  std::atomic<bool> clipboard{true};
  bool file_clipboard = true, peer_info = true, view = false, copy_paste = true, server_files = true;
  std::string version = "1.4.2";
  std::map<std::string, std::string> options;
  std::optional<int32_t> registered = 7;
  struct Synced {
    std::string text;
    bool file;
    std::string except;
    friend bool operator==(const Synced&, const Synced&) = default;
  };
  std::vector<Synced> synced;
  std::vector<std::string> boxes;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::optional<kmr::Message>, uint64_t>> results;
};

class SessionClipboardTest : public ::testing::Test {
 protected:
  SessionClipboardTest() {
    deps_.access = &access_;
    deps_.sequence = [this] { return sequence_.load(); };
    deps_.file_context = &file_context_;
    deps_.files = &files_;
  }
  // Runs the initial sync to its command; the counter moves by `changes` while the clipboard is read.
  std::optional<kmr::Message> initial(SessionClipboard& clip) {
    auto [m, seq] = ctx_.next_result();
    return clip.on_initial_clipboard(std::move(m), seq);
  }
  void set_text(const std::string& t) { ASSERT_TRUE(board_.write({text_item(t)}).ok()); }

  fakes::FakePasteboard board_;
  marivolte::clipboard::ClipboardAccess access_{
      marivolte::clipboard::ClipboardAccess::Options{&board_, [](std::chrono::milliseconds) {}}};
  std::atomic<uint64_t> sequence_{0};
  int context_makes_ = 0;
  clipboard_file::FileClipboardContext file_context_{
      [this]() -> kmr_common::Result<std::unique_ptr<::clipboard::PasteboardContext>> {
        ++context_makes_;
        return kmr_common::make_error("no pasteboard here");
      }};
  ::clipboard::LocalFileServer files_;
  FakeContext ctx_;
  SessionClipboardDeps deps_;
};

TEST_F(SessionClipboardTest, InitialSyncSendsTheClipboardOnce) {
  set_text("hello");
  SessionClipboard clip(ctx_, deps_);
  clip.sync_initial_clipboard();
  EXPECT_TRUE(clip.initial_clipboard_pending());
  auto m = initial(clip);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(text_of(*m), "hello");
  EXPECT_FALSE(clip.initial_clipboard_pending());
  // A late duplicate finds nothing pending.
  EXPECT_FALSE(clip.on_initial_clipboard(m, sequence_.load()).has_value());
}

TEST_F(SessionClipboardTest, AChangeWhileReadingStartsOverWithTheNewerClipboard) {
  set_text("old");
  SessionClipboard clip(ctx_, deps_);
  clip.sync_initial_clipboard();
  auto [m, seq] = ctx_.next_result();
  set_text("new");
  ++sequence_;
  EXPECT_FALSE(clip.on_initial_clipboard(std::move(m), seq).has_value());
  EXPECT_TRUE(clip.initial_clipboard_pending());
  auto again = initial(clip);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(text_of(*again), "new");
}

TEST_F(SessionClipboardTest, InitialResultIsDroppedWhenSomethingNewerWentOrNothingIsThere) {
  struct Case {
    std::string what;
    std::function<void(SessionClipboard&)> meanwhile;
    bool empty_board, enabled;
  };
  const std::vector<Case> cases{
      {"listener sent first", [](SessionClipboard& c) { c.clipboard_sent(); }, false, true},
      {"peer's clipboard arrived", [](SessionClipboard& c) {
         kmr::Message m;
         m.mut_clipboard().content = kmr_common::Bytes::from_string("theirs");
         c.on_peer_clipboard(m, false);
       }, false, true},
      {"empty clipboard", [](SessionClipboard&) {}, true, true},
      {"view-only session", [](SessionClipboard&) {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.empty_board) set_text("mine");
    if (c.empty_board) {
      ASSERT_TRUE(board_.write({}).ok());
    }
    ctx_.clipboard = c.enabled;
    SessionClipboard clip(ctx_, deps_);
    clip.sync_initial_clipboard();
    auto [m, seq] = ctx_.next_result();
    if (!c.enabled || c.empty_board) {
      EXPECT_FALSE(m.has_value());
    }
    c.meanwhile(clip);
    EXPECT_FALSE(clip.on_initial_clipboard(std::move(m), seq).has_value());
    EXPECT_FALSE(clip.initial_clipboard_pending());
    access_.drain_writes();  // the peer's write lands before the next case's clipboard
  }
}

TEST_F(SessionClipboardTest, NoInitialSyncWithoutPeerInfo) {
  ctx_.peer_info = false;
  SessionClipboard clip(ctx_, deps_);
  clip.sync_initial_clipboard();
  EXPECT_FALSE(clip.initial_clipboard_pending());
}

kmr::Cliprdr cliprdr(C kind) {
  kmr::Cliprdr c;
  switch (kind) {
    case C::kReady: c.mut_ready(); break;
    case C::kFormatList: c.mut_format_list(); break;
    case C::kFormatListResponse: c.mut_format_list_response(); break;
    case C::kFormatDataRequest: c.mut_format_data_request(); break;
    case C::kFormatDataResponse: c.mut_format_data_response(); break;
    case C::kFileContentsRequest: c.mut_file_contents_request(); break;
    case C::kFileContentsResponse: c.mut_file_contents_response(); break;
    case C::kTryEmpty: c.mut_try_empty(); break;
    case C::kFiles: c.mut_files(); break;
    default: break;
  }
  return c;
}

// Without the right to move files the session still answers the peer, but
// never offers files or asks for data.
TEST_F(SessionClipboardTest, LocalFileClipboardMessagesUnderPermissions) {
  struct Case {
    bool view, server_files, copy_paste;
    std::vector<C> sent;
  };
  const std::vector<C> all{C::kReady, C::kFormatList, C::kFormatListResponse, C::kFormatDataRequest,
                           C::kFormatDataResponse, C::kFileContentsRequest, C::kFileContentsResponse, C::kTryEmpty,
                           C::kFiles};
  const std::vector<C> answers{C::kFormatListResponse, C::kFormatDataResponse, C::kFileContentsRequest,
                               C::kFileContentsResponse, C::kTryEmpty, C::kFiles};
  for (const Case& c : std::vector<Case>{{false, true, true, all},
                                         {true, true, true, answers},
                                         {false, false, true, answers},
                                         {false, true, false, answers}}) {
    ctx_.view = c.view;
    ctx_.server_files = c.server_files;
    ctx_.copy_paste = c.copy_paste;
    SessionClipboard clip(ctx_, deps_);
    std::vector<C> sent;
    for (C kind : all) {
      for (const auto& m : clip.on_local_clip_file(cliprdr(kind))) sent.push_back(m.cliprdr().union_case());
    }
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(SessionClipboardTest, LocalFileClipboardBeforeLogin) {
  ctx_.peer_info = false;
  SessionClipboard clip(ctx_, deps_);
  EXPECT_TRUE(clip.on_local_clip_file(ClipboardNotice{"error", "Clipboard", "failed"}).empty());
  EXPECT_EQ(ctx_.boxes, std::vector<std::string>{"error|Clipboard|failed"});
  EXPECT_TRUE(clip.on_local_clip_file(cliprdr(C::kFormatList)).empty());
}

TEST_F(SessionClipboardTest, SentFormatListDropsALaterInitialResult) {
  set_text("mine");
  SessionClipboard clip(ctx_, deps_);
  clip.sync_initial_clipboard();
  auto [m, seq] = ctx_.next_result();
  EXPECT_EQ(clip.on_local_clip_file(cliprdr(C::kFormatList)).size(), 1u);
  EXPECT_FALSE(clip.on_initial_clipboard(std::move(m), seq).has_value());
}

TEST_F(SessionClipboardTest, PeerFileClipboardMessages) {
  struct Case {
    std::string what;
    C kind;
    std::function<void(FakeContext&)> setup;
    std::vector<C> answered;
    int context_makes;
  };
  const auto none = [](FakeContext&) {};
  const std::vector<Case> cases{
      {"data request answered: nothing served", C::kFormatDataRequest, none, {C::kFormatDataResponse}, 1},
      {"before login", C::kFormatDataRequest, [](FakeContext& x) { x.peer_info = false; }, {}, 0},
      {"files never decode", C::kFiles, none, {}, 0},
      {"format list of another session", C::kFormatList, [](FakeContext& x) { x.registered = 8; }, {}, 0},
      {"format list, none registered", C::kFormatList, [](FakeContext& x) { x.registered.reset(); }, {}, 0},
      {"ready without file copy", C::kReady, [](FakeContext& x) { x.file_clipboard = false; }, {}, 0},
      {"format list without file copy", C::kFormatList, [](FakeContext& x) { x.file_clipboard = false; }, {}, 0},
      {"data request without file copy", C::kFormatDataRequest, [](FakeContext& x) { x.file_clipboard = false; },
       {C::kFormatDataResponse}, 1},
      {"old peer", C::kFormatDataRequest, [](FakeContext& x) { x.version = "1.3.7"; }, {}, 1},
      {"format list to the context", C::kFormatList, none, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeContext ctx;
    c.setup(ctx);
    context_makes_ = 0;
    SessionClipboard clip(ctx, deps_);
    std::vector<C> answered;
    for (const auto& m : clip.on_peer_cliprdr(cliprdr(c.kind))) answered.push_back(m.cliprdr().union_case());
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(context_makes_, c.context_makes);
  }
}

TEST_F(SessionClipboardTest, PeerClipboardIsWrittenUnlessTheSessionRefusesIt) {
  struct Case {
    std::map<std::string, std::string> options;
    bool between_sessions;
    std::string written;
    size_t synced;
  };
  for (const Case& c : std::vector<Case>{{{}, false, "theirs", 0},
                                         {{}, true, "theirs", 1},
                                         {{{"view-only", "Y"}}, true, "", 0},
                                         {{{"disable-clipboard", "Y"}}, true, "", 0}}) {
    ASSERT_TRUE(board_.write({}).ok());
    FakeContext ctx;
    ctx.options = c.options;
    SessionClipboard clip(ctx, deps_);
    kmr::Message m;
    m.mut_multi_clipboards().clipboards.resize(1);
    m.mut_multi_clipboards().clipboards[0].content = kmr_common::Bytes::from_string("theirs");
    clip.on_peer_clipboard(m, c.between_sessions);
    access_.drain_writes();
    std::string written;
    for (const auto& i : board_.items) {
      if (i.kind == Kind::Text) written = i.text;
    }
    EXPECT_EQ(written, c.written);
    ASSERT_EQ(ctx.synced.size(), c.synced);
    if (c.synced) {
      EXPECT_EQ(ctx.synced[0], (FakeContext::Synced{"theirs", false, "sid-1"}));
    }
  }
}

// The process's one client clipboard listener, on a clipboard in memory.
class ClientClipboardLoopTest : public ::testing::Test {
 protected:
  void TearDown() override { stop_client_clipboard_loop(); }

  ClientClipboardDeps deps(bool text, bool file) {
    ClientClipboardDeps d;
    d.access = &access_;
    d.listener = &listener_;
    d.files = &files_;
    d.sessions.text_wanted = [text] { return text; };
    d.sessions.file_wanted = [file] { return file; };
    d.sessions.sync_clipboard_to_sessions = [this](const kmr::Message& m, bool is_file) {
      std::lock_guard lock(mu_);
      offered_.emplace_back(is_file ? "files" : text_of(m));
      cv_.notify_all();
    };
    return d;
  }
  std::string next_offer() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !offered_.empty(); })) return "(none)";
    std::string s = offered_.front();
    offered_.pop_front();
    return s;
  }

  fakes::FakePasteboard board_;
  marivolte::clipboard::ClipboardAccess access_{
      marivolte::clipboard::ClipboardAccess::Options{&board_, [](std::chrono::milliseconds) {}}};
  marivolte::clipboard::ClipboardListener listener_{board_, std::chrono::milliseconds(5)};
  ::clipboard::LocalFileServer files_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> offered_;
};

TEST_F(ClientClipboardLoopTest, OneLoopPerProcessOffersEachChange) {
  ASSERT_TRUE(start_client_clipboard_loop(deps(true, true)));
  EXPECT_FALSE(start_client_clipboard_loop(deps(true, true)));
  ASSERT_TRUE(listener_.wait_subscribed("client-clipboard", std::chrono::seconds(10)));
  ASSERT_TRUE(board_.write({text_item("copied")}).ok());
  EXPECT_EQ(next_offer(), "copied");

  // Copied files: only the file list is offered for that change.
  base::fs::testing::TempDir dir;
  base::fs::testing::write_file(dir / "a.txt", "a");
  platform::ClipboardItem urls;
  urls.kind = Kind::FileUrls;
  urls.urls = {::clipboard::file_url_of((dir / "a.txt").string())};
  ASSERT_TRUE(board_.write({urls, text_item("also text")}).ok());
  EXPECT_EQ(next_offer(), "files");
  stop_client_clipboard_loop();
  EXPECT_FALSE(client_clipboard_loop_running());
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(offered_.empty());
  }
  // A later login starts it again.
  EXPECT_TRUE(start_client_clipboard_loop(deps(true, false)));
}

TEST_F(ClientClipboardLoopTest, WithoutAClipboardNothingStarts) {
  ClientClipboardDeps d = deps(true, true);
  d.access = nullptr;
  EXPECT_FALSE(start_client_clipboard_loop(std::move(d)));
  EXPECT_FALSE(client_clipboard_loop_running());
  EXPECT_TRUE(start_client_clipboard_loop(deps(true, true)));
}

// A window closed mid-session ends the process with the loop still running.
TEST_F(ClientClipboardLoopTest, AProcessThatEndsWithTheLoopRunningExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!start_client_clipboard_loop(deps(true, true))) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

class AllowSyncBetweenSessions : public kmr_common::config::ConfigFixture {};

TEST_F(AllowSyncBetweenSessions, OnlyYTurnsItOn) {
  EXPECT_FALSE(allow_sync_clipboard_between_sessions());
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{{"N", false}, {"Y", true}, {"", false}}) {
    kmr_common::config::LocalConfig::set_option("allow-sync-clipboard-between-sessions", value);
    EXPECT_EQ(allow_sync_clipboard_between_sessions(), on) << value;
  }
}

}  // namespace
}  // namespace marivolte::client
