// Throughput of a 1 GiB file moved from a read job to a download write job
// over a keyed loopback Stream (digest, confirmation, blocks, done), each
// holder on a thread of its own, beside scp of the same file through a
// private sshd on 127.0.0.1 that the bench starts (local_sshd.hpp); where
// sshd cannot run, the sealed-frame reference
// BM_FramedSealedTcp with 131072-byte frames (built into this binary from
// bench/transport) stands in. The source is page-cached random data; each
// target's SHA-256 is checked after timing.
#include <benchmark/benchmark.h>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/fs/rules.hpp"
#include "bench/fs/scp_reference.hpp"
#include "bench/support/keyed_loopback.hpp"
#include "bench/support/random_file.hpp"
#include "base/fs/transfer_job.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/stream.hpp"

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using asio::ip::tcp;
using namespace base::fs;

constexpr size_t kSize = size_t{1} << 30;
constexpr int32_t kJob = 1;
// The send time-out of a logged-in file-transfer connection.
constexpr uint64_t kReadSideSendTimeoutMs = 120000;

using bench_support::sha256_file;

// One source file for both benchmarks.
bench_support::RandomFile& source_file() {
  static bench_support::RandomFile s(kSize, "kmr-fs-bench-", "big.bin");
  return s;
}


asio::awaitable<std::optional<kmr::Message>> receive(kmr_common::Stream& s) {
  auto op = s.next();
  auto frame = co_await std::move(op);
  if (!frame.ok() || !*frame) co_return std::nullopt;
  auto m = kmr::Message::parse_from_bytes(**frame);
  if (!m.ok()) co_return std::nullopt;
  co_return std::move(m).value();
}

// The reading holder: digest, the writer's confirmation from the wire, then
// blocks until done. The empty text on success.
asio::awaitable<std::string> read_holder(kmr_common::Stream& a, BlockingPool& pool, std::vector<TransferJob>& readers) {
  bool confirmed = false;
  while (!readers.empty()) {
    auto step = advance_read_jobs(readers, a, pool);
    if (!(co_await std::move(step)).ok()) co_return "send failed";
    if (confirmed || readers.empty() || !readers.front().file_is_waiting) continue;
    auto m = co_await receive(a);
    if (!m || !m->has_file_action() || !m->file_action().has_send_confirm()) co_return "no confirmation";
    auto rd = readers.front().apply_confirmation(pool, m->file_action().send_confirm());
    (void)co_await std::move(rd);
    confirmed = true;
  }
  co_return "";
}

// The writing holder: answers the digest with a confirmation, writes blocks
// until done. The empty text on success.
asio::awaitable<std::string> write_holder(kmr_common::Stream& b, BlockingPool& pool, TransferJob& writer) {
  for (;;) {
    auto m = co_await receive(b);
    if (!m || !m->has_file_response()) co_return "no response";
    const kmr::FileResponse& r = m->file_response();
    if (r.has_digest()) {
      writer.remote_digest = FileDigest{r.digest().file_size, r.digest().last_modified};
      auto check = writer.handle_digest(true, r.digest());
      if (!check.ok() || !std::holds_alternative<NoLocalFile>(*check)) co_return "target exists";
      kmr::FileAction action;
      kmr::FileTransferSendConfirmRequest& c = action.mut_send_confirm();
      c.id = kJob;
      c.file_num = r.digest().file_num;
      c.set_offset_blk(0);
      auto w = writer.apply_confirmation(pool, c);
      (void)co_await std::move(w);
      kmr::Message answer;
      answer.set_file_action(std::move(action));
      auto op = b.send(answer);
      if (!(co_await std::move(op)).ok()) co_return "confirmation not sent";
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
}

// The two holders run on runtimes and threads of their own, each with its own
// file pool, as the two processes of a download do (scp has its processes
// too): reading the next block overlaps writing the last one.
void BM_FileTransfer1GiB(benchmark::State& state) {
  bench_support::RandomFile& source = source_file();
  asio::io_context read_io, write_io;
  tcp::acceptor acc(write_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket x(read_io), y(write_io);
  x.connect(acc.local_endpoint());
  acc.accept(y);
  kmr_common::Stream a = bench_support::keyed_stream(std::move(x), true);
  // As the controlled side's connection bounds a file transfer's sends; with
  // a send time-out the blocks are sealed beside the writes.
  a.set_send_timeout(kReadSideSendTimeoutMs);
  kmr_common::Stream b = bench_support::keyed_stream(std::move(y), false);
  BlockingPool read_pool(2), write_pool(2);
  const stdfs::path target = source.dir / "out.bin";
  std::string error;
  for (auto _ : state) {
    std::error_code ec;
    stdfs::remove(target, ec);
    auto made = TransferJob::new_read(kJob, FileType::Generic, "remote", FilePath{source.file}, 0, false, false, true);
    if (!made.ok()) {
      error = made.error();
      break;
    }
    std::vector<TransferJob> readers;
    readers.push_back(std::move(made).value());
    TransferJob writer =
        TransferJob::new_write(kJob, FileType::Generic, "remote", FilePath{target}, 0, false, true, true);
    writer.files = readers.front().files;
    std::string read_error = "not run", write_error = "not run";
    asio::co_spawn(read_io, read_holder(a, read_pool, readers),
                   [&](std::exception_ptr, std::string e) { read_error = e; });
    asio::co_spawn(write_io, write_holder(b, write_pool, writer),
                   [&](std::exception_ptr, std::string e) { write_error = e; });
    std::thread reader([&] {
      read_io.restart();
      read_io.run();
    });
    write_io.restart();
    write_io.run();
    reader.join();
    error = !read_error.empty() ? "reader: " + read_error : !write_error.empty() ? "writer: " + write_error : "";
    if (!error.empty()) break;
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
  } else if (sha256_file(target) != source.sha) {
    state.SkipWithError("target differs from the source");
  }
  state.SetBytesProcessed(static_cast<int64_t>(kSize) * static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_FileTransfer1GiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Scp1GiB(benchmark::State& state) { bench_fs::run_scp_reference(state, source_file(), kSize); }

BENCHMARK(BM_Scp1GiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
