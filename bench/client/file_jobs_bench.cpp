// A 1 GiB download through the session's file jobs (listing, digest,
// confirmation, blocks, done) from a controlled-side peer running the file
// layer over a keyed loopback stream, beside scp of the same file through a
// private sshd on 127.0.0.1 (bench/fs/local_sshd.hpp). The source is
// page-cached random data; each target's SHA-256 is checked after timing.
// The production sides' download (production_download_bench.cpp) runs after
// these in the same binary, on the same source.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>

#include <array>

#include "bench/fs/scp_reference.hpp"
#include "bench/support/keyed_loopback.hpp"
#include "bench/client/download_source.hpp"
#include "bench/support/random_file.hpp"
#include "client/file_jobs.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/stream.hpp"
#include "tests/src/client/file_jobs_doubles.hpp"

namespace bench_client {

bench_support::RandomFile& download_source() {
  // Every bench of this binary, the real server's among them, sees the same
  // private /tmp (a fresh tmpfs, gone with the process), so the source is made
  // there once; without root it stays in the ordinary temporary folder.
  (void)marivolte::testing::private_tmp();
  static bench_support::RandomFile s(size_t{1} << 30, "kmr-client-files-bench-", "tree/big.bin");
  return s;
}

RunFigures& run_figures() {
  static RunFigures f;
  return f;
}

}  // namespace bench_client

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using asio::ip::tcp;
using namespace marivolte::client;

constexpr size_t kSize = size_t{1} << 30;

bench_support::RandomFile& source_file() { return bench_client::download_source(); }


asio::awaitable<void> finish(asio::awaitable<void> a, bool& done) {
  co_await std::move(a);
  done = true;
}

// One download of the tree; the empty text on success.
std::string download(const stdfs::path& from, const stdfs::path& to) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket x(io), y(io);
  x.connect(acc.local_endpoint());
  acc.accept(y);
  const int our_fd = x.native_handle();
  kmr_common::Stream ours = bench_support::keyed_stream(std::move(x), true);
  kmr_common::Stream theirs = bench_support::keyed_stream(std::move(y), false);
  fakes::Inbox our_in(io.get_executor()), their_in(io.get_executor());
  fakes::FilePeer peer(theirs, their_in);
  testing::RecordingUi ui;
  testing::FakeSession session;
  FileJobs jobs(ours, ui, session);
  bool pumped_ours = false, pumped_theirs = false, peer_done = false, driven = false;
  asio::co_spawn(io, finish(our_in.pump(ours), pumped_ours), asio::detached);
  asio::co_spawn(io, finish(their_in.pump(theirs), pumped_theirs), asio::detached);
  asio::co_spawn(io, finish(peer.run(), peer_done), asio::detached);
  SendFiles c;
  c.id = 1;
  c.path = from.string();
  c.to = to.string();
  c.is_remote = true;
  session.commands.push_back(c);
  asio::co_spawn(io, finish(testing::drive(jobs, our_in, session, [&] { return !ui.events.empty(); }), driven),
                 asio::detached);
  while (!driven && io.run_one() > 0) {
  }
  ::shutdown(our_fd, SHUT_RDWR);
  while (!(pumped_ours && pumped_theirs && peer_done) && io.run_one() > 0) {
  }
  if (ui.events.empty()) return "no job status";
  if (ui.events[0].kind != "done") return ui.events[0].error;
  return "";
}

void BM_SessionDownload1GiB(benchmark::State& state) {
  auto& source = source_file();
  const stdfs::path target = source.dir / "down";
  std::string error;
  for (auto _ : state) {
    std::error_code ec;
    stdfs::remove_all(target, ec);
    error = download(source.file.parent_path(), target);
    if (!error.empty()) break;
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
  } else if (bench_support::sha256_file(target / "big.bin") != source.sha) {
    state.SkipWithError("target differs from the source");
  }
  std::error_code ec;
  stdfs::remove_all(target, ec);  // the temporary folder may be memory
  state.SetBytesProcessed(static_cast<int64_t>(kSize) * static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_SessionDownload1GiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Scp1GiB(benchmark::State& state) {
  bench_client::run_figures().sshd_cpu_ms_per_gib = bench_fs::run_scp_reference(state, source_file(), kSize);
}

BENCHMARK(BM_Scp1GiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
