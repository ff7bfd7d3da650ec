// The session loop against a scripted peer on manual time: frame-rate
// control, delay refreshes, silence, commands, close reasons and the
// connection attempt state.
#include "tests/src/client/loop_fixture.hpp"

#include "client/message_handler.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::client::testing {
namespace {

VideoDisplayStats display(int32_t index, std::optional<uint32_t> fps, size_t queue = 0, uint32_t decoded = 30) {
  return VideoDisplayStats{index, queue, 120, fps, decoded};
}

kmr::Message misc_msg(kmr::Misc misc) {
  kmr::Message m;
  m.set_misc(std::move(misc));
  return m;
}

TEST(FpsControl, TargetFollowsTheDecoderWithinTheLimit) {
  struct Case {
    std::optional<uint32_t> custom;
    uint32_t decode;
    bool direct;
    std::optional<uint32_t> last;
    std::optional<uint32_t> sent;
  };
  const Case cases[] = {
      {std::nullopt, 1, true, std::nullopt, 1},  // target 0 goes out as 1
      {4, 60, true, std::nullopt, 30},           // below 5: the default limit
      {121, 200, true, std::nullopt, 30},        // above 120: the default limit
      {5, 60, true, std::nullopt, 5},
      {120, 200, true, std::nullopt, 120},
      {std::nullopt, 20, true, std::nullopt, 18},   // direct: 9/10
      {std::nullopt, 20, false, std::nullopt, 16},  // relayed: 4/5
      {std::nullopt, 20, true, 18, std::nullopt},   // unchanged: nothing
  };
  for (const Case& c : cases) {
    FpsDisplay d{.idle_ticks = 0, .decode_fps = c.decode, .queue_len = 0, .stable_ticks = 0};
    std::vector<FpsDisplay*> v{&d};
    EXPECT_EQ(fps_control(c.custom, c.direct, c.last, v), c.sent)
        << "custom " << c.custom.value_or(0) << " decode " << c.decode;
  }
}

TEST(FpsControl, LongQueueLowersAndHalvesStableQueueRaises) {
  FpsDisplay d{.idle_ticks = 0, .decode_fps = 30, .queue_len = 40, .stable_ticks = 3};
  std::vector<FpsDisplay*> v{&d};
  // 40 frames wait, more than the target of 27: half of it.
  EXPECT_EQ(fps_control(std::nullopt, true, 30, v), 13u);
  EXPECT_EQ(d.stable_ticks, 0u);
  d.queue_len = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fps_control(std::nullopt, true, 13, v), std::nullopt);
  EXPECT_EQ(fps_control(std::nullopt, true, 13, v), 27u);  // the fourth quiet tick raises
  // An idle display has no opinion and no rate.
  FpsDisplay idle{.idle_ticks = 16, .decode_fps = 30, .queue_len = 50, .stable_ticks = 0};
  std::vector<FpsDisplay*> only_idle{&idle};
  EXPECT_EQ(fps_control(std::nullopt, true, std::nullopt, only_idle), std::nullopt);
}

TEST_F(LoopTest, StartReportsTheConnectionAndTheFingerprint) {
  start();
  EXPECT_EQ(session_->events.at(0), "connection_ready 01 TCP");
  EXPECT_EQ(session_->events.at(1), "fingerprint fingerprint=");
  EXPECT_EQ(session_->directs, (std::vector<std::optional<bool>>{true}));
  EXPECT_EQ(session_->attempt.status, AttemptStatus::kConnected);
}

TEST(SessionCommandChannel, AWaitThatLosesTheRaceKeepsOrHandsOutTheCommand) {
  asio::io_context io;
  auto ch = make_session_command_channel(io.get_executor());
  ASSERT_TRUE(ch.sender.send(SessionCommand::Close{}));
  std::optional<std::optional<SessionCommand>> taken;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto first = []() -> asio::awaitable<void> { co_return; };
    auto wait = [&]() -> asio::awaitable<void> { taken.emplace(co_await ch.receiver.next()); };
    auto won = co_await (first() || wait());
    EXPECT_EQ(won.index(), 0u);
    done = true;
  }, asio::detached);
  io.run();
  ASSERT_TRUE(done);
  const bool handed_out = taken && *taken;
  const bool kept = ch.receiver.try_next().has_value();
  EXPECT_NE(handed_out, kept);  // exactly one: never lost, never twice
}

