#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/fs/transfer_job.hpp"
#include "kmr_common/compress/compress.hpp"
#include "kmr_common/log/log.hpp"
#include "tests/base/fs/fs_test_util.hpp"
#include "tests/kmr_common/transport/test_io.hpp"

namespace base::fs {
namespace {

namespace asio = boost::asio;
using kmr_common::testing::run;
using testing::TempDir;
using testing::write_file;

std::string random_bytes(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// What the peer saw of one message: "block <file> <bytes> <c|r>", "digest <file> <size>",
// "done <file>", "error <file> <text>".
std::string describe(const kmr::Message& m) {
  if (!m.has_file_response()) return "other";
  const kmr::FileResponse& r = m.file_response();
  if (r.has_block()) {
    auto data = kmr_common::try_decompress(r.block().data.span());
    const size_t n = r.block().compressed ? (data.ok() ? data->size() : 0) : r.block().data.size();
    return "block " + std::to_string(r.block().file_num) + " " + std::to_string(n) + (r.block().compressed ? " c" : " r");
  }
  if (r.has_digest()) return "digest " + std::to_string(r.digest().file_num) + " " + std::to_string(r.digest().file_size);
  if (r.has_done()) return "done " + std::to_string(r.done().file_num);
  if (r.has_error()) return "error " + std::to_string(r.error().file_num) + " " + r.error().error;
  return "other";
}

class ReadSide : public ::testing::Test {
 protected:
  // One step of all jobs; gives what the peer received during it.
  std::vector<std::string> step(std::vector<TransferJob>& jobs) {
    auto log = run(io, advance_read_jobs(jobs, *pair.a, pool));
    EXPECT_TRUE(log.ok()) << log.error();
    last_log = log.ok() ? *log : "";
    (void)run(io, pair.a->send(new_done_message(-99, -99)));  // marks the end of the step
    std::vector<std::string> seen;
    for (;;) {
      auto frame = run(io, pair.b->next());
      if (!frame.ok() || !*frame) {
        ADD_FAILURE() << "stream ended";
        break;
      }
      auto m = kmr::Message::parse_from_bytes(**frame);
      EXPECT_TRUE(m.ok());
      if (!m.ok()) break;
      if (describe(*m) == "done -99") break;
      seen.push_back(describe(*m));
    }
    return seen;
  }
  TransferJob read_job(const std::filesystem::path& p, bool detection, FileType type = FileType::Generic) {
    auto j = TransferJob::new_read(7, type, "remote", FilePath{p}, 0, false, false, detection);
    EXPECT_TRUE(j.ok()) << j.error();
    return std::move(j).value();
  }

  asio::io_context io;
  BlockingPool pool{1};
  testing::StreamPair pair = testing::stream_pair(io);
  TempDir dir;
  std::string last_log;
};

using Steps = std::vector<std::vector<std::string>>;

TEST_F(ReadSide, BlocksEmptyBlockThenDone) {
  write_file(dir / "big.bin", random_bytes(300000));
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(dir / "big.bin", false));
  Steps steps;
  for (int i = 0; i < 5; ++i) steps.push_back(step(jobs));
  EXPECT_EQ(steps, (Steps{{"block 0 131072 r"}, {"block 0 131072 r"}, {"block 0 37856 r"}, {"block 0 0 r"}, {"done 1"}}));
  EXPECT_TRUE(jobs.empty());
  EXPECT_NE(last_log.find(R"("done":true)"), std::string::npos);
}

TEST_F(ReadSide, CompressionByExtension) {
  const std::string text(5000, 'a');
  for (const char* name : {"Backup.ZIP", "archive.tar.GZ", "README", "notes.txt"}) write_file(dir / "d" / name, text);
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(dir / "d", false));
  std::map<std::string, bool> compressed;
  const TransferJob& job = jobs.front();
  std::vector<std::string> order;
  for (const auto& f : job.files) order.push_back(f.name);
  for (size_t i = 0; i < order.size(); ++i) {
    auto seen = step(jobs);
    ASSERT_EQ(seen.size(), 1u);
    compressed[order[i]] = seen[0].ends_with(" c");
    EXPECT_EQ(step(jobs), (std::vector<std::string>{"block " + std::to_string(i) + " 0 r"}));
  }
  EXPECT_EQ(compressed, (std::map<std::string, bool>{
                            {"Backup.ZIP", false}, {"README", true}, {"archive.tar.GZ", false}, {"notes.txt", true}}));
  // A single file takes its extension from the source path itself.
  write_file(dir / "one.zip", text);
  std::vector<TransferJob> single;
  single.push_back(read_job(dir / "one.zip", false));
  EXPECT_EQ(step(single), (std::vector<std::string>{"block 0 5000 r"}));
}

// A compressor that fails (its empty result) leaves the block to go as read,
// counted by its plain size.
TEST_F(ReadSide, FailedCompressionSendsTheBlockUncompressed) {
  const std::string text(5000, 'a');
  write_file(dir / "README", text);
  struct Case {
    kmr_common::Bytes (*compress)(std::span<const uint8_t>);
    std::string seen;
    uint64_t transferred_at_most;
  };
  for (const Case& k : {Case{kmr_common::compress, "block 0 5000 c", 4999},
                        Case{[](std::span<const uint8_t>) { return kmr_common::Bytes(); }, "block 0 5000 r", 5000}}) {
    std::vector<TransferJob> jobs;
    jobs.push_back(read_job(dir / "README", false));
    jobs.front().compress_block = k.compress;
    EXPECT_EQ(step(jobs), (std::vector<std::string>{k.seen}));
    EXPECT_EQ(jobs.front().finished_size, 5000u);
    EXPECT_LE(jobs.front().transferred, k.transferred_at_most);
    EXPECT_GT(jobs.front().transferred, 0u);
  }
}

TEST_F(ReadSide, DetectionWaitsForConfirmationAndUnopenableFileEndsInOneStep) {
  write_file(dir / "d/a", "12345");
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(dir / "d", true));
  EXPECT_EQ(step(jobs), (std::vector<std::string>{"digest 0 5"}));
  EXPECT_EQ(step(jobs), (std::vector<std::string>{}));  // waiting
  kmr::FileTransferSendConfirmRequest ok;
  ok.id = 7;
  ok.file_num = 0;
  ok.set_offset_blk(0);
  EXPECT_TRUE(run(io, jobs.front().apply_confirmation(pool, ok)).ok());
  EXPECT_EQ(step(jobs), (std::vector<std::string>{"block 0 5 r"}));
  EXPECT_EQ(step(jobs), (std::vector<std::string>{"block 0 0 r"}));
  EXPECT_EQ(step(jobs), (std::vector<std::string>{"done 1"}));

