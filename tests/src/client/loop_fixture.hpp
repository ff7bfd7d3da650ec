// The session loop under test: the test is the peer on a loopback stream,
// time is manual (clock and timers move together), the session and the
// video part are recording doubles.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "client/io_loop.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/timers.hpp"

namespace marivolte::client::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Box {
  std::string type, title, text, link;
  friend bool operator==(const Box&, const Box&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Box& b) {
    return o << "(" << b.type << ", " << b.title << ", " << b.text << ", " << b.link << ")";
  }
};

class FakeLoopSession final : public LoopSession {
 public:
  explicit FakeLoopSession(std::string id) { shared_.lc.peer_id = std::move(id); }
  SharedLoginConfig& login_config() override { return shared_; }
  void update_direct(std::optional<bool> d) override { directs.push_back(d); }
  void update_received(bool r) override { received.push_back(r); }
  void msgbox(std::string_view type, std::string_view title, std::string_view text, std::string_view link) override {
    boxes.push_back({std::string(type), std::string(title), std::string(text), std::string(link)});
  }
  bool is_restarting_remote_device() override { return restarting; }
  void refresh_video(int32_t display) override { refreshes.emplace_back(display, clock_ms()); }
  ConnectionAttempt& connection_attempt() override { return attempt; }
  std::optional<uint32_t> custom_fps() override { return custom; }
  void set_connection_type(bool secured, bool direct, std::string_view type) override {
    events.push_back("connection_ready " + std::to_string(secured) + std::to_string(direct) + " " + std::string(type));
  }
  void update_quality_status(const QualityStatus& q) override { qualities.push_back(q); }
  void update_display_fps(const std::map<int32_t, int32_t>& fps) override { display_fps.push_back(fps); }
  void push_event(std::string_view name, const std::vector<std::pair<std::string, std::string>>& fields) override {
    std::string e(name);
    for (const auto& [k, v] : fields) e += " " + k + "=" + v;
    events.push_back(e);
  }
  void on_voice_call_closed(std::string_view reason) override { events.push_back("voice_call_closed " + std::string(reason)); }
  void on_disconnected(int32_t clip_conn_id) override {
    ++disconnects;
    last_disconnect_clip_conn_id = clip_conn_id;
  }
  void handle_peer_info(const kmr::PeerInfo& pi) override { events.push_back("peer_info " + pi.version); }
  void handle_switch_display(const kmr::SwitchDisplay& sd) override {
    events.push_back("switch_display " + std::to_string(sd.display));
  }
  void set_peer_permission(kmr::PermissionInfo::Permission p, bool on) override {
    if (p == kmr::PermissionInfo::Permission::Keyboard) keyboard = on;
  }
  bool keyboard_permission() override { return keyboard; }
  void set_permission(std::string_view name, bool on) override {
    events.push_back("permission " + std::string(name) + "=" + (on ? "true" : "false"));
  }
  void new_message(std::string_view text) override { events.push_back("chat " + std::string(text)); }
  void cancel_msgbox(std::string_view tag) override { events.push_back("cancel_msgbox " + std::string(tag)); }
  void switch_back(std::string_view id) override { events.push_back("switch_back " + std::string(id)); }
  void portable_service_running(bool) override {}
  void follow_current_display(int32_t) override {}
  void set_displays(const kmr::PeerInfo&) override {}
  void set_platform_additions(std::string_view) override {}
  void handle_terminal_response(const kmr::TerminalResponse&) override {}
  void store_privacy_mode(bool on, std::optional<std::string> key) override {
    events.push_back("privacy " + std::to_string(on) + " " + key.value_or(""));
  }
  void load_last_jobs() override {}
  bool take_switch_back_permit() override { return std::exchange(switch_back_permit, false); }
  void set_peer_encoding(const kmr::SupportedEncoding&) override {}
  void set_peer_option(std::string_view, std::string_view) override {}
  bool is_terminal_admin() override { return false; }

  LoginConfigHandler& lc() { return shared_.lc; }
  int64_t clock_ms() const {
    return clock ? std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now().time_since_epoch()).count()
                 : 0;
  }

  const kmr_common::config::Clock* clock = nullptr;
  ConnectionAttempt attempt;
  std::optional<uint32_t> custom;
  bool restarting = false;
  bool keyboard = false;
  bool switch_back_permit = false;
  int disconnects = 0;
  int32_t last_disconnect_clip_conn_id = -1;
  std::vector<std::optional<bool>> directs;
  std::vector<bool> received;
  std::vector<Box> boxes;
  std::vector<std::pair<int32_t, int64_t>> refreshes;  // display, clock ms
  std::vector<QualityStatus> qualities;
  std::vector<std::map<int32_t, int32_t>> display_fps;
  std::vector<std::string> events;

 private:
  SharedLoginConfig shared_;
};

// Displays whose statistics the test sets; every frame is counted.
class FakeVideo final : public LoopVideo {
 public:
  std::vector<kmr::Message> handle_video_frame(kmr::VideoFrame f) override {
    frames.push_back(std::move(f));
    return {};
  }
  std::vector<VideoDisplayStats> take_stats() override { return stats; }
  void set_discard(std::optional<int32_t> d) override { discards.push_back(d.value_or(-1)); }
  void reset_decoder(std::optional<int32_t> d) override { resets.push_back(d.value_or(-1)); }
  void convert_again(int32_t) override {}
  void record_screen(bool start) override { records.push_back(start); }
  void recording_permission_changed() override { ++permission_changes; }
  std::optional<std::string> chroma() override { return std::nullopt; }

