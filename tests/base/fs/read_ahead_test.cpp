// The read side reads a file's next blocks while it sends one: what the peer
// receives over the stream must be exactly what reading one block at a time
// gives, and a job that goes away mid-read must leave nothing behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/fs/rules.hpp"
#include "base/fs/transfer_job.hpp"
#include "kmr_common/compress/compress.hpp"
#include "tests/base/fs/fs_test_util.hpp"
#include "tests/kmr_common/transport/test_io.hpp"

namespace base::fs {
namespace {

namespace asio = boost::asio;
using kmr_common::Bytes;
using kmr_common::testing::run;
using testing::TempDir;
using testing::write_file;

std::string random_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// Blocks of zeros (compress well) and of noise (do not), then a short tail.
std::string mixed_content(int blocks, size_t tail, uint32_t seed) {
  std::string s;
  for (int i = 0; i < blocks; ++i) {
    s += i % 2 == 0 ? std::string(kFileBlockSize, '\0') : random_bytes(kFileBlockSize, seed + static_cast<uint32_t>(i));
  }
  return s + random_bytes(tail, seed + 99);
}

// One message as the peer saw it, its bytes included.
struct Seen {
  std::string kind;  // "block", "done", "error", "digest"
  int32_t id = 0;
  int32_t file_num = 0;
  bool compressed = false;
  std::string data;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Seen& s) {
    return o << s.kind << " job " << s.id << " file " << s.file_num << (s.compressed ? " c " : " r ") << s.data.size()
             << " bytes #" << std::hash<std::string>{}(s.data);
  }
};

Seen seen_of(const kmr::Message& m) {
  if (!m.has_file_response()) return Seen{"other", 0, 0, false, ""};
  const kmr::FileResponse& r = m.file_response();
  if (r.has_block()) return Seen{"block", r.block().id, r.block().file_num, r.block().compressed, r.block().data.to_string()};
  if (r.has_done()) return Seen{"done", r.done().id, r.done().file_num, false, ""};
  if (r.has_error()) return Seen{"error", r.error().id, r.error().file_num, false, r.error().error};
  if (r.has_digest()) return Seen{"digest", r.digest().id, r.digest().file_num, false, ""};
  return Seen{"other", 0, 0, false, ""};
}

// What one file must give, worked out from its bytes alone: each block
// compressed exactly when its name allows and compression makes it smaller,
// then the empty block.
std::vector<Seen> expected_file(int32_t id, int32_t n, const std::string& content, bool by_name) {
  std::vector<Seen> out;
  for (size_t at = 0; at < content.size(); at += kFileBlockSize) {
    const std::string chunk = content.substr(at, kFileBlockSize);
    const Bytes c = kmr_common::compress(Bytes::from_string(chunk).span());
    const bool compressed = by_name && !c.empty() && c.size() < chunk.size();
    out.push_back(Seen{"block", id, n, compressed, compressed ? c.to_string() : chunk});
  }
  out.push_back(Seen{"block", id, n, false, ""});
  return out;
}

// Lets `free` compressions through, then holds each later one until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int free = 0;
  int calls = 0;
  bool open = false;
  bool wait_calls(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

CompressBlock gated(std::shared_ptr<Gate> g) {
  return [g](std::span<const uint8_t> raw) {
    std::unique_lock lock(g->mu);
    ++g->calls;
    g->cv.notify_all();
    if (g->calls > g->free) g->cv.wait(lock, [&] { return g->open; });
    lock.unlock();
    return kmr_common::compress(raw);
  };
}

size_t open_fds() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

class ReadAheadTest : public ::testing::Test {
 protected:
  // One production step of every job; what the peer received in it.
  std::vector<Seen> step(std::vector<TransferJob>& jobs, BlockingPool& pool) {
    auto log = run(io, advance_read_jobs(jobs, *pair.a, pool));
    EXPECT_TRUE(log.ok()) << log.error();
    (void)run(io, pair.a->send(new_done_message(-99, -99)));  // marks the end of the step
    std::vector<Seen> seen;
    for (;;) {
      auto frame = run(io, pair.b->next());
      if (!frame.ok() || !*frame) {
        ADD_FAILURE() << "stream ended";
        break;
      }
      auto m = kmr::Message::parse_from_bytes(**frame);
      if (!m.ok()) {
        ADD_FAILURE() << m.error();
        break;
      }
      Seen s = seen_of(*m);
      if (s.kind == "done" && s.id == -99) break;
      seen.push_back(std::move(s));
    }
    return seen;
  }
  TransferJob read_job(int32_t id, const std::filesystem::path& p, bool detection) {
    auto j = TransferJob::new_read(id, FileType::Generic, "remote", FilePath{p}, 0, false, false, detection);
    EXPECT_TRUE(j.ok()) << j.error();
    return std::move(j).value();
  }

  asio::io_context io;
  testing::StreamPair pair = testing::stream_pair(io);
  TempDir dir;
};

// Two jobs at once, files of compressible and incompressible blocks, a
// name that is never compressed: every step carries one message per job, in
// job order, with the bytes one-at-a-time reading gives.
TEST_F(ReadAheadTest, BlocksKeepTheirOrderAndBytesAcrossFilesAndJobs) {
  const std::string mixed = mixed_content(5, 1000, 1), photo = std::string(2 * kFileBlockSize + 7, 'p'),
                    text = mixed_content(3, 0, 2);
  write_file(dir / "seven/mixed.txt", mixed);
  write_file(dir / "seven/photo.jpg", photo);
  write_file(dir / "eight/README", text);
  BlockingPool pool(2);
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(7, dir / "seven", false));
  jobs.push_back(read_job(8, dir / "eight/README", false));

  std::vector<Seen> want7, want8;
  for (size_t n = 0; n < jobs[0].files.size(); ++n) {
    const bool jpg = jobs[0].files[n].name == "photo.jpg";
    auto f = expected_file(7, static_cast<int32_t>(n), jpg ? photo : mixed, !jpg);
    want7.insert(want7.end(), f.begin(), f.end());
  }
  want7.push_back(Seen{"done", 7, 2, false, ""});
  want8 = expected_file(8, 0, text, true);
  want8.push_back(Seen{"done", 8, 1, false, ""});
  ASSERT_GT(want7.size(), want8.size());

  std::vector<std::vector<Seen>> got, want;
  for (size_t i = 0; i < want7.size(); ++i) {
    want.push_back({want7[i]});
    if (i < want8.size()) want.back().push_back(want8[i]);
    got.push_back(step(jobs, pool));
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(jobs.empty());
}

// The read side holds at most kReadAheadBlocks past the block it sends, and
// at least kReadAheadBlocks in all (reads are handed to the pool in batches,
// so the block sent may or may not have been replaced yet): with one pool
// thread, a task queued after the reads stopped finds no more.
TEST_F(ReadAheadTest, ReadsStopAtTheLookAheadBound) {
  write_file(dir / "big.txt", mixed_content(8, 0, 3));
  BlockingPool pool(1);
  auto gate = std::make_shared<Gate>();
  gate->free = 100;
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(7, dir / "big.txt", false));
  jobs.front().compress_block = gated(gate);
  ASSERT_EQ(step(jobs, pool).size(), 1u);
  const int held = static_cast<int>(kReadAheadBlocks);
  ASSERT_TRUE(gate->wait_calls(held));
  ASSERT_TRUE(run(io, pool.run([]() -> kmr_common::Status { return {}; })).ok());
  std::lock_guard lock(gate->mu);
  EXPECT_GE(gate->calls, held);
  EXPECT_LE(gate->calls, 1 + held);
}

// The peer cancels while the next block is being read: the job goes at once,
// the holder's runtime has nothing left to wait for, no block of the job
// follows, and once the read finishes its descriptor is closed. The next job
// on the same stream and pool goes through.
TEST_F(ReadAheadTest, ACancelWhileABlockIsReadLeavesNothingRunning) {
  const std::string content = mixed_content(6, 0, 4);
  write_file(dir / "big.txt", content);
  write_file(dir / "next.txt", "after the cancel");
  const size_t fds_before = open_fds();
  std::optional<BlockingPool> pool(std::in_place, 2);
  auto gate = std::make_shared<Gate>();
  gate->free = 1;
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(7, dir / "big.txt", false));
  jobs.front().compress_block = gated(gate);
  EXPECT_EQ(step(jobs, *pool), (std::vector<Seen>{expected_file(7, 0, content, true).front()}));
  ASSERT_TRUE(gate->wait_calls(2));  // block 1 is being read