  write_file(dir / "e/a", "1");
  std::vector<TransferJob> gone;
  gone.push_back(read_job(dir / "e", true));
  std::filesystem::remove(dir / "e/a");
  const auto seen = step(gone);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "error 1 No such file or directory");
  EXPECT_EQ(seen[1], "done 1");
}

TEST_F(ReadSide, OnlyRegularFilesAreSent) {
  std::filesystem::create_directories(dir / "d");
  ASSERT_EQ(::mkfifo((dir / "d/pipe").c_str(), 0600), 0);
  write_file(dir / "d/z", "z");
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(dir / "d", false));
  ASSERT_EQ(jobs.front().files.size(), 2u);
  std::vector<std::string> all;
  for (int i = 0; i < 6 && !jobs.empty(); ++i) {
    for (auto& s : step(jobs)) all.push_back(s);
  }
  EXPECT_TRUE(jobs.empty());
  int errors = 0;
  for (const auto& s : all) errors += s.find("not a regular file") != std::string::npos;
  EXPECT_EQ(errors, 1);  // the FIFO is refused, never read (which would hang)
  EXPECT_NE(std::find(all.begin(), all.end(), "done 2"), all.end());
}

TEST_F(ReadSide, MemorySourceSkippedFileAndLastJob) {
  std::vector<TransferJob> mem;
  mem.push_back(std::move(TransferJob::new_read(3, FileType::Generic, "r", MemoryCursor{std::vector<uint8_t>(10, 1), 0},
                                                0, false, false, true))
                    .value());
  auto seen = step(mem);
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0], "error 0 No digest for buf stream");

  write_file(dir / "one.txt", "x");
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(dir / "one.txt", true));
  EXPECT_EQ(step(jobs), (std::vector<std::string>{"digest 0 1"}));
  kmr::FileTransferSendConfirmRequest skip;
  skip.id = 7;
  skip.file_num = 0;
  skip.set_skip(true);
  EXPECT_TRUE(run(io, jobs.front().apply_confirmation(pool, skip)).ok());
  EXPECT_EQ(step(jobs), (std::vector<std::string>{"error 1 skipped"}));
  EXPECT_NE(last_log.find(R"("error":"skipped")"), std::string::npos);

  std::vector<TransferJob> last;
  last.push_back(read_job(dir / "one.txt", false));
  last.front().is_last_job = true;
  EXPECT_EQ(step(last), (std::vector<std::string>{}));
  EXPECT_EQ(last.size(), 1u);
}

