// The file jobs inside the real session loop: commands arrive on the loop's
// command channel, the peer's file replies through its dispatch, and a
// chained removal queues its next step on that same channel.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "client/loop_files.hpp"
#include "tests/base/fs/fs_test_util.hpp"
#include "tests/src/client/file_jobs_doubles.hpp"
#include "tests/src/client/loop_fixture.hpp"

namespace marivolte::client {
namespace {

using base::fs::testing::TempDir;
using base::fs::testing::write_file;
using testing::JobEvent;

// The session side of the jobs, queueing on the loop's channel.
class ChannelSession : public testing::FakeSession {
 public:
  std::function<void(SessionCommand)> send;
  bool queue_command(FileCommand c) override {
    send(session_command(std::move(c)));
    return true;
  }
};

class LoopFilesTest : public testing::LoopTest {
 protected:
  void start_with_files() {
    files_session_.send = [this](SessionCommand c) { commands_->send(std::move(c)); };
    files_ = std::make_shared<LoopFileJobs>(ui_, files_session_, [this] { return clock_.steady_now(); });
    LoopParts p = parts();
    p.files = files_;
    start(true, std::move(p));
    log_in();
  }
  // The jobs' local steps run on their blocking pool: pump until they report
  // (bounded).
  bool pump_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  testing::RecordingUi ui_;
  ChannelSession files_session_;
  std::shared_ptr<LoopFileJobs> files_;
};

TEST_F(LoopFilesTest, ChainedRemovalRunsThroughTheLoopsChannel) {
  TempDir here;
  for (int i = 0; i < 5; ++i) write_file(here / ("d/f" + std::to_string(i)), "x");
  start_with_files();
  command(SessionCommand::RemoveDirAll{5, (here / "d").string(), false, false});
  command(SessionCommand::SetNoConfirm{5});
  ASSERT_TRUE(pump_until([&] { return ui_.folders.size() == 1; }));
  // The UI removes the listing's first entry; the listing keeps the folder's order.
  const auto first = std::filesystem::directory_iterator(here / "d")->path();
  command(SessionCommand::RemoveFile{first.string(), 5, 0, false});
  ASSERT_TRUE(pump_until([&] { return ui_.any_for(5); }));
  EXPECT_EQ(ui_.events, (std::vector<JobEvent>{{"done", 5, 4, ""}}));
  EXPECT_TRUE(std::filesystem::is_empty(here / "d"));
}

TEST_F(LoopFilesTest, PeerFileRepliesReachTheJobs) {
  TempDir here;
  start_with_files();
  kmr::Message done;
  done.mut_file_response().mut_done().id = 3;
  done.mut_file_response().mut_done().file_num = 2;
  peer_send(done);
  kmr::Message error;
  error.mut_file_response().mut_error().id = 4;
  error.mut_file_response().mut_error().error = "denied";
  peer_send(error);
  EXPECT_EQ(ui_.events, (std::vector<JobEvent>{{"done", 3, 2, ""}, {"error", 4, 0, "denied"}}));
  // A download's request goes out through the loop's stream.
  SessionCommand::SendFiles c;
  c.id = 6;
  c.path = "/remote/dir";
  c.to = (here / "down").string();
  c.is_remote = true;
  command(c);
  ASSERT_FALSE(sent_.empty());
  ASSERT_TRUE(sent_.back().has_file_action() && sent_.back().file_action().has_send());
  EXPECT_EQ(sent_.back().file_action().send().path, "/remote/dir");
}

TEST(LoopFiles, CommandsKeepTheirFieldsBothWays) {
  const std::vector<FileCommand> all{
      SendFiles{1, FileType::Printer, "/a", "/b", 2, true, true},
      AddJob{{3, FileType::Generic, "/c", "/d", 4, false, true}},
      ResumeJob{5, true},
      SetConfirmOverrideFile{6, 7, true, false, true},
      CancelJob{8},
      RemoveDirAll{9, "/e", true, true},
      SetNoConfirm{10},
      ConfirmDeleteFiles{11, 12},
      RemoveDir{13, "/f"},
      RemoveFile{"/g", 14, 15, true},
      CreateDir{"/h", 16, true},
      RenameFile{17, "/i", "j", true},
  };
  for (const FileCommand& c : all) {
    auto back = file_command(session_command(c));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->index(), c.index());
    EXPECT_EQ(session_command(*back).name(), session_command(c).name());
  }
  auto send = file_command(session_command(all[0]));
  const auto& s = std::get<SendFiles>(*send);
  EXPECT_EQ(std::tie(s.id, s.file_type, s.path, s.to, s.file_num, s.include_hidden, s.is_remote),
            std::make_tuple(1, FileType::Printer, std::string("/a"), std::string("/b"), 2, true, true));
  auto rename = file_command(session_command(all[11]));
  const auto& r = std::get<RenameFile>(*rename);
  EXPECT_EQ(std::tie(r.id, r.path, r.new_name, r.is_remote), std::make_tuple(17, std::string("/i"), std::string("j"), true));
  EXPECT_FALSE(file_command(SessionCommand::Close{}).has_value());
}

}  // namespace
}  // namespace marivolte::client
