// Throughput of framed, sealed frames over loopback TCP, beside a plain
// socket copy of the same number of bytes in the same run. The one-thread
// case seals and opens on one core; the two-thread case gives sender and
// receiver a thread each, as two processes have, and libsodium's one-core
// seal rate stands beside it (its ceiling).
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "bench/support/keyed_loopback.hpp"
#include "kmr_common/transport/framed_stream.hpp"

namespace {

namespace asio = boost::asio;
using bench_support::key_both;
using bench_support::socket_pair;
using asio::ip::tcp;
using kmr_common::Bytes;
using kmr_common::FramedStream;

constexpr int kFramesPerIteration = 64;
constexpr uint64_t kSendTimeoutMs = 12000;

// Second argument: the crypto worker spins (1) or sleeps (0) for the other side.
void set_spin(benchmark::State& state, FramedStream& a, FramedStream& b) {
  const auto spin = state.range(1) != 0 ? kmr_common::kCryptoSpinning : kmr_common::kCryptoSleeping;
  a.set_crypto_spin(spin);
  b.set_crypto_spin(spin);
  state.SetLabel(state.range(1) != 0 ? "spin" : "sleep");
}

asio::awaitable<void> send_frames(FramedStream& s, Bytes frame, int n) {
  for (int i = 0; i < n; ++i)
    if (!(co_await s.send_raw(frame)).ok()) co_return;
}

asio::awaitable<void> receive_frames(FramedStream& s, int n, size_t* got) {
  for (int i = 0; i < n; ++i) {
    auto r = co_await s.next();
    if (!r.ok() || !r->has_value()) co_return;
    *got += (*r)->size();
  }
}

void BM_FramedSealedTcp(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  auto client = std::move(FramedStream::from_socket(std::move(a))).value();
  auto server = std::move(FramedStream::from_socket(std::move(b))).value();
  key_both(client, server);
  set_spin(state, client, server);
  Bytes frame(std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x5a));
  size_t got = 0;
  for (auto _ : state) {
    asio::co_spawn(io, send_frames(client, frame, kFramesPerIteration), asio::detached);
    asio::co_spawn(io, receive_frames(server, kFramesPerIteration, &got), asio::detached);
    io.restart();
    io.run();
  }
  if (got != frame.size() * kFramesPerIteration * static_cast<size_t>(state.iterations()))
    state.SkipWithError("frames were lost");
  state.SetBytesProcessed(static_cast<int64_t>(got));
}

// Frames received by the receiving thread, for the sender to wait on.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  size_t bytes = 0;
  bool ended = false;
};

asio::awaitable<void> receive_until_end(FramedStream& s, Received* r) {
  for (;;) {
    auto f = co_await s.next();
    std::lock_guard lock(r->mu);
    if (!f.ok() || !f->has_value()) {
      r->ended = true;
      r->cv.notify_all();
      co_return;
    }
    r->bytes += (*f)->size();
    r->cv.notify_all();
  }
}

// Sender and receiver on their own runtimes and threads for the whole run,
// as two processes are; each iteration sends its frames and waits until the
// receiver has them all, so the pipeline stays full between iterations.
void BM_FramedSealedTcpTwoThreads(benchmark::State& state) {
  asio::io_context send_io, recv_io;
  auto [a, b] = socket_pair(send_io);
  tcp::socket b_on_recv(recv_io, tcp::v4(), b.release());
  std::optional<FramedStream> client(std::move(FramedStream::from_socket(std::move(a))).value());
  auto server = std::move(FramedStream::from_socket(std::move(b_on_recv))).value();
  key_both(*client, server);
  set_spin(state, *client, server);
  // As a logged-in peer's stream has: with it, large frames are queued.
  client->set_send_timeout(kSendTimeoutMs);
  Bytes frame(std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x5a));
  Received received;
  asio::co_spawn(recv_io, receive_until_end(server, &received), asio::detached);
  std::thread receiver([&] { recv_io.run(); });
  size_t want = 0;
  bool lost = false;
  for (auto _ : state) {
    asio::co_spawn(send_io, send_frames(*client, frame, kFramesPerIteration), asio::detached);
    send_io.restart();
    send_io.run();
    want += frame.size() * kFramesPerIteration;
    std::unique_lock lock(received.mu);
    received.cv.wait(lock, [&] { return received.bytes >= want || received.ended; });
    if (received.bytes < want) {
      lost = true;
      break;
    }
  }
  client.reset();  // the receiver sees the end and its runtime runs out of work
  receiver.join();
  if (lost || received.bytes != want) state.SkipWithError("frames were lost");
  state.SetBytesProcessed(static_cast<int64_t>(want));
}

// The reference of the two-thread case: libsodium sealing the same frames
// on one core (the cipher's own primitive, a fresh nonce per frame).
void BM_LibsodiumSealOneCore(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium unavailable");
  std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<uint8_t> out(frame.size() + crypto_secretbox_MACBYTES);
  std::array<uint8_t, crypto_secretbox_KEYBYTES> key{};
  key.fill(7);
  std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
  uint64_t counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFramesPerIteration; ++i) {
      ++counter;
      std::memcpy(nonce.data(), &counter, sizeof counter);
      crypto_secretbox_easy(out.data(), frame.data(), frame.size(), nonce.data(), key.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFramesPerIteration *
                          static_cast<int64_t>(frame.size()));
}

asio::awaitable<void> write_bytes(tcp::socket& s, const std::vector<uint8_t>& bytes, int n) {
  for (int i = 0; i < n; ++i) {
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> read_bytes(tcp::socket& s, std::vector<uint8_t>& into, int n, size_t* got) {
  for (int i = 0; i < n; ++i) {
    auto [ec, r] = co_await asio::async_read(s, asio::buffer(into), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    *got += r;
  }
}

// The reference: the same bytes (payload plus the 16-byte tag) through a plain socket.
void BM_RawSocketCopy(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)) + 16, 0x5a), in(out.size());
  size_t got = 0;
  for (auto _ : state) {
    asio::co_spawn(io, write_bytes(a, out, kFramesPerIteration), asio::detached);
    asio::co_spawn(io, read_bytes(b, in, kFramesPerIteration, &got), asio::detached);
    io.restart();
    io.run();
  }
  state.SetBytesProcessed(static_cast<int64_t>(got));
}

void sizes_and_spin(benchmark::internal::Benchmark* b, std::initializer_list<int64_t> sizes) {
  for (int64_t n : sizes)
    for (int64_t spin : {1, 0}) b->Args({n, spin});
  b->ArgNames({"", "spin"});
}

// Real time: the worker's share of the work is not on the benchmark's thread.
BENCHMARK(BM_FramedSealedTcp)
    ->Apply([](auto* b) { sizes_and_spin(b, {1024, 65536, 131072, 1 << 20}); })
    ->UseRealTime();
BENCHMARK(BM_RawSocketCopy)->Arg(1024)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_FramedSealedTcpTwoThreads)
    ->Apply([](auto* b) { sizes_and_spin(b, {1024, 65536, 1 << 20}); })
    ->UseRealTime();
BENCHMARK(BM_LibsodiumSealOneCore)->Arg(1024)->Arg(65536)->Arg(1 << 20);

}  // namespace