TEST_F(LoopTest, ACommandThatArrivesWithAFrameIsHandled) {
  start();
  log_in();
  // The frame and the command are ready at once: whichever wins the wait,
  // both are handled.
  for (int i = 0; i < 20; ++i) {
    kmr::Message m;
    kmr::ChatMessage chat;
    chat.text = "line " + std::to_string(i);
    m.mut_misc().set_chat_message(std::move(chat));
    asio::co_spawn(io_, [&, m]() -> asio::awaitable<void> { (void)co_await peer_->send(m); }, asio::detached);
    kmr::Message mine;
    mine.mut_misc().set_refresh_video(true);
    commands_->send(SessionCommand::Message{mine});
    pump();
  }
  size_t refreshes = 0;
  for (const auto& m : sent_) refreshes += m.has_misc() && m.misc().has_refresh_video();
  EXPECT_EQ(refreshes, 20u);
  std::vector<std::string> chats;
  for (const auto& e : session_->events) {
    if (e.rfind("chat ", 0) == 0) chats.push_back(e);
  }
  ASSERT_EQ(chats.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(chats[static_cast<size_t>(i)], "chat line " + std::to_string(i));
}

TEST_F(LoopTest, AReplacedRunLeavesItsSuccessorsState) {
  session_->attempt.attempt = 2;  // a reconnect started round 2 meanwhile
  start();
  EXPECT_EQ(session_->attempt.status, AttemptStatus::kConnecting);
  command(SessionCommand::Close{});
  EXPECT_TRUE(ended_);
  EXPECT_EQ(session_->attempt.status, AttemptStatus::kConnecting);
}

// The normal end: the close reason is the last frame before our write side
// shuts, and the run ends when the peer closes, with no time passing.
TEST_F(LoopTest, CloseShutsTheWriteSideAfterTheReasonAndEndsWhenThePeerCloses) {
  start();
  log_in();
  command(SessionCommand::Close{});
  EXPECT_TRUE(ended_);
  EXPECT_TRUE(peer_saw_end_);
  ASSERT_FALSE(sent_.empty());
  EXPECT_TRUE(sent_.back().has_misc() && sent_.back().misc().has_close_reason());
}

TEST_F(LoopTest, APeerThatNeverClosesHoldsTheCloseForTheDrainTimeOnly) {
  peer_closes_ = false;
  start();
  log_in();
  command(SessionCommand::Close{});
  EXPECT_TRUE(peer_saw_end_);
  EXPECT_FALSE(ended_);
  advance(kCloseDrain - 1ms);
  EXPECT_FALSE(ended_);
  advance(1ms);
  EXPECT_TRUE(ended_);
}

TEST_F(LoopTest, ConnectErrorIsReportedAsTheChainGaveIt) {
  start(true, std::nullopt, kmr_common::Result<ConnectOutcome>(kmr_common::make_error("Failed to connect: X")));
  EXPECT_TRUE(ended_);
  EXPECT_EQ(session_->boxes, (std::vector<Box>{{"error", "Connection Error", "Failed to connect: X", ""}}));
  EXPECT_EQ(session_->attempt.status, AttemptStatus::kDisconnected);
  EXPECT_EQ(session_->disconnects, 1);
}

TEST_F(LoopTest, DecoderRateOfOneSendsOneAndNoRateTwiceInARow) {
  video_->stats = {display(0, 1)};
  start();
  log_in();
  seconds(5);
  EXPECT_EQ(sent_rates(), (std::vector<int32_t>{1}));
  EXPECT_EQ(loop_->last_auto_fps(), 1u);
  // A rate from the UI after login starts the control over.
  kmr::Misc ui;
  ui.mut_option().custom_fps = 20;
  command(SessionCommand::Message{misc_msg(std::move(ui))});
  EXPECT_EQ(loop_->last_auto_fps(), std::nullopt);
  seconds(2);
  EXPECT_EQ(sent_rates(), (std::vector<int32_t>{1, 20, 1}));
}

TEST_F(LoopTest, CustomRateOutsideFiveToOneTwentyMeansThirty) {
  video_->stats = {display(0, 60)};
  session_->custom = 4;
  start();
  seconds(2);
  EXPECT_EQ(sent_rates(), (std::vector<int32_t>{30}));
  session_->custom = 121;  // the same limit: nothing new goes out
  seconds(6);
  EXPECT_EQ(sent_rates(), (std::vector<int32_t>{30}));
  session_->custom = 120;  // used as it is: after four quiet ticks the rate rises
  seconds(6);
  EXPECT_EQ(sent_rates(), (std::vector<int32_t>{30, 54}));
}

TEST_F(LoopTest, NoRateWhileADisplayHasNoMeasuredRateButTheReportGoesOn) {
  video_->stats = {display(0, 30), display(1, std::nullopt)};
  start();
  seconds(3);
  EXPECT_TRUE(sent_rates().empty());
  ASSERT_GE(session_->qualities.size(), 2u);
  EXPECT_EQ(session_->display_fps.back(), (std::map<int32_t, int32_t>{{0, 30}, {1, 30}}));
  EXPECT_EQ(session_->qualities.back().chroma, "-");
  EXPECT_EQ(session_->qualities.back().speed, "0.00kB/s");
}

TEST_F(LoopTest, LongQueueRefreshesAtMostTwentyTimesElevenSecondsApart) {
  video_->stats = {display(0, 30, 100)};
  start();
  kmr::Message alive;
  alive.set_cursor_id(1);
  for (int i = 0; i < 30; ++i) {
    peer_send(alive);  // no silence time-out meanwhile
    seconds(10);
  }
  EXPECT_FALSE(ended_);
  ASSERT_EQ(session_->refreshes.size(), 20u);
  for (size_t i = 1; i < session_->refreshes.size(); ++i) {
    EXPECT_GE(session_->refreshes[i].second - session_->refreshes[i - 1].second, 11000);
  }
}

TEST_F(LoopTest, ThirtySecondsOfSilenceEndWithTimeout) {
  start();
  advance(29900ms);
  kmr::Message frame;
  frame.set_cursor_id(1);
  peer_send(frame);
  advance(100ms);             // the 30 s job tick: 0.1 s since the last frame
  EXPECT_FALSE(ended_);
  advance(30s);
  EXPECT_TRUE(ended_);
  EXPECT_EQ(session_->boxes.back(), (Box{"error", "Connection Error", "Timeout", ""}));
  EXPECT_EQ(session_->received, (std::vector<bool>{true}));
}

TEST_F(LoopTest, DuringARemoteRestartFiveSilentSecondsEndTheRun) {
  session_->restarting = true;
  start();
  seconds(4);
  EXPECT_FALSE(ended_);
  seconds(1);
  EXPECT_TRUE(ended_);
  EXPECT_EQ(session_->boxes.back(),
            (Box{"restarting-show", "Restarting remote device", "Connection in progress. Please wait.", ""}));
}

TEST_F(LoopTest, CloseSendsOneEmptyCloseReason) {
  start();
  command(SessionCommand::Close{});
  pump();
  EXPECT_TRUE(ended_);
  int reasons = 0;
  for (const auto& m : sent_) reasons += m.has_misc() && m.misc().has_close_reason() ? 1 : 0;
  EXPECT_EQ(reasons, 1);
  EXPECT_EQ(session_->attempt.status, AttemptStatus::kDisconnected);
}

TEST_F(LoopTest, PeerEndAndCloseReasonEndTheSession) {
  start();
  kmr::Misc misc;
  misc.set_close_reason("");
  peer_send(misc_msg(std::move(misc)));
  EXPECT_TRUE(ended_);
  EXPECT_EQ(session_->boxes, (std::vector<Box>{{"error", "Connection Error", "", ""}}));
  // The peer sent a reason: none goes back.
  for (const auto& m : sent_) EXPECT_FALSE(m.has_misc() && m.misc().has_close_reason());
}

TEST_F(LoopTest, CommandsAndTheirMessages) {
  start();
  kmr::Message clip;
  clip.mut_clipboard().content = kmr_common::Bytes(std::vector<uint8_t>{'x'});
  command(SessionCommand::Message{clip});  // before login: dropped
  for (SessionCommand c : {SessionCommand(SessionCommand::AbortInsecureConnection{}),
                           SessionCommand(SessionCommand::ContinueInsecureConnection{}),
                           SessionCommand(SessionCommand::AddPortForward{1, "h", 2}),
                           SessionCommand(SessionCommand::RemovePortForward{1}), SessionCommand(SessionCommand::NewRdp{}),
                           SessionCommand(SessionCommand::TakeScreenshot{1, "sid-1"}),
                           SessionCommand(SessionCommand::ElevateWithLogon{"root", "pw"}),
                           SessionCommand(SessionCommand::ResetDecoder{std::nullopt}),
                           SessionCommand(SessionCommand::ResetDecoder{2})}) {
    command(std::move(c));
  }
  EXPECT_FALSE(ended_);
  ASSERT_EQ(sent_.size(), 1u);  // nor the logon credentials on a stream without a key
  EXPECT_EQ(sent_[0].screenshot_request().sid, "sid-1");
  EXPECT_EQ(video_->resets, (std::vector<int32_t>{-1, 2}));
  log_in();
  command(SessionCommand::Message{clip});
  kmr::Misc refresh;
  refresh.set_refresh_video_display(3);
  command(SessionCommand::Message{misc_msg(std::move(refresh))});
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_TRUE(sent_[1].has_clipboard());
  EXPECT_EQ(video_->discards, (std::vector<int32_t>{3}));
  command(SessionCommand::ElevateDirect{});
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_TRUE(sent_[3].misc().elevation_request().direct());
}

TEST_F(LoopTest, PeerMessagesAreDispatched) {
  start();
  auto misc_of = [](auto set) {
    kmr::Misc m;
    set(m);
    return misc_msg(std::move(m));
  };
  // Not a Message at all: dropped.
  bool sent = false;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> junk(3, 0xff);
    kmr_common::Bytes frame(std::move(junk));
    (void)co_await peer_->send_raw(std::move(frame));
    sent = true;
  }, asio::detached);
  pump();
  ASSERT_TRUE(sent);
  peer_send(misc_of([](kmr::Misc& m) { m.set_uac(true); }));  // keyboard off: the boxes close
  kmr::Message box;
  box.mut_message_box() = kmr::MessageBox{};
  box.mut_message_box().msgtype = "custom";
  box.mut_message_box().title = "T";
  box.mut_message_box().text = "x";
  box.mut_message_box().link = "https://elsewhere.example";
  peer_send(box);
  kmr::Message answer;
  answer.mut_voice_call_response().req_timestamp = 5;
  answer.mut_voice_call_response().accepted = true;
  peer_send(answer);  // nothing pending: nothing starts
  kmr::Message delay;
  delay.mut_test_delay().time = 77;
  delay.mut_test_delay().last_delay = 12;
  peer_send(delay);
  peer_send(misc_of([](kmr::Misc& m) { m.mut_switch_back(); }));  // not asked for
  EXPECT_FALSE(ended_);
  EXPECT_EQ(session_->boxes, (std::vector<Box>{{"peer-message", "T", "x", ""}}));
  const std::vector<std::string> from = {session_->events.begin() + 2, session_->events.end()};
  EXPECT_EQ(from, (std::vector<std::string>{"cancel_msgbox on-uac", "cancel_msgbox wait-uac",
                                            "cancel_msgbox elevation-error"}));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].test_delay().time, 77);
  // The probe's delay goes out with the next status report, not on its own.
  const size_t reports = session_->qualities.size();
  for (const auto& q : session_->qualities) EXPECT_FALSE(q.delay.has_value());
  advance(kStatusPeriod);
  ASSERT_EQ(session_->qualities.size(), reports + 1);
  EXPECT_EQ(session_->qualities.back().delay, 12);
}

