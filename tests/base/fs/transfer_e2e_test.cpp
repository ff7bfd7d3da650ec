// A read job and a download write job talking over a real keyed loopback
// Stream, the test playing both holders (digest, confirmation, blocks, done).
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "base/fs/rules.hpp"
#include "base/fs/transfer_job.hpp"
#include "tests/base/fs/fs_test_util.hpp"
#include "tests/support/sha256_file.hpp"
#include "tests/kmr_common/transport/test_io.hpp"

namespace base::fs {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using asio::ip::tcp;
using kmr_common::testing::run;
using testing::TempDir;

constexpr int32_t kJob = 11;
constexpr time_t kSourceTime = 1700000000;

using marivolte::testing::sha256_file;

// How long a side may wait for the other before the test counts it as hung. A
// gigabyte through the page cache of a busy machine stalls in write() for
// seconds at a time while dirty pages are written back; the default of ten
// seconds then failed a sound transfer.
constexpr std::chrono::seconds kStall{300};

// Writes `size` bytes of splitmix64 output and hashes them on the way: the
// file is then read once less.
void write_random_file(const stdfs::path& p, size_t size, std::string& sha) {
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  marivolte::testing::Sha256 hash;
  std::vector<uint64_t> chunk((1 << 20) / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t done = 0; done < size; done += chunk.size() * 8) {
    for (auto& w : chunk) {  // splitmix64
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      w = z ^ (z >> 31);
    }
    const size_t n = std::min(chunk.size() * 8, size - done);
    hash.update(chunk.data(), n);
    ASSERT_EQ(std::fwrite(chunk.data(), 1, n, f), n);
  }
  std::fclose(f);
  sha = hash.hex();
  testing::set_mtime(p, kSourceTime);
}

asio::awaitable<std::optional<kmr::Message>> receive(kmr_common::Stream& s) {
  auto op = s.next();
  auto frame = co_await std::move(op);
  if (!frame.ok() || !*frame) co_return std::nullopt;
  auto m = kmr::Message::parse_from_bytes(**frame);
  if (!m.ok()) co_return std::nullopt;
  co_return std::move(m).value();
}

kmr::Message confirm_message(int32_t file_num, uint32_t offset) {
  kmr::FileAction a;
  kmr::FileTransferSendConfirmRequest& c = a.mut_send_confirm();
  c.id = kJob;
  c.file_num = file_num;
  c.set_offset_blk(offset);
  kmr::Message m;
  m.set_file_action(std::move(a));
  return m;
}

TransferJob download_job(const stdfs::path& target, const kmr::FileEntry& source, bool resume) {
  TransferJob w = TransferJob::new_write(kJob, FileType::Generic, "remote", FilePath{target}, 0, false, true, true);
  w.files = {source};
  w.is_resume = resume;
  return w;
}

// The download holder's answer to a digest, as the session loop decides it.
asio::awaitable<kmr_common::Result<kmr::Message>> answer_digest(TransferJob& w, BlockingPool& pool,
                                                                 const kmr::FileTransferDigest& d) {
  w.remote_digest = FileDigest{d.file_size, d.last_modified};
  auto check = w.handle_digest(true, d);
  if (!check.ok()) co_return kmr_common::Error{check.error()};
  uint32_t offset = 0;
  if (auto* reply = std::get_if<kmr::FileTransferDigest>(&*check)) {
    if (!(reply->is_identical && w.is_resume && reply->transferred_size > 0)) {
      co_return kmr_common::make_error("unexpected digest reply");
    }
    offset = resume_offset_blk(reply->transferred_size);
  }
  kmr::Message m = confirm_message(d.file_num, offset);
  auto op = w.apply_confirmation(pool, m.file_action().send_confirm());
  auto applied = co_await std::move(op);
  if (!applied.ok()) co_return kmr_common::Error{applied.error()};
  co_return m;
}

// The writer child: confirms, writes every block until it is killed.
[[noreturn]] void writer_child(uint16_t port, const stdfs::path& target, const kmr::FileEntry& source) {
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) ::_exit(2);
  kmr_common::Stream stream = testing::keyed(std::move(sock), false);
  BlockingPool pool(1);
  TransferJob w = download_job(target, source, false);
  auto loop = [&]() -> asio::awaitable<int> {
    for (;;) {
      auto m = co_await receive(stream);
      if (!m || !m->has_file_response()) co_return 3;
      const kmr::FileResponse& r = m->file_response();
      if (r.has_digest()) {
        auto answer = co_await answer_digest(w, pool, r.digest());
        if (!answer.ok()) co_return 4;
        auto op = stream.send(*answer);
        if (!(co_await std::move(op)).ok()) co_return 5;
      } else if (r.has_block()) {
        auto op = w.write_block(pool, r.block());
        if (!(co_await std::move(op)).ok()) co_return 6;
      } else {
        co_return 7;
      }
    }
  };
  const int rc = run(io, loop(), kStall);
  ::_exit(rc);
}

