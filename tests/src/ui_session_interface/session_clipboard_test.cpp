// The session's clipboard and voice-call parts in its real runs: the peer's
// clipboard reaches the local one, a local copy reaches the peer once (never
// the peer's own text sent back), the registry hands changes to the sessions
// that take them; an accepted call sends this side's audio until it ends.
#include <random>
#include <thread>

#include "clipboard/channels.hpp"
#include "clipboard/content.hpp"
#include "clipboard/listener.hpp"
#include "clipboard/local_file.hpp"
#include "kmr_common/compress/compress.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/clipboard_rules.hpp"
#include "tests/fakes/platform/fake_pasteboard.hpp"
#include "tests/src/client/clipboard_text.hpp"
#include "tests/src/ui_session_interface/session_fixture.hpp"
#include "tests/support/peak_rss.hpp"

namespace marivolte::ui_session_interface::testing {
namespace {

using marivolte::testing::text_item;
using marivolte::testing::text_of;

using client::SessionCommand;

bool is_clip(const kmr::Message& m) { return m.has_clipboard() || m.has_multi_clipboards(); }

class SessionClipboardTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    adjust_env_ = [this](SessionEnv& env) {
      env.clipboard.open = [this]() -> kmr_common::Result<clipboard::ClipboardHandles> {
        return clipboard::ClipboardHandles{&access_, &listener_};
      };
      env.clipboard.file_context = &file_context_;
      env.clipboard.files = &files_;
      env.clipboard.channels = &channels_;
    };
  }
  void TearDown() override {
    // The registry lets go first, so the sessions end before the clipboard they use.
    for (const auto& s : registry_.all_sessions()) registry_.remove(s->peer_id(), s->conn_type());
    SessionTest::TearDown();
  }
  std::string local_text() {
    for (const auto& i : board_.items) {
      if (i.kind == platform::ClipboardItemKind::Text) return i.text;
    }
    return "";
  }
  // The session's writer thread puts the peer's clipboard in place (bounded).
  bool wait_local(const std::string& t) {
    for (int i = 0; i < 2000; ++i) {
      access_.drain_writes();
      if (local_text() == t) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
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

TEST_F(SessionClipboardTest, PeerAndLocalClipboardCrossOnceEach) {
  auto s = make();
  registry_.insert(s);
  connect(*s);
  // The login started the client clipboard listener for the registry.
  EXPECT_TRUE(listener_.wait_subscribed("client-clipboard", std::chrono::seconds(10)));
  EXPECT_TRUE(registry_.clipboard_wishes().first);

  kmr::Message theirs;
  theirs.mut_multi_clipboards().clipboards.resize(1);
  theirs.mut_multi_clipboards().clipboards[0].content = kmr_common::Bytes::from_string("theirs");
  peer_.send(theirs);
  ASSERT_TRUE(wait_local("theirs"));

  ASSERT_TRUE(board_.write({text_item("mine")}).ok());
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) { return is_clip(m) && text_of(m) == "mine"; }));
  s->send(SessionCommand::Close{});
  ASSERT_TRUE(peer_.run_until([&] { return peer_.closed(0); }));
  std::vector<std::string> texts;
  for (const auto& m : sent_where(is_clip)) texts.push_back(text_of(m));
  EXPECT_EQ(texts, std::vector<std::string>{"mine"});
  // The run's end: nobody is connected, the listener and the channel are gone.
  ASSERT_TRUE(peer_.run_until([&] { return !client::client_clipboard_loop_running(); }));
  EXPECT_EQ(registry_.clipboard_wishes(), (std::pair<bool, bool>{false, false}));
  EXPECT_TRUE(peer_.run_until([&] { return !channels_.clip_channel_registered("123456789").has_value(); }));
}

// A few KB each that stand for 256 MiB of text: one MultiClipboards of four
// is refused within the budget; an honest 10 MiB text after it lands.
TEST_F(SessionClipboardTest, PeerClipboardBombsAreRefusedWithinTheBudgetAndAnHonestTextLands) {
  auto s = make();
  registry_.insert(s);
  connect(*s);
  kmr::Message bombs;
  {
    const std::vector<uint8_t> zeros(size_t{256} << 20);
    kmr::Clipboard bomb;
    bomb.format = kmr::ClipboardFormat::Text;
    bomb.compress = true;
    bomb.content = kmr_common::compress(zeros);
    ASSERT_LT(bomb.content.size(), 64u << 10);
    bombs.mut_multi_clipboards().clipboards.assign(4, bomb);
  }
  std::string honest(size_t{10} << 20, 'a');
  std::mt19937 rng(7);
  for (char& ch : honest) ch = static_cast<char>('a' + rng() % 26);
  kmr::Message text;
  text.mut_multi_clipboards().clipboards.push_back(protocol::make_clipboard_item(
      kmr::ClipboardFormat::Text, kmr_common::Bytes::from_string(honest), protocol::transport_compress()));
  kmr_common::log::ScopedCapture capture;
  marivolte::testing::reset_peak_rss();
  const size_t before = marivolte::testing::peak_rss();
  const uint64_t changes = board_.changes;
  peer_.send(bombs);
  peer_.send(text);
  ASSERT_TRUE(wait_local(honest));
  EXPECT_LT(marivolte::testing::peak_rss() - before, size_t{200} << 20);
  EXPECT_TRUE(capture.contains("Refused 4 of 4 clipboard item(s)"));
  EXPECT_EQ(board_.changes, changes + 1);
}