TEST_F(LoopTest, MiscNoticesReachTheSession) {
  using P = kmr::PermissionInfo::Permission;
  using BN = kmr::BackNotification;
  auto permission = [](P p, bool on) {
    kmr::Misc m;
    m.mut_permission_info().permission = p;
    m.mut_permission_info().enabled = on;
    return m;
  };
  auto privacy = [](BN::PrivacyModeState st, std::string key) {
    kmr::Misc m;
    m.mut_back_notification().set_privacy_mode_state(st);
    m.mut_back_notification().impl_key = std::move(key);
    return m;
  };
  kmr::Misc block_failed;
  block_failed.mut_back_notification().set_block_input_state(BN::BlockInputState::BlkOnFailed);
  struct Case {
    kmr::Misc misc;
    std::vector<std::string> events;
    std::vector<Box> boxes;
  };
  const Case cases[] = {
      {permission(P::Recording, true), {"permission recording=true"}, {}},
      {permission(static_cast<P>(42), true), {}, {}},  // outside the table: dropped
      {privacy(BN::PrivacyModeState::PrvOnSucceeded, ""),
       {"privacy 1 privacy_mode_impl_mag"},
       {{"custom-nocancel", "Privacy mode", "Enter privacy mode", ""}}},
      {block_failed,
       {"update_block_input_state input_state=off"},
       {{"custom-error", "Block user input", "Failed", ""}}},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.misc.debug_string());
    const size_t events = session_->events.size(), boxes = session_->boxes.size();
    peer_send(misc_msg(c.misc));
    EXPECT_EQ(std::vector<std::string>(session_->events.begin() + static_cast<long>(events), session_->events.end()),
              c.events);
    EXPECT_EQ(std::vector<Box>(session_->boxes.begin() + static_cast<long>(boxes), session_->boxes.end()), c.boxes);
  }
  EXPECT_EQ(video_->permission_changes, 1);
  EXPECT_FALSE(ended_);
}

