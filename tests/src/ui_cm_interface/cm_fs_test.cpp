// The file-system requests one by one, straight into handle_fs, with the
// answers read back from the connection's queue.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kmr_common/log/log.hpp"
#include "tests/src/ui_cm_interface/cm_support.hpp"

namespace marivolte::ui_cm_interface::test {
namespace {

namespace asio = boost::asio;
namespace data = ipc::data;
namespace ifs = ipc::fs;
namespace stdfs = std::filesystem;

class CmFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cm_fs_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  // Handles one request; what it queued.
  std::vector<ipc::Data> fs(ipc::FS request) {
    run_on(io_, (*cm_).handle_fs(std::move(request), write_jobs_, read_jobs_, *tx_, log_.get(), pool_));
    return drain(*tx_);
  }
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    while (log_->try_receive([&](boost::system::error_code, std::string s) { out.push_back(std::move(s)); })) {
    }
    return out;
  }
  // The single peer message answered.
  kmr::Message answer(ipc::FS request) {
    auto got = fs(std::move(request));
    EXPECT_EQ(got.size(), 1u);
    if (got.size() != 1) return {};
    auto m = raw_message(got[0]);
    EXPECT_TRUE(m);
    return m ? *m : kmr::Message{};
  }
  void write_file(const stdfs::path& p, const std::string& text) {
    std::ofstream f(p);
    f << text;
  }
  ifs::NewWrite new_write(int32_t id, std::vector<std::string> names) {
    ifs::NewWrite w;
    w.path = dir_.string();
    w.id = id;
    for (auto& n : names) w.files.emplace_back(std::move(n), 1700000000);
    w.overwrite_detection = true;
    w.conn_id = 3;
    return w;
  }

  TestManager cm_{Settings{{"file-transfer-max-files", " 25 "}}};
  asio::io_context io_;
  base::fs::BlockingPool pool_{2};
  DataSender tx_ = make_data_queue(io_.get_executor());
  std::shared_ptr<LogQueue> log_ = std::make_shared<LogQueue>(io_.get_executor(), 1000);
  std::vector<base::fs::TransferJob> write_jobs_, read_jobs_;
  stdfs::path dir_;
};

TEST_F(CmFsTest, UnsafeFileListsAreRejectedWithOneError) {
  stdfs::create_directory_symlink("/etc", dir_ / "link");
  const std::vector<std::vector<std::string>> lists{
      {"../escape.txt"}, {"a/../../escape.txt"}, {"/etc/passwd"}, {"ok.txt", ""}, {"link/passwd"},
      {std::string("nul\0name", 8)}};
  int32_t id = 100;
  for (const auto& names : lists) {
    SCOPED_TRACE(names.front());
    kmr_common::log::ScopedCapture captured;
    auto m = answer(new_write(++id, names));
    ASSERT_TRUE(m.has_file_response() && m.file_response().has_error()) << m.debug_string();
    EXPECT_EQ(m.file_response().error().id, id);
    EXPECT_TRUE(captured.contains("Reject unsafe transfer file list for " + dir_.string() + ": "));
  }
  EXPECT_TRUE(write_jobs_.empty());
  EXPECT_FALSE(stdfs::exists(dir_.parent_path() / "escape.txt"));
}

TEST_F(CmFsTest, CheckDigestConfirmsMissingFilesSkipsIdenticalOnesAndAsksOtherwise) {
  write_file(dir_ / "same.txt", "12345");
  write_file(dir_ / "other.txt", "xyz");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "same.txt").c_str(), &st), 0);
  const auto mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
  EXPECT_TRUE(fs(new_write(7, {"missing.txt", "same.txt", "other.txt"})).empty());
  ASSERT_EQ(write_jobs_.size(), 1u);
  EXPECT_EQ(write_jobs_[0].conn_id, 3);

  auto missing = answer(ifs::CheckDigest{7, 0, 5, mtime, false, false});
  ASSERT_TRUE(missing.has_file_action() && missing.file_action().has_send_confirm()) << missing.debug_string();
  EXPECT_TRUE(missing.file_action().send_confirm().has_offset_blk());
  EXPECT_EQ(missing.file_action().send_confirm().offset_blk(), 0u);

  auto same = answer(ifs::CheckDigest{7, 1, 5, mtime, false, false});
  ASSERT_TRUE(same.has_file_action() && same.file_action().has_send_confirm());
  EXPECT_TRUE(same.file_action().send_confirm().has_skip());
  EXPECT_TRUE(same.file_action().send_confirm().skip());

  auto other = answer(ifs::CheckDigest{7, 2, 5, mtime, true, false});
  ASSERT_TRUE(other.has_file_response() && other.file_response().has_digest());
  EXPECT_EQ(other.file_response().digest().file_size, 3u);
  EXPECT_TRUE(other.file_response().digest().is_upload);
  EXPECT_EQ(write_jobs_[0].remote_digest, (base::fs::FileDigest{5, mtime}));

  // Out of range, or no such job: no answer.
  EXPECT_TRUE(fs(ifs::CheckDigest{7, 3, 5, mtime, false, false}).empty());
  EXPECT_TRUE(fs(ifs::CheckDigest{8, 0, 5, mtime, false, false}).empty());
}

