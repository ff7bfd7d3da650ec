/*
 * Feeds blocks, confirmations and digests straight into a TransferJob that writes, then checks its
 * replies and the files it leaves in a temporary directory. A file grows as a .download staging
 * file with a .digest file beside it, and takes its real name when a block of the next file or a
 * finish call completes it. Gated jobs ask for a confirmation before they replace a file; plain
 * jobs stand for the ungated regime. Disk writes run behind write_block on a pool thread, so a
 * write error can surface at a later call. SlowDisk replaces the real write to hold that thread
 * while a test looks at the queue.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/fs/rules.hpp"
#include "base/fs/transfer_job.hpp"
#include "kmr_common/compress/compress.hpp"
#include "tests/base/fs/fs_test_util.hpp"
#include "tests/kmr_common/transport/test_io.hpp"

namespace base::fs {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using kmr_common::testing::run;
using kmr_common::testing::run_until;
using kmr_common::testing::start;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The number is signed and goes in unchecked, so tests can send -1 or a number past the file list.
// The compressed flag keeps its default; tests of compressed data set it themselves.
kmr::FileTransferBlock block(int32_t id, int32_t n, const std::string& data) {
  kmr::FileTransferBlock b;
  b.id = id;
  b.file_num = n;
  b.data = kmr_common::Bytes::from_string(data);
  return b;
}

// An argument left empty leaves its field unset, so the job can tell an absent offset from offset
// 0, which confirms writing from the start.
kmr::FileTransferSendConfirmRequest confirm(int32_t id, int32_t n, std::optional<uint32_t> offset,
                                            std::optional<bool> skip = std::nullopt) {
  kmr::FileTransferSendConfirmRequest c;
  c.id = id;
  c.file_num = n;
  if (offset) c.set_offset_blk(*offset);
  if (skip) c.set_skip(*skip);
  return c;
}

// A disk slower than any sender: each write waits until the test lets the
// disk go. The first write to arrive wakes the test's runtime. Write number
// fail_at (1-based) fails with "No space left on device".
class SlowDisk {
 public:
  // The returned function holds this object and the io context by address, so both must outlive
  // the last write. It runs on the pool's thread, where blocking does not stop the test's runtime.
  WriteFileBlock writer(asio::io_context& io) {
    return [this, &io](int fd, std::span<const uint8_t> bytes) -> kmr_common::Status {
      std::unique_lock lock(mu_);
      // Only the first call finds the flag false. The empty handler gives a runtime that is idle
      // something to run, so a test waiting on entered() looks at it again.
      if (!entered_.exchange(true)) asio::post(io, [] {});
      // Waiting gives up the mutex, so writes() and let_go() can still take it. Once open_ is set,
      // later writes pass straight through.
      free_.wait(lock, [this] { return open_; });
      // Checked after the wait, so a write that was held back and only wakes after the job let go
      // is caught as well.
      if (ended) wrote_after_end = true;
      // The failing write is counted too: with fail_at 2 the count ends at 2 although one block
      // reached the file. The default 0 never matches, since the count is raised before it is
      // compared.
      if (++writes_ == fail_at) return kmr_common::make_error(errno_text(ENOSPC));
      // The mutex is still held here, so writes() returns only between writes and the count agrees
      // with what is in the file.
      return write_all_fd(fd, bytes);
    };
  }
  // The flag changes under the mutex, so a writer about to wait cannot miss the wake-up. The disk
  // is never closed again.
  void let_go() {
    std::lock_guard lock(mu_);
    open_ = true;
    free_.notify_all();
  }
  bool entered() const { return entered_; }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

  int fail_at = 0;
  // Atomic because the test's thread and the pool's thread touch these without sharing the mutex.
  std::atomic<bool> ended{false};
  std::atomic<bool> wrote_after_end{false};

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool open_ = false;
  int writes_ = 0;
  std::atomic<bool> entered_{false};
};

// Block i of a flood: eight bytes that name it, so the order shows in the file.
std::string flood_bytes(int i) {
  std::string digits = std::to_string(i);
  // Block 7 gives "blk00007" and block 12 gives "blk00012". The padding holds for numbers up to
  // 99999; a longer one would make the unsigned subtraction wrap.
  return "blk" + std::string(5 - digits.size(), '0') + digits;
}
// The content a file must have when the first `count` blocks landed whole and in order: 40 blocks
// make 320 bytes.
std::string flooded(int count) {
  std::string all;
  for (int i = 0; i < count; ++i) all += flood_bytes(i);
  return all;
}

// Gives each test its own runtime, pool and directory, so no state passes between tests. Loops
// inside a test clear dest themselves.
class WriteSide : public ::testing::Test {
 protected:
  // A download of the controlling side (gated) or a plain write job.
  TransferJob job(bool gated, std::vector<std::string> names, FileType type = FileType::Generic) {
    TransferJob j = TransferJob::new_write(5, type, "remote", FilePath{dest}, 0, false, gated, true);
    for (auto& n : names) {
      kmr::FileEntry e;
      e.name = n;
      e.modified_time = 1000;
      j.files.push_back(e);
    }
    // These values end up in the .digest file. Setting them here does not arm the size check: the
    // flood test finishes 320 bytes under this 3. A size is compared only after handle_digest has
    // announced it.
    j.remote_digest = FileDigest{3, 1000};
    return j;
  }
  // One block through to the file: queued, then waited for as finishing does.
  kmr_common::Status write(TransferJob& j, const kmr::FileTransferBlock& b) {
    kmr_common::Status s = run(io, j.write_block(pool, b));
    // A refused block returns its own error without flushing. Otherwise the flush brings out a
    // failure of the disk write, which write_block alone may not have seen yet.
    return s.ok() ? run(io, j.flush_writes()) : s;
  }
  void confirm_job(TransferJob& j, const kmr::FileTransferSendConfirmRequest& c) {
    EXPECT_TRUE(run(io, j.apply_confirmation(pool, c)).ok());
  }
  // A staging file of `size` bytes with its digest file, as an interrupted download leaves them.
  void stage(const std::string& name, size_t size) {
    write_file(dest / (name + ".download"), std::string(size, 's'));
    // Size 100 and time 7 are the pair DigestDecision announces, so there this file counts as a
    // leftover of the same source.
    write_file(dest / (name + ".digest"), R"({"size":100,"modified":7})");
  }

  // Hands blocks to the job as fast as it takes them, as a holder does with
  // each frame a fast sender delivers; `taken` counts the blocks it accepted.
  asio::awaitable<kmr_common::Status> flood(TransferJob& j, int count, int& taken) {
    for (int i = 0; i < count; ++i) {
      // The block is a local of the coroutine, so it stays alive while write_block is suspended
      // waiting for room in the queue.
      const kmr::FileTransferBlock b = block(5, 0, flood_bytes(i));
      auto op = j.write_block(pool, b);
      const kmr_common::Status s = co_await std::move(op);
      if (!s.ok()) co_return s;
      // Counted only after write_block has returned, so a block still waiting for room is not in
      // the number.
      ++taken;
    }
    co_return kmr_common::Status{};
  }

  asio::io_context io;
  // One worker, so a single held write stops all the disk work of the job.
  BlockingPool pool{1};
  TempDir dir;
  // Built from dir, so it must be declared after it. The directory itself is not created here;
  // tests that need it beforehand make it.
  stdfs::path dest = dir / "dest";
};

TEST_F(WriteSide, GatedDownloadFinishesEachFileBeforeTheNext) {
  TransferJob j = job(true, {"a.txt", "sub/b.txt"});
  ASSERT_TRUE(write(j, block(5, 0, "abc")).ok());
  EXPECT_EQ(read_file(dest / "a.txt.download"), "abc");
  EXPECT_EQ(read_file(dest / "a.txt.digest"), R"({"size":3,"modified":1000})");
  ASSERT_TRUE(write(j, block(5, 0, "")).ok());
  // The step to file 1 is also what guarantees that a.txt has its final name and time by the
  // checks below.
  ASSERT_TRUE(write(j, block(5, 1, "")).ok());  // an empty file starts with its end block
  EXPECT_EQ(read_file(dest / "a.txt"), "abc");
  EXPECT_EQ(testing::mtime_of(dest / "a.txt"), 1000);
  EXPECT_FALSE(stdfs::exists(dest / "a.txt.download"));
  EXPECT_FALSE(stdfs::exists(dest / "a.txt.digest"));
  ASSERT_TRUE(j.finish_download_checked().ok());
  EXPECT_EQ(read_file(dest / "sub/b.txt"), "");
  EXPECT_FALSE(stdfs::exists(dest / "sub/b.txt.digest"));

  EXPECT_EQ(write(j, block(6, 0, "x")).error(), "Wrong id");
  // The job has two files, so 2 is the first number past the end; -1 checks the lower bound.
  EXPECT_EQ(write(j, block(5, 2, "x")).error(), "Wrong file number");
  EXPECT_EQ(write(j, block(5, -1, "x")).error(), "Wrong file number");
}

TEST_F(WriteSide, OverwriteNeedsAConfirmationForThatFileAtOffsetZero) {
  write_file(dest / "a.txt", "old");
  TransferJob j = job(true, {"a.txt"});
  // The refusal comes before any staging file is made, and it is not final: the same block goes
  // through once file 0 is confirmed. A block that was lost, in contrast, fails its file for good.
  EXPECT_EQ(write(j, block(5, 0, "new")).error(), "download overwrite requires confirmation");
  EXPECT_FALSE(stdfs::exists(dest / "a.txt.download"));
  confirm_job(j, confirm(5, 0, 0));
  ASSERT_TRUE(write(j, block(5, 0, "new")).ok());
  j.finish_download();
  EXPECT_EQ(read_file(dest / "a.txt"), "new");
}

TEST_F(WriteSide, ResumeChecksTheStagingFile) {
  struct Case {
    size_t staged;
    bool hard_link;
    bool digest_is_dir;
    const char* error;
  };
  const Case cases[] = {
      {4096, false, false, nullptr},
      {5000, false, false, "download resume offset does not match staging file size"},
      {4096, true, false, "hard-linked download resume staging file is not allowed"},
      {4096, false, true, "download resume metadata is not a regular file"},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(dest);
    stage("f", c.staged);
    if (c.hard_link) {
      // A hard link shares its content with the staging file, so appending the tail would also
      // change the other name.
      ASSERT_EQ(::link((dest / "f.download").c_str(), (dir / "other").c_str()), 0);
    }
    if (c.digest_is_dir) {
      stdfs::remove(dest / "f.digest");
      stdfs::create_directory(dest / "f.digest");
    }
    TransferJob j = job(true, {"e", "e2", "f"});
    // The confirmation names file 2 although files 0 and 1 never got a block; it is matched by
    // number, not by progress.
    confirm_job(j, confirm(5, 2, 4096));
    EXPECT_EQ(j.overwrite_confirmation.state, ConfirmState::Confirmed);
    EXPECT_FALSE(j.file_confirmed);  // recorded only, the write side resumes
    auto s = write(j, block(5, 2, "tail"));
    if (c.error == nullptr) {
      ASSERT_TRUE(s.ok()) << s.error();
      // Both counters start from the resume offset: 4096 bytes already staged plus the 4 of
      // "tail". The side file here names other values than the job's digest, and this path accepts
      // it; comparing them is the work of handle_digest.
      EXPECT_EQ(j.finished_size, 4100u);
      EXPECT_EQ(j.transferred, 4100u);
      EXPECT_EQ(read_file(dest / "f.download"), std::string(4096, 's') + "tail");
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.error);
    }
    // This link lies outside dest, so clearing dest does not remove it. Removing a name that does
    // not exist is no error.
    stdfs::remove(dir / "other");
  }
  // Nothing there at all: the resume path fails on the missing digest file.
  stdfs::remove_all(dest);
  stdfs::create_directories(dest);
  TransferJob j = job(true, {"f"});
  confirm_job(j, confirm(5, 0, 4096));
  EXPECT_EQ(write(j, block(5, 0, "x")).error(), "No such file or directory");
}

TEST_F(WriteSide, CompressedBlockCountsBothSizesAndBadBlocksFail) {
  TransferJob j = job(true, {"z"});
  kmr::FileTransferBlock b = block(5, 0, "");
  b.data = kmr_common::compress(std::vector<uint8_t>(kFileBlockSize, 'q'));
  b.compressed = true;
  // Taken before the payload is replaced below. finished_size counts the 131072 decoded bytes,
  // transferred the smaller number that came over the wire.
  const size_t wire = b.data.size();
  ASSERT_TRUE(write(j, b).ok());
  EXPECT_EQ(j.finished_size, 131072u);
  EXPECT_EQ(j.transferred, wire);
  b.data = kmr_common::Bytes::from_string("not zstd");
  EXPECT_FALSE(write(j, b).ok());
  EXPECT_EQ(j.finished_size, 131072u);
  EXPECT_FALSE(stdfs::exists(dest / "z.download"));  // the file failed whole
}

// "aaa", a block whose zstd does not decode, "bbb": the file fails whole,
// in both regimes, and the job's next file still lands.
TEST_F(WriteSide, ABlockThatDoesNotDecodeFailsItsFileWhole) {
  for (bool gated : {true, false}) {
    stdfs::remove_all(dest);
    TransferJob j = job(gated, {"f", "g"});
    kmr::FileTransferBlock broken = block(5, 0, "not zstd");
    broken.compressed = true;
    ASSERT_TRUE(write(j, block(5, 0, "aaa")).ok());
    const kmr_common::Status lost = write(j, broken);
    ASSERT_FALSE(lost.ok()) << gated;
    EXPECT_EQ(j.file_failure(0), lost.error());
    EXPECT_FALSE(stdfs::exists(dest / "f.download")) << gated;
    EXPECT_FALSE(stdfs::exists(dest / "f.digest")) << gated;
    // A good block after the lost one gets the stored error back. Accepting it would leave
    // "aaabbb" with a hole nobody could see.
    EXPECT_EQ(write(j, block(5, 0, "bbb")).error(), lost.error());
    EXPECT_FALSE(stdfs::exists(dest / "f.download")) << gated;
    // The failure belongs to file 0 alone; the first block of file 1 opens a fresh staging file.
    ASSERT_TRUE(write(j, block(5, 1, "ggg")).ok()) << gated;
    if (gated) {
      ASSERT_TRUE(j.finish_download_checked().ok());
    } else {
      j.finish_download();
    }
    EXPECT_FALSE(stdfs::exists(dest / "f")) << gated;
    EXPECT_EQ(read_file(dest / "g"), "ggg") << gated;
    EXPECT_FALSE(j.file_failure(1));
  }
}

// The digest announced 3 bytes; a source that shrank or grew while it was
// sent is reported, not finished.
TEST_F(WriteSide, AFileOfAnotherSizeThanAnnouncedIsNotFinished) {
  for (bool gated : {true, false}) {
    for (const std::string data : {"ab", "abcd", "abc"}) {
      SCOPED_TRACE(data + (gated ? " gated" : " plain"));
      stdfs::remove_all(dest);
      stdfs::create_directories(dest);
      TransferJob j = job(gated, {"f"});
      kmr::FileTransferDigest d;
      d.id = 5;
      d.file_size = 3;
      d.last_modified = 1000;
      // This call announces the 3 bytes that finishing compares with. The target does not exist,
      // so no confirmation is needed.
      ASSERT_TRUE(j.handle_digest(false, d).ok());
      // The write succeeds even with a byte too many or too few; the total is judged only at the
      // end.
      ASSERT_TRUE(write(j, block(5, 0, data)).ok());
      if (gated) {
        const kmr_common::Status s = j.finish_download_checked();
        EXPECT_EQ(s.ok(), data.size() == 3) << (s.ok() ? "" : s.error());
      } else {
        j.finish_download();
      }
      EXPECT_EQ(stdfs::exists(dest / "f"), data.size() == 3);
      EXPECT_FALSE(stdfs::exists(dest / "f.download"));
      if (data.size() != 3) {
        // For "ab" the text reads "2 bytes received, 3 announced". The plain branch checks no
        // result from its finish call, so this stored text is where its failure shows.
        EXPECT_EQ(j.file_failure(0), "the file changed while it was sent: " + std::to_string(data.size()) +
                                         " bytes received, 3 announced");
      }
    }
  }
}

TEST_F(WriteSide, PlantedLinksAreNeverFollowed) {
  // A side file planted as a link (to a file outside) is refused while the target is absent.
  stdfs::create_directories(dest);
  write_file(dir / "victim", "keep");
  // Opening this name in the ordinary way would follow the link and put "evil" into the victim.
  stdfs::create_symlink(dir / "victim", dest / "a.download");
  TransferJob j = job(true, {"a"});
  EXPECT_EQ(write(j, block(5, 0, "evil")).error(), "symlink path component is not allowed");
  // A plain write replaces the planted link by a new file of its own.
  TransferJob plain = job(false, {"a"});
  ASSERT_TRUE(write(plain, block(5, 0, "data")).ok());
  EXPECT_FALSE(stdfs::is_symlink(dest / "a.download"));
  EXPECT_EQ(read_file(dir / "victim"), "keep");
}

TEST_F(WriteSide, PlainWritesPrinterAndMemory) {
  TransferJob j = job(false, {"a", "b"});
  ASSERT_TRUE(write(j, block(5, 0, "A")).ok());
  // Plain jobs write the time first, gated ones the size first. The test compares the exact text,
  // so the key order matters.
  EXPECT_EQ(read_file(dest / "a.digest"), R"({"modified":1000,"size":3})");
  ASSERT_TRUE(write(j, block(5, 1, "B")).ok());
  // No finish call has run yet: the block for file 1 completed file 0.
  EXPECT_EQ(read_file(dest / "a"), "A");
  EXPECT_EQ(testing::mtime_of(dest / "a"), 1000);
  j.finish_download();
  EXPECT_EQ(read_file(dest / "b"), "B");
  EXPECT_FALSE(stdfs::exists(dest / "b.digest"));

  stdfs::create_directories(dest);
  TransferJob printer = TransferJob::new_write(5, FileType::Printer, "r", FilePath{dest / "print.out"}, 0, false, true, true);
  printer.files.resize(2);
  ASSERT_TRUE(write(printer, block(5, 0, "first")).ok());
  // Both files go to the one output path and the second starts it anew. Without truncation the
  // result would be "2irst".
  ASSERT_TRUE(write(printer, block(5, 1, "2")).ok());
  printer.data_stream.reset();
  EXPECT_EQ(read_file(dest / "print.out"), "2");

  // The cursor starts at position 1, so "xy" replaces the 2 and the 3 and keeps the 1. File number
  // 9 is accepted although the job has no file list.
  TransferJob mem = TransferJob::new_write(5, FileType::Generic, "r", MemoryCursor{{1, 2, 3}, 1}, 0, false, false, false);
  ASSERT_TRUE(write(mem, block(5, 9, "xy")).ok());
  const auto& ms = std::get<MemoryStream>(*mem.data_stream);
  EXPECT_EQ(ms.data, (std::vector<uint8_t>{1, 'x', 'y'}));
  // The stream has a buffer of its own; the source the job was built from stays as it was.
  EXPECT_EQ(mem.data_source.memory()->buffer, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(WriteSide, AFloodOfBlocksWaitsForTheDiskThenLandsInOrder) {
  TransferJob j = job(true, {"f"});
  SlowDisk disk;
  j.write_file_block = disk.writer(io);
  int taken = 0;
  auto flooding = start(io, flood(j, 40, taken));
  ASSERT_TRUE(run_until(io, [&] { return disk.entered(); }));
  // Runs the flood as far as it can get without the disk, so the count below is its final
  // standstill and not a moment on the way.
  io.poll();
  // The holder takes no frame beyond the blocks waiting for the disk.
  EXPECT_EQ(taken, static_cast<int>(kWriteBehindBlocks));
  EXPECT_FALSE(flooding.done());
  EXPECT_EQ(stdfs::file_size(dest / "f.download"), 0u);
  // Four accepted blocks of eight bytes; the fifth is suspended inside write_block and not yet
  // counted.
  EXPECT_EQ(j.transferred, 32u);  // received
  EXPECT_EQ(j.finished_size, 0u);  // written

  disk.let_go();
  ASSERT_TRUE(run_until(io, [&] { return flooding.done(); }));
  ASSERT_TRUE(flooding.value().ok());
  ASSERT_TRUE(j.finish_download_checked().ok());
  EXPECT_EQ(read_file(dest / "f"), flooded(40));
  EXPECT_EQ(j.finished_size, 320u);
  EXPECT_EQ(j.transferred, 320u);
}

TEST_F(WriteSide, AFailedWriteEndsTheFileWithItsTextAndNothingAfterItLands) {
  enum class SeenAt { Flush, Finish, PlainFinish, PlainNextFile };
  for (SeenAt at : {SeenAt::Flush, SeenAt::Finish, SeenAt::PlainFinish, SeenAt::PlainNextFile}) {
    const int c = static_cast<int>(at);
    stdfs::remove_all(dest);
    const std::string no_space = errno_text(ENOSPC);
    const bool gated = at == SeenAt::Flush || at == SeenAt::Finish;
    TransferJob j = job(gated, {"f", "g"});
    SlowDisk disk;
    // Block 0 lands, block 1 fails and block 2 is still queued behind it. It must be dropped, or
    // the file would have a gap.
    disk.fail_at = 2;
    j.write_file_block = disk.writer(io);
    int taken = 0;
    // All three queued before the disk takes any: the failure shows at the next step.
    ASSERT_TRUE(run(io, flood(j, 3, taken)).ok()) << c;
    disk.let_go();
    if (at == SeenAt::Flush) {
      EXPECT_EQ(run(io, j.flush_writes()).error(), no_space);
      const kmr::FileTransferBlock late = block(5, 0, "late");
      EXPECT_EQ(run(io, j.write_block(pool, late)).error(), no_space);
      ASSERT_TRUE(j.finish_download_checked().ok());  // nothing of it is left to finish
    } else if (at == SeenAt::Finish) {
      // Finishing waits for the queued writes first, so the error cannot slip past it even though
      // nothing flushed before.
      EXPECT_EQ(j.finish_download_checked().error(), no_space);
    } else if (at == SeenAt::PlainFinish) {
      j.finish_download();
    } else {
      const kmr::FileTransferBlock next = block(5, 1, "next");
      // The first block of g makes the job complete f, and so it receives the error that belongs
      // to f.
      EXPECT_EQ(run(io, j.write_block(pool, next)).error(), no_space);
      EXPECT_FALSE(stdfs::exists(dest / "g.download"));
      // That block was lost too: g never lands with a hole at its start.
      EXPECT_EQ(run(io, j.write_block(pool, block(5, 1, "more"))).error(), no_space);
      EXPECT_FALSE(stdfs::exists(dest / "g.download"));
    }
    // The failed write is the last to reach the disk; block 2 would have made it 3. The 8 finished
    // bytes below are block 0.
    EXPECT_EQ(disk.writes(), 2) << c;
    EXPECT_FALSE(stdfs::exists(dest / "f")) << c;
    EXPECT_FALSE(stdfs::exists(dest / "f.download")) << c;
    EXPECT_FALSE(stdfs::exists(dest / "f.digest")) << c;
    EXPECT_EQ(j.finished_size, 8u) << c;
  }
}

TEST_F(WriteSide, ACancelOrCloseWritesNothingAfterTheJobLetsGo) {
  for (bool cancel : {true, false}) {
    stdfs::remove_all(dest);
    // Declared outside the inner scope so that it outlives the job, whose writer points into it.
    SlowDisk disk;
    {
      TransferJob j = job(true, {"f"});
      j.write_file_block = disk.writer(io);
      int taken = 0;
      auto flooding = start(io, flood(j, 40, taken));
      ASSERT_TRUE(run_until(io, [&] { return disk.entered(); }));
      io.poll();
      // The runtime is not polled between here and the end of the stream, so the flood cannot
      // queue more blocks. That bounds the writes by the queue length.
      disk.let_go();
      if (cancel) j.remove_download_files();
      j.data_stream.reset();
      // Set once the stream is gone. A write still running on the pool after this would record
      // itself in wrote_after_end.
      disk.ended = true;
      io.poll();
    }
    EXPECT_FALSE(disk.wrote_after_end);
    EXPECT_LE(disk.writes(), static_cast<int>(kWriteBehindBlocks));
    if (cancel) {
      EXPECT_FALSE(stdfs::exists(dest / "f.download"));
      EXPECT_FALSE(stdfs::exists(dest / "f.digest"));
    } else {
      // How many queued blocks got through depends on timing, so the content is compared with the
      // count the disk reports: whole blocks, in order, with none torn.
      EXPECT_EQ(read_file(dest / "f.download"), flooded(disk.writes()));
    }
  }
}

TEST_F(WriteSide, DigestDecision) {
  stdfs::create_directories(dest);
  auto digest = [](int32_t n) {
    kmr::FileTransferDigest d;
    d.id = 5;
    d.file_num = n;
    d.file_size = 100;
    d.last_modified = 7;
    return d;
  };
  TransferJob j = job(true, {"f", "g", "h"});
  j.is_resume = true;
  EXPECT_TRUE(std::holds_alternative<NoLocalFile>(*j.handle_digest(true, digest(0))));
  stage("f", 40);
  auto resumed = j.handle_digest(true, digest(0));
  ASSERT_TRUE(resumed.ok());
  const auto& r = std::get<kmr::FileTransferDigest>(*resumed);
  EXPECT_TRUE(r.is_identical);
  EXPECT_EQ(r.transferred_size, 40u);
  // Peer 1.4.1: no resume, only the leftovers.
  const auto& old = std::get<kmr::FileTransferDigest>(*j.handle_digest(false, digest(0)));
  EXPECT_FALSE(old.is_identical);
  EXPECT_EQ(old.transferred_size, 0u);
  EXPECT_EQ(old.file_size, 0u);
  // An unknown key is ignored, while text after the closing brace further down makes the side file
  // worthless and the transfer starts at 0.
  write_file(dest / "f.digest", R"({"size":100,"modified":7,"note":"x"})");
  EXPECT_EQ(std::get<kmr::FileTransferDigest>(*j.handle_digest(true, digest(0))).transferred_size, 40u);
  write_file(dest / "f.digest", R"({"size":100,"modified":7} more)");
  EXPECT_EQ(std::get<kmr::FileTransferDigest>(*j.handle_digest(true, digest(0))).transferred_size, 0u);
  // A staging file as long as the announced file or longer is no partial
  // transfer of it: the file comes again whole.
  for (size_t len : {size_t{101}, size_t{100}}) {
    stage("f", len);
    const auto& longer = std::get<kmr::FileTransferDigest>(*j.handle_digest(true, digest(0)));
    EXPECT_FALSE(longer.is_identical) << len;
    EXPECT_EQ(longer.transferred_size, 0u) << len;
  }

  write_file(dest / "g", std::string(100, 'g'));
  testing::set_mtime(dest / "g", 7);
  // No source content is at hand in this test, so equal size and equal time are what make the two
  // files identical.
  EXPECT_TRUE(std::get<kmr::FileTransferDigest>(*j.handle_digest(true, digest(1))).is_identical);
  testing::set_mtime(dest / "g", 8);
  const auto& differs = std::get<kmr::FileTransferDigest>(*j.handle_digest(true, digest(1)));
  EXPECT_FALSE(differs.is_identical);
  EXPECT_EQ(differs.last_modified, 8u);
  EXPECT_EQ(j.handle_digest(true, digest(5)).error(), "Wrong file number");
  EXPECT_EQ(j.handle_digest(true, digest(-1)).error(), "Wrong file number");
}

// A partial transfer of the same source resumes whatever stands at the
// target; a staging file as long as the source, a sidecar of another version
// or side files planted as links fall back to the target check.
TEST_F(WriteSide, DigestResumesOnlyAGenuinePartialTransfer) {
  struct Case {
    std::string name;
    size_t staged;
    std::string sidecar;
    bool target;
    bool staging_link, sidecar_link;
    uint64_t want;  // transferred_size
  };
  // Agrees with the announced size and time set below, so it marks the staging file as part of
  // that very source.
  const std::string same = R"({"size":8192,"modified":7})";
  // Rows that want 0 also have a target of 10 bytes, so the reply shows that the decision fell
  // back to it. The array form lists the size first, then the time.
  const std::vector<Case> cases{
      {"no target", 4096, same, false, false, false, 4096},
      {"with a target", 4096, same, true, false, false, 4096},
      {"array form", 4096, "[8192,7]", false, false, false, 4096},
      {"sidecar a second off", 4096, R"({"size":8192,"modified":8})", true, false, false, 0},
      {"staging complete", 8192, same, true, false, false, 0},
      {"staging empty", 0, same, true, false, false, 0},
      {"staging a link", 4096, same, true, true, false, 0},
      {"sidecar a link", 4096, same, true, false, true, 0},
  };
  stdfs::create_directories(dest);
  kmr::FileTransferDigest d;
  d.id = 5;
  d.file_size = 8192;
  d.last_modified = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a symlink takes away the link and not what it points to, so "elsewhere" is in the
    // list under its own name.
    for (const char* f : {"f", "f.download", "f.digest", "elsewhere"}) stdfs::remove(dest / f);
    if (c.target) write_file(dest / "f", std::string(10, 't'));
    // In a link row the valid content goes to "elsewhere" and the side name only points there. The
    // content would qualify for a resume; the link alone must rule it out. Both kinds use the same
    // file, so a row may set just one.
    write_file(c.staging_link ? dest / "elsewhere" : dest / "f.download", std::string(c.staged, 's'));
    if (c.staging_link) stdfs::create_symlink(dest / "elsewhere", dest / "f.download");
    write_file(c.sidecar_link ? dest / "elsewhere" : dest / "f.digest", c.sidecar);
    if (c.sidecar_link) stdfs::create_symlink(dest / "elsewhere", dest / "f.digest");
    TransferJob j = job(true, {"f"});
    j.is_resume = true;
    auto r = j.handle_digest(true, d);
    if (!r.ok()) {  // a planted link may also be refused outright
      EXPECT_TRUE(c.staging_link || c.sidecar_link) << r.error();
      continue;
    }
    const auto* got = std::get_if<kmr::FileTransferDigest>(&*r);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->transferred_size, c.want);
    if (c.want) {
      EXPECT_EQ(got->file_size, 8192u);
      EXPECT_EQ(got->last_modified, 7u);
      EXPECT_TRUE(got->is_identical);
    } else if (c.target) {
      // The target holds 10 bytes and the source 8192, so a 10 here can only come from the target.
      EXPECT_EQ(got->file_size, 10u);  // the target check decided
    }
  }
}

TEST_F(WriteSide, FinishingAnExistingTargetNeedsItsConfirmation) {
  TransferJob j = job(true, {"a", "b"});
  ASSERT_TRUE(write(j, block(5, 0, "abc")).ok());
  // The target was absent when the block was written, so no confirmation was asked for then.
  // Finishing has to look again, or the rename would replace this file unasked.
  write_file(dest / "a", "appeared meanwhile");
  EXPECT_EQ(j.finish_download_checked().error(), "download overwrite requires confirmation");
  // Neither one counts: the first names another file, the second allows a resume at 4096 and not
  // an overwrite from the start.
  for (auto c : {confirm(5, 1, 0), confirm(5, 0, 4096)}) {
    confirm_job(j, c);
    EXPECT_EQ(j.finish_download_checked().error(), "download overwrite requires confirmation");
  }
  j.file_num = 0;
  confirm_job(j, confirm(5, 0, 0));
  // The refused attempts kept the staging file, so the data received earlier can still be put in
  // place.
  ASSERT_TRUE(j.finish_download_checked().ok());
  EXPECT_EQ(read_file(dest / "a"), "abc");
}

}  // namespace
}  // namespace base::fs