TEST_F(ReadSide, ResumeOffsetReopensTheSource) {
  const std::string content = random_bytes(2 << 20);
  write_file(dir / "f.bin", content);
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(dir / "f.bin", true));
  EXPECT_EQ(step(jobs), (std::vector<std::string>{"digest 0 2097152"}));
  kmr::FileTransferSendConfirmRequest at;
  at.id = 7;
  at.file_num = 0;
  at.set_offset_blk(1048576);
  EXPECT_TRUE(run(io, jobs.front().apply_confirmation(pool, at)).ok());
  EXPECT_EQ(jobs.front().transferred, 1048576u);
  EXPECT_EQ(jobs.front().finished_size, 1048576u);
  auto block = run(io, jobs.front().read_next_block(pool));
  ASSERT_TRUE(block.ok() && *block);
  EXPECT_EQ((*block)->data.to_string(), content.substr(1048576, 131072));

  // The source vanished before the confirmation: the file ends with an error,
  // nothing is sent from a stale position.
  std::vector<TransferJob> gone;
  gone.push_back(read_job(dir / "f.bin", true));
  EXPECT_EQ(step(gone), (std::vector<std::string>{"digest 0 2097152"}));
  std::filesystem::remove(dir / "f.bin");
  kmr_common::log::ScopedCapture logs;
  auto applied = run(io, gone.front().apply_confirmation(pool, at));
  ASSERT_FALSE(applied.ok());
  EXPECT_TRUE(logs.contains("not found, cannot seek to offset 1048576"));
  EXPECT_EQ(gone.front().file_num, 1);
  EXPECT_FALSE(gone.front().data_stream);
}

TEST_F(ReadSide, LatinOneNameTravelsInItsLossyFormAndIsReadByItsBytes) {
  write_file(dir / std::string("src/caf\xe9.txt"), "bonjour");
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(dir / "src", false));
  ASSERT_EQ(jobs.front().files.size(), 1u);
  EXPECT_EQ(jobs.front().files[0].name, "caf\xEF\xBF\xBD.txt");
  // The receiving side writes what the wire names say.
  TransferJob writer = TransferJob::new_write(7, FileType::Generic, "r", FilePath{dir / "dst"}, 0, false, false, false);
  writer.files = jobs.front().files;
  for (int i = 0; i < 3 && !jobs.empty(); ++i) {
    auto log = run(io, advance_read_jobs(jobs, *pair.a, pool));
    ASSERT_TRUE(log.ok());
    auto frame = run(io, pair.b->next());
    ASSERT_TRUE(frame.ok() && *frame);
    auto m = kmr::Message::parse_from_bytes(**frame);
    ASSERT_TRUE(m.ok() && m->has_file_response());
    if (m->file_response().has_block()) {
      ASSERT_TRUE(run(io, writer.write_block(pool, m->file_response().block())).ok());
    }
  }
  writer.finish_download();
  EXPECT_EQ(testing::read_file(dir / "dst/caf\xEF\xBF\xBD.txt"), "bonjour");
}

}  // namespace
}  // namespace base::fs