TEST_F(CmFsTest, NonUtf8DigestPathIsAnsweredWithAnError) {
  auto w = new_write(9, {"f.txt"});
  w.path = dir_.string() + "/\xff\xfe";
  EXPECT_TRUE(fs(w).empty());
  auto m = answer(ifs::CheckDigest{9, 0, 1, 1, false, false});
  ASSERT_TRUE(m.has_file_response() && m.file_response().has_error()) << m.debug_string();
  EXPECT_EQ(m.file_response().error().id, 9);
}

TEST_F(CmFsTest, DirectoryOperationsAnswerDoneOrTheSystemsError) {
  stdfs::create_directories(dir_ / "full" / "sub");
  write_file(dir_ / "full" / "f", "x");
  write_file(dir_ / "gone.txt", "x");
  struct Case {
    std::string what;
    ipc::FS request;
    bool done;
    int32_t file_num;
  };
  const std::vector<Case> cases{
      {"create with parents", ifs::CreateDir{(dir_ / "n" / "m").string(), 1}, true, 0},
      {"remove a folder that holds a file", ifs::RemoveDir{(dir_ / "full").string(), 2, false}, false, 0},
      {"remove recursively keeps files", ifs::RemoveDir{(dir_ / "full").string(), 3, true}, false, 0},
      {"remove the empty folder", ifs::RemoveDir{(dir_ / "n" / "m").string(), 4, false}, true, 0},
      {"remove a file", ifs::RemoveFile{(dir_ / "gone.txt").string(), 5, 6}, true, 6},
      {"remove a missing file", ifs::RemoveFile{(dir_ / "gone.txt").string(), 6, 2}, false, 2},
      {"rename", ifs::Rename{7, (dir_ / "full" / "f").string(), "g"}, true, 0},
      {"rename out of the folder", ifs::Rename{8, (dir_ / "full" / "g").string(), "../../g"}, false, 0},
      {"rename to a path", ifs::Rename{9, (dir_ / "full" / "g").string(), "sub/g"}, false, 0},
      {"empty path", ifs::RemoveFile{"", 10, 0}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = answer(c.request);
    ASSERT_TRUE(m.has_file_response()) << m.debug_string();
    if (c.done) {
      ASSERT_TRUE(m.file_response().has_done()) << m.debug_string();
      EXPECT_EQ(m.file_response().done().file_num, c.file_num);
    } else {
      ASSERT_TRUE(m.file_response().has_error()) << m.debug_string();
      EXPECT_EQ(m.file_response().error().file_num, c.file_num);
      EXPECT_FALSE(m.file_response().error().error.empty());
    }
  }
  EXPECT_TRUE(stdfs::exists(dir_ / "full" / "g"));
  EXPECT_FALSE(stdfs::exists(dir_ / "g"));
  EXPECT_FALSE(stdfs::exists(dir_ / "full" / "sub" / "g"));
}

TEST_F(CmFsTest, ListingsAnswerTheirRecordsOrAnError) {
  stdfs::create_directories(dir_ / "e1");
  write_file(dir_ / "x.txt", "x");
  cm_.home_ = dir_.string();
  auto home = answer(ifs::ReadDir{"", false});
  ASSERT_TRUE(home.file_response().has_dir());
  EXPECT_EQ(home.file_response().dir().entries.size(), 2u);
  auto missing = answer(ifs::ReadDir{(dir_ / "nope").string(), false});
  ASSERT_TRUE(missing.file_response().has_error());
  EXPECT_EQ(missing.file_response().error().id, 0);
  EXPECT_EQ(missing.file_response().error().file_num, -1);
  auto empty = answer(ifs::ReadEmptyDirs{dir_.string(), false});
  ASSERT_TRUE(empty.file_response().has_empty_dirs());
  EXPECT_EQ(empty.file_response().empty_dirs().path, dir_.string());
  EXPECT_EQ(empty.file_response().empty_dirs().empty_dirs.size(), 1u);
  // A failed search is answered too: the peer's manager would wait for ever.
  auto failed = answer(ifs::ReadEmptyDirs{(dir_ / "nope").string(), false});
  ASSERT_TRUE(failed.file_response().has_error());
  EXPECT_EQ(failed.file_response().error().file_num, -1);
}

TEST_F(CmFsTest, FileCountLimitRefusesListsAndReadJobs) {
  for (int i = 0; i < 26; ++i) write_file(dir_ / ("f" + std::to_string(i)), "x");
  const std::string limit_text =
      "file transfer rejected: too many files (26 files exceeds limit of 25). Adjust 'file-transfer-max-files' option "
      "to increase limit.";
  auto all = fs(ifs::ReadAllFiles{dir_.string(), 4, false, 3});
  ASSERT_EQ(all.size(), 1u);
  const auto* a = std::get_if<data::AllFilesResult>(&all[0]);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->id, 4);
  EXPECT_EQ(a->conn_id, 3);
  EXPECT_EQ(a->result, (ipc::IpcResult<kmr_common::Bytes>{ipc::Newtype<"Err", std::string>{limit_text}}));
  auto read = fs(ifs::ReadFile{dir_.string(), 5, 0, false, 3, false});
  ASSERT_EQ(read.size(), 1u);
  const auto* r = std::get_if<data::ReadJobInitResult>(&read[0]);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->result, (ipc::IpcResult<kmr_common::Bytes>{ipc::Newtype<"Err", std::string>{limit_text}}));
  EXPECT_TRUE(read_jobs_.empty());
  // 25 pass, and the listing decodes.
  stdfs::remove(dir_ / "f0");
  auto ok = fs(ifs::ReadAllFiles{dir_.string(), 6, false, 3});
  const auto* good = std::get_if<data::AllFilesResult>(&ok.at(0));
  ASSERT_NE(good, nullptr);
  const auto* bytes = std::get_if<ipc::Newtype<"Ok", kmr_common::Bytes>>(&good->result);
  ASSERT_NE(bytes, nullptr);
  auto dir = kmr::FileDirectory::parse_from_bytes(bytes->value);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->entries.size(), 25u);
  auto missing = fs(ifs::ReadFile{(dir_ / "nope").string(), 7, 0, false, 3, false});
  const auto* bad = std::get_if<data::ReadJobInitResult>(&missing.at(0));
  ASSERT_NE(bad, nullptr);
  const auto* err = std::get_if<ipc::Newtype<"Err", std::string>>(&bad->result);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->value.starts_with("validation failed: "));
}