  (void)remove_job(7, jobs);  // what the holders do on a cancel
  io.restart();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(io.stopped()) << "the runtime waits for a cancelled job's read";

  jobs.push_back(read_job(8, dir / "next.txt", false));
  std::vector<Seen> after;
  for (int i = 0; i < 3; ++i) {
    for (Seen& s : step(jobs, *pool)) after.push_back(std::move(s));
  }
  std::vector<Seen> want = expected_file(8, 0, "after the cancel", true);
  want.push_back(Seen{"done", 8, 1, false, ""});
  EXPECT_EQ(after, want);

  gate->release();
  pool.reset();  // joins: the cancelled read has finished
  EXPECT_EQ(gate->calls, 2);
  EXPECT_EQ(open_fds(), fds_before);
}

// A file whose blocks do not shrink is compressed only now and then, and a
// probe that shrinks goes back to every block; the bytes stay those of the
// file either way.
TEST_F(ReadAheadTest, IncompressibleBlocksStopBeingCompressedUntilAProbeGains) {
  const int noise = 1 + kCompressProbeEvery;  // the last of them is a probe
  std::string content = random_bytes(static_cast<size_t>(noise) * kFileBlockSize, 6);
  content += std::string(2 * kFileBlockSize, 'z');
  write_file(dir / "f.txt", content);
  Fd f(::open((dir / "f.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(f.valid());
  auto calls = std::make_shared<std::atomic<int>>(0);
  CompressBlock counting = [calls](std::span<const uint8_t> raw) {
    ++*calls;
    return kmr_common::compress(raw);
  };
  auto ahead = ReadAhead::open(f.get(), true, counting);
  ASSERT_TRUE(ahead.ok()) << ahead.error();
  BlockingPool pool(1);
  std::string got;
  std::vector<bool> compressed;
  for (;;) {
    auto b = run(io, (*ahead)->take(pool));
    ASSERT_TRUE(b.ok()) << b.error();
    if (b->raw_size == 0) break;
    compressed.push_back(b->compressed);
    got += b->compressed ? kmr_common::decompress(b->data()).to_string() : Bytes(b->data()).to_string();
  }
  EXPECT_EQ(got, content);
  std::vector<bool> want(static_cast<size_t>(noise), false);
  want.push_back(true);
  want.push_back(true);
  EXPECT_EQ(compressed, want);
  EXPECT_EQ(*calls, 4);  // two losses, the probe, the block after it
}

// A new resume position mid-file (a peer confirming again) replaces the
// stream: blocks read ahead from the old position never go out.
TEST_F(ReadAheadTest, ANewResumePositionDropsTheBlocksReadBefore) {
  const std::string content = random_bytes(8 * kFileBlockSize, 5);
  write_file(dir / "f.bin", content);
  BlockingPool pool(2);
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(7, dir / "f.bin", true));
  ASSERT_EQ(step(jobs, pool).size(), 1u);  // the digest
  kmr::FileTransferSendConfirmRequest c;
  c.id = 7;
  c.file_num = 0;
  c.set_offset_blk(0);
  ASSERT_TRUE(run(io, jobs.front().apply_confirmation(pool, c)).ok());
  const auto all = expected_file(7, 0, content, false);
  EXPECT_EQ(step(jobs, pool), (std::vector<Seen>{all[0]}));
  EXPECT_EQ(step(jobs, pool), (std::vector<Seen>{all[1]}));
  c.set_offset_blk(5 * kFileBlockSize);
  ASSERT_TRUE(run(io, jobs.front().apply_confirmation(pool, c)).ok());
  std::vector<Seen> rest;
  for (int i = 0; i < 5; ++i) {
    for (Seen& s : step(jobs, pool)) rest.push_back(std::move(s));
  }
  std::vector<Seen> want(all.begin() + 5, all.end());
  want.push_back(Seen{"done", 7, 1, false, ""});
  EXPECT_EQ(rest, want);
}

}  // namespace
}  // namespace base::fs
