// The clipboard part behind the real session loop: the peer's clipboard
// reaches the local pasteboard, the peer's file requests are answered on the
// loop's stream, this side's file-clipboard channel feeds the peer, and the
// initial sync is sent once and never after something newer.
#include "client/clipboard_loop_part.hpp"

#include <condition_variable>
#include <thread>

#include "clipboard/channels.hpp"
#include "clipboard/content.hpp"
#include "clipboard/local_file.hpp"
#include "clipboard_file/clipboard_file.hpp"
#include "protocol/clipboard_rules.hpp"
#include "tests/src/client/clipboard_text.hpp"
#include "tests/fakes/platform/fake_pasteboard.hpp"
#include "tests/src/client/loop_fixture.hpp"

namespace marivolte::client::testing {
namespace {

using marivolte::testing::text_item;
using marivolte::testing::text_of;

using C = kmr::Cliprdr::UnionCase;

// The session as the part asks it; the initial result is held until the test lets it go.
class HeldContext final : public ClipboardSessionContext {
 public:
  bool is_clipboard_enabled() const override { return true; }
  bool is_file_clipboard_enabled() const override { return true; }
  bool has_peer_info() const override { return peer_info.load(); }
  std::string peer_version() const override { return "1.5.5"; }
  std::string peer_platform() const override { return "Linux"; }
  bool view_only() const override { return false; }
  bool file_copy_paste() const override { return true; }
  bool server_file_transfer_enabled() const override { return true; }
  std::string peer_option(std::string_view key) const override { return key == "sync-init-clipboard" ? "Y" : ""; }
  std::string session_id() const override { return "1"; }
  int32_t clip_conn_id() const override { return -1; }  // the part's own id wins
  std::optional<int32_t> registered_clip_conn_id() const override { return std::nullopt; }
  void sync_clipboard_to_sessions(const kmr::Message&, bool, std::optional<std::string>) override {}
  void msgbox(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  bool queue_initial_clipboard(std::optional<kmr::Message> m, uint64_t seq) override {
    std::lock_guard g(mu);
    held.emplace(SessionCommand::InitialClipboard{std::move(m), seq});
    cv.notify_all();
    return true;
  }
  SessionCommand::InitialClipboard take() {
    std::unique_lock g(mu);
    EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return held.has_value(); }));
    auto r = std::move(held).value_or(SessionCommand::InitialClipboard{});
    held.reset();
    return r;
  }

  void refresh_file_clipboard_wish() override { ++wish_refreshes; }

  std::atomic<bool> peer_info{false};
  int wish_refreshes = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SessionCommand::InitialClipboard> held;
};

class ClipboardPartTest : public LoopTest {
 protected:
  void start_with_part() {
    LoopClipboardDeps d;
    d.clipboard.access = &access_;
    d.clipboard.sequence = [this] { return board_.change_count(); };
    d.clipboard.file_context = &file_context_;
    d.clipboard.files = &files_;
    d.channels = &channels_;
    d.peer_id = "123456789";
    d.start_listener = [this] { ++listener_starts_; };
    part_ = std::make_shared<LoopClipboardPart>(ctx_, std::move(d), io_.get_executor());
    LoopParts p = parts();
    p.clipboard = part_;
    start(true, p);
  }
  void log_in_now() {
    ctx_.peer_info = true;
    log_in();
  }
  std::vector<C> sent_cliprdr() const {
    std::vector<C> out;
    for (const auto& m : sent_) {
      if (m.has_cliprdr()) out.push_back(m.cliprdr().union_case());
    }
    return out;
  }
  std::vector<std::string> sent_texts() const {
    std::vector<std::string> out;
    for (const auto& m : sent_) {
      if (m.has_clipboard() || m.has_multi_clipboards()) out.push_back(text_of(m));
    }
    return out;
  }
  // Waits (bounded) for the drain thread to hand an item over.
  void pump_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  fakes::FakePasteboard board_;
  marivolte::clipboard::ClipboardAccess access_{
      marivolte::clipboard::ClipboardAccess::Options{&board_, [](std::chrono::milliseconds) {}}};
  clipboard_file::FileClipboardContext file_context_{
      []() -> kmr_common::Result<std::unique_ptr<::clipboard::PasteboardContext>> {
        return kmr_common::make_error("no pasteboard here");
      }};
  ::clipboard::LocalFileServer files_;
  ::clipboard::ClipFileChannels channels_;
  HeldContext ctx_;
  int listener_starts_ = 0;
  std::shared_ptr<LoopClipboardPart> part_;
};

TEST_F(ClipboardPartTest, PeerClipboardAndFileRequestsGoThroughTheLoop) {
  start_with_part();
  log_in_now();
  EXPECT_EQ(listener_starts_, 1);

  kmr::Message clip;
  clip.mut_multi_clipboards().clipboards.resize(1);
  clip.mut_multi_clipboards().clipboards[0].content = kmr_common::Bytes::from_string("theirs");
  peer_send(clip);
  access_.drain_writes();
  std::string written;
  for (const auto& i : board_.items) {
    if (i.kind == platform::ClipboardItemKind::Text) written = i.text;
  }
  EXPECT_EQ(written, "theirs");
  // The peer's clipboard is newer than whatever the initial read finds.
  EXPECT_FALSE(part_->initial_clipboard_pending());

  // Logged in, frames above the pre-login limit pass (a large clipboard, a file range).
  const std::string large(2 << 20, 'x');
  clip.mut_multi_clipboards().clipboards[0].content = kmr_common::Bytes::from_string(large);
  peer_send(clip);
  access_.drain_writes();
  EXPECT_FALSE(ended_);
  written.clear();
  for (const auto& i : board_.items) {
    if (i.kind == platform::ClipboardItemKind::Text) written = i.text;
  }
  EXPECT_EQ(written.size(), large.size());

  // Nothing was copied here: the data request gets a failed answer on the loop's stream.
  kmr::Message req;
  req.mut_cliprdr().mut_format_data_request();
  peer_send(req);
  ASSERT_EQ(sent_cliprdr(), std::vector<C>{C::kFormatDataResponse});
  EXPECT_EQ(sent_.back().cliprdr().format_data_response().msg_flags, protocol::kCliprdrFail);
}