TEST_F(SessionClipboardTest, RegistryHandsChangesToTheSessionsThatTakeThem) {
  auto a = make(kmr::ConnType::DEFAULT_CONN, "111111111");
  auto b = make(kmr::ConnType::DEFAULT_CONN, "222222222");
  auto files = make(kmr::ConnType::FILE_TRANSFER, "333333333");
  for (const auto& s : {a, b, files}) registry_.insert(s);
  connect(*a);
  b->set_peer_permission(kmr::PermissionInfo::Permission::Clipboard, false);

  kmr::Message m;
  m.mut_multi_clipboards().clipboards.resize(1);
  m.mut_multi_clipboards().clipboards[0].content = kmr_common::Bytes::from_string("x");
  uint64_t a_number = 0;
  {
    auto& sh = a->login_config();
    std::shared_lock g(sh.mu);
    a_number = sh.lc.session_id;
  }
  // From a's peer: a is left out; b refuses the clipboard; files never takes one.
  sync_clipboard_to_sessions(registry_, m, false, a_number);
  // A local change: a takes it.
  sync_clipboard_to_sessions(registry_, m, false, std::nullopt);
  ASSERT_TRUE(peer_.wait_for(is_clip));
  // A file list needs a peer of 1.3.8 or later that takes files.
  a->save_field([](kmr_common::config::PeerConfig& c) { c.enable_file_copy_paste = true; });
  kmr::Message list;
  list.mut_cliprdr().mut_format_list();
  sync_clipboard_to_sessions(registry_, list, true, std::nullopt);
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& x) { return x.has_cliprdr(); }));
  EXPECT_EQ(sent_where(is_clip).size(), 1u);

  // Without the keyboard the peer's session no longer wants the clipboard.
  any_session_enables_clipboard(registry_);
  EXPECT_TRUE(registry_.clipboard_wishes().first);
  a->set_peer_permission(kmr::PermissionInfo::Permission::Keyboard, false);
  any_session_enables_clipboard(registry_);
  EXPECT_FALSE(registry_.clipboard_wishes().first);
}

TEST_F(SessionClipboardTest, TurningFileCopyAndPasteOffTakesTheRemotePastesPlaceholderOffTheClipboard) {
  auto s = make();
  s->save_field([](kmr_common::config::PeerConfig& c) { c.enable_file_copy_paste = true; });
  platform::ClipboardItem pasted;
  pasted.kind = platform::ClipboardItemKind::FileUrls;
  pasted.urls = {"file:///tmp/.veltrano_0b0c6f0e-5a3e-4a57-9d2f-3f6b5c1d2e4a"};
  board_.items = {pasted};
  {
    auto& sh = s->login_config();
    std::unique_lock g(sh.mu);
    ASSERT_TRUE(sh.lc.toggle_option("enable-file-copy-paste"));
  }
  access_.drain_writes();
  ASSERT_EQ(board_.items.size(), 2u);
  EXPECT_EQ(board_.items[0].kind, platform::ClipboardItemKind::Text);
  EXPECT_TRUE(board_.items[0].text.empty());
}

TEST_F(SessionClipboardTest, ASessionThatEndsHandsTheLocalClipboardToTheCurrentOne) {
  ASSERT_TRUE(board_.write({text_item("mine")}).ok());
  auto a = make(kmr::ConnType::DEFAULT_CONN, "111111111");
  auto b = make(kmr::ConnType::DEFAULT_CONN, "222222222");
  for (const auto& s : {a, b}) registry_.insert(s);
  connect(*a);  // stream 0
  connect(*b);  // stream 1
  a->attach_ui(ui_id(1));
  registry_.set_cur_session_id(ui_id(1));
  auto to_a = [&] {
    size_t n = 0;
    for (size_t i = 0; i < peer_.received.size(); ++i) {
      if (peer_.received_on[i] == 0 && is_clip(peer_.received[i]) && text_of(peer_.received[i]) == "mine") ++n;
    }
    return n;
  };
  const size_t before = to_a();
  b->send(SessionCommand::Close{});
  ASSERT_TRUE(peer_.run_until([&] { return peer_.closed(1); }));
  ASSERT_TRUE(peer_.run_until([&] { return to_a() == before + 1; })) << to_a();
}

