// Throughput of a 1 GiB file moved from a read job to a download write job
// over a keyed loopback Stream (digest, confirmation, blocks, done), beside
// scp of the same file through a private sshd on 127.0.0.1 that the bench
// starts (local_sshd.hpp); where sshd cannot run, the sealed-frame reference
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

#include "base/fs/rules.hpp"
#include "bench/fs/local_sshd.hpp"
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

using bench_support::sha256_file;

// One source file for both benchmarks.
bench_support::RandomFile& source_file() {
  static bench_support::RandomFile s(kSize, "kmr-fs-bench-", "big.bin");
  return s;
}

kmr_common::Stream keyed(tcp::socket s, bool initiator) {
  kmr_common::Stream st(std::move(kmr_common::FramedStream::from_socket(std::move(s))).value());
  kmr_common::KeyExchangeTranscript t;
  t.first_public_key.assign(32, 1);
  t.second_public_key.assign(32, 2);
  t.offered_version = t.version = 1;
  std::array<uint8_t, 32> key{};
  key.fill(7);
  (void)st.set_key_for_version(kmr_common::SecretKey32(key), initiator, t);
  st.set_packet_limit(kmr_common::kMaxFrameLength);
  return st;
}

asio::awaitable<std::optional<kmr::Message>> receive(kmr_common::Stream& s) {
  auto op = s.next();
  auto frame = co_await std::move(op);
  if (!frame.ok() || !*frame) co_return std::nullopt;
  auto m = kmr::Message::parse_from_bytes(**frame);
  if (!m.ok()) co_return std::nullopt;
  co_return std::move(m).value();
}

// One whole transfer; the empty text on success.
asio::awaitable<std::string> transfer(kmr_common::Stream& a, kmr_common::Stream& b, BlockingPool& pool,
                                      const stdfs::path& source, const stdfs::path& target) {
  auto made = TransferJob::new_read(kJob, FileType::Generic, "remote", FilePath{source}, 0, false, false, true);
  if (!made.ok()) co_return made.error();
  std::vector<TransferJob> readers;
  readers.push_back(std::move(made).value());
  TransferJob writer = TransferJob::new_write(kJob, FileType::Generic, "remote", FilePath{target}, 0, false, true, true);
  writer.files = readers.front().files;
  for (;;) {
    auto step = advance_read_jobs(readers, a, pool);
    if (!(co_await std::move(step)).ok()) co_return "send failed";
    auto m = co_await receive(b);
    if (!m || !m->has_file_response()) co_return "no response";
    const kmr::FileResponse& r = m->file_response();
    if (r.has_digest()) {
      writer.remote_digest = FileDigest{r.digest().file_size, r.digest().last_modified};
      auto check = writer.handle_digest(true, r.digest());
      if (!check.ok() || !std::holds_alternative<NoLocalFile>(*check)) co_return "target exists";
      kmr::FileTransferSendConfirmRequest c;
      c.id = kJob;
      c.file_num = r.digest().file_num;
      c.set_offset_blk(0);
      auto w = writer.apply_confirmation(pool, c);
      (void)co_await std::move(w);
      auto rd = readers.front().apply_confirmation(pool, c);
      (void)co_await std::move(rd);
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

void BM_FileTransfer1GiB(benchmark::State& state) {
  bench_support::RandomFile& source = source_file();
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket x(io), y(io);
  x.connect(acc.local_endpoint());
  acc.accept(y);
  kmr_common::Stream a = keyed(std::move(x), true);
  kmr_common::Stream b = keyed(std::move(y), false);
  BlockingPool pool(2);
  const stdfs::path target = source.dir / "out.bin";
  std::string error;
  for (auto _ : state) {
    std::error_code ec;
    stdfs::remove(target, ec);
    asio::co_spawn(io, transfer(a, b, pool, source.file, target), [&](std::exception_ptr, std::string e) { error = e; });
    io.restart();
    io.run();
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

void BM_Scp1GiB(benchmark::State& state) {
  bench_support::RandomFile& source = source_file();
  auto sshd = bench_fs::LocalSshd::start();
  if (!sshd.ok()) {
    state.SkipWithError(("no scp reference: " + sshd.error()).c_str());
    return;
  }
  const stdfs::path target = source.dir / "scp.bin";
  std::string error;
  for (auto _ : state) {
    std::error_code ec;
    stdfs::remove(target, ec);
    if (auto r = sshd->scp(source.file, target); !r.ok()) {
      error = r.error();
      break;
    }
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
  } else if (sha256_file(target) != source.sha) {
    state.SkipWithError("scp target differs from the source");
  }
  state.SetBytesProcessed(static_cast<int64_t>(kSize) * static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_Scp1GiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