TEST_F(LoopTest, RevokedFilePermissionInAFileTransferSessionPushesNoEvent) {
  session_->lc().conn_type = kmr::ConnType::FILE_TRANSFER;
  start();
  kmr::Misc m;
  m.mut_permission_info().permission = kmr::PermissionInfo::Permission::File;
  m.mut_permission_info().enabled = false;
  const size_t events = session_->events.size();
  peer_send(misc_msg(m));
  EXPECT_EQ(session_->events.size(), events);
}

// Uploads whose third block fails.
class FailingUploads final : public LoopFiles {
 public:
  asio::awaitable<void> on_peer_message(const kmr::Message&, kmr_common::Stream&) override { co_return; }
  asio::awaitable<void> handle_command(SessionCommand cmd, kmr_common::Stream&) override {
    commands.emplace_back(cmd.name());
    uploading = std::holds_alternative<SessionCommand::SendFiles>(cmd.value);
    co_return;
  }
  bool has_uploads() override { return uploading; }
  asio::awaitable<kmr_common::Status> upload_step(kmr_common::Stream&) override {
    if (++steps == 3) co_return kmr_common::make_error("disk gone");
    co_return kmr_common::ok_status();
  }
  void update_jobs_status() override { ++refreshes; }
  std::vector<std::string> commands;
  bool uploading = false;
  int steps = 0, refreshes = 0;
};