TEST_F(ClipboardPartTest, LocalFileClipboardMessagesReachThePeer) {
  start_with_part();
  const int32_t id = part_->clip_conn_id();
  ASSERT_GT(id, 0);
  EXPECT_EQ(channels_.clip_channel_registered("123456789"), id);

  log_in_now();
  ASSERT_TRUE(channels_.send_clip_file_to_conn(id, protocol::file_format_list()).ok());
  pump_until([&] { return !sent_cliprdr().empty(); });
  EXPECT_EQ(sent_cliprdr(), std::vector<C>{C::kFormatList});

  // The run's end takes the channel away.
  command(SessionCommand::Close{});
  EXPECT_TRUE(ended_);
  loop_.reset();
  part_.reset();
  auto gone = channels_.send_clip_file_to_conn(id, protocol::file_format_list());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "invalid request: conn_id not found");
}

struct InitialCase {
  std::string what;
  // Runs while the initial read's result is held.
  std::function<void(ClipboardPartTest&)> meanwhile;
  std::vector<std::string> sent;
};
void PrintTo(const InitialCase& c, std::ostream* o) { *o << c.what; }

class InitialSyncTest : public ClipboardPartTest, public ::testing::WithParamInterface<InitialCase> {
 public:
  void send_own(const std::string& t) {
    kmr::Message own;
    own.mut_clipboard().content = kmr_common::Bytes::from_string(t);
    command(SessionCommand::Message{own});
  }
  void copy(const std::string& t) { ASSERT_TRUE(board_.write({text_item(t)}).ok()); }
  HeldContext& ctx() { return ctx_; }
};

TEST_P(InitialSyncTest, SentOnceAndNeverAfterSomethingNewer) {
  copy("mine");
  start_with_part();
  log_in_now();
  auto first = ctx_.take();
  GetParam().meanwhile(*this);
  command(SessionCommand::InitialClipboard{std::move(first)});
  if (part_->initial_clipboard_pending()) command(SessionCommand::InitialClipboard{ctx_.take()});
  EXPECT_EQ(sent_texts(), GetParam().sent);
  EXPECT_FALSE(part_->initial_clipboard_pending());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitialSyncTest,
    ::testing::Values(InitialCase{"nothing meanwhile", [](ClipboardPartTest&) {}, {"mine"}},
                      InitialCase{"own clipboard sent first",
                                  [](ClipboardPartTest& f) { static_cast<InitialSyncTest&>(f).send_own("own"); },
                                  {"own"}},
                      InitialCase{"local clipboard changed: read again",
                                  [](ClipboardPartTest& f) { static_cast<InitialSyncTest&>(f).copy("newer"); },
                                  {"newer"}}),
    [](const auto& param) { return std::to_string(param.index); });

TEST_F(ClipboardPartTest, ARevokedFilePermissionTakesTheRemotePastesPlaceholderOffTheClipboard) {
  using Kind = platform::ClipboardItemKind;
  auto urls = [](std::vector<std::string> u) {
    platform::ClipboardItem i;
    i.kind = Kind::FileUrls;
    i.urls = std::move(u);
    return std::vector<platform::ClipboardItem>{i};
  };
  auto permission = [](bool on) {
    kmr::Message m;
    m.mut_misc().mut_permission_info().permission = kmr::PermissionInfo::Permission::File;
    m.mut_misc().mut_permission_info().enabled = on;
    return m;
  };
  const std::string placeholder = "file:///tmp/.veltrano_0b0c6f0e-5a3e-4a57-9d2f-3f6b5c1d2e4a";
  struct Case {
    const char* name;
    bool enabled;
    std::vector<platform::ClipboardItem> before;
    bool replaced;
  };
  const Case cases[] = {
      {"revoked: the placeholder goes", false, urls({placeholder}), true},
      {"granted: nothing is emptied", true, urls({placeholder}), false},
      {"revoked: the user's own files stay", false, urls({"file:///home/u/a.txt"}), false},
      {"revoked: a placeholder among others is not ours alone", false, urls({placeholder, "file:///home/u/a.txt"}),
       false},
  };
  start_with_part();
  log_in_now();
  int refreshes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board_.items = c.before;
    peer_send(permission(c.enabled));
    access_.drain_writes();
    EXPECT_EQ(ctx_.wish_refreshes, ++refreshes);
    if (c.replaced) {
      ASSERT_EQ(board_.items.size(), 2u);
      EXPECT_EQ(board_.items[0].kind, Kind::Text);
      EXPECT_TRUE(board_.items[0].text.empty());
      EXPECT_EQ(board_.items[1].special_name, "dyn.com.veltrano.owner");
      ASSERT_EQ(board_.items[1].data.size(), 1u);
      EXPECT_EQ(board_.items[1].data.data()[0], 2);  // written by the controlling side
    } else {
      EXPECT_EQ(board_.items.size(), c.before.size());
      EXPECT_EQ(board_.items[0].urls, c.before[0].urls);
    }
  }
  // The end of the run reports its clipboard channel, whose files are emptied next.
  const int32_t id = part_->clip_conn_id();
  command(SessionCommand::Close{});
  EXPECT_TRUE(ended_);
  EXPECT_EQ(session_->last_disconnect_clip_conn_id, id);
}

}  // namespace
}  // namespace marivolte::client::testing
