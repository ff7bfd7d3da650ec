#include <gtest/gtest.h>

#include <unistd.h>

#include "base/fs/transfer_job.hpp"
#include "tests/base/fs/fs_test_util.hpp"

namespace base::fs {
namespace {

using testing::TempDir;
using testing::write_file;

TransferJob memory_job(int32_t id, FileType type, size_t bytes) {
  return std::move(TransferJob::new_read(id, type, "r", MemoryCursor{std::vector<uint8_t>(bytes, 1), 0}, 0, false,
                                         false, false))
      .value();
}

TEST(TransferJobModel, FirstJobIdOfAProcessIsOne) {
  // The counter is process-wide: a fresh process shows its start.
  EXPECT_EXIT(
      {
        const int32_t a = next_transfer_job_id();
        const int32_t b = next_transfer_job_id();
        _exit(a == 1 && b == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TransferJobModel, CreationAndSourceChecks) {
  auto bad = TransferJob::new_read(1, FileType::Generic, "r", FilePath{"/tmp/\xff"}, 0, false, false, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid path");
  TransferJob mem = memory_job(2, FileType::Generic, 10);
  EXPECT_TRUE(mem.files.empty());
  EXPECT_EQ(mem.total_size, 10u);

  TempDir dir;
  write_file(dir / "a", "123");
  write_file(dir / "s/b", "45");
  auto job = TransferJob::new_read(3, FileType::Generic, "r", FilePath{dir.path()}, 0, false, false, true);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->files.size(), 2u);
  EXPECT_EQ(job->total_size, 5u);
  EXPECT_EQ(job->overwrite_confirmation.state, ConfirmState::NotRequired);
  EXPECT_EQ(TransferJob::new_read(4, FileType::Generic, "r", FilePath{dir / "none"}, 0, false, false, false).error(),
            "Not exists");

  using S = ConfirmState;
  EXPECT_EQ(TransferJob::new_write(5, FileType::Generic, "r", FilePath{"/d"}, 0, false, true, true).overwrite_confirmation.state, S::Unconfirmed);
  EXPECT_EQ(TransferJob::new_write(6, FileType::Printer, "r", FilePath{"/d"}, 0, false, true, true).overwrite_confirmation.state, S::NotRequired);
  EXPECT_EQ(TransferJob::new_write(7, FileType::Generic, "r", FilePath{"/d"}, 0, false, false, true).overwrite_confirmation.state, S::NotRequired);
}

TEST(TransferJobModel, RemoveSkipAndMessages) {
  std::vector<TransferJob> jobs;
  jobs.push_back(memory_job(1, FileType::Generic, 1));
  jobs.push_back(memory_job(2, FileType::Generic, 2));
  jobs.push_back(memory_job(2, FileType::Generic, 3));
  auto removed = remove_job(2, jobs);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->total_size, 2u);  // the earlier of the two
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].total_size, 3u);
  EXPECT_FALSE(remove_job(9, jobs));
  EXPECT_EQ(jobs.size(), 2u);

  TransferJob j = memory_job(3, FileType::Generic, 1);
  j.files.resize(2);
  j.file_confirmed = j.file_is_waiting = true;
  EXPECT_TRUE(j.skip_current_file());
  EXPECT_FALSE(j.file_confirmed);
  EXPECT_FALSE(j.file_is_waiting);
  EXPECT_TRUE(j.file_skipped);
  EXPECT_EQ(j.file_num, 1);
  EXPECT_FALSE(j.skip_state_text());
  j.files.resize(1);
  EXPECT_EQ(*j.skip_state_text(), "skipped");

  kmr::Message m = new_error_message(4, "boom", -1);
  ASSERT_TRUE(m.has_file_response() && m.file_response().has_error());
  EXPECT_EQ(m.file_response().error().error, "boom");
  EXPECT_EQ(m.file_response().error().file_num, -1);
  kmr::Message s = new_send_message(5, FileType::Printer, "/p", 2, true);
  ASSERT_TRUE(s.has_file_action() && s.file_action().has_send());
  EXPECT_EQ(s.file_action().send().file_type, FileType::Printer);
  EXPECT_EQ(s.file_action().send().file_num, 2);
}

TEST(TransferJobModel, JsonFormKeepsSortedKeys) {
  TransferJob j = memory_job(-3, FileType::Printer, 10);
  j.default_overwrite_strategy = false;
  EXPECT_EQ(serialize_transfer_job(j, true, false, "e"),
            R"({"cancel":false,"connId":0,"dataSource":"","defaultOverwriteStrategy":false,"done":true,)"
            R"("enableOverwriteDetection":false,"error":"e","fileConfirmed":false,"fileIsWaiting":false,)"
            R"("fileNum":0,"fileSkipped":false,"finishedSize":0,"id":-3,"isLastJob":false,"isRemote":false,)"
            R"("isResume":false,"remote":"r","showHidden":false,"totalSize":10,"transferred":0,"type":"Printer"})");
  std::vector<TransferJob> jobs;
  jobs.push_back(memory_job(1, FileType::Generic, 1));
  const std::string list = serialize_transfer_jobs(jobs);
  EXPECT_EQ(list.front(), '[');
  EXPECT_NE(list.find(R"("type":"Generic")"), std::string::npos);
  EXPECT_NE(list.find(R"("defaultOverwriteStrategy":null)"), std::string::npos);
  EXPECT_EQ(list.find("\"done\""), std::string::npos);
}

TEST(TransferJobModel, DigestTextForms) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"size":100,"modified":7})", true},   {R"({"modified":7,"size":100})", true},
      {R"( [100, 7] )", true},                  {R"({"size":100,"modified":7,"x":{"y":[1]}})", true},
      {R"({"size":100,"modified":7} tail)", false}, {R"({"size":100,"size":100,"modified":7})", false},
      {R"({"size":100})", false},               {R"({"size":-1,"modified":7})", false},
      {R"({"size":{"a":1},"modified":7})", false}, {R"([100])", false},
      {"", false},                              {"7", false},
  };
  for (const Case& c : cases) {
    auto d = FileDigest::parse(c.text);
    EXPECT_EQ(d.ok(), c.ok) << c.text;
    if (d.ok()) {
      EXPECT_EQ(*d, (FileDigest{100, 7})) << c.text;
    }
  }
  EXPECT_EQ((FileDigest{3, 4}).to_json_value().dump(), R"({"modified":4,"size":3})");
}

}  // namespace
}  // namespace base::fs