TEST_F(LoopTest, FileCommandsGoToTheFilesPartAndAnUploadErrorEndsTheSession) {
  auto files = std::make_shared<FailingUploads>();
  LoopParts p = parts();
  p.files = files;
  start(true, p);
  command(SessionCommand::CreateDir{"/tmp/x", 1, true});
  command(SessionCommand::SendFiles{2, FileType::Generic, "/a", "/b", 0, false, false});
  EXPECT_EQ(files->commands, (std::vector<std::string>{"CreateDir", "SendFiles"}));
  // Uploads tick every millisecond.
  for (int i = 0; i < 3; ++i) advance(1ms);
  EXPECT_TRUE(ended_);
  EXPECT_EQ(files->steps, 3);
  EXPECT_EQ(files->refreshes, 2);
  EXPECT_EQ(session_->boxes.back(), (Box{"error", "Connection Error", "disk gone", ""}));
}

TEST_F(LoopTest, OlderAttemptLeavesTheNewerConnected) {
  struct Case {
    uint32_t stored, given;
    AttemptStatus after;
  };
  const Case cases[] = {
      {5, 4, AttemptStatus::kConnected},
      {0, UINT32_MAX, AttemptStatus::kConnected},
      {5, 5, AttemptStatus::kDisconnected},
      {4, 5, AttemptStatus::kDisconnected},
  };
  IoLoop loop(session_, make_session_command_channel(io_.get_executor()).receiver, {}, {});
  for (const Case& c : cases) {
    session_->attempt.attempt = c.stored;
    session_->attempt.status = AttemptStatus::kConnected;
    loop.set_disconnected(c.given);
    EXPECT_EQ(session_->attempt.status, c.after) << c.stored << " " << c.given;
  }
}

}  // namespace
}  // namespace marivolte::client::testing