  std::vector<VideoDisplayStats> stats;
  std::vector<kmr::VideoFrame> frames;
  std::vector<int32_t> discards, resets;
  std::vector<bool> records;
  int permission_changes = 0;
};

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_shared<FakeLoopSession>("123456789");
    session_->clock = &clock_;
    video_ = std::make_shared<FakeVideo>();
    asio::ip::tcp::acceptor acc(io_, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket a(io_);
    a.connect(acc.local_endpoint());
    auto b = acc.accept();
    auto fa = kmr_common::FramedStream::from_socket(std::move(a));
    auto fb = kmr_common::FramedStream::from_socket(std::move(b));
    ASSERT_TRUE(fa.ok() && fb.ok());
    loop_side_.emplace(std::move(fa).value());
    peer_.emplace(std::move(fb).value());
  }
  void TearDown() override {
    // The loop's end closes its stream, which ends the peer's reader: nothing
    // is left pending on the streams when they go.
    if (loop_ && !ended_) command(SessionCommand::Close{});
    pump();
    EXPECT_TRUE(!loop_ || ended_);
    loop_.reset();
  }

  LoopParts parts() {
    LoopParts p;
    p.video = video_;
    return p;
  }
  // Starts the loop on the loopback stream (`direct` as the outcome says).
  void start(bool direct = true, std::optional<LoopParts> with = std::nullopt,
             std::optional<kmr_common::Result<ConnectOutcome>> outcome = std::nullopt) {
    auto ch = make_session_command_channel(io_.get_executor());
    commands_.emplace(std::move(ch.sender));
    LoopEnv env;
    env.timers = &timers_;
    env.clock = &clock_;
    auto given = std::make_shared<std::optional<kmr_common::Result<ConnectOutcome>>>(std::move(outcome));
    env.connect = [this, direct, given](std::string, std::string, std::string, kmr::ConnType,
                                        std::shared_ptr<SessionInterface>)
        -> asio::awaitable<kmr_common::Result<ConnectOutcome>> {
      if (*given) co_return std::move(**given);
      co_return ConnectOutcome{std::nullopt, std::move(*loop_side_), "TCP", direct, std::nullopt, 0, "", false};
    };
    // A loopback stream has no key: the notice is answered "go on".
    env.insecure_check = [](SessionCommandReceiver&) -> asio::awaitable<bool> { co_return true; };
    loop_ = std::make_unique<IoLoop>(session_, std::move(ch.receiver), with.value_or(parts()), std::move(env));
    asio::co_spawn(io_, loop_->run("", "", 1), [this](std::exception_ptr e) {
      ended_ = true;
      if (e) std::rethrow_exception(e);
    });
    asio::co_spawn(io_, read_peer(), asio::detached);
    pump();
  }
  // The peer closes (its write side) once the loop has shut down its own,
  // as a server does; with peer_closes_ off it never does.
  asio::awaitable<void> read_peer() {
    for (;;) {
      if (!peer_) co_return;
      auto f = co_await peer_->next();
      if (!f.ok() || !*f) break;
      auto m = kmr::Message::parse_from_bytes(**f);
      if (m.ok()) sent_.push_back(std::move(m).value());
    }
    peer_saw_end_ = true;
    if (peer_closes_ && peer_ && peer_->tcp() != nullptr) (void)co_await peer_->tcp()->shutdown_send();
  }
  // Runs what is ready, loopback socket I/O included, until nothing is left.
  void pump() {
    for (int idle = 0; idle < 3;) {
      io_.restart();
      idle = io_.poll() == 0 ? idle + 1 : 0;
    }
  }
  void advance(std::chrono::milliseconds d) {
    clock_.advance(d);
    timers_.advance(d);
    pump();
  }
  // Moves time in one-second steps (one status tick each).
  void seconds(int n) {
    for (int i = 0; i < n; ++i) advance(1s);
  }
  void peer_send(const kmr::Message& m) {
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      (void)co_await peer_->send(m);
      done = true;
    }, asio::detached);
    pump();
    EXPECT_TRUE(done);
  }
  void command(SessionCommand c) {
    commands_->send(std::move(c));
    pump();
  }
  // The custom_fps values the loop sent, in order.
  std::vector<int32_t> sent_rates() const {
    std::vector<int32_t> out;
    for (const auto& m : sent_) {
      if (m.has_misc() && m.misc().has_option()) out.push_back(m.misc().option().custom_fps);
    }
    return out;
  }
  void log_in() {
    kmr::Message m;
    m.mut_login_response().mut_peer_info().version = "1.5.5";
    peer_send(m);
  }

  asio::io_context io_;
  kmr_common::config::ManualClock clock_;
  kmr_common::ManualTimers timers_;
  std::shared_ptr<FakeLoopSession> session_;
  std::shared_ptr<FakeVideo> video_;
  std::optional<kmr_common::Stream> loop_side_;
  std::optional<kmr_common::Stream> peer_;
  std::optional<SessionCommandSender> commands_;
  std::unique_ptr<IoLoop> loop_;
  bool ended_ = false;
  bool peer_closes_ = true;
  bool peer_saw_end_ = false;
  std::vector<kmr::Message> sent_;
};

}  // namespace marivolte::client::testing