TEST_F(CmFsTest, WriteJobEndsThroughDoneErrorOrCancelInOrder) {
  EXPECT_TRUE(fs(new_write(1, {"a"})).empty());
  EXPECT_TRUE(fs(new_write(2, {"b"})).empty());
  EXPECT_TRUE(fs(new_write(3, {"c"})).empty());
  // No such job: dropped silently.
  for (ipc::FS r : std::vector<ipc::FS>{ifs::WriteBlock{9, 0, {}, false}, ifs::WriteDone{9, 0}, ifs::WriteError{9, 0, "e"},
                                        ifs::CancelWrite{9}, ifs::WriteOffset{1, 0, 3}}) {
    EXPECT_TRUE(fs(r).empty());
  }
  EXPECT_TRUE(logs().empty());
  auto err = answer(ifs::WriteError{2, 0, "peer failed"});
  ASSERT_TRUE(err.file_response().has_error());
  EXPECT_EQ(err.file_response().error().error, "peer failed");
  auto err_log = logs();
  ASSERT_EQ(err_log.size(), 1u);
  EXPECT_NE(err_log[0].find("peer failed"), std::string::npos);
  EXPECT_TRUE(fs(ifs::CancelWrite{3}).empty());
  ASSERT_EQ(logs().size(), 1u);
  ASSERT_EQ(write_jobs_.size(), 1u);
  EXPECT_EQ(write_jobs_[0].id, 1);
  // A compressed block that does not decompress is refused, not written.
  auto bad = answer(ifs::WriteBlock{1, 0, kmr_common::Bytes::from_string("not zstd"), true});
  ASSERT_TRUE(bad.file_response().has_error());
  EXPECT_FALSE(stdfs::exists(dir_ / "a"));
}

}  // namespace
}  // namespace marivolte::ui_cm_interface::test