TEST(TransferEndToEnd, GigabyteSurvivesAKilledWriterAndResumes) {
  constexpr size_t kSize = size_t{1} << 30;
  TempDir dir;
  // The source, the staged half and the whole copy.
  if (stdfs::space(dir.path()).available < kSize * 5 / 2) GTEST_SKIP() << "needs 2.5 GiB free in " << dir.path();
  const stdfs::path source = dir / "big.bin";
  const stdfs::path target = dir / "out/big.bin";
  stdfs::create_directories(dir / "out");
  std::string source_sha;
  write_random_file(source, kSize, source_sha);
  kmr::FileEntry entry;  // a single-file job: the empty name
  entry.entry_type = kmr::FileType::File;
  entry.size = kSize;
  entry.modified_time = kSourceTime;

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Fork before this process starts any thread.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) writer_child(acceptor.local_endpoint().port(), target, entry);

  BlockingPool pool(2);
  {
    tcp::socket sock(io);
    acceptor.accept(sock);
    kmr_common::Stream stream = testing::keyed(std::move(sock), true);
    std::vector<TransferJob> jobs;
    jobs.push_back(std::move(TransferJob::new_read(kJob, FileType::Generic, "remote", FilePath{source}, 0, false,
                                                   false, true))
                       .value());
    // Send until about half of the file has gone out, then kill the writer.
    auto reader = [&]() -> asio::awaitable<bool> {
      while (jobs.front().finished_size < kSize / 2) {
        auto op = advance_read_jobs(jobs, stream, pool);
        if (!(co_await std::move(op)).ok()) co_return false;
        TransferJob& j = jobs.front();
        if (j.file_is_waiting && !j.file_confirmed) {
          auto m = co_await receive(stream);
          if (!m || !m->has_file_action()) co_return false;
          auto apply = j.apply_confirmation(pool, m->file_action().send_confirm());
          if (!(co_await std::move(apply)).ok()) co_return false;
        }
      }
      co_return true;
    };
    ASSERT_TRUE(run(io, reader(), kStall));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended early: " << status;
  }
  const uint64_t staged = stdfs::file_size(staging_path(target));
  ASSERT_GT(staged, 0u);
  ASSERT_LE(staged, kSize / 2);
  EXPECT_FALSE(stdfs::exists(target));

  // A new connection, a new reader and a resuming writer, both held here.
  // They run side by side, as two peers do: one loop that sent a block and
  // only then read it made each block wait until the socket buffers took it
  // whole, a round of acknowledgements per block where buffers are small.
  testing::StreamPair link = testing::stream_pair(io);
  std::vector<TransferJob> readers;
  readers.push_back(std::move(TransferJob::new_read(kJob, FileType::Generic, "remote", FilePath{source}, 0, false,
                                                    false, true))
                        .value());
  readers.front().is_resume = true;
  TransferJob writer = download_job(target, entry, true);
  uint64_t resumed_at = 0;
  // Each side closes its end when it stops, so the other one never waits for it.
  auto read_side = [&]() -> asio::awaitable<std::string> {
    while (!readers.empty()) {  // the job leaves the list once its done has gone out
      auto step = advance_read_jobs(readers, *link.a, pool);
      if (!(co_await std::move(step)).ok()) co_return "send failed";
      if (readers.empty()) break;
      TransferJob& j = readers.front();
      if (j.file_is_waiting && !j.file_confirmed) {
        auto m = co_await receive(*link.a);
        if (!m || !m->has_file_action()) co_return "no confirmation";
        auto apply = j.apply_confirmation(pool, m->file_action().send_confirm());
        if (!(co_await std::move(apply)).ok()) co_return "reader did not reopen";
      }
    }
    co_return "";
  };
  auto write_side = [&]() -> asio::awaitable<std::string> {
    for (;;) {
      auto m = co_await receive(*link.b);
      if (!m || !m->has_file_response()) co_return "no response";
      const kmr::FileResponse& r = m->file_response();
      if (r.has_digest()) {
        if (!r.digest().is_resume) co_return "digest without is_resume";
        const kmr::FileTransferDigest d = r.digest();
        auto reply = writer.handle_digest(true, d);
        if (!reply.ok()) co_return reply.error();
        auto* digest = std::get_if<kmr::FileTransferDigest>(&*reply);
        if (digest == nullptr || !digest->is_identical || digest->transferred_size != staged) {
          co_return "no resume point";
        }
        auto answer = co_await answer_digest(writer, pool, d);
        if (!answer.ok()) co_return answer.error();
        resumed_at = answer->file_action().send_confirm().offset_blk();
        auto sent = link.b->send(*answer);
        if (!(co_await std::move(sent)).ok()) co_return "confirmation not sent";
      } else if (r.has_block()) {
        auto op = writer.write_block(pool, r.block());
        auto written = co_await std::move(op);
        if (!written.ok()) co_return written.error();
      } else if (r.has_done()) {
        auto finished = writer.finish_download_checked();
        co_return finished.ok() ? "" : finished.error();
      } else {
        co_return "unexpected response";
      }
    }
  };
  auto both = [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto sending = [&]() -> asio::awaitable<std::string> {
      auto r = co_await read_side();
      link.a.reset();
      co_return r;
    };
    auto writing = [&]() -> asio::awaitable<std::string> {
      auto r = co_await write_side();
      link.b.reset();
      co_return r;
    };
    auto s = sending();
    auto w = writing();
    auto [sent, written] = co_await (std::move(s) && std::move(w));
    co_return sent + (sent.empty() || written.empty() ? "" : "; ") + written;
  };
  EXPECT_EQ(run(io, both(), kStall), "");
  EXPECT_EQ(resumed_at, staged);
  EXPECT_EQ(writer.finished_size, kSize);
  writer.data_stream.reset();
  EXPECT_EQ(sha256_file(target), source_sha);
  EXPECT_EQ(testing::mtime_of(target), kSourceTime);
  EXPECT_FALSE(stdfs::exists(staging_path(target)));
  EXPECT_FALSE(stdfs::exists(digest_path(target)));
}

}  // namespace
}  // namespace base::fs