// A capture service that hands its subscriber to the test.
class FakeAudioService final : public server::Service {
 public:
  std::string name() const override { return "audio"; }
  void on_subscribe(server::connection::ConnInner conn) override {
    std::lock_guard g(mu);
    sub.emplace(std::move(conn));
  }
  void on_unsubscribe(int32_t) override {
    std::lock_guard g(mu);
    sub.reset();
    ++unsubscribed;
  }
  bool is_subed(int32_t) const override { return sub.has_value(); }
  void join() override { ++joined; }
  std::optional<std::string> get_option(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> set_option(std::string_view, std::string_view) override { return std::nullopt; }
  bool ok() const override { return true; }

  mutable std::mutex mu;
  std::optional<server::connection::ConnInner> sub;
  std::atomic<int> unsubscribed{0}, joined{0};
};

TEST_F(SessionTest, AcceptedVoiceCallSendsThisSidesAudioUntilItEnds) {
  auto service = std::make_shared<FakeAudioService>();
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> restarts;
  adjust_env_ = [&](SessionEnv& env) {
    env.voice_call.open_service = [service]() -> kmr_common::Result<std::unique_ptr<server::Service>> {
      // The session owns the box; the test keeps the state through the shared handle.
      struct Box final : server::Service {
        explicit Box(std::shared_ptr<FakeAudioService> shared) : s(std::move(shared)) {}
        std::string name() const override { return s->name(); }
        void on_subscribe(server::connection::ConnInner c) override { s->on_subscribe(std::move(c)); }
        void on_unsubscribe(int32_t id) override { s->on_unsubscribe(id); }
        bool is_subed(int32_t id) const override { return s->is_subed(id); }
        void join() override { s->join(); }
        std::optional<std::string> get_option(std::string_view k) const override { return s->get_option(k); }
        std::optional<std::string> set_option(std::string_view k, std::string_view v) override {
          return s->set_option(k, v);
        }
        bool ok() const override { return true; }
        std::shared_ptr<FakeAudioService> s;
      };
      return std::unique_ptr<server::Service>(std::make_unique<Box>(service));
    };
    env.voice_call.default_input_device = [] { return std::optional<std::string>("mic"); };
    env.voice_call.restart = [&](std::optional<std::string> d, bool replace) {
      std::lock_guard g(mu);
      restarts.emplace_back(d.value_or("<none>"), replace);
    };
  };
  auto s = make();
  connect(*s);
  s->send(SessionCommand::NewVoiceCall{});
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) { return m.has_voice_call_request(); }));
  ASSERT_TRUE(ui_->wait_for("on_voice_call_waiting"));
  kmr::Message answer;
  for (const auto& m : peer_.received) {
    if (m.has_voice_call_request()) answer.mut_voice_call_response().req_timestamp = m.voice_call_request().req_timestamp;
  }
  answer.mut_voice_call_response().accepted = true;
  peer_.send(answer);
  ASSERT_TRUE(ui_->wait_for("on_voice_call_started"));
  ASSERT_TRUE(peer_.run_until([&] {
    std::lock_guard g(service->mu);
    return service->sub.has_value();
  }));

  kmr::Message frame;
  frame.mut_audio_frame().data = kmr_common::Bytes::from_string("opus");
  kmr::Message other;
  other.set_cursor_id(7);
  {
    std::lock_guard g(service->mu);
    service->sub->send(other);  // not audio: stays here
    service->sub->send(frame);
  }
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) { return m.has_audio_frame(); }));
  EXPECT_TRUE(sent_where([](const kmr::Message& m) { return m.has_cursor_id(); }).empty());

  s->send(SessionCommand::CloseVoiceCall{});
  ASSERT_TRUE(ui_->wait_for("on_voice_call_closed"));
  ASSERT_TRUE(peer_.run_until([&] { return service->joined.load() == 1; }));
  EXPECT_EQ(service->unsubscribed.load(), 1);
  std::lock_guard g(mu);
  EXPECT_EQ(restarts, (std::vector<std::pair<std::string, bool>>{{"mic", false}, {"<none>", true}}));
}

}  // namespace
}  // namespace marivolte::ui_session_interface::testing
